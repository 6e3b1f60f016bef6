// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store_watch.h"

#include "debug_registers.h"
#include "event_report.h"
#include "msr.h"
#include "msr_tracer.h"

namespace platform {

namespace {
std::uint32_t WatchedAddress;
}

void ArmStoreWatch(std::uint32_t Address) {
  WatchedAddress = Address;
  WriteDr6(0);
  WriteDr0(Address);
  WriteDr7(DR7_L0 | DR7_RW0_WRITE | DR7_LEN0_BYTE);
}

void DisarmStoreWatch() {
  WriteDr7(0);
}

void ReportStore(const DebugFrame &Frame) {
  BeginEvent("store");
  EventHex32("address", WatchedAddress);
  EventHex8("byte", *reinterpret_cast<const volatile std::uint8_t *>(WatchedAddress));
  EventCodeAddress("at", Frame.Eip);
  for (const FixedMtrr &Mtrr : kLegacyFixedMtrrs) {
    EventHex64(Mtrr.ReportKey, ReadMsr(Mtrr.Msr));
  }
  EventHex64("syscfg", EmulatedSyscfg());
  EndEvent();
  // QEMU keeps a hit watchpoint flagged and sets DR6.B0 again at every
  // later single-step trap; loading DR0 anew sets up a fresh watchpoint.
  WriteDr0(WatchedAddress);
}

} // namespace platform
