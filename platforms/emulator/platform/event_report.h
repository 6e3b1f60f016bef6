// SPDX-License-Identifier: BSD-2-Clause-Patent
// "event:" report lines, one per thing the module did, in the order done:
//   event: <kind> key=value key=value ...
// Addresses inside the loaded image are printed as +offset from its base.
#pragma once

#include <cstdint>

namespace platform {

// The image's extent, for printing code addresses as image offsets.
void SetImageRange(std::uint32_t Base, std::uint32_t Size);
bool InImage(std::uint32_t Address);

void BeginEvent(const char *Kind);
void EventText(const char *Key, const char *Value);
void EventPresence(const char *Key, const void *Pointer); // "null" or "set"
void EventHex8(const char *Key, std::uint8_t Value);
void EventHex32(const char *Key, std::uint32_t Value);
void EventHex64(const char *Key, std::uint64_t Value);
void EventDecimal(const char *Key, std::uint32_t Value);
void EventCodeAddress(const char *Key, std::uint32_t Address);
void EndEvent();

} // namespace platform
