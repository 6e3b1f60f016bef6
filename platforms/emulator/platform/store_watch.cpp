// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store_watch.h"

#include "call_tracker.h"
#include "debug_registers.h"
#include "event_report.h"
#include "instruction_prefixes.h"
#include "msr.h"
#include "msr_tracer.h"

namespace platform {

namespace {
std::uint32_t WatchedAddress;

// Bytes written by the store instruction at Eip (MOV r/m, MOV moffs, STOS),
// 0 for any other instruction.
unsigned StoreWidth(std::uint32_t Eip) {
  const auto *const Start = reinterpret_cast<const std::uint8_t *>(Eip);
  const std::uint8_t *const Opcode = SkipPrefixes(Start);
  bool OperandSize16 = false;
  for (const std::uint8_t *Prefix = Start; Prefix != Opcode; ++Prefix) {
    OperandSize16 = OperandSize16 || *Prefix == kOperandSizePrefix;
  }
  switch (*Opcode) {
  case 0x88: // MOV r/m8, r8
  case 0xC6: // MOV r/m8, imm8
  case 0xA2: // MOV moffs8, AL
  case 0xAA: // STOSB
    return 1;
  case 0x89:
  case 0xC7:
  case 0xA3:
  case 0xAB:
    return OperandSize16 ? 2 : 4;
  default:
    return 0;
  }
}

} // namespace

void ArmStoreWatch(std::uint32_t Address) {
  WatchedAddress = Address;
  WriteDr6(0);
  WriteDr0(Address);
  WriteDr7(DR7_L0 | DR7_RW0_WRITE | DR7_LEN0_BYTE);
}

void DisarmStoreWatch() {
  WriteDr7(0);
}

void ReportStore(const DebugFrame &Frame) {
  BeginEvent("store");
  EventHex32("address", WatchedAddress);
  EventHex8("byte", *reinterpret_cast<const volatile std::uint8_t *>(WatchedAddress));
  EventCodeAddress("at", Frame.Eip);
  // Single-stepping: the instruction that wrote is the one that ran last.
  const std::uint32_t Writer = PreviousInstruction();
  EventCodeAddress("by", Writer);
  if (const unsigned Width = StoreWidth(Writer); Width != 0) {
    EventDecimal("width", Width);
  } else {
    EventText("width", "?");
  }
  for (const FixedMtrr &Mtrr : kLegacyFixedMtrrs) {
    EventHex64(Mtrr.ReportKey, ReadMsr(Mtrr.Msr));
  }
  EventHex64("syscfg", EmulatedSyscfg());
  EndEvent();
  // QEMU keeps a hit watchpoint flagged and sets DR6.B0 again at every
  // later single-step trap; loading DR0 anew sets up a fresh watchpoint.
  WriteDr0(WatchedAddress);
}

} // namespace platform
