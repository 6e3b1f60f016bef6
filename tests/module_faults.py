# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Faults planted in a scratch copy of the module's sources, each stated once:
its name and the edits that make it. The emulator's and the real firmware's
faulty-image checks and the host tests' mutants each pick the faults they must
catch and say how each must show there."""

from __future__ import annotations

import contextlib
import dataclasses
import pathlib
from collections.abc import Iterator

WAKE_UP_TYPE = "wake_up_type/wake_up_type.cpp"
WAKE_UP_TYPE_HEADER = "wake_up_type/wake_up_type.h"
LEGACY_REGION = "legacy_region/legacy_region.cpp"
FIXED_MTRR = "legacy_region/fixed_mtrr.h"
PEI_ACCESS = "pei_access/pei_access.cpp"
PEI_INTERFACES = "pei_access/pei_interfaces.h"
PROCESSOR = "processor/ia32/processor_access_impl.h"
FIRMWARE_BUILD = "firmware/CMakeLists.txt"


class StaleFault(RuntimeError):
    """A fault's text is no longer in the sources as it is written here."""


@dataclasses.dataclass(frozen=True)
class Edit:
    file: str  # relative to the root of the sources
    text: str  # in the shipped source, exactly once
    faulty: str  # what takes its place


@dataclasses.dataclass(frozen=True)
class SourceFault:
    name: str
    edits: tuple[Edit, ...]

    @contextlib.contextmanager
    def applied(self, root: pathlib.Path) -> Iterator[None]:
        """The copy of the sources at root with the edits made, in order, and taken back afterwards.
        Nothing is written when an edit's text is not there once (StaleFault)."""
        texts: dict[pathlib.Path, str] = {}
        for edit in self.edits:
            path = root / edit.file
            text = texts[path] if path in texts else path.read_text()
            if text.count(edit.text) != 1:
                raise StaleFault(f"{self.name}: '{edit.text.strip()[:60]}' is not found once in {edit.file}: "
                                 "update this fault")
            texts[path] = text.replace(edit.text, edit.faulty)
        originals = {path: path.read_text() for path in texts}
        try:
            for path, text in texts.items():
                path.write_text(text)
            yield
        finally:
            for path, text in originals.items():
                path.write_text(text)


def fault(name: str, *edits: tuple[str, str, str]) -> SourceFault:
    return SourceFault(name, tuple(Edit(*edit) for edit in edits))


# The value rule's compile-time check: a fault in the rule removes it, so that it
# reaches the tests instead of stopping the build.
VALUE_RULE_CHECK = (WAKE_UP_TYPE, "static_assert(WakeUpTypeByte(8) == 8 && WakeUpTypeByte(9) == 1 && "
                                  "WakeUpTypeByte(0x80000009) == 9);", "")
STORE = "  WritePhysicalByte(Address, WakeUpTypeByte(Pcd->Get32(PCD_WAKE_UP_TYPE_TOKEN)));\n"
BYTE_STORE = "  *reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address)) = Value;"
ROUTING_WRITE = "    WriteMsr(FixedMtrr, Value);\n"
READ_BACK = "      if (Saved != Value) {"
LEGACY_ROAD = "  if (Address <= LEGACY_STORE_LIMIT) {"
SYSCFG_BACK = "  WriteMsr(MSR::SYSCFG, Syscfg);\n"
STDCALL = 'extern "C" EFI_STATUS __attribute__((stdcall)) WakeUpTypeEntryPoint('
ENTRY = 'extern "C" EFI_STATUS EFIAPI WakeUpTypeEntryPoint('
# The linker names a stdcall entry point by its argument bytes.
STDCALL_ENTRY = (FIRMWARE_BUILD, "/entry:WakeUpTypeEntryPoint", "/entry:WakeUpTypeEntryPoint@8")


def after_store(name: str, code: str) -> SourceFault:
    return fault(name, (WAKE_UP_TYPE, STORE, STORE + code + "\n"))


# The boot mode and the variable.
BOOT_MODE_STATUS_IGNORED = fault(
    "failing GetBootMode taken at its word",
    (WAKE_UP_TYPE,
     "  if ((*PeiServices)->GetBootMode(PeiServices, &BootMode) != EFI_SUCCESS) {\n    return EFI_SUCCESS;\n  }",
     "  (*PeiServices)->GetBootMode(PeiServices, &BootMode);"))
VARIABLE_PPI_STATUS_IGNORED = fault(
    "variable PPI status ignored", (WAKE_UP_TYPE, "if (Located != EFI_SUCCESS) {", "if (Located == 0xFFFF) {"))
