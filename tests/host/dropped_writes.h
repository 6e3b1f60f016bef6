// SPDX-License-Identifier: BSD-2-Clause-Patent
// Memory that drops writes, as flash does under a module that runs in place.
#pragma once

#include <cstddef>

// While one is alive, every store into [Start, Start + Size) is undone right
// after the instruction that made it, so those bytes keep what they held;
// stores to the rest of their page go through. The page is made read-only;
// the write fault lets the storing instruction run for one single step
// (EFLAGS.TF) and the trap that follows puts the bytes back.
class DroppedWrites {
public:
  DroppedWrites(void *Start, std::size_t Size);
  ~DroppedWrites();
  DroppedWrites(const DroppedWrites &) = delete;
  DroppedWrites &operator=(const DroppedWrites &) = delete;

  // Stores into the range that were undone so far.
  unsigned Dropped() const;
};
