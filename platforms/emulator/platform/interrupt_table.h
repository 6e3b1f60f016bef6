// SPDX-License-Identifier: BSD-2-Clause-Patent
// The IDT of the platform. As a PEI Foundation does on IA-32, the four bytes
// just below the IDT base hold the pointer to the PEI services table pointer.
// Around that slot lie decoys, each leading to a services table of its own,
// so that a services pointer read from a wrong slot is named as such: IDT
// base - 8, IDT base + 0 (the first gate's low four bytes, which link.ld
// makes the address of a decoy), address 0 when the slot holds null, and,
// with the IDT above 16 MiB, the slot below the base with its top byte
// dropped, which a 16-bit SIDT gives.
#pragma once

#include <cstdint>

#include "scenario.h"

namespace platform {

// Fills the IDT (faults, #DB), the slot below its base (the table at IDT
// base - 4, or null as the scenario has it) and the decoys, and loads IDTR.
void InstallInterruptTable(const Scenario &Offered);

// What SIDT yields now and what lies below the base, for the report.
std::uint32_t InterruptTableBase();
std::uint32_t ServicesPointerBelowInterruptTable();

} // namespace platform