GET_VARIABLE_STATUS_IGNORED = fault(
    "GetVariable status ignored", (WAKE_UP_TYPE, "if (Read != EFI_SUCCESS) {", "if (Read == 0xFFFF) {"))
SHORT_VARIABLE_STORED_THROUGH = fault(
    "short variable stored through",
    (WAKE_UP_TYPE, "if (DataSize != sizeof Address) {", "if (DataSize > sizeof Address) {"))
DATA_SIZE_NOT_4 = fault(
    "data size not 4 on entry", (WAKE_UP_TYPE, "UINTN DataSize = sizeof Address;", "UINTN DataSize = 8;"))

# The legacy threshold.
THRESHOLD_EXCLUSIVE = fault(
    "legacy threshold exclusive (below 0xF0000)",
    (WAKE_UP_TYPE, LEGACY_ROAD, "  if (Address < LEGACY_STORE_LIMIT) {"))
THRESHOLD_1_MIB = fault(
    "legacy threshold 0x100000 instead of 0xF0000",
    (WAKE_UP_TYPE, "LEGACY_STORE_LIMIT = 0xF0000;", "LEGACY_STORE_LIMIT = 0x100000;"))
THRESHOLD_BELOW_1_MIB = fault(
    "legacy threshold 0xFFFFF instead of 0xF0000",
    (WAKE_UP_TYPE, "LEGACY_STORE_LIMIT = 0xF0000;", "LEGACY_STORE_LIMIT = 0xFFFFF;"))
# Address + 1 wraps to 0 at 0xFFFFFFFF: the top of the address space takes the legacy road.
ROAD_BY_ADDRESS_PLUS_ONE = fault(
    "road chosen by Address + 1 <= 0xF0001 (wraps at 0xFFFFFFFF)",
    (WAKE_UP_TYPE, LEGACY_ROAD, "  if (Address + 1 <= LEGACY_STORE_LIMIT + 1) {"))

# The value rule.
VALUE_RULE_UNSIGNED = fault(
    "value rule compared unsigned",
    (WAKE_UP_TYPE, "if (static_cast<INT32>(PcdValue) >= SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED) {",
     "if (PcdValue >= static_cast<UINT32>(SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED)) {"),
    VALUE_RULE_CHECK)
VALUE_THRESHOLD_10 = fault(
    "value threshold 10 instead of 9",
    (WAKE_UP_TYPE, "SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 9;", "SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 10;"),
    VALUE_RULE_CHECK)

# The routing around the PCD read and the store.
ROUTING_LEFT_OPEN = fault("routing left open", (WAKE_UP_TYPE, "    SetLegacyRegionDramAccess(FALSE);\n", "\n"))
PCD_READ_BEFORE_ROUTING = fault(
    "PCD read before the routing",
    (WAKE_UP_TYPE, LEGACY_ROAD, "  if (LocatePcdPpi() == nullptr) { return; }\n" + LEGACY_ROAD))
MISSING_PCD_PPI_LEAVES_ROUTING_OPEN = fault(
    "missing PCD PPI leaves the routing open",
    (WAKE_UP_TYPE, "    StoreWakeUpType(Address);\n    SetLegacyRegionDramAccess(FALSE);",
     "    if (LocatePcdPpi() == nullptr) { return; }\n    StoreWakeUpType(Address);\n"
     "    SetLegacyRegionDramAccess(FALSE);"))
FAILED_OPENING_STILL_STORES = fault(
    "a failed opening still stores and closes",
    (WAKE_UP_TYPE, "    if (SetLegacyRegionDramAccess(TRUE) == FALSE) {\n      return;\n    }",
     "    SetLegacyRegionDramAccess(TRUE);"))

# The PPIs, the services table and the GUIDs.
PCD_PPI_CACHED = fault(
    "PCD PPI cached",
    (PEI_ACCESS, "  void *Ppi = nullptr;\n  if (",
     "  static void *Ppi = nullptr;\n  if (Ppi != nullptr) { return static_cast<const PCD_PPI *>(Ppi); }\n  if ("))
PCD_LOOKUP_STATUS_IGNORED = fault(
    "PCD lookup status ignored",
    (PEI_ACCESS, "&PCD_PPI_GUID, 0, nullptr, &Ppi) != EFI_SUCCESS", "&PCD_PPI_GUID, 0, nullptr, &Ppi) == 0xFFFF"))
