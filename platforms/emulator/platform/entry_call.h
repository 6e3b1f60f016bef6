// SPDX-License-Identifier: BSD-2-Clause-Patent
// Calls the module's entry point the way a PEI Foundation does (cdecl,
// FileHandle and PeiServices on the stack) with EFLAGS.TF set, and records
// the callee-saved registers, ESP and EFLAGS on both sides of the call.
#pragma once

#include <cstdint>

namespace platform {

struct EntryRegisters {
  std::uint32_t Ebx, Esi, Edi, Ebp, Esp, Eflags;
};

extern "C" {
// Defined in entry_call.S.
std::uint32_t CallEntryPointStepped(std::uint32_t EntryPoint, const void *FileHandle,
                                    const void *PeiServices);
extern EntryRegisters EntryRegistersBefore;
extern EntryRegisters EntryRegistersAfter;
void EntryPointReturn(); // the instruction after the call
}

inline std::uint32_t EntryPointReturnAddress() {
  return reinterpret_cast<std::uint32_t>(&EntryPointReturn);
}

} // namespace platform
