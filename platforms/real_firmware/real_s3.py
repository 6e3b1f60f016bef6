#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""./run --real-firmware: the module's FFS file in one of Debian's OVMF
builds through one real S3 suspend and resume: a line as each long step ends,
then the account of it. Exit status 0: the module behaved; 1: it did not; 2:
a bad option; 3: the platform or the set-up failed before the module could be
judged."""

from __future__ import annotations

import argparse
import sys
import time

from platforms.account_format import EXIT_STATUS, byte_count, guid, hex_bytes, line, number, seconds, verdict
from platforms.ffs_version import ffs_version
from platforms.module_rules import LEGACY_STORE_LIMIT
from platforms.real_firmware import console, processes, run_limits
from platforms.real_firmware.firmware_image import ImageError
from platforms.real_firmware.firmware_map import read_map
from platforms.real_firmware.loaded_image import ModuleFileError
from platforms.real_firmware.ovmf import DEFAULT_FIRMWARE, FIRMWARES, ToolMissing, check_tools, package_version
from platforms.real_firmware.platform_peim import TEST_VARIABLE_NAME, PlatformPeimBuildError
from platforms.real_firmware.real_firmware import (DEFAULT_FFS, Outcome, Run, deal, module_files_problem, prepare,
                                                   run_scenario)
from platforms.real_firmware.s3_session import COUNTED_CLOCK, MEMORY_MIB, SessionError
from platforms.real_firmware.scenario import ABOVE, BELOW, Scenario, expected_bytes
from platforms.run_options import PROGRAM, OneLineParser, number as number_option, timeout
EXIT_PLATFORM = EXIT_STATUS["ERROR"]


def address(text: str) -> int:
    value = number_option(32)(text)
    if not run_limits.address_accepted(value):
        ranges = " or ".join(f"{number(first)}-{number(last)}" for first, last in run_limits.accepted_ranges())
        raise argparse.ArgumentTypeError(
            f"'{text}': the target and its {len(ABOVE)} neighbours on each side must lie in RAM that startup.nsh "
            f"writes and the resume leaves alone: {ranges}")
    return value


def option_parser() -> OneLineParser:
    parser = OneLineParser(prog=PROGRAM)
    parser.add_argument("--real-firmware", action="store_true", required=True)
    parser.add_argument("--firmware", choices=sorted(FIRMWARES), default=DEFAULT_FIRMWARE)
    parser.add_argument("--address", type=address, default=run_limits.DEFAULT_ADDRESS, metavar="ADDRESS")
    parser.add_argument("--pcd", type=number_option(64), default=run_limits.DEFAULT_PCD, metavar="VALUE")
    parser.add_argument("--timeout", type=timeout, default=run_limits.RUN_TIMEOUT, metavar="SECONDS")
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    return parser


def _around(data: bytes) -> str:
    """The target's byte in brackets between its neighbours."""
    target = len(BELOW)
    return f"{hex_bytes(data[:target])} [{hex_bytes(data[target:target + 1])}] {hex_bytes(data[target + 1:])}"


def _placement(name: str, placement: dict) -> str:
    volume = placement.get("volume_guid")
    where = (f"inside the {' of '.join(placement['nesting'])}" if placement.get("nesting")
             else f"at {number(placement.get('volume_image_offset') or 0)} of the image")
    volume_name = guid(volume) if volume else "(unnamed)"
    return line("placed", f"{name}: file {guid(placement['file_guid'])} at offset "
                          f"{number(placement['volume_offset'])} of volume {volume_name} ({where}); its image at "
                          f"volume offset {number(placement['image_offset_in_volume'])}, aligned to "
                          f"{number(placement['alignment'])}, pad file {byte_count(placement['pad_bytes'])}")


