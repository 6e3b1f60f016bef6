// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "machine_state.h"

#include "debug_console.h"
#include "event_report.h"
#include "msr.h"
#include "msr_tracer.h"

namespace platform {

namespace {

// Gives the fixed-range MTRRs, the emulated SYSCFG and the 17 bytes around the scenario's address
// known values, and prints the same items on request. Both functions walk the same MTRR table and
// window, so reports made before and after the call can be compared field by field.
constexpr std::uint8_t kWindowPattern = 0xC0; // byte at Address + k holds 0xC0 + 8 + k
constexpr std::uint8_t kUnwrittenByte = 0xEE; // the wake-up type byte before the store

} // namespace

void PrepareMachineState(const Scenario &Offered) {
  for (unsigned Index = 0; Index < 4; ++Index) {
    WriteMsr(kLegacyFixedMtrrs[Index].Msr, Offered.FixedMtrrs[Index]);
  }
  StartMsrTrace(Offered.Syscfg);
  auto *Window = reinterpret_cast<volatile std::uint8_t *>(Offered.Address - kWindowReach);
  for (unsigned Offset = 0; Offset <= 2 * kWindowReach; ++Offset) {
    Window[Offset] = static_cast<std::uint8_t>(kWindowPattern + Offset);
  }
  // Must follow the fill, which has just put 0xC8 here. The pattern runs from 0xC0 to 0xD0, so
  // 0xEE cannot be mistaken for one of its bytes.
  Window[kWindowReach] = kUnwrittenByte;
}

void ReportMachineState(const char *When, std::uint32_t Address) {
  Print("state:");
  EventText("when", When);
  for (const FixedMtrr &Mtrr : kLegacyFixedMtrrs) {
    EventHex64(Mtrr.ReportKey, ReadMsr(Mtrr.Msr));
  }
  EventHex64("syscfg", EmulatedSyscfg());
  EventText("window", "");
  const auto *Window = reinterpret_cast<const volatile std::uint8_t *>(Address - kWindowReach);
  for (unsigned Offset = 0; Offset <= 2 * kWindowReach; ++Offset) {
    PrintChar("0123456789ABCDEF"[Window[Offset] >> 4]);
    PrintChar("0123456789ABCDEF"[Window[Offset] & 0xF]);
  }
  PrintChar('\n');
}

} // namespace platform
