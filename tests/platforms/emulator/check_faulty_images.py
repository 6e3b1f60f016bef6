#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds deliberately faulty images from a copy of the module's sources and
shows that the emulator scenarios fail each of them with a message naming
the fault. The real tree is never touched; the copies (one per worker,
configured once, each fault applied and taken back in turn) live in /tmp."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

from tests.platforms.emulator.host.platform_build import PlatformBuildError, ensure_platform

ROOT = pathlib.Path(__file__).resolve().parents[3]
COPIED = ("CMakeLists.txt", "CMakePresets.json", "cmake", "firmware", "legacy_region", "pei_access", "processor",
          "wake_up_type")


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    file: str
    edits: tuple[tuple[str, str], ...]  # (text in the sources, its faulty replacement)
    caught_by: str  # words the scenario report must contain
    # Edits of other files the same fault needs: (file, text, replacement).
    also: tuple[tuple[str, str, str], ...] = ()
    # The scenario booted first (the run stops at the first that names the
    # fault; the others follow in table order if that one does not).
    first: str = "legacy path, 0xE9A25"


PROCESSOR = "processor/ia32/processor_access_impl.h"
BYTE_STORE = "  *reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address)) = Value;"
# The linker names a stdcall entry point by its argument bytes.
STDCALL_ENTRY = ("firmware/CMakeLists.txt", "/entry:WakeUpTypeEntryPoint", "/entry:WakeUpTypeEntryPoint@8")


