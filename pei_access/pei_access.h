// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PEI services table as the IA-32 PEI Foundation publishes it, and the
// PCD PPI found through it.
#pragma once

#include "pei_access/pei_interfaces.h"

// The services-table pointer that the PEI Foundation keeps in the four bytes
// just below the IDT base.
const EFI_PEI_SERVICES **GetPeiServicesFromIdt();

// Locates the PCD PPI afresh through the table found by GetPeiServicesFromIdt.
// Returns nullptr when IDT base - 4 holds no table, or the lookup fails or
// yields no PPI.
const PCD_PPI *LocatePcdPpi();
