// SPDX-License-Identifier: BSD-2-Clause-Patent
// The comparison of all guest memory the module could reach, before and
// after its call. Free RAM is filled with a pattern that is a function of
// the address, so that it needs no copy; what holds content (the platform,
// the loaded image, the window around the address) is copied into a
// snapshot. Left out: what is not RAM, the module's own stack (everything
// below its arguments), its writable sections, the platform's call state,
// the snapshot itself (checked by a checksum) and the one byte at the
// address, which the store report judges.
#pragma once

#include <cstdint>

namespace platform {

enum class RegionKind : std::uint8_t {
  Pattern, // free RAM: filled with the address pattern before the call
  Copied,  // content: copied into the snapshot just before the call
  Skipped, // not compared
};

// Starts the plan: [0, RamEnd) free, the VGA hole skipped.
void BeginMemoryPlan(std::uint32_t RamEnd);

// [Start, End) becomes Kind, whatever it was; Name says what it is.
void MarkMemory(std::uint32_t Start, std::uint32_t End, RegionKind Kind, const char *Name);

// The platform itself: copied, but for its call state.
void MarkPlatformMemory();

// Names an object inside a region for the report ("<name>+0x<offset>").
void NameMemory(std::uint32_t Start, std::uint32_t Size, const char *Name);

// Fills every Pattern region with its pattern.
void FillFreeMemory();

extern "C" {
// Called by entry_call.S just before the call, with ESP pointing at the
// entry point's first argument: the stack below the arguments' end is the
// module's; copies the content regions into the snapshot.
void SnapshotMemory(std::uint32_t ArgumentsStart, std::uint32_t ArgumentsSize);
// Called by entry_call.S just after the return: prints one "stray:" line
// per changed byte (the first few) and the "memory:" summary.
void CompareMemory();
}

} // namespace platform
