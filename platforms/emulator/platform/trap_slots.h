// SPDX-License-Identifier: BSD-2-Clause-Patent
// Trap functions for every table slot the module has no business calling.
// Each slot gets its own function, so a call names the slot it came through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "firmware_calls.h"

namespace platform {

enum class TrapTable : std::uint8_t {
  EntryServices, // the services table handed to the entry point
  IdtServices,   // the services table found at IDT base - 4
  VariablePpi,
  PcdPpi,
  EntryPcdPpi,      // the PCD PPI that the entry-point table hands out
  DecoyServices,    // the services tables of the decoys around IDT base - 4
  DecoyVariablePpi, // what a failed variable PPI lookup leaves behind
  StalePcdPpi,      // the PCD PPI of an earlier entry, moved since
};

// Prints "end: trap <table>.<slot>" and ends the run.
[[noreturn]] void EndWithTrap(TrapTable Table, unsigned Slot);

// cdecl: the caller removes its arguments, so one signature fits every slot.
template <TrapTable Table, unsigned Slot> [[noreturn]] void FIRMWARE_CALL TrapSlot() {
  EndWithTrap(Table, Slot);
}

template <TrapTable Table, std::size_t... Slots>
void FillTrapSlots(const void **SlotArray, std::index_sequence<Slots...>) {
  ((SlotArray[Slots] = reinterpret_cast<const void *>(&TrapSlot<Table, Slots>)), ...);
}

// Fills Count slots of a table with the traps of that table.
template <TrapTable Table, std::size_t Count> void FillWithTraps(const void *(&SlotArray)[Count]) {
  FillTrapSlots<Table>(SlotArray, std::make_index_sequence<Count>{});
}

} // namespace platform
