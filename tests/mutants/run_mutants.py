#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Breaks one rule of the module at a time and checks that the host tests notice.

Each mutant is a single textual change to a module source. The tree is copied
once to a scratch directory and built with the host preset; every mutant is
then applied, rebuilt incrementally, run, and undone. A mutant that the tests
let pass is a rule nobody checks, and fails this script.
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
COPIED = ["CMakeLists.txt", "CMakePresets.json", "cmake", "firmware/module_identity.txt", "pei_access",
          "legacy_region", "wake_up_type", "processor", "tests/host"]

# Also removes the compile-time check of the value rule, so that the mutant
# reaches the tests instead of stopping the build.
NO_STATIC_CHECK = ("static_assert(WakeUpTypeByte(", "// static_assert(WakeUpTypeByte(")

# (what breaks, file, text in the shipped source, text of the mutant[, further change])
MUTANTS = [
    ("threshold exclusive", "wake_up_type/wake_up_type.cpp",
     "Address <= LEGACY_STORE_LIMIT", "Address < LEGACY_STORE_LIMIT"),
    ("threshold at 1 MiB", "wake_up_type/wake_up_type.cpp",
     "LEGACY_STORE_LIMIT = 0xF0000", "LEGACY_STORE_LIMIT = 0xFFFFF"),
    ("unsigned compare of the PCD value", "wake_up_type/wake_up_type.cpp",
     "static_cast<INT32>(PcdValue) >= SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED",
     "PcdValue >= static_cast<UINT32>(SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED)", NO_STATIC_CHECK),
    ("replacement starts at 10", "wake_up_type/wake_up_type.cpp",
     "SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 9", "SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 10",
     NO_STATIC_CHECK),
    ("boot mode status ignored", "wake_up_type/wake_up_type.cpp",
     "GetBootMode(PeiServices, &BootMode) != EFI_SUCCESS", "GetBootMode(PeiServices, &BootMode) == 0xFFFF"),
    ("variable PPI status ignored", "wake_up_type/wake_up_type.cpp",
     "if (Located != EFI_SUCCESS) {", "if (Located == 0xFFFF) {"),
    ("GetVariable status ignored", "wake_up_type/wake_up_type.cpp",
     "if (Read != EFI_SUCCESS) {", "if (Read == 0xFFFF) {"),
    ("short variable stored through", "wake_up_type/wake_up_type.cpp",
     "if (DataSize != sizeof Address) {", "if (DataSize > sizeof Address) {"),
    ("data size not 4 on entry", "wake_up_type/wake_up_type.cpp",
     "UINTN DataSize = sizeof Address;", "UINTN DataSize = 8;"),
    ("routing left open", "wake_up_type/wake_up_type.cpp",
     "    SetLegacyRegionDramAccess(FALSE);\n", "\n"),
    ("PCD read before the routing", "wake_up_type/wake_up_type.cpp",
     "  if (Address <= LEGACY_STORE_LIMIT) {",
     "  if (LocatePcdPpi() == nullptr) { return; }\n  if (Address <= LEGACY_STORE_LIMIT) {"),
    ("missing PCD PPI leaves the routing open", "wake_up_type/wake_up_type.cpp",
     "    StoreWakeUpType(Address);\n    SetLegacyRegionDramAccess(FALSE);",
     "    if (LocatePcdPpi() == nullptr) { return; }\n    StoreWakeUpType(Address);\n"
     "    SetLegacyRegionDramAccess(FALSE);"),
    ("PCD PPI cached", "pei_access/pei_access.cpp",
     "  void *Ppi = nullptr;\n  if (",
     "  static void *Ppi = nullptr;\n  if (Ppi != nullptr) { return static_cast<const PCD_PPI *>(Ppi); }\n  if ("),
    ("PCD lookup status ignored", "pei_access/pei_access.cpp",
     "&PCD_PPI_GUID, 0, nullptr, &Ppi) != EFI_SUCCESS", "&PCD_PPI_GUID, 0, nullptr, &Ppi) == 0xFFFF"),
    ("one byte wrong in the read-only variable PPI GUID", "pei_access/pei_interfaces.h",
     "{0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}", "{0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB5}"),
    ("one byte wrong in the PCD PPI GUID", "pei_access/pei_interfaces.h",
     "0x06E81C58, 0x4AD7, 0x44BC", "0x06E81C58, 0x4AD7, 0x44BD"),
    ("one byte wrong in the WakeUpType vendor GUID", "pei_access/pei_interfaces.h",
     "0x4B3082A3, 0x80C6", "0x4B3082A3, 0x80C7"),
    ("services pointer read at the IDT base", "pei_access/pei_access.cpp",
     "static_cast<UINTN>(Idtr.Base) - sizeof(PEI_SERVICES_POINTER)", "static_cast<UINTN>(Idtr.Base)"),
    ("register order E before F", "legacy_region/fixed_mtrr.h",
     "    MSR::MTRRfix4K_F0000, // 0xF0000-0xF7FFF\n    MSR::MTRRfix4K_F8000, // 0xF8000-0xFFFFF\n",
     "    MSR::MTRRfix4K_F8000, // 0xF8000-0xFFFFF\n    MSR::MTRRfix4K_F0000, // 0xF0000-0xF7FFF\n"),
    ("routed value without RdMem", "legacy_region/fixed_mtrr.h",
     "EveryPage(MTRR_TYPE_UNCACHEABLE | MTRR_FIX_WrMem | MTRR_FIX_RdMem);\nstatic_assert(LEGACY_REGION_DRAM_ROUTED == 0x1818181818181818);",
     "EveryPage(MTRR_TYPE_UNCACHEABLE | MTRR_FIX_WrMem);"),
    ("SYSCFG opened without MtrrFixDramModEn", "legacy_region/legacy_region.cpp",
     "Syscfg | SYSCFG_MtrrFixDramEn | SYSCFG_MtrrFixDramModEn", "Syscfg | SYSCFG_MtrrFixDramEn"),
    ("SYSCFG left open", "legacy_region/legacy_region.cpp",
     "  WriteMsr(MSR::SYSCFG, Syscfg);\n", "\n"),
    ("SYSCFG written back with the bits", "legacy_region/legacy_region.cpp",
     "  WriteMsr(MSR::SYSCFG, Syscfg);\n", "  WriteMsr(MSR::SYSCFG, Syscfg | SYSCFG_MtrrFixDramEn);\n"),
    ("restore from the wrong slot", "legacy_region/legacy_region.cpp",
     "WriteMsr(FixedMtrr, SavedFixedMtrrs[Slot]);", "WriteMsr(FixedMtrr, SavedFixedMtrrs[Slot ^ 1]);"),
    ("only three registers restored", "legacy_region/legacy_region.cpp",
     "      WriteMsr(FixedMtrr, SavedFixedMtrrs[Slot]);", "      if (Slot != 3) WriteMsr(FixedMtrr, SavedFixedMtrrs[Slot]);"),
    ("save slots read before SYSCFG is opened", "legacy_region/legacy_region.cpp",
     "  const MSR_VALUE Syscfg = ReadMsr(MSR::SYSCFG);\n",
     "  const MSR_VALUE Syscfg = ReadMsr(MSR::SYSCFG);\n"
     "  if (Enable != FALSE) { for (size_t I = 0; I < 4; ++I) SavedFixedMtrrs[I] = ReadMsr(LEGACY_REGION_FIXED_MTRRS[I]); }\n"),
]


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, check=False)


