// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "simulated_processor.h"

#include "amd_msrs.h"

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

bool IsFixedMtrr(std::uint32_t Number) {
  return Number == amd::MTRRfix4K_E0000 || Number == amd::MTRRfix4K_E8000 ||
         Number == amd::MTRRfix4K_F0000 || Number == amd::MTRRfix4K_F8000;
}

// RdMem and WrMem in every type byte of a fixed-range MTRR.
constexpr std::uint64_t DRAM_BITS =
    amd::EVERY_TYPE_BYTE * (amd::MTRR_FIX_RdMem | amd::MTRR_FIX_WrMem);

// The register the module or a test names, by its number.
std::uint32_t Number(MSR Msr) {
  return static_cast<std::uint32_t>(Msr);
}

::testing::Message NotThere(const char *What, MSR Msr) {
  return ::testing::Message() << What << " MSR 0x" << std::hex << std::uppercase << Number(Msr)
                              << ", which this processor does not have";
}

} // namespace

SimulatedProcessor::SimulatedProcessor() {
  Msrs = {{amd::SYSCFG, 0},
          {amd::MTRRfix4K_E0000, 0},
          {amd::MTRRfix4K_E8000, 0},
          {amd::MTRRfix4K_F0000, 0},
          {amd::MTRRfix4K_F8000, 0}};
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

void SimulatedProcessor::SetMsr(MSR Msr, MSR_VALUE Value) {
  const auto Register = Msrs.find(Number(Msr));
  if (Register == Msrs.end()) {
    ADD_FAILURE() << NotThere("the test set up", Msr);
    return;
  }
  Register->second = Value;
}

MSR_VALUE SimulatedProcessor::Msr(MSR Msr) const {
  const auto Register = Msrs.find(Number(Msr));
  if (Register == Msrs.end()) {
    ADD_FAILURE() << NotThere("the test looked at", Msr);
    return 0;
  }
  return Register->second;
}

bool SimulatedProcessor::DramBitsHidden(std::uint32_t Fixed) const {
  return IsFixedMtrr(Fixed) && (Msrs.at(amd::SYSCFG) & amd::SYSCFG_MtrrFixDramModEn) == 0;
}

// As on AMD parts: unless SYSCFG.MtrrFixDramModEn is set, RdMem and WrMem
// read as zero and writes to them are dropped.
MSR_VALUE SimulatedProcessor::Rdmsr(MSR Msr) {
  const auto Register = Msrs.find(Number(Msr));
  if (Register == Msrs.end()) {
    ADD_FAILURE() << NotThere("rdmsr of", Msr);
    return 0;
  }
  MSR_VALUE Value = Register->second;
  if (DramBitsHidden(Register->first)) {
    Value &= ~DRAM_BITS;
  }
  Record(Event::MsrRead(Msr, Value));
  return Value;
}

void SimulatedProcessor::Wrmsr(MSR Msr, MSR_VALUE Value) {
  Record(Event::MsrWrite(Msr, Value));
  const auto Register = Msrs.find(Number(Msr));
  if (Register == Msrs.end()) {
    ADD_FAILURE() << NotThere("wrmsr of", Msr);
    return;
  }
  if (DramBitsHidden(Register->first)) {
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
