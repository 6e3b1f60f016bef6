// SPDX-License-Identifier: BSD-2-Clause-Patent
// The processor seam under test: plain declarations, defined by the host
// test bed's simulated processor and resolved at link time.
#pragma once

MSR_VALUE ReadMsr(MSR Msr);
void WriteMsr(MSR Msr, MSR_VALUE Value);
IA32_DESCRIPTOR ReadIdtr();
void WritePhysicalByte(WAKE_UP_TYPE_ADDRESS Address, UINT8 Value);
