// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "event_report.h"

#include "debug_console.h"

namespace platform {

namespace {
std::uint32_t ImageBase;
std::uint32_t ImageSize;

void Key(const char *Name) {
  PrintChar(' ');
  Print(Name);
  PrintChar('=');
}
} // namespace

void SetImageRange(std::uint32_t Base, std::uint32_t Size) {
  ImageBase = Base;
  ImageSize = Size;
}

bool InImage(std::uint32_t Address) {
  return Address - ImageBase < ImageSize;
}

void BeginEvent(const char *Kind) {
  Print("event: ");
  Print(Kind);
}

void EventText(const char *Name, const char *Value) {
  Key(Name);
  Print(Value);
}

void EventPresence(const char *Name, const void *Pointer) {
  EventText(Name, Pointer == nullptr ? "null" : "set");
}

void EventHex8(const char *Name, std::uint8_t Value) {
  Key(Name);
  PrintHex(Value, 2);
}

void EventHex32(const char *Name, std::uint32_t Value) {
  Key(Name);
  PrintHex32(Value);
}

void EventHex64(const char *Name, std::uint64_t Value) {
  Key(Name);
  PrintHex64(Value);
}

void EventDecimal(const char *Name, std::uint32_t Value) {
  Key(Name);
  PrintDecimal(Value);
}

void EventCodeAddress(const char *Name, std::uint32_t Address) {
  Key(Name);
  if (InImage(Address)) {
    PrintChar('+');
    PrintHex(Address - ImageBase, 4);
  } else {
    PrintHex32(Address);
  }
}

void EndEvent() {
  PrintChar('\n');
}

} // namespace platform