FAULTS = (
    Fault(
        "legacy threshold 0x100000 instead of 0xF0000",
        "wake_up_type/wake_up_type.cpp",
        (("LEGACY_STORE_LIMIT = 0xF0000;", "LEGACY_STORE_LIMIT = 0x100000;"),),
        "must be stored directly, but the module accessed",
        first="direct path, 0xF0001",
    ),
    Fault(
        "legacy threshold exclusive (below 0xF0000)",
        "wake_up_type/wake_up_type.cpp",
        (("if (Address <= LEGACY_STORE_LIMIT) {", "if (Address < LEGACY_STORE_LIMIT) {"),),
        "must be stored with the legacy region routed to DRAM, but no MSR was accessed",
        first="legacy path, 0xF0000",
    ),
    Fault(
        "MTRRfix4K_E8000 not restored",
        "legacy_region/legacy_region.cpp",
        (
            (
                "      WriteMsr(FixedMtrr, SavedFixedMtrrs[Slot]);",
                "      if (FixedMtrr != MSR::MTRRfix4K_E8000) {\n        WriteMsr(FixedMtrr, SavedFixedMtrrs[Slot]);\n      }",
            ),
        ),
        "MTRRfix4K_E8000 (0x26D) holds 0x1818181818181818, expected its earlier value",
    ),
    Fault(
        "SYSCFG not written back",
        "legacy_region/legacy_region.cpp",
        (("  WriteMsr(MSR::SYSCFG, Syscfg);\n}", "}"),),
        "after the resume, expected",
    ),
    Fault(
        "PCD PPI taken from the entry-point table",
        "wake_up_type/wake_up_type.cpp",
        (
            ("namespace {\n", "namespace {\n\nconst EFI_PEI_SERVICES **EntryPointServices;\n"),
            (
                "  const PCD_PPI *const Pcd = LocatePcdPpi();",
                "  void *Found = nullptr;\n"
                "  (*EntryPointServices)->LocatePpi(EntryPointServices, &PCD_PPI_GUID, 0, nullptr, &Found);\n"
                "  const PCD_PPI *const Pcd = static_cast<const PCD_PPI *>(Found);",
            ),
            (
                "  const EFI_PEI_SERVICES *const Services = *PeiServices;",
                "  EntryPointServices = PeiServices;\n  const EFI_PEI_SERVICES *const Services = *PeiServices;",
            ),
        ),
        "the PCD PPI was located through the services table handed to the entry point",
    ),
    Fault(
        "value rule compared unsigned",
        "wake_up_type/wake_up_type.cpp",
        (
            ("if (static_cast<INT32>(PcdValue) >= SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED) {",
             "if (PcdValue >= static_cast<UINT32>(SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED)) {"),
            ("static_assert(WakeUpTypeByte(8) == 8 && WakeUpTypeByte(9) == 1 && WakeUpTypeByte(0x80000009) == 9);",
             ""),
        ),
        "stored 0x01 for PCD value 0x80000005, expected 0x05",
        first="PCD with the top bit set",
    ),
    Fault(
        "short variable stored through",
        "wake_up_type/wake_up_type.cpp",
        (("  if (DataSize != sizeof Address) {\n    return;\n  }\n", ""),),
        "nothing may be stored, yet the module wrote",
        first="variable of 3 bytes",
    ),
    Fault(
        "failing GetBootMode taken at its word",
        "wake_up_type/wake_up_type.cpp",
        (
            ("  if ((*PeiServices)->GetBootMode(PeiServices, &BootMode) != EFI_SUCCESS) {\n    return EFI_SUCCESS;\n  }",
             "  (*PeiServices)->GetBootMode(PeiServices, &BootMode);"),
        ),
        "GetBootMode failed, so the boot is not taken for an S3 resume",
        first="GetBootMode fails",
    ),
    # Faults only the emulated processor can show: the host tests simulate
    # the processor seam and never see the instructions or the bytes.
    Fault(
        "an extra byte stored at address + 0x100",
        PROCESSOR,
        ((BYTE_STORE, BYTE_STORE + "\n  *reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address) + 0x100) = Value;"),),
        "(address +0x100), in free RAM, changed from",
    ),
    Fault(
        "a store into the PEI services table",
        "wake_up_type/wake_up_type.cpp",
        (("  if (BootMode == BOOT_ON_S3_RESUME) {\n",
          "  const_cast<EFI_PEI_SERVICES *>(*PeiServices)->SetBootMode = nullptr;\n"
          "  if (BootMode == BOOT_ON_S3_RESUME) {\n"),),
        "in the entry-point services table+0x00",
    ),
    Fault(
        "WRMSR with its EDX and EAX halves swapped",
        PROCESSOR,
        (('"a"(static_cast<UINT32>(Value)),\n                     "d"(static_cast<UINT32>(Value >> 32))',
          '"d"(static_cast<UINT32>(Value)),\n                     "a"(static_cast<UINT32>(Value >> 32))'),),
        "WRMSR SYSCFG (0xC0010010) wrote 0x007C000000000000 = the expected 0x00000000007C0000 with its EDX:EAX "
        "halves swapped",
    ),
    Fault(
        "RDMSR with its EDX and EAX halves swapped",
        PROCESSOR,
        (('"=a"(Low), "=d"(High)', '"=d"(Low), "=a"(High)'),),
        "RDMSR of SYSCFG (0xC0010010) read with its EDX:EAX halves swapped",
    ),
    Fault(
        "the byte store widened to 16 bits",
        PROCESSOR,
        ((BYTE_STORE, BYTE_STORE.replace("UINT8", "UINT16")),),
        "written by a 16-bit store",
    ),
    Fault(
        "the byte store widened to 32 bits",
        PROCESSOR,
        ((BYTE_STORE, BYTE_STORE.replace("UINT8", "UINT32")),),
        "written by a 32-bit store",
    ),
    Fault(
        "the entry point built stdcall",
        "wake_up_type/wake_up_type.cpp",
        (('extern "C" EFI_STATUS EFIAPI WakeUpTypeEntryPoint(', 'extern "C" EFI_STATUS __attribute__((stdcall)) WakeUpTypeEntryPoint('),),
        "the entry point was built stdcall (callee-cleans)",
        also=(
            ("wake_up_type/wake_up_type.h", 'extern "C" EFI_STATUS EFIAPI WakeUpTypeEntryPoint(',
             'extern "C" EFI_STATUS __attribute__((stdcall)) WakeUpTypeEntryPoint('),
            ("wake_up_type/wake_up_type.h", "static_assert(__is_same(decltype(&WakeUpTypeEntryPoint), EFI_PEIM_ENTRY_POINT2));", ""),
            STDCALL_ENTRY,
        ),
    ),
    Fault(
        "the whole module built with EFIAPI = stdcall",
        "pei_access/pei_interfaces.h",
        (("#define EFIAPI __attribute__((cdecl))", "#define EFIAPI __attribute__((stdcall))"),),
        "wrong calling convention, callee-cleans (stdcall)",
        also=(STDCALL_ENTRY,),
    ),
)


