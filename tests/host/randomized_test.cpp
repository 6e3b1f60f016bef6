// SPDX-License-Identifier: BSD-2-Clause-Patent
// Thousands of random resumes against a small model of the rules, written
// apart from the module. The seed is fixed for reproducible runs; set
// WAKE_UP_TYPE_SEED to explore others. A failure prints the seed and the case.

#include "boot.h"

#include <cstdlib>
#include <random>

namespace {

// Draws a scenario and a platform, runs them through a fresh Boot and compares the trace with the
// one ModelOfTheRules derives from the same inputs. The bytes around the address and the final MSR
// values are checked as well, and the loop ends at the first failing case. The draws share one
// engine, so adding, removing or reordering one changes which cases a seed stands for.
constexpr int SCENARIOS = 5000;
constexpr std::uint32_t DEFAULT_SEED = 20261222;

// What the module must do on this boot, step by step.
Trace ModelOfTheRules(const Scenario &S, const PlatformMsrs &Platform) {
  Trace Expected = {Event::GetBootMode(ServicesTable::EntryPoint)};
  // The boot mode counts only if GetBootMode succeeded. It is compared in full, so 0x80000011 is
  // no resume.
  const bool S3Resume = S.BootModeStatus == EFI_SUCCESS && S.BootMode == 0x11;
  if (!S3Resume) {
    return Expected;
  }
  Expected.push_back(Event::LocatePpi(ServicesTable::EntryPoint, PpiName::ReadOnlyVariable));
  if (S.Variable == VariableRoad::PpiMissing) {
    return Expected;
  }
  Expected.push_back(Event::GetVariable(4));
  // The other roads have already made their GetVariable call, so that event stays in the trace and
  // nothing follows it.
  const bool FourBytesRead = S.Variable == VariableRoad::Address;
  if (!FourBytesRead) {
    return Expected;
  }

  // 0xF0000 still goes through the legacy region; 0xF0001 is the first address stored directly.
  const bool ThroughLegacyRegion = S.Address < 0xF0001;
  if (ThroughLegacyRegion) {
    Expected = Concatenated({Expected, OpeningSequence(Platform)});
  }
  Expected.push_back(Event::ReadIdtr());
  Expected.push_back(Event::LocatePpi(ServicesTable::Idt, PpiName::Pcd));
  // Without a PPI the read and the store drop out, but the closing sequence below is still
  // expected.
  if (S.Pcd == PcdRoad::Installed) {
    Expected.push_back(Event::PcdGet32(2));
    // Widened from a signed 32-bit value, so the top bit makes it negative and keeps it out of the
    // replacement: 9 becomes 1, while 0x80000009 is not above 8 and stores its low byte, 9.
    const std::int64_t Signed = static_cast<std::int32_t>(S.PcdValue);
    const UINT8 Byte = Signed > 8 ? 1 : static_cast<UINT8>(S.PcdValue & 0xFF);
    Expected.push_back(Event::Store(S.Address, Byte));
  }
  if (ThroughLegacyRegion) {
    Expected = Concatenated({Expected, ClosingSequence(Platform)});
  }
  return Expected;
}

// Weighted so that many cases get all the way to the store: about 0.75 * 0.95 * 0.75 * 0.85, or 45
// in 100, while the rest end early on one of the other roads.
class RandomResumes {
public:
  explicit RandomResumes(std::uint32_t Seed) : Random(Seed) {}

  Scenario NextScenario() {
    Scenario S;
    // Any32 may itself yield 0x11; the model judges the value, not the branch that drew it.
    S.BootMode = Chance(75) ? BOOT_ON_S3_RESUME : OneOf({0x00U, 0x05U, 0x10U, 0x12U, Any32()});
    S.BootModeStatus = Chance(5) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    S.Variable =
        Chance(75)
            ? VariableRoad::Address
            : OneOf({VariableRoad::PpiMissing, VariableRoad::Missing, VariableRoad::EightBytes,
                     VariableRoad::Short, VariableRoad::DeviceError});
    S.ShortSize = Below(4);
    S.Address = NextAddress();
    S.Pcd = Chance(85) ? PcdRoad::Installed : OneOf({PcdRoad::NotFound, PcdRoad::NullPointer});
    S.PcdValue = NextPcdValue();
    return S;
  }

