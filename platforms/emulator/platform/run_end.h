// SPDX-License-Identifier: BSD-2-Clause-Patent
// How a run ends: the last report line, then QEMU's isa-debug-exit device
// (iobase 0xF4) turns the value written into QEMU's exit status
// (value * 2 + 1), so the host sees a completed run apart from every other end.
#pragma once

#include <cstdint>

namespace platform {

enum class RunEnd : std::uint8_t {
  Completed = 0x10, // QEMU exit status 33: the report is complete
  Abnormal = 0x11,  // QEMU exit status 35: fault, trap, hang or refusal
};

// Prints "end: <Reason>" and leaves QEMU; never returns.
[[noreturn]] void EndRun(RunEnd End, const char *Reason);

// For reasons with a detail: "end: <Reason><Detail>" with Detail in hex.
[[noreturn]] void EndRunWithValue(RunEnd End, const char *Reason, std::uint32_t Detail);

// For reasons with a sentence of detail: "end: <Reason><Text>".
[[noreturn]] void EndRunWithText(RunEnd End, const char *Reason, const char *Text);

// For reasons about a range of memory: "end: <Reason>0x<Start>-0x<End><Text>".
[[noreturn]] void EndRunWithRange(RunEnd End, const char *Reason, std::uint32_t Start,
                                  std::uint32_t RangeEnd, const char *Text);

// For reasons that quote a word of text: "end: <Reason>'<Word>'", the word
// ending at the first space or NUL.
[[noreturn]] void EndRunQuoting(RunEnd End, const char *Reason, const char *Word);

} // namespace platform
