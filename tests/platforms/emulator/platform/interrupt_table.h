// SPDX-License-Identifier: BSD-2-Clause-Patent
// The IDT of the platform. As a PEI Foundation does on IA-32, the four bytes
// just below the IDT base hold the pointer to the PEI services table pointer.
#pragma once

#include <cstdint>

namespace platform {

// Fills the IDT (faults, #DB), stores ServicesPointer at IDT base - 4 and
// loads IDTR.
void InstallInterruptTable(const void *ServicesPointer);

// What SIDT yields now and what lies below the base, for the report.
std::uint32_t InterruptTableBase();
std::uint32_t ServicesPointerBelowInterruptTable();

} // namespace platform
