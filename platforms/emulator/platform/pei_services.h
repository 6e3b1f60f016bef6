// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PEI services the platform offers: two tables of the same shape, one
// handed to the entry point and one stored at IDT base - 4. Only
// GetBootMode and LocatePpi are served; every other slot is a trap. Each
// call is reported with the table it came through.
#pragma once

#include "pi_layout.h"
#include "scenario.h"

namespace platform {

void OfferPeiServices(const Scenario &Offered);

// What a PEI Foundation passes around: a pointer to the table pointer.
const EFI_PEI_SERVICES **EntryPointServices();
const EFI_PEI_SERVICES **IdtServices();

// Decoys around IDT base - 4: each a table of its own, whose every call
// names the wrong slot a services pointer was read from.
enum class DecoySlot : std::uint8_t {
  BelowSlot,   // IDT base - 8
  AtBase,      // IDT base + 0, the first gate
  TopByteLost, // (IDT base & 0xFFFFFF) - 4, where a 16-bit SIDT points
  Null,        // address 0, where a null pointer at IDT base - 4 leads
};
const EFI_PEI_SERVICES **DecoyServices(DecoySlot Slot);

// Reports a services pointer argument as "entry", "idt" or its value.
void EventServicesPointer(const char *Key, const void *Pointer);

} // namespace platform
