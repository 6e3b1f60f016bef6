#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds deliberately faulty images from a copy of the module's sources and
shows that the emulator scenarios fail each of them with a message naming
the fault. The real tree is never touched; the copies (one per worker,
configured once, each fault applied and taken back in turn) live in /tmp;
each faulty image is kept in build/emulator/faulty under a hash of all that
builds it (tests/source_copy.py's BuildCache) and built again when any of it
changes. Every run that judges one boots it afresh."""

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

from firmware import command_line
from firmware.command_line import Status
from tests.image import faults as image_faults
from tests.image.artifacts import Artifacts
from tests import module_faults as faults
from platforms.emulator.host.platform_build import PlatformBuildError, ensure_platform
from tests.module_faults import SourceFault
from platforms.real_firmware import processes
from tests.source_copy import BuildCache, ScratchBuild

ROOT = pathlib.Path(__file__).resolve().parents[2]
ImagePatch = image_faults.Fault
RUN_SECONDS = 600.0  # bound on one build or one scenario run of a fault


@dataclasses.dataclass(frozen=True)
class Fault:
    # The edits, from the table shared with the real firmware and the mutants;
    # or a patch of the shipped image's bytes, from the image checks' faults.
    source: SourceFault | ImagePatch
    caught_by: str  # words the scenario report must contain
    # The scenario booted first (the run stops at the first that names the
    # fault; the others follow in table order if that one does not).
    first: str = "legacy path, 0xE9A25"

    @property
    def name(self) -> str:
        if isinstance(self.source, SourceFault):
            return self.source.name
        return f"the shipped image patched: {self.source.__name__.replace('_', ' ')}"


FAULTS = (
    Fault(faults.THRESHOLD_1_MIB, "must be stored directly, but the module accessed", first="direct path, 0xF0001"),
    Fault(faults.THRESHOLD_EXCLUSIVE, "must be stored with the legacy region routed to DRAM, but no MSR was accessed",
          first="legacy path, 0xF0000"),
    Fault(faults.E8000_NOT_RESTORED, "MTRRfix4K_E8000 (0x26D) holds 0x1818181818181818, expected its earlier value"),
    Fault(faults.SYSCFG_NOT_WRITTEN_BACK, "after the resume, expected"),
    Fault(faults.PCD_PPI_FROM_ENTRY_TABLE,
          "the PCD PPI was located through the services table handed to the entry point"),
    Fault(faults.VALUE_RULE_UNSIGNED, "stored 0x01 for PCD value 0x80000005, expected 0x05",
          first="PCD with the top bit set"),
    Fault(faults.SHORT_VARIABLE_STORED_THROUGH, "nothing may be stored, yet the module wrote",
          first="variable of 3 bytes"),
    Fault(faults.BOOT_MODE_STATUS_IGNORED, "GetBootMode failed, so the boot is not taken for an S3 resume",
          first="GetBootMode fails"),
    # Faults only the emulated processor can show: the host tests simulate
    # the processor seam and never see the instructions or the bytes.
    Fault(faults.EXTRA_BYTE_STORED, "(address +0x100), in free RAM, changed from"),
    Fault(faults.STORE_INTO_SERVICES_TABLE, "in the entry-point services table+0x00"),
    Fault(faults.WRMSR_HALVES_SWAPPED,
          "WRMSR SYSCFG (0xC0010010) wrote 0x007C000000000000 = the expected 0x00000000007C0000 with its EDX:EAX "
          "halves swapped"),
    Fault(faults.RDMSR_HALVES_SWAPPED, "RDMSR of SYSCFG (0xC0010010) read with its EDX:EAX halves swapped"),
    Fault(faults.STORE_WIDENED_16, "written by a 16-bit store"),
    Fault(faults.STORE_WIDENED_32, "written by a 32-bit store"),
    Fault(faults.ENTRY_POINT_STDCALL, "the entry point was built stdcall (callee-cleans)"),
    Fault(faults.EFIAPI_STDCALL, "wrong calling convention, callee-cleans (stdcall)"),
    # Processor state the module does not own: each instruction held to the
    # classes the module may execute, before it runs.
    Fault(faults.INTERRUPTS_LEFT_DISABLED, "CLI, which disables interrupts", first="EFLAGS.IF set"),
    Fault(faults.INTERRUPTS_MASKED_AROUND_ROUTING, "CLI, which disables interrupts", first="EFLAGS.IF set"),
    Fault(faults.POST_CODE_WRITTEN, "port I/O (IN, OUT, INS, OUTS)"),
    Fault(faults.CACHE_DISABLED_LEFT_SET, "a move to or from a control register"),
    Fault(faults.INVD_WHERE_WBINVD_BELONGS, "INVD, which throws away every dirty cache line"),
    Fault(image_faults.invd_same_size, "INVD, which throws away every dirty cache line"),
    Fault(faults.SIDT_16_BIT, "SIDT with a 16-bit operand size", first="IDT above 16 MiB"),
    Fault(faults.SIDT_BELOW_ESP, "SIDT at ESP-8, below the stack pointer"),
    Fault(faults.EBP_NOT_RESTORED, "did not preserve EBP"),
    # The services table below the IDT, the PPIs: decoys name a wrong slot or pointer.
    Fault(faults.SERVICES_POINTER_AT_IDT_BASE, "the services pointer was read from IDT base + 0"),
    Fault(faults.SERVICES_POINTER_UNCHECKED, "the module followed the null services pointer at IDT base - 4",
          first="IDT base - 4 holds null"),
    Fault(faults.VARIABLE_PPI_STATUS_IGNORED, "the pointer a failed LocatePpi left behind",
          first="variable PPI lookup fails"),
    Fault(faults.PCD_PPI_CACHED, "the PCD PPI was kept across entries", first="two S3 entries"),
    # The save slots read back, run in place from memory that drops writes.
    Fault(faults.SLOTS_NOT_READ_BACK, "although the save slot of MTRRfix4K_F0000 (0x26E) did not keep its value",
          first="run in place from read-only memory, legacy path"),
    Fault(faults.SLOTS_READ_BACK_LOW_HALF, "although the save slot of MTRRfix4K_F0000 (0x26E) did not keep its value",
          first="MTRRfix4K_F0000 with a zero low half"),
    Fault(faults.FAILED_READ_BACK_LEAVES_ROUTED,
          "MTRRfix4K_F0000 (0x26E) holds 0x1818181818181818, expected its earlier value",
          first="MTRRfix4K_F0000 zero like its slot"),
    Fault(faults.FAILED_OPENING_STILL_STORES, "nothing may be stored, yet the module wrote",
          first="run in place from read-only memory, legacy path"),
)


# One scratch copy of the sources per worker thread, each configured once: only the first configure costs.
WORKSPACES: list[ScratchBuild] = []
# The faulty images, kept from run to run under a hash of all that builds them.
FAULTY_BUILDS = ROOT / "build" / "emulator" / "faulty"
_local = threading.local()


def _workspace() -> ScratchBuild:
    if not hasattr(_local, "workspace"):
        _local.workspace = ScratchBuild(pathlib.Path(tempfile.mkdtemp(prefix="wake-up-type-fault-")), _bounded,
                                        BuildCache(FAULTY_BUILDS))
        WORKSPACES.append(_local.workspace)
    return _local.workspace


def _bounded(command: list[str], directory: pathlib.Path | None = None) -> subprocess.CompletedProcess[str]:
    """A build or a scenario run: listed while it runs, so that a stop ends it; bounded in time."""
    try:
        return processes.run(command, timeout=RUN_SECONDS, cwd=directory)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"{' '.join(command)} did not finish in {RUN_SECONDS:g} s") from None


def check(fault: Fault) -> tuple[bool, str]:
    with tempfile.TemporaryDirectory(prefix="wake-up-type-fault-image-") as directory:
        image = pathlib.Path(directory) / "wake_up_type.efi"
        try:
            if isinstance(fault.source, SourceFault):
                _workspace().build(fault.source, "wake_up_type.efi", image)
            else:
                shipped = Artifacts(ROOT / "build" / "ia32")
                image.write_bytes(fault.source(shipped, shipped.image))
        except (RuntimeError, OSError, ValueError) as error:
            return False, str(error)
        command = [sys.executable, "-B", "-m", "tests.emulator.run_scenarios", "--image", str(image),
                   "--jobs", "1", "--no-platform-checks", "--until", fault.caught_by, "--first", fault.first]
        try:
            ran = _bounded(command)
        except RuntimeError as error:
            return False, str(error)
    matching = [line.strip() for line in ran.stdout.splitlines() if fault.caught_by in line]
    failing = [line for line in ran.stdout.splitlines() if line.startswith("FAIL")]
    summary = ran.stdout.strip().splitlines()[-1] if ran.stdout.strip() else ran.stderr.strip()
    if ran.returncode == 1 and matching:
        return True, f"{summary}; first: {failing[0].removeprefix('FAIL  ')}\n        {matching[0]}"
    return False, f"not caught as expected (exit {ran.returncode}, {summary})"


def main() -> int:
    command_line.Parser("tests.emulator.check_faulty_images", __doc__).parse_args()
    processes.stop_on_signals()
    try:
        return _check_all()
    except processes.Stopped as stop:
        print(f"check_faulty_images: {stop}: every build and run ended, every copy removed", file=sys.stderr)
        return stop.exit_status


def _check_all() -> int:
    try:
        ensure_platform()  # once, before the parallel runs would each build it
    except PlatformBuildError as error:
        print(f"check_faulty_images: {error}", file=sys.stderr)
        return Status.ERROR
    # One scenario run per fault at a time, each booting one QEMU after the
    # other up to the first scenario that names its fault.
    workers = max(1, min(len(FAULTS), len(os.sched_getaffinity(0))))
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(check, FAULTS))
    finally:
        for workspace in WORKSPACES:
            shutil.rmtree(workspace.directory, ignore_errors=True)
    missed = 0
    for fault, (caught, detail) in zip(FAULTS, results):
        print(f"{'CAUGHT' if caught else 'MISSED'}  {fault.name}: {detail}")
        missed += not caught
    print(f"{len(FAULTS) - missed} passed, {missed} failed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