def account(run: Run, outcome: Outcome) -> list[str]:
    """What was set up, what was expected, what was observed (only that), the verdict."""
    scenario, firmware, image, session = run.scenario, run.firmware, run.image, outcome.session
    s3_resume = read_map(image.path).s3_resume
    expected, reason = expected_bytes(scenario)
    legacy = scenario.address <= LEGACY_STORE_LIMIT
    path = f"{'legacy path (at or below' if legacy else 'direct path (above'} {number(LEGACY_STORE_LIMIT, 32)})"
    pcd32 = (scenario.pcd or 0) & 0xFFFFFFFF
    module_ffs = run.module_ffs or DEFAULT_FFS

    counted = f", -icount {COUNTED_CLOCK} (the clock counted in instructions)" if firmware.counted_clock else ""
    lines = [f"One real S3 suspend and resume of {module_ffs.name} in {firmware.title}", "", "Set up"]
    lines += [
        line("firmware", f"{firmware.package} {package_version(firmware.package)}: {firmware.code} "
                         f"({firmware.phases})"),
        line("machine", f"{firmware.qemu} -machine q35,smm=on, TCG{counted}, {MEMORY_MIB} MiB; a fresh copy of the "
                        f"variable store {run.variables.name} (the package's template after one boot to the shell)"),
        line("module", f"{module_ffs}, {byte_count(module_ffs.stat().st_size)}, version {ffs_version(module_ffs)}"),
    ]
    for name, placement in zip(("platform PEIM (test only)", "module under test"), image.placements):
        lines.append(_placement(name, placement))
    lines += [
        line("S3 resume", f"{s3_resume.name} {guid(s3_resume.file_guid)} in the image's PEI volume: its "
                          f"{s3_resume.form} image at volume offset {number(s3_resume.offset)}, "
                          f"{byte_count(s3_resume.size)}"),
        line("variables", f'"WakeUpType" = {number(scenario.address, 32)} (4 bytes, non-volatile, boot service '
                          f'access); "{TEST_VARIABLE_NAME}" = {number(scenario.pcd or 0, 64)}, the value the '
                          "platform PEIM gives PCD token 2; both set by startup.nsh"),
        line("target", f"{number(scenario.address)}, {path}; startup.nsh writes {_around(scenario.written)} "
                       f"from {number(scenario.read_at)}"),
        "",
        "Expected",
        line("after resume", f"{_around(expected)}: {reason} (Get32 reads {number(pcd32, 32)})"),
        line("resume end", f"in {s3_resume.name}'s image, nothing on the console after the wake-up"),
        line("ran", "the module's image relocated in place in the RAM copy of the PEI volume"),
        "",
        "Observed",
    ]
    observed = []
    if session.setup_read_back:
        observed.append(line("read back", "the variables and the bytes as set up, shown by the shell (dmpstore, "
                                          "dmem) before the suspend"))
    if session.before is not None:
        observed.append(line("suspended", _around(session.before)))
    if session.volume_address is not None:
        resume_at = session.volume_address + s3_resume.offset
        observed.append(line("PEI volume", f"in RAM at {number(session.volume_address)}, "
                                           f"{s3_resume.name}'s image at {number(resume_at)}"))
    if session.end is not None:
        where = "in" if session.end.in_s3_resume else "NOT in"
        observed.append(line("resume end", f"{session.end.where}: {where} {s3_resume.name}'s image; settled "
                                           f"{seconds(session.end.settled_seconds)}, "
                                           f"{seconds(session.end.sample.seconds)} after the wake-up"))
    elif session.error is not None:
        observed.append(line("resume end", f"not seen: {session.error}"))
    if session.woken:
        observed.append(line("console", f"{console.summary(session.console_after_wake)}; checked for an "
                                        "exception banner, an ASSERT, a line of a normal boot or any other text"))
    if session.after is not None:
        observed.append(line("after resume", _around(session.after)))
    ran = next((found[5:] for found in outcome.found if found.startswith("ran: ")), None)
    if ran is not None:
        observed.append(line("ran", ran))
    if session.platform_error is not None:
        observed.append(line("stopped", session.platform_error))
    lines += observed or [line("nothing", "the run stopped before anything was read")]
    lines += ["", verdict(outcome.verdict)]
    lines += [f"  - {problem}" for problem in outcome.setup_errors + outcome.problems]
    return lines


class Progress:
    """A line as each long step ends, with the time since the run began."""

    def __init__(self) -> None:
        self.started = time.monotonic()

    def __call__(self, step: str, took: float, failed: bool = False) -> None:
        if step == "read" and not failed:
            return  # a few monitor commands: not a long step
        elapsed = seconds(time.monotonic() - self.started)
        print(f"{elapsed:>8}  {step}{' FAILED' if failed else ''} ({seconds(took)})", flush=True)


def main(argv: list[str]) -> int:
    parser = option_parser()
    arguments = parser.parse_args(argv)
    if arguments.check_options:
        return 0
    processes.stop_on_signals()
    key = arguments.firmware
    scenario = Scenario("./run --real-firmware", address=arguments.address, pcd=arguments.pcd)
    progress = Progress()
    try:
        check_tools([key])
        problem = module_files_problem([DEFAULT_FFS])
        if problem:
            raise ImageError(problem)
        print(f"./run --real-firmware: {DEFAULT_FFS.name} in {FIRMWARES[key].title}", flush=True)
        started = time.monotonic()
        platform = prepare([key], [DEFAULT_FFS], with_control=False)
        made = platform[0].images[DEFAULT_FFS]
        progress("image ready (from the cache)" if made.cached else "image made", time.monotonic() - started)
        (run,) = deal(platform, [scenario], every_file=False)
        outcome = run_scenario(run, arguments.timeout, progress)
        print()
        print("\n".join(account(run, outcome)))
    except (ToolMissing, ImageError, ModuleFileError, PlatformPeimBuildError, SessionError) as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return EXIT_PLATFORM
    except processes.Stopped as stop:
        print(f"{PROGRAM}: {stop}: QEMU ended, its directory removed", file=sys.stderr)
        return stop.exit_status
    return EXIT_STATUS[outcome.verdict]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