  PlatformMsrs NextPlatform() {
    // Both DRAM bits are cleared first and then set from one of four combinations, so each
    // combination is equally likely while the other bits stay random.
    MSR_VALUE Syscfg = Any64() & ~MSR_VALUE{0xC0000};
    Syscfg |= OneOf({0x0ULL, 0x40000ULL, 0x80000ULL, 0xC0000ULL});
    return {Syscfg, Any64(), Any64(), Any64(), Any64()};
  }

private:
  std::mt19937 Random;

  UINT32 Any32() { return static_cast<UINT32>(Random()); }
  MSR_VALUE Any64() { return (MSR_VALUE{Any32()} << 32) | Any32(); }
  // Limit must not be 0, since Limit - 1 would wrap to the full 32-bit range; OneOf therefore
  // needs at least one choice. The distribution's algorithm is left to the standard library, so a
  // seed may give other cases with another one.
  UINT32 Below(UINT32 Limit) { return std::uniform_int_distribution<UINT32>(0, Limit - 1)(Random); }
  bool Chance(UINT32 Percent) { return Below(100) < Percent; }
  template <typename T> T OneOf(std::initializer_list<T> Choices) {
    return Choices.begin()[Below(static_cast<UINT32>(Choices.size()))];
  }

  UINT32 NextAddress() {
    switch (Below(3)) {
    case 0: // right at an edge of the legacy region or the threshold
      // The offset runs from -2 to 2, so 0xF0000 yields 0xEFFFE to 0xF0002 and both sides of each
      // edge come up.
      return OneOf({0xE0000U, 0xF0000U, 0xF0001U, 0xFFFFFU, 0x100000U}) + Below(5) - 2;
    case 1: // below the legacy region
      return Below(0xE0000);
    default:
      return Any32();
    }
  }

  UINT32 NextPcdValue() {
    switch (Below(3)) {
    case 0:
      return OneOf({0U, 1U, 8U, 9U, 10U, 255U, 256U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFFU});
    // Sets the sign bit, for values that are negative in the signed comparison.
    case 1:
      return Any32() | 0x80000000U;
    default:
      // Below(16) crowds values around the step from 8 to 9, which a full 32-bit draw would hardly
      // ever hit.
      return Chance(50) ? Below(16) : Any32();
    }
  }
};

std::uint32_t SeedFromEnvironment() {
  const char *Given = std::getenv("WAKE_UP_TYPE_SEED");
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; text that is no number gives
  // seed 0.
  return Given == nullptr ? DEFAULT_SEED
                          : static_cast<std::uint32_t>(std::strtoul(Given, nullptr, 0));
}

TEST(RandomizedResume, EveryScenarioFollowsTheModel) {
  const std::uint32_t Seed = SeedFromEnvironment();
  RandomResumes Generator(Seed);
  for (int Index = 0; Index < SCENARIOS; ++Index) {
    const Scenario S = Generator.NextScenario();
    const PlatformMsrs Platform = Generator.NextPlatform();
    Boot Resume(S, Platform);
    const Trace Actual = Resume.Dispatch();
    const Trace Expected = ModelOfTheRules(S, Platform);

    const Trace ExpectedStores = StoresOf(Expected);
    // The model stores at most one byte; without a store the address must still read as
    // background.
    const UINT8 ExpectedByte = ExpectedStores.empty() ? SimulatedProcessor::BACKGROUND_BYTE
                                                      : static_cast<UINT8>(ExpectedStores[0].Value);
    const bool Followed =
        Actual == Expected && Resume.Cpu.MemoryByte(S.Address) == ExpectedByte &&
        Resume.Cpu.MemoryByte(S.Address + 1) == SimulatedProcessor::BACKGROUND_BYTE &&
        Resume.Cpu.MemoryByte(S.Address - 1) == SimulatedProcessor::BACKGROUND_BYTE;
    // HasFailure also catches failures raised inside the simulation, such as access to an MSR it
    // does not have, even when the traces agree.
    if (!Followed || ::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << Seed << ", scenario " << Index << ": " << S << std::hex
                    << " SYSCFG " << Platform.Syscfg << " E0000 " << Platform.Fix4kE0000
                    << " E8000 " << Platform.Fix4kE8000 << " F0000 " << Platform.Fix4kF0000
                    << " F8000 " << Platform.Fix4kF8000 << std::dec
                    << "\n  actual:   " << ::testing::PrintToString(Actual)
                    << "\n  expected: " << ::testing::PrintToString(Expected);
      return;
    }
    ExpectPlatformMsrs(Resume.Cpu, Platform);
    // ExpectPlatformMsrs reports the register but not the case, so the seed and scenario are added
    // here.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << Seed << ", scenario " << Index << ": " << S;
      return;
    }
  }
}

} // namespace