PCD_PPI_FROM_ENTRY_TABLE = fault(
    "PCD PPI taken from the entry-point table",
    (WAKE_UP_TYPE, "namespace {\n", "namespace {\n\nconst EFI_PEI_SERVICES **EntryPointServices;\n"),
    (WAKE_UP_TYPE, "  const PCD_PPI *const Pcd = LocatePcdPpi();",
     "  void *Found = nullptr;\n"
     "  (*EntryPointServices)->LocatePpi(EntryPointServices, &PCD_PPI_GUID, 0, nullptr, &Found);\n"
     "  const PCD_PPI *const Pcd = static_cast<const PCD_PPI *>(Found);"),
    (WAKE_UP_TYPE, "  const EFI_PEI_SERVICES *const Services = *PeiServices;",
     "  EntryPointServices = PeiServices;\n  const EFI_PEI_SERVICES *const Services = *PeiServices;"))
SERVICES_POINTER_UNCHECKED = fault(
    "null services pointer below the IDT used",
    (PEI_ACCESS, "  if (PeiServices == nullptr) {\n    return nullptr;\n  }\n", ""))
SERVICES_POINTER_AT_IDT_BASE = fault(
    "services pointer read at the IDT base",
    (PEI_ACCESS, "static_cast<UINTN>(Idtr.Base) - sizeof(PEI_SERVICES_POINTER)", "static_cast<UINTN>(Idtr.Base)"))
STORE_INTO_SERVICES_TABLE = fault(
    "a store into the PEI services table",
    (WAKE_UP_TYPE, "  if (BootMode == BOOT_ON_S3_RESUME) {\n",
     "  const_cast<EFI_PEI_SERVICES *>(*PeiServices)->SetBootMode = nullptr;\n"
     "  if (BootMode == BOOT_ON_S3_RESUME) {\n"))
VARIABLE_PPI_GUID_WRONG = fault(
    "one byte wrong in the read-only variable PPI GUID",
    (PEI_INTERFACES, "{0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}",
     "{0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB5}"))
PCD_PPI_GUID_WRONG = fault(
    "one byte wrong in the PCD PPI GUID", (PEI_INTERFACES, "0x06E81C58, 0x4AD7, 0x44BC", "0x06E81C58, 0x4AD7, 0x44BD"))
VENDOR_GUID_WRONG = fault(
    "one byte wrong in the WakeUpType vendor GUID", (PEI_INTERFACES, "0x4B3082A3, 0x80C6", "0x4B3082A3, 0x80C7"))

# The PCD read at another size than token 2's: a DEBUG PCD PEIM asserts on it.
PCD_READ = "Pcd->Get32(PCD_WAKE_UP_TYPE_TOKEN)"
PCD_READ_WITH_GET16 = fault("token 2 read with Get16", (WAKE_UP_TYPE, PCD_READ, "Pcd->Get16(PCD_WAKE_UP_TYPE_TOKEN)"))
PCD_READ_WITH_GET64 = fault(
    "token 2 read with Get64",
    (PEI_INTERFACES, "  PCD_PPI_GET32 Get32;\n};",
     "  PCD_PPI_GET32 Get32;\n  UINT64(EFIAPI *Get64)(IN UINTN TokenNumber);\n};"),
    (WAKE_UP_TYPE, PCD_READ, "static_cast<UINT32>(Pcd->Get64(PCD_WAKE_UP_TYPE_TOKEN))"))

# The fixed-range MTRRs and SYSCFG.
# The order's compile-time check goes too, so that the fault reaches the tests.
ORDER_CHECK = (FIXED_MTRR, "static_assert(LegacyRegionFixedMtrr(0) == MSR::MTRRfix4K_F0000 && // 0xF0000-0xF7FFF\n"
                           "              LegacyRegionFixedMtrr(1) == MSR::MTRRfix4K_F8000 && // 0xF8000-0xFFFFF\n"
                           "              LegacyRegionFixedMtrr(2) == MSR::MTRRfix4K_E0000 && // 0xE0000-0xE7FFF\n"
                           "              LegacyRegionFixedMtrr(3) == MSR::MTRRfix4K_E8000);  // 0xE8000-0xEFFFF\n", "")
REGISTER_ORDER_E_BEFORE_F = fault(
    "register order E before F",
    (FIXED_MTRR, "static_cast<UINT32>(MSR::MTRRfix4K_F0000) ^ Slot",
     "static_cast<UINT32>(MSR::MTRRfix4K_E0000) ^ Slot"),
    ORDER_CHECK)
