// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "trap_slots.h"

#include "debug_console.h"
#include "pi_layout.h"
#include "run_end.h"

namespace platform {

namespace {

// Turns a call through a trapped table slot into one line of output and the end of the run.
// EndWithTrap receives the table and slot that TrapSlot carries as template arguments, prints a
// prefix for the table and looks the slot's name up in one of three arrays. Tables of the same
// layout share an array, so only the prefix tells them apart.
constexpr const char *kPeiServicesSlotNames[kPeiServicesSlots] = {
    "InstallPpi",
    "ReInstallPpi",
    "LocatePpi",
    "NotifyPpi",
    "GetBootMode",
    "SetBootMode",
    "GetHobList",
    "CreateHob",
    "FfsFindNextVolume",
    "FfsFindNextFile",
    "FfsFindSectionData",
    "InstallPeiMemory",
    "AllocatePages",
    "AllocatePool",
    "CopyMem",
    "SetMem",
    "ReportStatusCode",
    "ResetSystem",
    "CpuIo",
    "PciCfg",
    "FfsFindFileByName",
    "FfsGetFileInfo",
    "FfsGetVolumeInfo",
    "RegisterForShadow",
    "FindSectionData3",
    "FfsGetFileInfo2",
    "ResetSystem2",
    "FreePages",
};

constexpr const char *kVariablePpiSlotNames[kVariablePpiSlots] = {"GetVariable",
                                                                  "NextVariableName"};

// The position is the slot number, so the order must follow the table's layout: Get32 stands at
// index 3. A missing name would still compile and leave a null pointer at the end.
constexpr const char *kPcdPpiSlotNames[kPcdPpiSlots] = {
    "SetSku",
    "Get8",
    "Get16",
    "Get32",
    "Get64",
    "GetPtr",
    "GetBool",
    "GetSize",
    "Get8Ex",
    "Get16Ex",
    "Get32Ex",
    "Get64Ex",
    "GetPtrEx",
    "GetBoolEx",
    "GetSizeEx",
    "Set8",
    "Set16",
    "Set32",
    "Set64",
    "SetPtr",
    "SetBool",
    "Set8Ex",
    "Set16Ex",
    "Set32Ex",
    "Set64Ex",
    "SetPtrEx",
    "SetBoolEx",
    "CallbackOnSet",
    "CancelCallback",
    "GetNextToken",
    "GetNextTokenSpace",
};

} // namespace

// Slot must be below the length of the chosen name array; FillWithTraps generates it from the
// element count of the table it fills. Slot 2 of IdtServices, for example, prints "trap:
// idt.LocatePpi".
void EndWithTrap(TrapTable Table, unsigned Slot) {
  switch (Table) {
  case TrapTable::EntryServices:
    Print("trap: entry.");
    Print(kPeiServicesSlotNames[Slot]);
    break;
  case TrapTable::IdtServices:
    Print("trap: idt.");
    Print(kPeiServicesSlotNames[Slot]);
    break;
  case TrapTable::VariablePpi:
    Print("trap: variable.");
    Print(kVariablePpiSlotNames[Slot]);
    break;
  case TrapTable::PcdPpi:
    Print("trap: pcd.");
    Print(kPcdPpiSlotNames[Slot]);
    break;
  case TrapTable::EntryPcdPpi:
    Print("trap: entry-pcd.");
    Print(kPcdPpiSlotNames[Slot]);
    break;
  case TrapTable::DecoyServices:
    Print("trap: decoy.");
    Print(kPeiServicesSlotNames[Slot]);
    break;
  case TrapTable::DecoyVariablePpi:
    Print("trap: decoy-variable.");
    Print(kVariablePpiSlotNames[Slot]);
    break;
  case TrapTable::StalePcdPpi:
    Print("trap: stale-pcd.");
    Print(kPcdPpiSlotNames[Slot]);
    break;
  }
  PrintChar('\n');
  // The function is declared noreturn, so control must not come back from here: the trapped caller
  // gets no status to go on with.
  EndRun(RunEnd::Abnormal, "trap");
}

} // namespace platform
