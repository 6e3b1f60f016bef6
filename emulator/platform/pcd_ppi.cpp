// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "pcd_ppi.h"

#include "event_report.h"
#include "trap_slots.h"

namespace platform {

namespace {

// Builds two PCD PPI tables whose Get32 functions report each call and answer from the offered
// scenario. The entry table's answer differs in one bit, so a value shows which table it was read
// through. OfferPcdPpis has to run before either Get32 is called.
constexpr UINTN kWakeUpTypeToken = 2;
constexpr std::uint32_t kEntryTableValueDifference = 0x4; // the look-alike's value differs in bit 2

struct PcdPpiImage {
  const void *Slots[kPcdPpiSlots];
};

const Scenario *Offer;
PcdPpiImage Ppi;
PcdPpiImage EntryTablePpi;

std::uint32_t EFIAPI Get32(UINTN TokenNumber) {
  BeginEvent("call");
  EventText("function", "pcd.Get32");
  EventDecimal("token", TokenNumber);
  EndEvent();
  return TokenNumber == kWakeUpTypeToken ? Offer->Pcd : 0;
}

std::uint32_t EFIAPI EntryTableGet32(UINTN TokenNumber) {
  BeginEvent("call");
  EventText("function", "entry-pcd.Get32");
  EventDecimal("token", TokenNumber);
  EndEvent();
  // With Offer->Pcd at 6 this table answers 2, where the other one answers 6.
  return TokenNumber == kWakeUpTypeToken ? Offer->Pcd ^ kEntryTableValueDifference : 0;
}

} // namespace

void OfferPcdPpis(const Scenario &Offered) {
  // Only the address is kept, so the scenario has to outlive the calls.
  Offer = &Offered;
  FillWithTraps<TrapTable::PcdPpi>(Ppi.Slots);
  // Has to follow the fill, which covers the whole slot array.
  Ppi.Slots[kGet32Slot] = reinterpret_cast<const void *>(&Get32);
  FillWithTraps<TrapTable::EntryPcdPpi>(EntryTablePpi.Slots);
  EntryTablePpi.Slots[kGet32Slot] = reinterpret_cast<const void *>(&EntryTableGet32);
}

const void *PlatformPcdPpi() {
  return &Ppi;
}
const void *EntryTablePcdPpi() {
  return &EntryTablePpi;
}

} // namespace platform
