// SPDX-License-Identifier: BSD-2-Clause-Patent
// The module's only way to the processor and to physical memory. The build
// picks the implementation: IA-32 instructions inlined into the module for the
// firmware, or a simulated processor for the host tests.
#pragma once

#include "pei_access/pei_interfaces.h"

// Model-specific registers the module touches, by their names in AMD's manuals.
enum class MSR : UINT32 {
  MTRRfix4K_E0000 = 0x26C,
  MTRRfix4K_E8000 = 0x26D,
  MTRRfix4K_F0000 = 0x26E,
  MTRRfix4K_F8000 = 0x26F,
  SYSCFG = 0xC0010010,
};

// Every MSR is 64 bits wide; RDMSR and WRMSR move it through EDX:EAX.
using MSR_VALUE = UINT64;
static_assert(sizeof(MSR_VALUE) == 8);

// The image SIDT stores: a 16-bit limit, then the 32-bit linear base.
struct __attribute__((packed)) IA32_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(IA32_DESCRIPTOR) == 6);
static_assert(offsetof(IA32_DESCRIPTOR, Base) == 2);

// The seam, declared or defined by the implementation the build selects:
//   MSR_VALUE ReadMsr(MSR Msr);
//   void WriteMsr(MSR Msr, MSR_VALUE Value);
//   IA32_DESCRIPTOR ReadIdtr();
//   void WritePhysicalByte(WAKE_UP_TYPE_ADDRESS Address, UINT8 Value);
#include <processor_access_impl.h>
