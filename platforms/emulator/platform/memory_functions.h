// SPDX-License-Identifier: BSD-2-Clause-Patent
// Block copy, fill and compare of the platform (memory_functions.cpp): the
// platform links no C library.
#pragma once

#include <cstddef>

extern "C" {
void *memcpy(void *Destination, const void *Source, std::size_t Size);
void *memset(void *Destination, int Value, std::size_t Size);
int memcmp(const void *Left, const void *Right, std::size_t Size);
}

namespace platform {
using ::memcmp;
using ::memcpy;
using ::memset;
} // namespace platform
