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

// Reports a services pointer argument as "entry", "idt" or its value.
void EventServicesPointer(const char *Key, const void *Pointer);

} // namespace platform