class Workspace:
    """A copy of the module's sources in /tmp, configured once; each fault is
    applied, built and taken back in turn, so only the first configure costs."""

    def __init__(self) -> None:
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="wake-up-type-fault-"))
        for name in COPIED:
            source = ROOT / name
            if source.is_dir():
                shutil.copytree(source, self.directory / name, ignore=shutil.ignore_patterns("__pycache__"))
            elif source.is_file():
                shutil.copy2(source, self.directory / name)
        self.configured = False

    def build(self, fault: Fault, image_copy: pathlib.Path) -> None:
        """Builds the faulty image into image_copy; the sources are as before afterwards."""
        originals: dict[pathlib.Path, str] = {}
        try:
            for file, original, faulty in [(fault.file, *edit) for edit in fault.edits] + list(fault.also):
                target = self.directory / file
                text = target.read_text()
                originals.setdefault(target, text)
                if original not in text:
                    raise RuntimeError(f"'{original.strip()[:60]}' is no longer in {file}: update this fault")
                target.write_text(text.replace(original, faulty, 1))
            command = ["cmake", "--build", "--preset", "ia32"] if self.configured else \
                ["cmake", "--workflow", "--preset", "ia32"]
            built = subprocess.run(command, cwd=self.directory, capture_output=True, text=True, check=False)
            if built.returncode != 0:
                raise RuntimeError(f"the faulty image did not build:\n{built.stdout[-2000:]}{built.stderr[-2000:]}")
            self.configured = True
            shutil.copyfile(self.directory / "build" / "ia32" / "wake_up_type.efi", image_copy)
        finally:
            for target, text in originals.items():
                target.write_text(text)

    def remove(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)


WORKSPACES: list[Workspace] = []
_local = threading.local()


def _workspace() -> Workspace:
    if not hasattr(_local, "workspace"):
        _local.workspace = Workspace()
        WORKSPACES.append(_local.workspace)
    return _local.workspace


def check(fault: Fault) -> tuple[bool, str]:
    with tempfile.TemporaryDirectory(prefix="wake-up-type-fault-image-") as directory:
        image = pathlib.Path(directory) / "wake_up_type.efi"
        try:
            _workspace().build(fault, image)
        except RuntimeError as error:
            return False, str(error)
        ran = subprocess.run([sys.executable, "-B", "-m", "tests.platforms.emulator.run_scenarios", "--image", str(image),
                              "--jobs", "1",
                              "--no-platform-checks", "--until", fault.caught_by,
                              "--first", fault.first],
                             capture_output=True, text=True, check=False)
    matching = [line.strip() for line in ran.stdout.splitlines() if fault.caught_by in line]
    failing = [line for line in ran.stdout.splitlines() if line.startswith("FAIL")]
    summary = ran.stdout.strip().splitlines()[-1] if ran.stdout.strip() else ran.stderr.strip()
    if ran.returncode == 1 and matching:
        return True, f"{summary}; first: {failing[0].removeprefix('FAIL  ')}\n        {matching[0]}"
    return False, f"not caught as expected (exit {ran.returncode}, {summary})"


def main() -> int:
    try:
        ensure_platform()  # once, before the parallel runs would each build it
    except PlatformBuildError as error:
        print(f"check_faulty_images: {error}", file=sys.stderr)
        return 2
    # One scenario run per fault at a time, each booting one QEMU after the
    # other up to the first scenario that names its fault.
    workers = max(1, min(len(FAULTS), len(os.sched_getaffinity(0))))
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(check, FAULTS))
    finally:
        for workspace in WORKSPACES:
            workspace.remove()
    missed = 0
    for fault, (caught, detail) in zip(FAULTS, results):
        print(f"{'CAUGHT' if caught else 'MISSED'}  {fault.name}: {detail}")
        missed += not caught
    print(f"{len(FAULTS) - missed} passed, {missed} failed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
