// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "simulated_processor.h"

#include "legacy_region/fixed_mtrr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace {

// Carries out the module's processor accesses on simulated state and records them in order. The
// free functions at the end forward to the instance that Installed points at, which the
// constructor sets and the destructor clears, so one instance should live at a time and must exist
// before the module runs. Reads and writes of the fixed-range MTRRs depend on the current SYSCFG
// value, which makes the order of MSR accesses matter.
SimulatedProcessor *Installed = nullptr;

bool IsFixedMtrr(MSR Msr) {
  return Msr == MSR::MTRRfix4K_E0000 || Msr == MSR::MTRRfix4K_E8000 ||
         Msr == MSR::MTRRfix4K_F0000 || Msr == MSR::MTRRfix4K_F8000;
}

// RdMem and WrMem in every type byte of a fixed-range MTRR.
constexpr MSR_VALUE DRAM_BITS = EveryPage(MTRR_FIX_RdMem | MTRR_FIX_WrMem);

} // namespace

SimulatedProcessor::SimulatedProcessor() {
  // These five entries are the whole MSR file for Rdmsr and Wrmsr; an index outside it fails the
  // test.
  Msrs = {{MSR::SYSCFG, 0},
          {MSR::MTRRfix4K_E0000, 0},
          {MSR::MTRRfix4K_E8000, 0},
          {MSR::MTRRfix4K_F0000, 0},
          {MSR::MTRRfix4K_F8000, 0}};
  Installed = this;
}

SimulatedProcessor::~SimulatedProcessor() {
  Installed = nullptr;
}

SimulatedProcessor &SimulatedProcessor::Current() {
  if (Installed == nullptr) {
    std::cerr << "the module touched the processor with no SimulatedProcessor in place\n";
    std::abort();
  }
  return *Installed;
}

UINT8 SimulatedProcessor::MemoryByte(WAKE_UP_TYPE_ADDRESS Address) const {
  const auto Byte = Memory.find(Address);
  // find leaves the map unchanged, so looking at an address does not make it count as written.
  return Byte == Memory.end() ? BACKGROUND_BYTE : Byte->second;
}

// As on AMD parts: unless SYSCFG.MtrrFixDramModEn is set, RdMem and WrMem
// read as zero and writes to them are dropped.
MSR_VALUE SimulatedProcessor::Rdmsr(MSR Msr) {
  const auto Register = Msrs.find(Msr);
  if (Register == Msrs.end()) {
    ADD_FAILURE() << "rdmsr of an MSR this processor does not have: " << static_cast<UINT32>(Msr);
    return 0;
  }
  MSR_VALUE Value = Register->second;
  if (IsFixedMtrr(Msr) && (Msrs[MSR::SYSCFG] & SYSCFG_MtrrFixDramModEn) == 0) {
    // A stored type byte of 0x1E reads as 0x06 here. The masked value is also what gets recorded,
    // so the trace shows what the module saw.
    Value &= ~DRAM_BITS;
  }
  Record(Event::MsrRead(Msr, Value));
  return Value;
}

void SimulatedProcessor::Wrmsr(MSR Msr, MSR_VALUE Value) {
  // Recorded before the gating below, so the trace holds the value the module asked for, even if
  // some bits never reach the register.
  Record(Event::MsrWrite(Msr, Value));
  const auto Register = Msrs.find(Msr);
  if (Register == Msrs.end()) {
    ADD_FAILURE() << "wrmsr of an MSR this processor does not have: " << static_cast<UINT32>(Msr);
    return;
  }
  if (IsFixedMtrr(Msr) && (Msrs[MSR::SYSCFG] & SYSCFG_MtrrFixDramModEn) == 0) {
    // The DRAM bits keep their old state and the rest is taken over: writing 0x05 over 0x1E leaves
    // 0x1D.
    Value = (Value & ~DRAM_BITS) | (Register->second & DRAM_BITS);
  }
  Register->second = Value;
}

IA32_DESCRIPTOR SimulatedProcessor::Sidt() {
  Record(Event::ReadIdtr());
  return {0xFFF, IdtBase};
}

void SimulatedProcessor::StoreByte(WAKE_UP_TYPE_ADDRESS Address, UINT8 Value) {
  Record(Event::Store(Address, Value));
  Memory[Address] = Value;
}

// The seam, as the module sees it.

MSR_VALUE ReadMsr(MSR Msr) {
  return SimulatedProcessor::Current().Rdmsr(Msr);
}

void WriteMsr(MSR Msr, MSR_VALUE Value) {
  SimulatedProcessor::Current().Wrmsr(Msr, Value);
}

IA32_DESCRIPTOR ReadIdtr() {
  return SimulatedProcessor::Current().Sidt();
}

void WritePhysicalByte(WAKE_UP_TYPE_ADDRESS Address, UINT8 Value) {
  SimulatedProcessor::Current().StoreByte(Address, Value);
}
