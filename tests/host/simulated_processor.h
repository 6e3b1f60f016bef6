// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated AMD processor behind the module's processor seam: an MSR file,
// an IDT base, a sparse physical memory and one ordered trace.
#pragma once

#include "trace.h"

#include <cstdint>
#include <map>

class SimulatedProcessor {
public:
  // Memory that nobody wrote reads as this byte.
  static constexpr UINT8 BACKGROUND_BYTE = 0xA5;

  // Becomes the processor behind the seam for its lifetime.
  SimulatedProcessor();
  ~SimulatedProcessor();
  SimulatedProcessor(const SimulatedProcessor &) = delete;
  SimulatedProcessor &operator=(const SimulatedProcessor &) = delete;

  static SimulatedProcessor &Current();

  // The MSR file holds AMD's registers by their numbers in AMD's manual
  // (amd_msrs.h); naming any other register is a test failure.
  void SetMsr(MSR Msr, MSR_VALUE Value);
  MSR_VALUE Msr(MSR Msr) const;
  void SetIdtBase(UINT32 Base) { IdtBase = Base; }
  UINT8 MemoryByte(WAKE_UP_TYPE_ADDRESS Address) const;

  void Record(const Event &E) { Events.push_back(E); }
  const Trace &Recorded() const { return Events; }

  // The seam's operations, as the processor carries them out.
  MSR_VALUE Rdmsr(MSR Msr);
  void Wrmsr(MSR Msr, MSR_VALUE Value);
  IA32_DESCRIPTOR Sidt();
  void StoreByte(WAKE_UP_TYPE_ADDRESS Address, UINT8 Value);

private:
  bool DramBitsHidden(std::uint32_t Fixed) const;

  std::map<std::uint32_t, std::uint64_t> Msrs; // the aligned MSR_VALUE is no template argument
  UINT32 IdtBase = 0;
  std::map<WAKE_UP_TYPE_ADDRESS, UINT8> Memory;
  Trace Events;
};
