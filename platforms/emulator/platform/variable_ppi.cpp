// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "variable_ppi.h"

#include "debug_console.h"
#include "event_report.h"
#include "firmware_calls.h"
#include "memory_check.h"
#include "trap_slots.h"

namespace platform {

namespace {

// Builds two variable PPI tables in static storage, one that serves the scenario's variable and
// one decoy. OfferVariablePpi fills both with traps first and then puts a real function into slot
// 0, so the other slot stays a trap. GetVariable logs a call before judging it, then takes status,
// size and bytes from the scenario. OfferVariablePpi must run before either table is used, and the
// scenario must outlive the calls, since only its address is kept.
constexpr std::uint32_t kAttributesNvBs = 0x3; // NON_VOLATILE | BOOTSERVICE_ACCESS
constexpr unsigned kMaximumNameUnits = 32;

struct VariablePpiImage {
  const void *Slots[kVariablePpiSlots];
};
static_assert(sizeof(VariablePpiImage) == sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI));

const Scenario *Offer;
VariablePpiImage Ppi;
VariablePpiImage Decoy;

// Compares the terminator too, so "WakeUpTypes" fails after ten equal units. A shorter name
// differs at its own terminator, and nothing beyond that is read.
bool NameIsWakeUpType(const char16_t *Name) {
  const char *const Expected = "WakeUpType";
  unsigned Index = 0;
  for (; Expected[Index] != '\0'; ++Index) {
    if (Name[Index] != static_cast<char16_t>(Expected[Index])) {
      return false;
    }
  }
  return Name[Index] == u'\0';
}

void EventName(const char16_t *Name) {
  if (Name == nullptr) {
    EventText("name", "null");
    return;
  }
  EventText("name", "");
  // The limit bounds the output for a name without a terminator. Spaces and unprintable units
  // become '?', which keeps the value a single word.
  for (unsigned Index = 0; Index < kMaximumNameUnits && Name[Index] != u'\0'; ++Index) {
    const char16_t Unit = Name[Index];
    PrintChar(Unit > u' ' && Unit < 0x7F ? static_cast<char>(Unit) : '?');
  }
}

void EventVendor(const void *Guid) {
  if (Guid == nullptr) {
    EventText("guid", "null");
  } else {
    EventText("guid", GuidIs(Guid, kWakeUpTypeVariableGuid) ? "WakeUpType" : "other");
  }
}

// The variable's data: the address, little-endian, then zero bytes.
void CopyVariableData(std::uint8_t *Data, std::uint32_t Size) {
  for (std::uint32_t Index = 0; Index < Size; ++Index) {
    // Address 0x000E9A25 with Size 4 gives the bytes 25 9A 0E 00; Size 8 adds four zeros. The test
    // against 4 also keeps the shift below the 32 bits of Address.
    Data[Index] = Index < 4 ? static_cast<std::uint8_t>(Offer->Address >> (8 * Index)) : 0;
  }
}

FirmwareStatus FIRMWARE_CALL GetVariable(const void *This, const char16_t *VariableName,
                                         const void *VariableGuid, std::uint32_t *Attributes,
                                         FirmwareUintn *DataSize, void *Data) {
  BeginEvent("call");
  EventText("function", "variable.GetVariable");
  EventText("ppi", This == &Ppi ? "variable" : "other");
  EventName(VariableName);
  EventVendor(VariableGuid);
  EventPresence("attributes", Attributes);
  if (DataSize == nullptr) {
    EventText("size", "null");
  } else {
    EventDecimal("size", *DataSize);
  }
  EventPresence("data", Data);
  EndEvent();

  if (VariableName == nullptr || VariableGuid == nullptr || DataSize == nullptr) {
    return kInvalidParameter;
  }
  if (!NameIsWakeUpType(VariableName) || !GuidIs(VariableGuid, kWakeUpTypeVariableGuid) ||
      !Offer->VariablePresent) {
    return kNotFound;
  }
  if (Offer->VariableStatus != kSuccess) {
    // A read that fails although the buffer got the address: a caller
    // that ignores the status would go on with it.
    if (Data != nullptr) {
      // Writes no more than the caller's buffer size and no more than the four address bytes;
      // *DataSize stays as the caller set it.
      CopyVariableData(static_cast<std::uint8_t *>(Data), *DataSize < 4 ? *DataSize : 4);
    }
    return Offer->VariableStatus;
  }
  // Tested before Data, so a caller may ask for the size with a null Data: *DataSize of 0 against
  // a 4-byte variable comes back as 4 with kBufferTooSmall.
  if (*DataSize < Offer->VariableSize) {
    *DataSize = Offer->VariableSize;
    return kBufferTooSmall;
  }
  if (Data == nullptr && Offer->VariableSize != 0) {
    return kInvalidParameter;
  }
  CopyVariableData(static_cast<std::uint8_t *>(Data), Offer->VariableSize);
  *DataSize = Offer->VariableSize;
  if (Attributes != nullptr) {
    *Attributes = kAttributesNvBs;
  }
  return kSuccess;
}

// Touches none of the caller's buffers, so whatever they held before the call is still there after
// the failure.
FirmwareStatus FIRMWARE_CALL DecoyGetVariable(const void * /*This*/, const char16_t * /*Name*/,
                                              const void * /*Guid*/, std::uint32_t * /*Attributes*/,
                                              FirmwareUintn * /*DataSize*/, void * /*Data*/) {
  BeginEvent("call");
  EventText("function", "decoy-variable.GetVariable");
  EndEvent();
  return kDeviceError;
}

} // namespace

void OfferVariablePpi(const Scenario &Offered) {
  Offer = &Offered;
  FillWithTraps<TrapTable::VariablePpi>(Ppi.Slots);
  // The typed pointer makes the compiler check the signature against GetVariableFunction, which
  // the cast to an untyped slot below could not do.
  constexpr GetVariableFunction Served = &GetVariable;
  Ppi.Slots[0] = reinterpret_cast<const void *>(Served);
  Serve(Served, "variable.GetVariable");
  NameMemory(reinterpret_cast<std::uint32_t>(&Ppi), sizeof Ppi, "the read-only variable PPI");
  FillWithTraps<TrapTable::DecoyVariablePpi>(Decoy.Slots);
  constexpr GetVariableFunction DecoyServed = &DecoyGetVariable;
  Decoy.Slots[0] = reinterpret_cast<const void *>(DecoyServed);
  Serve(DecoyServed, "decoy-variable.GetVariable");
  NameMemory(reinterpret_cast<std::uint32_t>(&Decoy), sizeof Decoy, "the decoy variable PPI");
}

const void *PlatformVariablePpi() {
  return &Ppi;
}

// A caller that uses this pointer despite the failed lookup reaches DecoyGetVariable through slot
// 0 or a trap through slot 1, and the output names the decoy either way.
const void *DecoyVariablePpi() {
  return &Decoy;
}

} // namespace platform
