// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "run_end.h"

#include "debug_console.h"
#include "port_io.h"

namespace platform {

namespace {

// Writes the closing "end:" line of the report and then leaves QEMU through its debug-exit port.
// The public functions differ only in the detail they print after the reason, and all finish in
// LeaveQemu, so the whole line, newline included, has to be out before that call.
constexpr std::uint16_t kDebugExitPort = 0xF4;

[[noreturn]] void LeaveQemu(RunEnd End) {
  OutLong(kDebugExitPort, static_cast<std::uint32_t>(End));
  // Only reached without the isa-debug-exit device: the host's timeout ends it.
  for (;;) {
    // With interrupts disabled a maskable one cannot end the halt; the loop halts again after any
    // other wake-up.
    __asm__ volatile("cli; hlt");
  }
}

} // namespace

void EndRun(RunEnd End, const char *Reason) {
  Print("end: ");
  Print(Reason);
  PrintChar('\n');
  LeaveQemu(End);
}

void EndRunWithValue(RunEnd End, const char *Reason, std::uint32_t Detail) {
  Print("end: ");
  Print(Reason);
  PrintHex32(Detail);
  PrintChar('\n');
  LeaveQemu(End);
}

void EndRunWithText(RunEnd End, const char *Reason, const char *Text) {
  Print("end: ");
  Print(Reason);
  Print(Text);
  PrintChar('\n');
  LeaveQemu(End);
}

void EndRunWithRange(RunEnd End, const char *Reason, std::uint32_t Start, std::uint32_t RangeEnd,
                     const char *Text) {
  Print("end: ");
  Print(Reason);
  PrintHex32(Start);
  PrintChar('-');
  PrintHex32(RangeEnd);
  Print(Text);
  PrintChar('\n');
  LeaveQemu(End);
}

void EndRunQuoting(RunEnd End, const char *Reason, const char *Word) {
  Print("end: ");
  Print(Reason);
  PrintChar('\'');
  // Word may point into a longer text, so a space ends it as well as NUL, and at most 64
  // characters are printed.
  for (unsigned Index = 0; Index < 64 && Word[Index] != '\0' && Word[Index] != ' '; ++Index) {
    PrintChar(Word[Index]);
  }
  Print("'\n");
  LeaveQemu(End);
}

} // namespace platform
