// SPDX-License-Identifier: BSD-2-Clause-Patent
// Built for the host by classifier_agreement.py: reads instructions as hex
// lines and prints the platform's class key and reason for each.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "instruction_classify.h"

int main() {
  namespace ic = platform::instruction_classes;
  char Line[64];
  while (std::fgets(Line, sizeof Line, stdin) != nullptr) {
    std::uint8_t Code[16] = {};
    const std::size_t Digits = std::strcspn(Line, "\n");
    for (std::size_t Index = 0; Index + 1 < Digits && Index / 2 < sizeof Code; Index += 2) {
      unsigned Byte = 0;
      std::sscanf(Line + Index, "%2x", &Byte);
      Code[Index / 2] = static_cast<std::uint8_t>(Byte);
    }
    const ic::Verdict Found = ic::Classify(Code);
    std::printf("%s %s\n", ic::kClasses[Found.ClassIndex].Key, ic::kReasons[Found.Why]);
  }
  return 0;
}
