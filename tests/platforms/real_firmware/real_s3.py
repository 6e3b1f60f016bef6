#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""./run --real-firmware: the module's FFS file in one of Debian's OVMF
builds through one real S3 suspend and resume, and the account of it. Exit
status 0: the module did what it must; 1: it did not; 2: a bad option; 3: the
platform or the set-up failed before the module could be judged."""

from __future__ import annotations

import argparse
import sys
import time

from tests.platforms.ffs_version import ffs_version
from tests.platforms.module_rules import LEGACY_THRESHOLD as LEGACY_LIMIT, wake_up_type_byte
from tests.platforms.real_firmware import console, processes
from tests.platforms.real_firmware.firmware_image import ImageError, describe
from tests.platforms.real_firmware.firmware_map import read_map
from tests.platforms.real_firmware.loaded_image import ModuleFileError
from tests.platforms.real_firmware.ovmf import DEFAULT_FIRMWARE, FIRMWARES, ToolMissing, check_tools, package_version
from tests.platforms.real_firmware.platform_peim import TEST_VARIABLE_NAME, PlatformPeimBuildError
from tests.platforms.real_firmware.real_firmware import (DEFAULT_FFS, DEFAULT_TIMEOUT, Outcome, Run, deal,
                                                         module_files_problem, prepare, run_scenario)
from tests.platforms.real_firmware.s3_session import MEMORY_MIB, SessionError
from tests.platforms.real_firmware.scenario_table import (ABOVE, BELOW, LEGACY_RAM, SENTINEL, Scenario, expected_bytes,
                                                          variables)
from tests.platforms.run_options import PROGRAM, OneLineParser, number

# RAM that startup.nsh may write and the S3 resume leaves alone (measured on both firmwares),
# with room for the neighbours on both sides.
USABLE_RAM = ((0x10000, 0x9F000), (0x100000, 0x807000))
EXIT_FAILED, EXIT_PLATFORM = 1, 3


def address(text: str) -> int:
    value = number(32)(text)
    if not any(low + len(BELOW) <= value and value + len(ABOVE) < high for low, high in USABLE_RAM):
        raise argparse.ArgumentTypeError(
            f"'{text}' is not in RAM the resume leaves alone here (0x10003-0x9EFFC or 0x100003-0x806FFC)")
    return value


def option_parser() -> OneLineParser:
    parser = OneLineParser(prog=PROGRAM)
    parser.add_argument("--real-firmware", action="store_true", required=True)
    parser.add_argument("--firmware", choices=sorted(FIRMWARES), default=DEFAULT_FIRMWARE)
    parser.add_argument("--address", type=address, default=LEGACY_RAM, metavar="ADDRESS")
    parser.add_argument("--pcd", type=number(64), default=3, metavar="VALUE")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, metavar="SECONDS")
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    return parser


def account(run: Run, outcome: Outcome, made: float) -> list[str]:
    scenario, firmware, image, session = run.scenario, run.firmware, run.image, outcome.session
    firmware_map = read_map(image.path)
    s3_resume = firmware_map.s3_resume
    expected, reason = expected_bytes(scenario)
    path = "legacy path (at or below 0xF0000)" if scenario.address <= LEGACY_LIMIT else "direct path (above 0xF0000)"
    pcd32 = (scenario.pcd or 0) & 0xFFFFFFFF
    module_ffs = run.module_ffs or DEFAULT_FFS

    def show(data: bytes | None) -> str:
        return data.hex(" ") if data else "(not read)"

    volume = session.volume_address
    in_ram = f", {firmware_map.address(s3_resume, volume):#x} in RAM" if volume is not None else ""
    lines = [
        "The shipped FFS through one real S3 suspend and resume",
        f"  firmware      {firmware.package} {package_version(firmware.package)}: {firmware.code} ({firmware.phases})",
        f"  machine       {firmware.qemu} -machine q35,smm=on, TCG, {MEMORY_MIB} MiB; a fresh copy of the variable "
        f"store {run.variables.name} (the package's template after one boot to the shell)",
        f"  module        {module_ffs} ({module_ffs.stat().st_size} bytes, version {ffs_version(module_ffs)})",
    ]
    for name, placement in zip(("platform PEIM (test only)", "module under test"), image.placements):
        lines.append(f"  placed        {name}: {describe(placement)}")
    wake_up_type, test_variable = variables(scenario)
    assert wake_up_type.data is not None and test_variable.data is not None
    lines += [
        f"  S3 resume     {s3_resume.name} {s3_resume.file_guid}, found in the image's PEI volume: "
        f"its {s3_resume.form} image at volume offset {s3_resume.offset:#x}{in_ram}, {s3_resume.size:#x} bytes",
        f'  variables     "WakeUpType" = {scenario.address:#010x} (4 bytes, non-volatile, boot service);'
        f' "{TEST_VARIABLE_NAME}" = {scenario.pcd:#018x}; each read back by the shell (dmpstore) before the suspend',
        f"  PCD token 2   set to {scenario.pcd:#x} by the platform PEIM; Get32 reads {pcd32:#010x}, "
        f"stored as {wake_up_type_byte(pcd32):#04x}",
        f"  target        {scenario.address:#x}, {path}; sentinel {SENTINEL:#04x} between "
        f"{bytes(BELOW).hex(' ')} and {bytes(ABOVE).hex(' ')}, read back by the shell (dmem)",
        f"  suspended     {show(session.before)}",
    ]
    if session.end is not None:
        where = "in" if session.end.in_s3_resume else "NOT in"
        lines.append(f"  resume end    {session.end.where}: {where} {s3_resume.name}'s image; settled "
                     f"{session.end.settled_seconds:.1f} s, {session.end.sample.seconds:.1f} s after the wake-up")
    else:
        lines.append(f"  resume end    (not reached{': ' + session.error if session.error else ''})")
    lines += [
        f"  console       {console.summary(session.console_after_wake)}; checked for an exception banner, an ASSERT, "
        "a line of a normal boot or any other text",
        f"  after resume  {show(session.after)}",
        f"  ran           {next((f[5:] for f in outcome.found if f.startswith('ran: ')), '(not shown)')}",
        f"  expected      {expected.hex(' ')}: {reason}",
        f"  verdict       {outcome.verdict}" + (" (the platform or the set-up failed: the module was not judged)"
                                                if outcome.verdict == "ERROR" else ""),
    ]
    lines += [f"                - {problem}" for problem in outcome.setup_errors + outcome.problems]
    times = [f"image from the cache (made in {image.seconds:.1f} s)" if image.cached else f"image made {made:.1f} s"]
    times += [f"{phase} {seconds:.1f} s" for phase, seconds in session.phases.items()]
    lines.append(f"  times         {', '.join(times)}")
    return lines


def main(argv: list[str]) -> int:
    parser = option_parser()
    arguments = parser.parse_args(argv)
    if arguments.timeout <= 0:
        parser.error("argument --timeout: must be more than 0")
    if arguments.check_options:
        return 0
    processes.stop_on_signals()
    firmware = FIRMWARES[arguments.firmware]
    scenario = Scenario("./run --real-firmware", address=arguments.address, pcd=arguments.pcd)
    try:
        check_tools([firmware])
        problem = module_files_problem([DEFAULT_FFS])
        if problem:
            raise ImageError(problem)
        started = time.monotonic()
        platform = prepare([firmware], [DEFAULT_FFS], with_control=False)
        made = time.monotonic() - started
        (run,) = deal(platform, [scenario], [DEFAULT_FFS], every_file=False)
        outcome = run_scenario(run, arguments.timeout)
        print("\n".join(account(run, outcome, made)))
    except (ToolMissing, ImageError, ModuleFileError, PlatformPeimBuildError, SessionError) as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return EXIT_PLATFORM
    except processes.Stopped as stop:
        print(f"{PROGRAM}: {stop}: QEMU ended, its directory removed", file=sys.stderr)
        return stop.exit_status
    return {"PASS": 0, "FAIL": EXIT_FAILED}.get(outcome.verdict, EXIT_PLATFORM)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
