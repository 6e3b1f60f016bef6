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
#include "instruction_check.h"
#include "interrupt_table.h"
#include "legacy_region_pam.h"
#include "machine_state.h"
#include "memory_check.h"
#include "memory_map.h"
#include "multiboot_info.h"
#include "pcd_ppi.h"
#include "pe_loader.h"
#include "pei_services.h"
#include "port_io.h"
#include "run_end.h"
#include "scenario.h"
#include "store_watch.h"
#include "system_state.h"

namespace platform {

namespace {

Scenario Offered;
const std::uint8_t FileHandle[4] = {}; // stands for the PEIM's FFS file

// The 8259 interrupt controllers' mask registers (OCW1): every line masked,
// so that an entry with EFLAGS.IF set takes no interrupt.
constexpr std::uint16_t kMasterPicData = 0x21, kSlavePicData = 0xA1;

void MaskInterruptControllers() {
  OutByte(kMasterPicData, 0xFF);
  OutByte(kSlavePicData, 0xFF);
}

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

// The 17 watched bytes must lie in RAM that nothing else of the boot uses.
// The host checks the same against the same memory map (memory_map.ld)
// before it boots; a refusal here means the two disagree. The image file
// and the loader's data are not kept apart: they are read before the bytes
// are written.
struct KeptApart {
  std::uint32_t Start;
  std::uint64_t End;
  const char *Name; // the host's name for it (emulator/host/memory_map.py)
};

void CheckAddressIsFree(std::uint32_t Address) {
  const KeptApart Regions[] = {
      {0, MapFigure(LowPageEnd), "low-page"},
      {MapFigure(DecoyAtBaseStart), MapFigure(DecoyAtBaseEnd), "decoy-at-base"},
      {MapFigure(VgaHoleStart), MapFigure(VgaHoleEnd), "vga-hole"},
      {MapFigure(InPlaceAreaStart), MapFigure(InPlaceAreaEnd), "in-place-area"},
      {MapFigure(PlatformRegionStart), MapFigure(PlatformRegionEnd), "platform"},
      {MapFigure(LoadAreaStart), MapFigure(LoadAreaEnd), "load-area"},
      {MapFigure(HighIdtAreaStart), MapFigure(HighIdtAreaEnd), "high-idt-area"},
      {MapFigure(RamEnd), std::uint64_t{1} << 32, "past-ram"},
  };
  const std::uint32_t Start = Address < kWindowReach ? 0 : Address - kWindowReach;
  const std::uint64_t End = std::uint64_t{Address} + kWindowReach + 1;
  for (const KeptApart &Region : Regions) {
    if (Start < Region.End && Region.Start < End) {
      EndRunWithText(RunEnd::Abnormal, "scenario-error the watched bytes touch ", Region.Name);
    }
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
  EventHex32("eflags-before", Before.Eflags);
  EventHex32("eflags-after", After.Eflags);
  EventText("return-stepped", ReturnWasStepped() ? "yes" : "no");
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
  if (Handover.MemoryEnd < MapFigure(RamEnd)) {
    EndRunWithValue(RunEnd::Abnormal,
                    "refused the loader reports less RAM than memory_map.ld's RamEnd: up to ",
                    Handover.MemoryEnd);
  }
  CheckAddressIsFree(Offered.Address);

  if (!HostBridgeIsI440fx()) {
    EndRun(RunEnd::Abnormal,
           "refused the host bridge is not an i440FX: cannot open the legacy region");
  }
  OpenLegacyRegionForRam();

  // Read-only: the image runs where it lies, in a segment of the legacy
  // region made read-only once it is loaded, as from flash.
  const std::uint32_t LoadStart =
      MapFigure(Offered.ReadOnlyImage ? InPlaceAreaStart : LoadAreaStart);
  const std::uint32_t LoadEnd = MapFigure(Offered.ReadOnlyImage ? InPlaceAreaEnd : LoadAreaEnd);
  LoadedImage Image;
  if (const char *Refusal =
          LoadPeImage(Handover.ImageFile, Handover.ImageFileSize, LoadStart, LoadEnd, Image)) {
    EndRunWithText(RunEnd::Abnormal, "refused ", Refusal);
  }
  if (Offered.ReadOnlyImage) {
    MakeSegmentReadOnly(LoadStart);
  }
  SetImageRange(Image.LoadBase, Image.SizeOfImage);
  ReportImage(Handover, Image);

  // All RAM is compared before and after the call; what the platform
  // still needs is copied, everything else (the image file and the
  // loader's data included: read by now) becomes pattern.
  BeginMemoryPlan(Handover.MemoryEnd);
  MarkPlatformMemory();
  if (Offered.ReadOnlyImage) {
    // It takes no pattern: whatever it holds is what it must hold afterwards.
    MarkMemory(LoadStart, LoadEnd, RegionKind::Copied, "the read-only segment the image runs in");
  }
  MarkMemory(Image.LoadBase, Image.LoadBase + Image.SizeOfImage, RegionKind::Copied,
             "the loaded image");
  NameMemory(Image.LoadBase, Image.SizeOfImage, "the loaded image");
  // The module's own data, but where it cannot change.
  for (std::uint32_t Index = 0; Index < Image.WritableCount && !Offered.ReadOnlyImage; ++Index) {
    const std::uint32_t Start = Image.LoadBase + Image.Writable[Index].Rva;
    MarkMemory(Start, Start + Image.Writable[Index].Size, RegionKind::Skipped,
               "the image's writable section");
  }
  MarkMemory(Offered.Address - kWindowReach, Offered.Address + kWindowReach + 1, RegionKind::Copied,
             "the bytes around the address");
  MarkMemory(Offered.Address, Offered.Address + 1, RegionKind::Skipped, "the address");

  OfferPeiServices(Offered);
  InstallInterruptTable(Offered);
  ReportInterruptTable();
  CheckInstructions(Offered.InstructionsChecked);
  if (Offered.InterruptsEnabled) {
    MaskInterruptControllers();
  }

  for (std::uint32_t Entry = 1; Entry <= Offered.Entries; ++Entry) {
    Print("entry: number=");
    PrintDecimal(Entry);
    PrintChar('\n');
    if (Entry > 1) {
      MovePcdPpi();
    }
    FillFreeMemory();
    PrepareMachineState(Offered);
    ReportMachineState("before", Offered.Address);

    StartStepping();
    ArmStoreWatch(Offered.Address);
    if (Offered.InterruptsEnabled) {
      __asm__ volatile("sti");
    }
    const std::uint32_t Status =
        CallEntryPointStepped(Image.EntryPoint, FileHandle, EntryPointServices());
    __asm__ volatile("cli");
    DisarmStoreWatch();

    ReportReturn(Status);
    ReportMachineState("after", Offered.Address);
    ReportSystemState();
  }
  EndRun(RunEnd::Completed, "ok");
}

} // namespace platform
