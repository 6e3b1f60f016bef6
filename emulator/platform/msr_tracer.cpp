// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "msr_tracer.h"

#include "call_state.h"
#include "event_report.h"
#include "msr.h"

namespace platform {

namespace {

// Decodes the instruction about to run and reports each RDMSR and WRMSR it finds. Accesses to
// MSR_SYSCFG are emulated against a private copy and stepped over, while the processor runs the
// others. A read that the processor runs has no value yet, so it waits in shared state until
// CompleteMsrRead picks up the result. StartMsrTrace has to run first, since it sets that state.
constexpr std::uint8_t kTwoByteOpcode = 0x0F;
constexpr std::uint8_t kWrmsrOpcode = 0x30; // 0F 30
constexpr std::uint8_t kRdmsrOpcode = 0x32; // 0F 32
constexpr unsigned kMaximumPrefixes = 4;

struct PendingRead {
  bool Active;
  std::uint32_t Msr;
  std::uint32_t Eip;
};

PLATFORM_CALL_STATE std::uint64_t Syscfg;
// Holds one read at most, so CompleteMsrRead has to run before TraceNextInstruction records
// another.
PLATFORM_CALL_STATE PendingRead Pending;

bool IsLegacyPrefix(std::uint8_t Byte) {
  switch (Byte) {
  case 0x26:
  case 0x2E:
  case 0x36:
  case 0x3E:
  case 0x64:
  case 0x65:
  case 0x66:
  case 0x67:
  case 0xF2:
  case 0xF3:
    return true;
  default:
    return false;
  }
}

// Length of the RDMSR/WRMSR at Code, or 0 for any other instruction.
unsigned MsrInstructionLength(const std::uint8_t *Code, bool &IsWrite) {
  // IsWrite is set only on a match. The bytes 66 0F 30 give one prefix, IsWrite true and a length
  // of 3.
  unsigned Length = 0;
  while (Length < kMaximumPrefixes && IsLegacyPrefix(Code[Length])) {
    ++Length;
  }
  if (Code[Length] != kTwoByteOpcode) {
    return 0;
  }
  if (Code[Length + 1] != kWrmsrOpcode && Code[Length + 1] != kRdmsrOpcode) {
    return 0;
  }
  IsWrite = Code[Length + 1] == kWrmsrOpcode;
  return Length + 2;
}

std::uint64_t EdxEax(const DebugFrame &Frame) {
  return (static_cast<std::uint64_t>(Frame.Registers.Edx) << 32) | Frame.Registers.Eax;
}

void ReportMsrAccess(const char *Kind, std::uint32_t Msr, std::uint64_t Value, std::uint32_t Eip) {
  BeginEvent(Kind);
  EventHex32("msr", Msr);
  EventHex64("value", Value);
  EventCodeAddress("at", Eip);
  EndEvent();
}

} // namespace

void StartMsrTrace(std::uint64_t InitialSyscfg) {
  Syscfg = InitialSyscfg;
  Pending = {};
}

std::uint64_t EmulatedSyscfg() {
  return Syscfg;
}

void CompleteMsrRead(const DebugFrame &Frame) {
  if (!Pending.Active) {
    return;
  }
  // EDX:EAX holds the result only at the first trap after the read. Frame.Eip has moved on by
  // then, hence the saved address.
  ReportMsrAccess("rdmsr", Pending.Msr, EdxEax(Frame), Pending.Eip);
  Pending.Active = false;
}

void TraceNextInstruction(DebugFrame &Frame) {
  for (;;) {
    bool IsWrite = false;
    const unsigned Length =
        MsrInstructionLength(reinterpret_cast<const std::uint8_t *>(Frame.Eip), IsWrite);
    if (Length == 0) {
      return;
    }
    const std::uint32_t Msr = Frame.Registers.Ecx;
    if (Msr != MSR_SYSCFG) {
      if (IsWrite) {
        ReportMsrAccess("wrmsr", Msr, EdxEax(Frame), Frame.Eip);
      } else {
        Pending = {true, Msr, Frame.Eip};
      }
      return; // the processor runs it; a read is reported at the next trap
    }
    if (IsWrite) {
      Syscfg = EdxEax(Frame);
      ReportMsrAccess("wrmsr", Msr, Syscfg, Frame.Eip);
    } else {
      // RDMSR returns the halves separately: 0x0000000100040000 puts 0x00040000 in EAX and 1 in
      // EDX.
      Frame.Registers.Eax = static_cast<std::uint32_t>(Syscfg);
      Frame.Registers.Edx = static_cast<std::uint32_t>(Syscfg >> 32);
      ReportMsrAccess("rdmsr", Msr, Syscfg, Frame.Eip);
    }
    // Stepped over, so the instruction after it has not been seen yet.
    Frame.Eip += Length;
  }
}

} // namespace platform
