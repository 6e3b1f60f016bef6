#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the module's image on the test platform once per scenario of the
table, each in a fresh QEMU bounded by a timeout, and judges every report
against what the module must do. Then boots the platform's own misbehaving
images, each of which must fail. Exits non-zero when anything fails."""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import functools
import os
import pathlib
import sys
import time
from typing import Callable

from firmware import command_line
from firmware.command_line import Status
from platforms.real_firmware import processes
from tests.emulator.classifier_agreement import disagreements
from platforms.emulator.host.image_variants import damaged_image, image_format, variant_format
from platforms.emulator.host.platform_build import CHECK_IMAGES, PlatformBuildError, ensure_platform
from tests.emulator.platform_checks import KERNEL_PATHS, PLATFORM_CHECKS, PlatformCheck
from platforms.emulator.host.qemu_boot import DEFAULT_TIMEOUT, QemuMissing, boot
from platforms.emulator.host.scenario import Scenario
from tests.emulator.scenario_table import SCENARIOS
from platforms.emulator.host.verdict import judge

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_IMAGE = ROOT / "build" / "ia32" / "wake_up_type.efi"


@dataclasses.dataclass(frozen=True)
class Outcome:
    problems: list[str]  # empty: passed
    output: str


def run_scenario(scenario: Scenario, platform: pathlib.Path, image: bytes, timeout: float) -> Outcome:
    booted = image if scenario.image_variant is None else damaged_image(image, scenario.image_variant)
    result = boot(platform, booted, scenario.command_line(), timeout)
    return Outcome(judge(scenario, result, booted), result.output)


def run_platform_check(check: PlatformCheck, kernel_path: str, platform: pathlib.Path, timeout: float) -> Outcome:
    image = (CHECK_IMAGES / f"{check.image}.efi").read_bytes() + bytes(check.padding)
    result = boot(platform, image, check.scenario.command_line(), check.timeout or timeout, kernel_path=kernel_path)
    problems = judge(check.scenario, result, image)
    missing = [words for words in check.caught_by if not any(words in problem for problem in problems)]
    if not missing:
        return Outcome([], result.output)
    return Outcome([f"expected a problem with '{words}', the verdict was: {problems or 'a pass'}" for words in missing],
                   result.output)


def main() -> int:
    parser = command_line.Parser("tests.emulator.run_scenarios", __doc__)
    parser.add_argument("--image", type=command_line.input_file, default=str(DEFAULT_IMAGE),
                        help="the PE32 or TE image (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="QEMUs at once (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                        help="seconds per boot (default: %(default)s)")
    parser.add_argument("--only", metavar="TEXT", help="run only the scenarios whose name contains TEXT")
    parser.add_argument("--no-platform-checks", action="store_true",
                        help="boot only the scenarios, not the platform's own misbehaving images")
    parser.add_argument("--until", metavar="TEXT",
                        help="stop at the first failure whose problems contain TEXT (in table order)")
    parser.add_argument("--first", metavar="TEXT", help="boot the scenarios whose name contains TEXT first")
    parser.add_argument("--show-reports", action="store_true", help="print the platform's report of each failure")
    arguments = parser.parse_args()

    # A stop ends every QEMU and removes every boot's directory.
    processes.stop_on_signals()
    try:
        return _run(arguments)
    except processes.Stopped as stop:
        print(f"run_scenarios: {stop}: every QEMU ended, every temporary directory removed", file=sys.stderr)
        return stop.exit_status


def _run(arguments: argparse.Namespace) -> int:
    try:
        platform = ensure_platform()
    except PlatformBuildError as error:
        print(f"run_scenarios: {error}", file=sys.stderr)
        return Status.ERROR
    image = arguments.image.read_bytes()

    runs: list[tuple[str, Callable[[], Outcome]]] = []
    # A damaged image is made from the image booted, so only the variants of
    # its own format (PE32 or TE) apply.
    for scenario in (s for s in SCENARIOS
                     if s.image_variant is None or variant_format(s.image_variant) == image_format(image)):
        runs.append((scenario.name, functools.partial(run_scenario, scenario, platform, image, arguments.timeout)))
    if not arguments.no_platform_checks:
        runs.append(("platform check: the platform decodes the instruction classes as the table does",
                     lambda: Outcome(disagreements(), "")))
    for kernel_path in () if arguments.no_platform_checks else KERNEL_PATHS:
        for check in PLATFORM_CHECKS:
            settings = [f"kernel path of {len(kernel_path)} bytes"]
            if check.scenario.instruction_classes != "checked":
                settings.append("instruction classes unchecked")
            if check.padding:
                settings.append(f"{check.padding >> 20} MiB of zeros after the image")
            runs.append((f"platform check: {check.image} is caught ({', '.join(settings)})",
                         functools.partial(run_platform_check, check, kernel_path, platform, arguments.timeout)))
    runs = [(name, run) for name, run in runs if arguments.only is None or arguments.only in name]
    if arguments.first is not None:
        runs.sort(key=lambda named: arguments.first not in named[0])

    started = time.monotonic()
    failed = 0
    finished = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, arguments.jobs)) as pool:
        futures = [pool.submit(run) for _, run in runs]
        for (name, _), future in zip(runs, futures):
            finished += 1
            try:
                outcome = future.result()
            except QemuMissing as error:
                print(f"run_scenarios: {error}", file=sys.stderr)
                return Status.ERROR
            if not outcome.problems:
                print(f"PASS  {name}")
                continue
            failed += 1
            print(f"FAIL  {name}")
            for problem in outcome.problems:
                print(f"      - {problem}")
            if arguments.show_reports:
                print("      platform report:")
                print("".join(f"        | {line}\n" for line in outcome.output.splitlines()), end="")
            if arguments.until is not None and any(arguments.until in problem for problem in outcome.problems):
                pool.shutdown(wait=True, cancel_futures=True)
                print(f"stopped at the first failure naming '{arguments.until}'")
                break
    print(f"emulator scenarios on {arguments.image} in {time.monotonic() - started:.1f} s")
    not_run = f", {len(runs) - finished} not run" if finished < len(runs) else ""
    print(f"{finished - failed} passed, {failed} failed{not_run}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