ROUTED_VALUE_WITHOUT_RDMEM = fault(
    "routed value without RdMem",
    (FIXED_MTRR, "EveryPage(MTRR_TYPE_UNCACHEABLE | MTRR_FIX_WrMem | MTRR_FIX_RdMem);\n"
                 "static_assert(LEGACY_REGION_DRAM_ROUTED == 0x1818181818181818);",
     "EveryPage(MTRR_TYPE_UNCACHEABLE | MTRR_FIX_WrMem);"))
SYSCFG_OPENED_WITHOUT_MOD_EN = fault(
    "SYSCFG opened without MtrrFixDramModEn",
    (LEGACY_REGION, "Syscfg | SYSCFG_MtrrFixDramEn | SYSCFG_MtrrFixDramModEn", "Syscfg | SYSCFG_MtrrFixDramEn"))
SYSCFG_NOT_WRITTEN_BACK = fault(
    "SYSCFG not written back", (LEGACY_REGION, SYSCFG_BACK + "  return Enable;", "  return Enable;"))
SYSCFG_WRITTEN_BACK_WITH_BITS = fault(
    "SYSCFG written back with the bits",
    (LEGACY_REGION, SYSCFG_BACK, "  WriteMsr(MSR::SYSCFG, Syscfg | SYSCFG_MtrrFixDramEn);\n"))
E8000_NOT_RESTORED = fault(
    "MTRRfix4K_E8000 not restored",
    (LEGACY_REGION, ROUTING_WRITE,
     "    if (Enable != FALSE || FixedMtrr != MSR::MTRRfix4K_E8000) {\n  " + ROUTING_WRITE + "    }\n"))
RESTORE_FROM_WRONG_SLOT = fault(
    "restore from the wrong slot",
    (LEGACY_REGION, "    MSR_VALUE Value = Saved;", "    MSR_VALUE Value = SavedFixedMtrrs[Slot ^ 1];"))
SAVED_BEFORE_SYSCFG_OPENED = fault(
    "save slots read before SYSCFG is opened",
    (LEGACY_REGION, "  const MSR_VALUE Syscfg = ReadMsr(MSR::SYSCFG);\n",
     "  const MSR_VALUE Syscfg = ReadMsr(MSR::SYSCFG);\n"
     "  if (Enable != FALSE) { for (size_t I = 0; I < 4; ++I) SavedFixedMtrrs[I] = "
     "ReadMsr(LegacyRegionFixedMtrr(I)); }\n"))

# The save slots' read-back, which slots in memory that drops writes fail.
SLOTS_NOT_READ_BACK = fault("save slots not read back", (LEGACY_REGION, READ_BACK, "      if (FALSE) {"))
SLOTS_READ_BACK_LOW_HALF = fault(
    "save slots read back in their low half only",
    (LEGACY_REGION, READ_BACK, "      if (static_cast<UINT32>(Saved) != static_cast<UINT32>(Value)) {"))
FAILED_READ_BACK_LEAVES_ROUTED = fault(
    "a failed read-back leaves the registers routed before it",
    (LEGACY_REGION, "        Count = Slot;\n", "        Count = 0;\n"))

# The processor seam's instructions: the host tests simulate the seam, so only
# an emulated or a real processor sees these.
EXTRA_BYTE_STORED = fault(
    "an extra byte stored at address + 0x100",
    (PROCESSOR, BYTE_STORE,
     BYTE_STORE + "\n  *reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address) + 0x100) = Value;"))
WRMSR_HALVES_SWAPPED = fault(
    "WRMSR with its EDX and EAX halves swapped",
    (PROCESSOR, '"a"(static_cast<UINT32>(Value)),\n                     "d"(static_cast<UINT32>(Value >> 32))',
     '"d"(static_cast<UINT32>(Value)),\n                     "a"(static_cast<UINT32>(Value >> 32))'))
RDMSR_HALVES_SWAPPED = fault(
    "RDMSR with its EDX and EAX halves swapped", (PROCESSOR, '"=a"(Low), "=d"(High)', '"=d"(Low), "=a"(High)'))
STORE_WIDENED_16 = fault(
    "the byte store widened to 16 bits", (PROCESSOR, BYTE_STORE, BYTE_STORE.replace("UINT8", "UINT16")))
STORE_WIDENED_32 = fault(
    "the byte store widened to 32 bits", (PROCESSOR, BYTE_STORE, BYTE_STORE.replace("UINT8", "UINT32")))