def main():
    with tempfile.TemporaryDirectory(prefix="wake_up_type_mutants_") as scratch:
        tree = pathlib.Path(scratch)
        for entry in COPIED:
            source = ROOT / entry
            target = tree / entry
            target.parent.mkdir(parents=True, exist_ok=True)
            if source.is_dir():
                shutil.copytree(source, target)
            else:
                shutil.copy2(source, target)
        built = run(["cmake", "--preset", "host"], tree)
        if built.returncode == 0:
            built = run(["cmake", "--build", "--preset", "host"], tree)
        if built.returncode != 0:
            print(built.stdout)
            print("mutants: the unchanged tree does not build")
            return 1
        tests = tree / "build/host/tests/host/wake_up_type_host_tests"

        survivors = []
        for name, relative, *changes in MUTANTS:
            path = tree / relative
            original = path.read_text()
            changed = original
            pairs = [tuple(changes[:2])] + [change for change in changes[2:]]
            for shipped, mutant in pairs:
                if changed.count(shipped) != 1:
                    print(f"mutants: '{name}': the shipped text is not found once in {relative}")
                    return 1
                changed = changed.replace(shipped, mutant)
            path.write_text(changed)
            try:
                rebuilt = run(["cmake", "--build", "--preset", "host"], tree)
                if rebuilt.returncode != 0 and "static assertion failed" in rebuilt.stdout:
                    outcome = "caught"  # by a compile-time check of the rule
                elif rebuilt.returncode != 0:
                    outcome = "does not build"
                else:
                    outcome = "caught" if run([str(tests), "--gtest_brief=1"], tree).returncode != 0 else "SURVIVED"
            finally:
                path.write_text(original)
            print(f"  {outcome:15} {name}")
            if outcome != "caught":
                survivors.append(name)
        if survivors:
            print(f"mutants: {len(survivors)} not caught by the host tests: {', '.join(survivors)}")
            return 1
        print(f"mutants: all {len(MUTANTS)} caught")
        return 0


if __name__ == "__main__":
    sys.exit(main())
