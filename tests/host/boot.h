// SPDX-License-Identifier: BSD-2-Clause-Patent
// One boot of a simulated platform with the module in it.
#pragma once

#include "fake_pei_foundation.h"
#include "platform_state.h"

#include <gtest/gtest.h>

class Boot {
public:
  explicit Boot(const Scenario &Script, const PlatformMsrs &Platform = TYPICAL_PLATFORM)
      : Pei(Cpu, Script) {
    LoadPlatformMsrs(Cpu, Platform);
  }

  // Dispatches the module; the entry point reports success whatever happened.
  const Trace &Dispatch() {
    EXPECT_EQ(Pei.Dispatch(), EFI_SUCCESS);
    return Cpu.Recorded();
  }

  // Exactly one store, of this byte at this address, and its neighbours untouched.
  void ExpectOnlyByteAt(WAKE_UP_TYPE_ADDRESS Address, UINT8 Byte) const {
    EXPECT_EQ(StoresOf(Cpu.Recorded()), Trace{Event::Store(Address, Byte)});
    EXPECT_EQ(Cpu.MemoryByte(Address), Byte);
    EXPECT_EQ(Cpu.MemoryByte(Address - 1), SimulatedProcessor::BACKGROUND_BYTE);
    EXPECT_EQ(Cpu.MemoryByte(Address + 1), SimulatedProcessor::BACKGROUND_BYTE);
  }

  SimulatedProcessor Cpu;
  FakePeiFoundation Pei;
};
