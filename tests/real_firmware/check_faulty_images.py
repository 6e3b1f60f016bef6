#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds faulty variants of the module's FFS file and shows that the
real-firmware scenarios fail each of them with a message that says what
happened. Source faults are built from a scratch copy of the sources in
/tmp, as the emulator's check_faulty_images.py does; file faults are made from
the FFS under test (--ffs), whatever its image section. Each fault runs the
scenarios that tell it apart, on the firmwares it names (on an OVMF built here
from EDK II's sources, the insertion tool puts it into the build without the
module), and every one of those runs must FAIL (not ERROR) with its message. The faults
seen only against the firmware without the module (POST codes, a boot that
never reaches the shell) run beside one control run per firmware they use, to
which their runs are held (control_comparison.py). Exits 0 when every fault
was caught, 1 when one was missed, 3 when the platform or the set-up kept a
fault from being judged, 2 on bad usage."""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import pathlib
import subprocess
import sys
import tempfile
import time

from firmware import command_line
from firmware.formats.ffs_file import EFI_FILE_DATA_VALID, read_file_header, with_state
from tests import module_faults as faults
from tests.module_faults import SourceFault, StaleFault
from platforms.real_firmware import processes
from platforms.real_firmware.control_comparison import compare_with_controls
from platforms.real_firmware.file_faults import broken_depex
from platforms.real_firmware.firmware_image import FirmwareImage, ImageError, make_image
from platforms.real_firmware.ovmf import FIRMWARES, Firmware, ToolMissing, check_tools
from platforms.real_firmware.platform_peim import PlatformPeimBuildError, ensure_platform_peim
from platforms.real_firmware.real_firmware import (DEFAULT_FFS, DEFAULT_TIMEOUT, SEED_TIMEOUT, BuiltFirmware,
                                                   Outcome, Run, built_firmware, check_image, default_jobs,
                                                   module_files_problem, run_all)
from platforms.real_firmware.s3_session import SessionError
from platforms.real_firmware.scenario import Scenario
from tests.real_firmware.scenario_table import SCENARIOS
from platforms.real_firmware.variable_store import seeded_variables
from tests.source_copy import ROOT, BuildCache, BuildFailed, ScratchBuild

BUILD_TIMEOUT = 300.0
# The faulty modules' FFS files, kept from run to run under a hash of all that builds them.
FAULTY_BUILDS = ROOT / "build" / "real_firmware" / "faulty"
NOT_LOADED_ON_S3 = "the firmware did not load it on this resume"
NOT_REACHED = "the processor never reached the module's entry point"
# What the DEBUG PCD PEIM asserts when an item is read at another size than its own.
PCD_SIZE_ASSERT = "(GetSize == PeiPcdGetSize (TokenNumber + 1)) || (GetSize == 0)"
NOTHING_STORED = ('"WakeUpType" missing', '"WakeUpType" of 8 bytes', '"WakeUpType" of 2 bytes', "warm reset")
READ_ONLY = "read-only copy: 0x60000"


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    kind: str  # "source": edits of a scratch copy; "state" | "depex": the built FFS changed
    # (part of a scenario's name, words one of its problems must contain): every such run must fail so.
    expected: tuple[tuple[str, str], ...]
    firmwares: tuple[str, ...] = ("ia32",)
    source: SourceFault | None = None  # the edits, from the table shared with the emulator and the mutants
    compared: bool = False  # its runs are held to the control run of their firmware


def source_fault(fault: SourceFault, expected: tuple[tuple[str, str], ...],
                 firmwares: tuple[str, ...] = ("ia32",), compared: bool = False) -> Fault:
    return Fault(fault.name, "source", expected, firmwares, fault, compared)


FAULTS = (
    source_fault(faults.VALUE_THRESHOLD_10,
                 (("PCD 9 stored", "stored 0x09 at 0x123457 for PCD value 0x9, expected 0x01"),)),
    source_fault(faults.VALUE_RULE_UNSIGNED,
                 (("PCD 0x80000005", "stored 0x01 at 0x123457 for PCD value 0x80000005, expected 0x05"),)),
    source_fault(faults.UD2_AFTER_STORE,
                 (("legacy path", "the firmware reported an exception after the wake-up: "
                                  "'!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)"),), ("ia32",)),
    source_fault(faults.GP_AFTER_STORE,
                 (("legacy path", "the firmware reported an exception after the wake-up: "
                                  "'!!!! IA32 Exception Type - 0D(#GP - General Protection)"),), ("x64",)),
    source_fault(faults.ENDLESS_LOOP_AFTER_STORE,
                 (("legacy path", "the resume did not end in S3Resume2Pei's dead loop: the processor settled at EIP "),
                  ("legacy path", "(WakeUpTypePei+")), ("x64",)),
    Fault("FFS State byte without EFI_FILE_DATA_VALID (never dispatched)", "state",
          (("legacy path", "still holds the sentinel 0x5A, expected 0x08"), ("legacy path", NOT_LOADED_ON_S3),
           *((name, NOT_LOADED_ON_S3) for name in NOTHING_STORED[:3]),
           ("warm reset", "the first (normal) boot did not load the module"))),
    # The builds made here run the module from where the build rebased it: the breakpoint on its entry point
    # (and a DEBUG build's log) is what tells it ran.
    Fault("FFS State byte without EFI_FILE_DATA_VALID, in the RELEASE build made here", "state",
          (("legacy path", NOT_REACHED),), ("edk2-release",)),
    Fault("FFS State byte without EFI_FILE_DATA_VALID, in the DEBUG build made here", "state",
          (("legacy path", NOT_REACHED), ("legacy path", "the firmware's log shows no 'Loading PEIM")),
          ("edk2-debug",)),
    Fault("depex requires a PPI nobody installs", "depex",
          (("legacy path", "still holds the sentinel 0x5A, expected 0x08"), ("legacy path", NOT_LOADED_ON_S3))),
    *(source_fault(fault, (("legacy path", "the firmware's log shows an ASSERT after the wake-up"),
                           ("legacy path", PCD_SIZE_ASSERT), ("legacy path", "still holds the sentinel 0x5A")),
                   ("edk2-debug",))
      for fault in (faults.PCD_READ_WITH_GET64, faults.PCD_READ_WITH_GET16)),
    # Processor state the module does not own: at its return to the PEI Foundation on the resume, and at the
    # end of the resume against the control run's.
    source_fault(faults.INTERRUPTS_MASKED_AROUND_ROUTING,
                 (("legacy path", "the module returned with EFLAGS.IF 1 (interrupts enabled), 0 (interrupts "
                                  "disabled) at its entry point"),
                  ("legacy path", "at the end of the resume EFLAGS.IF is 1 (interrupts enabled), 0 (interrupts "
                                  "disabled) at the end of the control run's resume")), ("edk2-release",), True),
    # OVMF runs PEI with caching disabled (CR0.CD set) but for the X64 build's resume, where CR0 is 0x33.
    source_fault(faults.CACHE_DISABLED_LEFT_SET,
                 (("PCD 0x100", "the module returned with CR0.CD 1 (caching disabled), 0 at its entry point"),),
                 ("x64",)),
    # The services pointer taken from elsewhere than IDT base - 4: the IDT is above 16 MiB on the resume.
    source_fault(faults.SIDT_16_BIT,
                 (("legacy path", "the module read the services pointer at 0xF97EC4, 4 bytes below 0xF97EC8, the IDT "
                                  "base with its top byte dropped (what SIDT with a 16-bit operand size stores)"),),
                 ("edk2-release",)),
    source_fault(faults.SERVICES_POINTER_AT_IDT_BASE,
                 (("legacy path", "the module read the services pointer at 0xEF97EC8, the IDT base itself"),),
                 ("edk2-release",)),
    # What only the firmware without the module tells apart.
    source_fault(faults.POST_CODE_WRITTEN,
                 (("legacy path", "port 0x80 (POST codes) was written from the wake-up on: 0x11, the control run's "
                                  "firmware without the module wrote nothing"),), ("edk2-release",), True),
    # The module runs on the normal boot too, where the caller's frame pointer lost resets the machine.
    source_fault(faults.EBP_NOT_RESTORED,
                 (("legacy path", "the normal boot with the module in the image never reached the shell, the control "
                                  "run's without it did: boot to shell: the machine reset itself"),),
                 ("edk2-release",), True),
    # The save slots in memory that drops writes: the module run in place from the read-only copy, with the
    # fixed-range MTRRs set so that only MTRRfix4K_F0000's slot reads back as saved (read_only_volume.py).
    source_fault(faults.SLOTS_NOT_READ_BACK,
                 ((READ_ONLY, "the byte at 0x60000 became 0x08 (sentinel 0x5A), but the module runs from memory "
                              "that drops writes"),
                  (READ_ONLY, "after the module MTRRfix4K_E0000 held 0x0000000000000000, 0x0404040404040404 before "
                              "it: not put back")), ("edk2-release",)),
    source_fault(faults.SLOTS_READ_BACK_LOW_HALF,
                 ((READ_ONLY, "after the module MTRRfix4K_F8000 held 0x0000000000000000, 0x0606060600000000 before "
                              "it: not put back"),), ("edk2-release",)),
    source_fault(faults.FAILED_READ_BACK_LEAVES_ROUTED,
                 ((READ_ONLY, "after the module MTRRfix4K_F0000 held 0x1818181818181818, 0x0000000000000000 before "
                              "it: left routed to DRAM"),), ("edk2-release",)),
    source_fault(faults.FAILED_OPENING_STILL_STORES,
                 ((READ_ONLY, "the byte at 0x60000 became 0x08 (sentinel 0x5A), but the module runs from memory "
                              "that drops writes"),
                  (READ_ONLY, "after the module MTRRfix4K_F8000 held 0x0000000000000000, 0x0606060600000000 before "
                              "it: not put back")), ("edk2-release",)),
    source_fault(faults.RESET_AFTER_STORE,
                 (("legacy path", "the machine reset itself after the wake-up instead of resuming"),
                  ("legacy path", "with the module in the image the machine did not resume; the control run's "
                                  "firmware without it resumed")), ("edk2-release",), True),
)
CONTROL = next(scenario for scenario in SCENARIOS if not scenario.with_module)


class FaultError(RuntimeError):
    pass


def bounded_build(command: list[str], directory: pathlib.Path) -> subprocess.CompletedProcess[str]:
    """A build command of the faulty sources: bounded in time, ended on a stop."""
    try:
        return processes.run(command, timeout=BUILD_TIMEOUT, cwd=directory)
    except subprocess.TimeoutExpired:
        raise FaultError(f"{' '.join(command)} did not finish in {BUILD_TIMEOUT:g} s") from None


def faulty_ffs(fault: Fault, directory: pathlib.Path, ffs: pathlib.Path, sources: ScratchBuild) -> pathlib.Path:
    out = directory / "faulty.ffs"
    if fault.source is not None:
        return sources.build(fault.source, "wake_up_type.ffs", out)
    data = ffs.read_bytes()
    if fault.kind == "state":
        # State: neither checksum covers it.
        out.write_bytes(with_state(data, read_file_header(data).State & ~EFI_FILE_DATA_VALID & 0xFF))
    else:
        out.write_bytes(broken_depex(data))
    return out


def scenarios_of(fault: Fault) -> list[Scenario]:
    parts = dict.fromkeys(part for part, _ in fault.expected)
    return [scenario for part in parts for scenario in SCENARIOS if part in scenario.name and scenario.with_module]


def verdict(fault: Fault, outcomes: list[Outcome], controls: dict[str, Outcome]) -> tuple[str, str]:
    """(CAUGHT | MISSED | ERROR, the line that says why). A miss in one run outweighs
    an ERROR in another; an expectation that no run was judged on is a miss; a control
    run that did not pass leaves a compared fault unjudged."""
    if fault.compared:
        failed = [controls[key] for key in fault.firmwares if controls[key].verdict != "PASS"]
        if failed:
            problems = failed[0].setup_errors + failed[0].problems
            return "ERROR", f"the control run {failed[0].run.title} did not pass: {'; '.join(problems)}"
    errors = [o for o in outcomes if o.verdict == "ERROR"]
    judged = [o for o in outcomes if o.verdict != "ERROR"]
    missing = []
    for part, words in fault.expected:
        mine = [outcome for outcome in judged if part in outcome.run.scenario.name]
        if not mine and not any(part in outcome.run.scenario.name for outcome in errors):
            missing.append(f"no run of a scenario named like '{part}' to show '{words}'")
        for outcome in mine:
            if not any(words in problem for problem in outcome.problems):
                seen = "; ".join(outcome.problems) or "it passed"
                missing.append(f"{outcome.run.title}: no problem with '{words}' ({seen})")
    if missing:
        return "MISSED", "\n        ".join(missing)
    if errors:
        return "ERROR", f"{errors[0].run.title}: {'; '.join(errors[0].setup_errors)}"
    example = next(o for o in outcomes if o.problems)
    return "CAUGHT", (f"{len(outcomes)} of {len(outcomes)} runs failed as they must; {example.run.title}:\n"
                      f"        {' | '.join(example.problems)}")


def main() -> int:
    parser = command_line.Parser("tests.real_firmware.check_faulty_images", __doc__)
    parser.add_argument("--ffs", type=command_line.input_file, default=str(DEFAULT_FFS),
                        help="the FFS whose State byte and depex are broken (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=default_jobs(), help="QEMUs at once (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, help="seconds per run (default: %(default)s)")
    parser.add_argument("--only", metavar="TEXT", help="only the faults whose name contains TEXT")
    arguments = parser.parse_args()
    processes.stop_on_signals()
    faults = [fault for fault in FAULTS if arguments.only is None or arguments.only in fault.name]
    if not faults:
        parser.error(f"no fault matches {arguments.only!r}")
    keys = list(dict.fromkeys(key for fault in faults for key in fault.firmwares))
    try:
        check_tools(keys)
        problem = module_files_problem([arguments.ffs])
        if problem:
            print(f"check_faulty_images: {problem}", file=sys.stderr)
            return 3
        return check(faults, keys, arguments)
    except (ToolMissing, PlatformPeimBuildError, SessionError, ImageError) as error:
        print(f"check_faulty_images: {error}", file=sys.stderr)
        return 3
    except processes.Stopped as stop:
        print(f"check_faulty_images: {stop}: every QEMU and build ended, every temporary directory removed",
              file=sys.stderr)
        return stop.exit_status


def check(faults: list[Fault], keys: list[str], arguments: argparse.Namespace) -> int:
    started = time.monotonic()
    platform = ensure_platform_peim()
    # The OVMF builds made here: a faulty module goes into the build without the module.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(keys)) as pool:
        built: dict[str, BuiltFirmware] = dict(zip(
            [key for key in keys if key not in FIRMWARES],
            pool.map(built_firmware, [key for key in keys if key not in FIRMWARES])))
    firmwares: dict[str, Firmware] = {key: FIRMWARES[key] if key in FIRMWARES else built[key].control_firmware
                                      for key in keys}
    booted = {key: FIRMWARES[key] if key in FIRMWARES else built[key].firmware for key in keys}
    with tempfile.TemporaryDirectory(prefix="wut-rf-faults-") as scratch:
        (pathlib.Path(scratch) / "sources").mkdir()
        sources = ScratchBuild(pathlib.Path(scratch) / "sources", bounded_build, BuildCache(FAULTY_BUILDS))

        def control_image(key: str) -> FirmwareImage:
            return make_image(firmwares[key], [platform]) if key in FIRMWARES else built[key].control

        def prepare(index: int, fault: Fault) -> tuple[pathlib.Path, dict[str, FirmwareImage]]:
            directory = pathlib.Path(scratch) / str(index)
            directory.mkdir()
            ffs = faulty_ffs(fault, directory, arguments.ffs, sources)
            # Debian's builds get the platform PEIM inserted too; the ones built here hold it already. A
            # read-only copy takes the file into the control image instead.
            in_volume = not all(scenario.read_only for scenario in scenarios_of(fault))
            images = {key: make_image(firmwares[key], ([platform] if key in FIRMWARES else []) + [ffs])
                      for key in fault.firmwares if in_volume}
            for key, image in images.items():
                check_image(image, ffs, with_platform_peim=key in FIRMWARES)
            return ffs, images

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(faults) + len(firmwares)) as pool:
            seeds = {key: pool.submit(seeded_variables, firmware, SEED_TIMEOUT) for key, firmware in booted.items()}
            prepared = [pool.submit(prepare, index, fault) for index, fault in enumerate(faults)]
            variables = {key: future.result() for key, future in seeds.items()}
            made: dict[str, tuple[pathlib.Path, dict[str, FirmwareImage]]] = {}
            unmade: dict[str, tuple[str, str]] = {}
            for fault, future in zip(faults, prepared):
                try:
                    made[fault.name] = future.result()
                except StaleFault as error:  # the fault no longer exists in the sources: it guards nothing
                    unmade[fault.name] = ("MISSED", str(error))
                except (BuildFailed, FaultError, ImageError, OSError) as error:
                    unmade[fault.name] = ("ERROR", str(error))
        prepared_seconds = time.monotonic() - started
        runs = [(fault, Run(scenario, firmwares[key],
                            control_image(key) if scenario.read_only else made[fault.name][1][key], variables[key],
                            made[fault.name][0]))
                for fault in faults if fault.name in made
                for key in fault.firmwares for scenario in scenarios_of(fault)]
        compared = list(dict.fromkeys(key for fault in faults if fault.compared for key in fault.firmwares))
        control_runs = [Run(CONTROL, firmwares[key], control_image(key), variables[key], None) for key in compared]
        outcomes = run_all([run for _, run in runs] + control_runs, arguments.jobs, arguments.timeout)
        compare_with_controls(outcomes)
        controls = {run.firmware.key: outcome for run, outcome in zip(control_runs, outcomes[len(runs):])}
        outcomes = outcomes[:len(runs)]
    counts = {"CAUGHT": 0, "MISSED": 0, "ERROR": 0}
    for fault in faults:
        if fault.name in unmade:
            result, why = unmade[fault.name]
            print(f"{result:7} {fault.name}: could not be made: {why}")
            counts[result] += 1
            continue
        mine = [outcome for (owner, _), outcome in zip(runs, outcomes) if owner is fault]
        result, why = verdict(fault, mine, controls)
        counts[result] += 1
        print(f"{result:7} {fault.name}: {why}")
    print(f"faulty images made in {prepared_seconds:.1f} s, {len(runs)} runs and {len(control_runs)} of the control "
          "in "
          f"{time.monotonic() - started - prepared_seconds:.1f} s ({arguments.jobs} at once)")
    print(f"{counts['CAUGHT']} caught, {counts['MISSED']} missed, {counts['ERROR']} could not be judged (ERROR)")
    if counts["MISSED"]:
        return 1
    return 3 if counts["ERROR"] else 0


if __name__ == "__main__":
    sys.exit(main())
