// SPDX-License-Identifier: BSD-2-Clause-Patent
// The test platform's road through one boot, as a PEI Foundation would
// walk it for this one PEIM: take the scenario and the image from the
// loader, load the image at a base of its own, offer the services, set the
// machine up, call the entry point under single-stepping with the store
// watched, and report what the module did.
#include <cstdint>

#include "crc32.h"
#include "debug_console.h"
#include "debug_exception.h"
#include "entry_call.h"
#include "event_report.h"
#include "interrupt_table.h"
#include "legacy_region_pam.h"
#include "machine_state.h"
#include "memory_check.h"
#include "multiboot_info.h"
#include "pe_loader.h"
#include "pei_services.h"
#include "run_end.h"
#include "scenario.h"
#include "store_watch.h"

extern "C" {
extern const std::uint8_t PlatformImageStart[];
extern const std::uint8_t PlatformImageEnd[];
}

namespace platform {

namespace {

// The image is loaded here, away from its preferred base.
constexpr std::uint32_t kLoadAreaStart = 0x00800000;
constexpr std::uint32_t kLoadAreaEnd = 0x00C00000;

Scenario Offered;
const std::uint8_t FileHandle[4] = {}; // stands for the PEIM's FFS file

void ReportProcessor() {
  std::uint32_t Vendor[3];
  std::uint32_t MaximumLeaf;
  __asm__ volatile("cpuid"
                   : "=a"(MaximumLeaf), "=b"(Vendor[0]), "=d"(Vendor[1]), "=c"(Vendor[2])
                   : "a"(0));
  std::uint32_t Signature, Unused;
  __asm__ volatile("cpuid" : "=a"(Signature), "=b"(Unused), "=c"(Unused), "=d"(Unused) : "a"(1));
  Print("platform: wake-up type test platform");
  EventText("vendor", "");
  for (const std::uint32_t Word : Vendor) {
    for (unsigned Byte = 0; Byte < 4; ++Byte) {
      PrintChar(static_cast<char>(Word >> (8 * Byte)));
    }
  }
  EventHex32("signature", Signature);
  PrintChar('\n');
}

bool Overlaps(std::uint32_t Start, std::uint32_t End, std::uint32_t OtherStart,
              std::uint32_t OtherEnd) {
  return Start < OtherEnd && OtherStart < End;
}

// The window around the address must lie in RAM that nothing else uses:
// above the real-mode vectors, outside the VGA hole, below the end of RAM,
// clear of the platform, the image file and the load area. The platform's
// last page is its stack's: QEMU 7.2's TCG aborts when the #DB frame is
// pushed onto a page holding the watched byte, so that page is kept apart.
void CheckAddressIsFree(std::uint32_t Address, const BootHandover &Handover) {
  constexpr std::uint32_t kLowestAddress = 0x1000;
  constexpr std::uint32_t kVgaHoleStart = 0x000A0000;
  constexpr std::uint32_t kVgaHoleEnd = 0x000C0000;
  const auto ImageFile = reinterpret_cast<std::uint32_t>(Handover.ImageFile);
  if (Address < kLowestAddress || Address >= Handover.MemoryEnd - kWindowReach) {
    EndRunWithValue(RunEnd::Abnormal,
                    "scenario-error the address is outside the platform's RAM: ", Address);
  }
  constexpr std::uint32_t kPageMask = 0xFFF;
  const std::uint32_t PlatformEnd =
      (reinterpret_cast<std::uint32_t>(PlatformImageEnd) + kPageMask) & ~kPageMask;
  const std::uint32_t Start = Address - kWindowReach;
  const std::uint32_t End = Address + kWindowReach + 1;
  if (Overlaps(Start, End, kVgaHoleStart, kVgaHoleEnd) ||
      Overlaps(Start, End, reinterpret_cast<std::uint32_t>(PlatformImageStart), PlatformEnd) ||
      Overlaps(Start, End, ImageFile, ImageFile + Handover.ImageFileSize) ||
      Overlaps(Start, End, kLoadAreaStart, kLoadAreaEnd)) {
    EndRunWithValue(RunEnd::Abnormal,
                    "scenario-error the address is not free RAM of the platform: ", Address);
  }
}

void ReportImage(const BootHandover &Handover, const LoadedImage &Image) {
  Print("image:");
  EventText("format", Image.IsTe ? "te" : "pe32");
  EventDecimal("file-size", Handover.ImageFileSize);
  EventHex32("file-at", reinterpret_cast<std::uint32_t>(Handover.ImageFile));
  EventHex32("crc32", Crc32(Handover.ImageFile, Handover.ImageFileSize));
  EventHex32("preferred-base", Image.PreferredBase);
  EventHex32("load-base", Image.LoadBase);
  EventHex32("size-of-image", Image.SizeOfImage);
  EventHex32("entry-rva", Image.EntryPointRva);
  EventDecimal("relocations", Image.RelocationsApplied);
  EventDecimal("sections", Image.Sections);
  EventDecimal("subsystem", Image.Subsystem);
  if (Image.IsTe) {
    EventHex32("stripped-size", Image.StrippedSize);
  }
  PrintChar('\n');
}

void ReportInterruptTable() {
  Print("idt:");
  EventHex32("base", InterruptTableBase());
  EventServicesPointer("below-base",
                       reinterpret_cast<const void *>(ServicesPointerBelowInterruptTable()));
  EventServicesPointer("entry-argument", EntryPointServices());
  PrintChar('\n');
}

void ReportReturn(std::uint32_t Status) {
  const EntryRegisters &Before = EntryRegistersBefore;
  const EntryRegisters &After = EntryRegistersAfter;
  Print("return:");
  EventHex32("status", Status);
  EventText("esp", After.Esp == Before.Esp ? "kept" : "moved");
  EventHex32("esp-delta", After.Esp - Before.Esp);
  EventText("ebx", After.Ebx == Before.Ebx ? "kept" : "changed");
  EventText("esi", After.Esi == Before.Esi ? "kept" : "changed");
  EventText("edi", After.Edi == Before.Edi ? "kept" : "changed");
  EventText("ebp", After.Ebp == Before.Ebp ? "kept" : "changed");
  EventText("df", (After.Eflags & (1u << 10)) == 0 ? "clear" : "set");
  EventDecimal("steps", SingleSteps().All);
  EventDecimal("module-steps", SingleSteps().Module);
  PrintChar('\n');
}

} // namespace

extern "C" [[noreturn]] void PlatformMain(std::uint32_t Magic, const MULTIBOOT_INFO *Info) {
  ReportProcessor();
  const BootHandover Handover = ReadBootHandover(Magic, Info);

  if (const char *BadSetting = ParseScenario(Handover.CommandLine, Offered)) {
    EndRunQuoting(RunEnd::Abnormal, "scenario-error bad setting ", BadSetting);
  }
  ReportScenario(Offered);
  CheckAddressIsFree(Offered.Address, Handover);

  if (!HostBridgeIsI440fx()) {
    EndRun(RunEnd::Abnormal,
           "refused the host bridge is not an i440FX: cannot open the legacy region");
  }
  OpenLegacyRegionForRam();

  LoadedImage Image;
  if (const char *Refusal = LoadPeImage(Handover.ImageFile, Handover.ImageFileSize, kLoadAreaStart,
                                        kLoadAreaEnd, Image)) {
    EndRunWithText(RunEnd::Abnormal, "refused ", Refusal);
  }
  SetImageRange(Image.LoadBase, Image.SizeOfImage);
  ReportImage(Handover, Image);

  // All RAM is compared before and after the call; what the platform
  // still needs is copied, everything else (the image file and the
  // loader's data included: read by now) becomes pattern.
  BeginMemoryPlan(Handover.MemoryEnd);
  MarkPlatformMemory();
  MarkMemory(Image.LoadBase, Image.LoadBase + Image.SizeOfImage, RegionKind::Copied,
             "the loaded image");
  NameMemory(Image.LoadBase, Image.SizeOfImage, "the loaded image");
  for (std::uint32_t Index = 0; Index < Image.WritableCount; ++Index) {
    const std::uint32_t Start = Image.LoadBase + Image.Writable[Index].Rva;
    MarkMemory(Start, Start + Image.Writable[Index].Size, RegionKind::Skipped,
               "the image's writable section");
  }
  MarkMemory(Offered.Address - kWindowReach, Offered.Address + kWindowReach + 1, RegionKind::Copied,
             "the bytes around the address");
  MarkMemory(Offered.Address, Offered.Address + 1, RegionKind::Skipped, "the address");

  OfferPeiServices(Offered);
  InstallInterruptTable(IdtServices());
  ReportInterruptTable();

  FillFreeMemory();
  PrepareMachineState(Offered);
  ReportMachineState("before", Offered.Address);

  ArmStoreWatch(Offered.Address);
  const std::uint32_t Status =
      CallEntryPointStepped(Image.EntryPoint, FileHandle, EntryPointServices());
  DisarmStoreWatch();

  ReportReturn(Status);
  ReportMachineState("after", Offered.Address);
  EndRun(RunEnd::Completed, "ok");
}

} // namespace platform
