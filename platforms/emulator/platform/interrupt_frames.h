// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stack layouts that the stubs of interrupt_stubs.S hand to the C++ handlers.
#pragma once

#include <cstdint>

namespace platform {

// PUSHA order, lowest address first.
struct PushedRegisters {
  std::uint32_t Edi, Esi, Ebp, Esp, Ebx, Edx, Ecx, Eax;
};
static_assert(sizeof(PushedRegisters) == 32);

// #DB: the processor's frame (no error code) under the pushed registers;
// the handler may change what IRET restores.
struct DebugFrame {
  PushedRegisters Registers;
  std::uint32_t Eip, Cs, Eflags;
};
static_assert(sizeof(DebugFrame) == 44);

// Every other exception: the stub pushes the vector and, where the
// processor pushes none, a zero error code.
struct FaultFrame {
  PushedRegisters Registers;
  std::uint32_t Vector, ErrorCode, Eip, Cs, Eflags;
};
static_assert(sizeof(FaultFrame) == 52);

constexpr std::uint32_t kUnexpectedInterruptVector = 0xFF;

} // namespace platform
