// SPDX-License-Identifier: BSD-2-Clause-Patent
// Holds every instruction of the module, before it runs, to the classes the
// module may execute (platforms/instruction_classes.py, one table with
// the image checks'): one outside them ends the run at once, named with its
// image offset and bytes, before it can change anything.
#pragma once

#include <cstdint>

namespace platform {

void CheckInstructions(bool Checked);

// At a single-step trap, for the instruction at Eip about to run.
void CheckModuleInstruction(std::uint32_t Eip);

} // namespace platform