# Processor state the module does not own: the emulator holds every instruction
# to the classes the module may execute and compares that state by name, the
# image checks hold the disassembly to the same classes.
OPENING = "BOOLEAN SetLegacyRegionDramAccess(IN BOOLEAN Enable) {\n"
CLOSING = "  WriteMsr(MSR::SYSCFG, Syscfg);\n  return Enable;"
INTERRUPTS_LEFT_DISABLED = fault(
    "interrupts disabled and never enabled again", (LEGACY_REGION, OPENING, OPENING + '  __asm__ volatile("cli");\n'))
INTERRUPTS_MASKED_AROUND_ROUTING = fault(
    "interrupts disabled around the routing (CLI ... STI)",
    (LEGACY_REGION, OPENING, OPENING + '  __asm__ volatile("cli");\n'),
    (LEGACY_REGION, CLOSING, CLOSING.replace("  return", '  __asm__ volatile("sti");\n  return')))
POST_CODE_WRITTEN = after_store(
    "a POST code written to port 0x80", '  __asm__ volatile("outb %%al, $0x80" : : "a"(static_cast<UINT8>(0x11)));')
CACHE_DISABLED_LEFT_SET = fault(
    "CR0.CD set and left set",
    (LEGACY_REGION, OPENING, OPENING + '  __asm__ volatile("movl %%cr0, %%eax\\n\\torl $0x40000000, %%eax\\n\\t'
                                       'movl %%eax, %%cr0\\n\\twbinvd" ::: "eax", "memory");\n'))
INVD_WHERE_WBINVD_BELONGS = fault(
    "INVD where WBINVD belongs (the flush after the MTRR writes)",
    (LEGACY_REGION, CLOSING, '  __asm__ volatile("invd" ::: "memory");\n' + CLOSING))
SIDT_16_BIT = fault(
    "SIDT with a 16-bit operand size (the IDT base's top byte dropped)",
    (PROCESSOR, '__asm__ volatile("sidt %0" : "=m"(Idtr));', '__asm__ volatile("sidtw %0" : "=m"(Idtr));'))
SIDT_BELOW_ESP = fault(
    "SIDT stored below ESP",
    (PROCESSOR, '  __asm__ volatile("sidt %0" : "=m"(Idtr));',
     '  __asm__ volatile("sidt -8(%%esp)\\n\\tmovl -6(%%esp), %0" : "=r"(Idtr.Base));'))
EBP_NOT_RESTORED = fault(
    "EBP not restored",
    (WAKE_UP_TYPE, "    UpdateWakeUpType(PeiServices);\n  }\n  return EFI_SUCCESS;",
     '    UpdateWakeUpType(PeiServices);\n  }\n  __asm__ volatile("xorl %%ebp, %%ebp" ::: "memory");\n'
     "  return EFI_SUCCESS;"))

# The calling convention.
ENTRY_POINT_STDCALL = fault(
    "the entry point built stdcall",
    (WAKE_UP_TYPE, ENTRY, STDCALL),
    (WAKE_UP_TYPE_HEADER, ENTRY, STDCALL),
    (WAKE_UP_TYPE_HEADER, "static_assert(__is_same(decltype(&WakeUpTypeEntryPoint), EFI_PEIM_ENTRY_POINT2));", ""),
    STDCALL_ENTRY)
EFIAPI_STDCALL = fault(
    "the whole module built with EFIAPI = stdcall",
    (PEI_INTERFACES, "#define EFIAPI __attribute__((cdecl))", "#define EFIAPI __attribute__((stdcall))"),
    STDCALL_ENTRY)

# What follows the store: the firmware's own handlers see these.
UD2_AFTER_STORE = after_store("undefined instruction after the store", '  __asm__ volatile("ud2");')
GP_AFTER_STORE = after_store(
    "#GP after the store (a selector past the GDT's limit loaded into DS)",
    '  __asm__ volatile("movw $0xfff8, %%ax\\n\\tmovw %%ax, %%ds" ::: "eax", "memory");')
ENDLESS_LOOP_AFTER_STORE = after_store(
    "endless loop after the store", '  for (;;) {\n    __asm__ volatile("pause");\n  }')
# An empty IDT loaded, then a breakpoint trap: the processor cannot deliver it, nor the #GP, nor the #DF,
# and resets.
RESET_AFTER_STORE = after_store(
    "the machine reset after the store (a triple fault)",
    '  __asm__ volatile("subl $8, %%esp\\n\\tmovl $0, (%%esp)\\n\\tmovl $0, 4(%%esp)\\n\\tlidt (%%esp)\\n\\t"\n'
    '                   "int3" ::: "memory");')
