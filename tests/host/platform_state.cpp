// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "platform_state.h"

#include "simulated_processor.h"

#include <gtest/gtest.h>

namespace {

// Loads and checks the five MSRs of a platform, and spells out the trace that opening and closing
// the legacy region must leave. Both sequences are computed from the platform's values alone, and
// tests compare them event by event, so the register order F0000, F8000, E0000, E8000 is part of
// the expectation. ROUTED is RdMem and WrMem (0x18) in each of the eight type bytes.
constexpr MSR_VALUE ROUTED = 0x1818181818181818;
// MtrrFixDramEn (0x40000) and MtrrFixDramModEn (0x80000) together: SYSCFG 0x740601 opens as
// 0x7C0601.
constexpr MSR_VALUE DRAM_MOD_EN = 0xC0000;

} // namespace

// SetMsr goes past the simulated gating and the trace, so RdMem and WrMem bits arrive even while
// MtrrFixDramModEn is clear, and the recording stays empty.
void LoadPlatformMsrs(SimulatedProcessor &Cpu, const PlatformMsrs &Platform) {
  Cpu.SetMsr(MSR::SYSCFG, Platform.Syscfg);
  Cpu.SetMsr(MSR::MTRRfix4K_E0000, Platform.Fix4kE0000);
  Cpu.SetMsr(MSR::MTRRfix4K_E8000, Platform.Fix4kE8000);
  Cpu.SetMsr(MSR::MTRRfix4K_F0000, Platform.Fix4kF0000);
  Cpu.SetMsr(MSR::MTRRfix4K_F8000, Platform.Fix4kF8000);
}

void ExpectPlatformMsrs(const SimulatedProcessor &Cpu, const PlatformMsrs &Platform) {
  EXPECT_EQ(Cpu.Msr(MSR::SYSCFG), Platform.Syscfg) << "SYSCFG";
  EXPECT_EQ(Cpu.Msr(MSR::MTRRfix4K_E0000), Platform.Fix4kE0000) << "MTRRfix4K_E0000";
  EXPECT_EQ(Cpu.Msr(MSR::MTRRfix4K_E8000), Platform.Fix4kE8000) << "MTRRfix4K_E8000";
  EXPECT_EQ(Cpu.Msr(MSR::MTRRfix4K_F0000), Platform.Fix4kF0000) << "MTRRfix4K_F0000";
  EXPECT_EQ(Cpu.Msr(MSR::MTRRfix4K_F8000), Platform.Fix4kF8000) << "MTRRfix4K_F8000";
}

// The reads expect the full values because SYSCFG is opened first; read earlier, a type byte of
// 0x1E would come back as 0x06.
Trace OpeningSequence(const PlatformMsrs &P) {
  return {
      Event::MsrRead(MSR::SYSCFG, P.Syscfg),
      Event::MsrWrite(MSR::SYSCFG, P.Syscfg | DRAM_MOD_EN),
      Event::MsrRead(MSR::MTRRfix4K_F0000, P.Fix4kF0000),
      Event::MsrWrite(MSR::MTRRfix4K_F0000, ROUTED),
      Event::MsrRead(MSR::MTRRfix4K_F8000, P.Fix4kF8000),
      Event::MsrWrite(MSR::MTRRfix4K_F8000, ROUTED),
      Event::MsrRead(MSR::MTRRfix4K_E0000, P.Fix4kE0000),
      Event::MsrWrite(MSR::MTRRfix4K_E0000, ROUTED),
      Event::MsrRead(MSR::MTRRfix4K_E8000, P.Fix4kE8000),
      Event::MsrWrite(MSR::MTRRfix4K_E8000, ROUTED),
      Event::MsrWrite(MSR::SYSCFG, P.Syscfg),
  };
}

Trace FailedOpeningSequence(const PlatformMsrs &P, std::size_t Failing) {
  const struct {
    MSR Msr;
    MSR_VALUE Value;
  } InOrder[] = {{MSR::MTRRfix4K_F0000, P.Fix4kF0000},
                 {MSR::MTRRfix4K_F8000, P.Fix4kF8000},
                 {MSR::MTRRfix4K_E0000, P.Fix4kE0000},
                 {MSR::MTRRfix4K_E8000, P.Fix4kE8000}};
  Trace Expected = {Event::MsrRead(MSR::SYSCFG, P.Syscfg),
                    Event::MsrWrite(MSR::SYSCFG, P.Syscfg | DRAM_MOD_EN)};
  for (std::size_t Slot = 0; Slot < Failing; ++Slot) {
    Expected.push_back(Event::MsrRead(InOrder[Slot].Msr, InOrder[Slot].Value));
    Expected.push_back(Event::MsrWrite(InOrder[Slot].Msr, ROUTED));
  }
  Expected.push_back(Event::MsrRead(InOrder[Failing].Msr, InOrder[Failing].Value));
  for (std::size_t Slot = 0; Slot < Failing; ++Slot) {
    Expected.push_back(Event::MsrWrite(InOrder[Slot].Msr, InOrder[Slot].Value));
  }
  Expected.push_back(Event::MsrWrite(MSR::SYSCFG, P.Syscfg));
  return Expected;
}

// No fixed-range MTRR is read here, so the values must have been kept since the opening. SYSCFG is
// written back last, as the RdMem and WrMem bits would otherwise be dropped on platforms with
// MtrrFixDramModEn clear.
Trace ClosingSequence(const PlatformMsrs &P) {
  return {
      Event::MsrRead(MSR::SYSCFG, P.Syscfg),
      Event::MsrWrite(MSR::SYSCFG, P.Syscfg | DRAM_MOD_EN),
      Event::MsrWrite(MSR::MTRRfix4K_F0000, P.Fix4kF0000),
      Event::MsrWrite(MSR::MTRRfix4K_F8000, P.Fix4kF8000),
      Event::MsrWrite(MSR::MTRRfix4K_E0000, P.Fix4kE0000),
      Event::MsrWrite(MSR::MTRRfix4K_E8000, P.Fix4kE8000),
      Event::MsrWrite(MSR::SYSCFG, P.Syscfg),
  };
}
