// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "debug_console.h"

#include "port_io.h"

namespace platform {

namespace {
constexpr std::uint16_t kDebugConsolePort = 0xE9;
}

void PrintChar(char Character) {
  OutByte(kDebugConsolePort, static_cast<std::uint8_t>(Character));
}

void Print(const char *Text) {
  while (*Text != '\0') {
    PrintChar(*Text++);
  }
}

void PrintHex(std::uint64_t Value, unsigned Digits) {
  Print("0x");
  for (unsigned Digit = Digits; Digit > 0; --Digit) {
    PrintChar("0123456789ABCDEF"[(Value >> ((Digit - 1) * 4)) & 0xF]);
  }
}

void PrintDecimal(std::uint32_t Value) {
  char Buffer[10];
  unsigned Length = 0;
  do {
    Buffer[Length++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Length > 0) {
    PrintChar(Buffer[--Length]);
  }
}

} // namespace platform
