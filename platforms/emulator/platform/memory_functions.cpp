// SPDX-License-Identifier: BSD-2-Clause-Patent
// The three functions a freestanding compiler may call for block copies,
// fills and compares in the platform's own code.
#include "memory_functions.h"

#include <cstddef>

extern "C" {

void *memcpy(void *Destination, const void *Source, std::size_t Size) {
  auto *To = static_cast<unsigned char *>(Destination);
  const auto *From = static_cast<const unsigned char *>(Source);
  for (std::size_t Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
  return Destination;
}

void *memset(void *Destination, int Value, std::size_t Size) {
  auto *To = static_cast<unsigned char *>(Destination);
  for (std::size_t Index = 0; Index < Size; ++Index) {
    To[Index] = static_cast<unsigned char>(Value);
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, std::size_t Size) {
  const auto *A = static_cast<const unsigned char *>(Left);
  const auto *B = static_cast<const unsigned char *>(Right);
  for (std::size_t Index = 0; Index < Size; ++Index) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}

} // extern "C"
