// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "pcd_ppi.h"

#include "event_report.h"
#include "firmware_calls.h"
#include "memory_check.h"
#include "trap_slots.h"

namespace platform {

namespace {

// Builds function tables in which one slot, Get32, answers and the others hold traps, so that the
// table a caller chose shows in the reported events and the value returned. OfferPcdPpis has to
// run first: it fills the tables and stores the scenario pointer that the three answering
// functions read. MovePcdPpi then swaps the roles of the two tables in Ppis, while the look-alike
// in EntryTablePpi stays as it was filled.
constexpr FirmwareUintn kWakeUpTypeToken = 2;
constexpr std::uint32_t kEntryTableValueDifference = 0x4; // the look-alike's value differs in bit 2

struct PcdPpiImage {
  const void *Slots[kPcdPpiSlots];
};

// Only the pointer is kept, so the Scenario must outlive every later Get32 call.
const Scenario *Offer;
PcdPpiImage Ppis[2]; // the one handed out, and where it moves to
unsigned Current;
PcdPpiImage EntryTablePpi;

std::uint32_t FIRMWARE_CALL Get32(FirmwareUintn TokenNumber) {
  BeginEvent("call");
  EventText("function", "pcd.Get32");
  EventDecimal("token", TokenNumber);
  EndEvent();
  return TokenNumber == kWakeUpTypeToken ? Offer->Pcd : 0;
}

// A Pcd of 1 is answered as 1 ^ 4 = 5; tokens other than 2 still give 0.
std::uint32_t FIRMWARE_CALL StaleGet32(FirmwareUintn TokenNumber) {
  BeginEvent("call");
  EventText("function", "stale-pcd.Get32");
  EventDecimal("token", TokenNumber);
  EndEvent();
  return TokenNumber == kWakeUpTypeToken ? Offer->Pcd ^ kEntryTableValueDifference : 0;
}

void Fill(PcdPpiImage &Ppi) {
  FillWithTraps<TrapTable::PcdPpi>(Ppi.Slots);
  constexpr PcdGet32Function Served = &Get32;
  Ppi.Slots[kGet32Slot] = reinterpret_cast<const void *>(Served);
}

std::uint32_t FIRMWARE_CALL EntryTableGet32(FirmwareUintn TokenNumber) {
  BeginEvent("call");
  EventText("function", "entry-pcd.Get32");
  EventDecimal("token", TokenNumber);
  EndEvent();
  return TokenNumber == kWakeUpTypeToken ? Offer->Pcd ^ kEntryTableValueDifference : 0;
}

} // namespace

void OfferPcdPpis(const Scenario &Offered) {
  Offer = &Offered;
  Current = 0;
  Fill(Ppis[0]);
  Fill(Ppis[1]);
  constexpr PcdGet32Function Served = &Get32;
  Serve(Served, "pcd.Get32");
  constexpr PcdGet32Function Stale = &StaleGet32;
  Serve(Stale, "stale-pcd.Get32");
  FillWithTraps<TrapTable::EntryPcdPpi>(EntryTablePpi.Slots);
  constexpr PcdGet32Function EntryServed = &EntryTableGet32;
  EntryTablePpi.Slots[kGet32Slot] = reinterpret_cast<const void *>(EntryServed);
  Serve(EntryServed, "entry-pcd.Get32");
  NameMemory(reinterpret_cast<std::uint32_t>(&Ppis), sizeof Ppis, "the PCD PPIs");
  NameMemory(reinterpret_cast<std::uint32_t>(&EntryTablePpi), sizeof EntryTablePpi,
             "the entry-point table's PCD PPI");
}

const void *PlatformPcdPpi() {
  return &Ppis[Current];
}

// Marks the current table stale before Current flips, then refills the other as live. Callers must
// fetch PlatformPcdPpi again; a second move returns to the first address, whose Get32 is then live
// again.
void MovePcdPpi() {
  FillWithTraps<TrapTable::StalePcdPpi>(Ppis[Current].Slots);
  constexpr PcdGet32Function Stale = &StaleGet32;
  Ppis[Current].Slots[kGet32Slot] = reinterpret_cast<const void *>(Stale);
  Current = 1 - Current;
  Fill(Ppis[Current]);
}
const void *EntryTablePcdPpi() {
  return &EntryTablePpi;
}

} // namespace platform
