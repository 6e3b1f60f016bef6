// SPDX-License-Identifier: BSD-2-Clause-Patent
// The processor seam on the real machine. Each access is an always-inline
// one-liner so that the image holds the bare instruction where the module
// uses it: no call, no wrapper, nothing to pay for the seam.
#pragma once

#define PROCESSOR_ACCESS inline __attribute__((always_inline))

PROCESSOR_ACCESS MSR_VALUE ReadMsr(MSR Msr) {
  UINT32 Low = 0;
  UINT32 High = 0;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(static_cast<UINT32>(Msr)));
  return (MSR_VALUE{High} << 32) | Low;
}

// WRMSR clobbers "memory": it is the compiler barrier that keeps memory
// accesses on their side of each MSR write, under every compiler. That holds
// the byte store inside the routed window and the save slots written before
// the routed values go in. RDMSR only reads a register; its order against the
// WRMSRs comes from both being volatile asm, and a memory access the compiler
// moved across an RDMSR still stays between the same two WRMSRs.
PROCESSOR_ACCESS void WriteMsr(MSR Msr, MSR_VALUE Value) {
  __asm__ volatile("wrmsr"
                   :
                   : "c"(static_cast<UINT32>(Msr)), "a"(static_cast<UINT32>(Value)),
                     "d"(static_cast<UINT32>(Value >> 32))
                   : "memory");
}

PROCESSOR_ACCESS IA32_DESCRIPTOR ReadIdtr() {
  IA32_DESCRIPTOR Idtr; // NOLINT(cppcoreguidelines-pro-type-member-init): SIDT writes all six bytes
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return Idtr;
}

// Flat 32-bit addressing: the physical address is the pointer.
PROCESSOR_ACCESS void WritePhysicalByte(WAKE_UP_TYPE_ADDRESS Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address)) = Value;
}

#undef PROCESSOR_ACCESS
