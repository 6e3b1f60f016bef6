#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts the module's FFS file (after the test platform PEIM) into Debian's
OVMF builds, builds OVMF from EDK II's sources with the bundle taken in by its
INF, and runs every scenario of scenario_table.py through a real S3 suspend
and resume (or a warm reset), each in a fresh QEMU bounded by a timeout, in
parallel. --firmware (repeatable; default all four) picks the firmwares;
--ffs given more than once deals the scenarios over the files on Debian's
builds (see real_firmware.deal), the control firmware once per firmware. Prints
PASS/FAIL/ERROR per run with the firmware and what the run found, then the
counts; exits 0 when all passed, 1 when the module failed any, 3 when only
the platform or the set-up failed (ERROR), 2 on bad usage; a signal ends
every QEMU and removes every directory before the exit (128 + signal)."""

from __future__ import annotations

import argparse
import sys
import time

from firmware import command_line
from platforms.real_firmware import processes
from platforms.real_firmware.control_comparison import compare_with_controls
from platforms.real_firmware.firmware_image import ImageError
from platforms.real_firmware.ovmf import FIRMWARE_KEYS, ToolMissing, check_tools
from platforms.real_firmware.platform_peim import PlatformPeimBuildError
from platforms.real_firmware.real_firmware import (DEFAULT_FFS, DEFAULT_TIMEOUT, Outcome, deal, default_jobs,
                                                   module_files_problem, prepare, run_all)
from platforms.real_firmware.s3_session import SessionError
from tests.real_firmware.scenario_table import SCENARIOS


def print_outcome(outcome: Outcome, show_serial: bool) -> None:
    print(f"{outcome.verdict:5} {outcome.run.title}")
    for line in outcome.found:
        print(f"      {line}")
    for problem in outcome.setup_errors + outcome.problems:
        print(f"      - {problem}")
    if show_serial and outcome.verdict != "PASS":
        print("".join(f"        | {line}\n" for line in outcome.session.serial.splitlines()), end="")


def main() -> int:
    parser = command_line.Parser("tests.real_firmware.run_scenarios", __doc__)
    parser.add_argument("--firmware", choices=FIRMWARE_KEYS, action="append",
                        help="ia32 (ovmf-ia32), x64 (ovmf, IA-32 PEI with X64 DXE), edk2-release or edk2-debug "
                             "(OVMF IA-32 built here from EDK II's sources with the bundle); repeat for more "
                             "(default: all four)")
    parser.add_argument("--ffs", type=command_line.input_file, action="append",
                        help=f"the module's FFS file for Debian's builds, one or more times (default: {DEFAULT_FFS})")
    parser.add_argument("--every-file", action="store_true",
                        help="run every scenario on every --ffs file on every firmware instead of dealing them")
    parser.add_argument("--jobs", type=int, default=default_jobs(), help="QEMUs at once (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, help="seconds per run (default: %(default)s)")
    parser.add_argument("--only", metavar="TEXT", help="run only the scenarios whose name contains TEXT")
    parser.add_argument("--show-serial", action="store_true", help="print the serial console of each failure")
    arguments = parser.parse_args()
    if arguments.timeout <= 0 or arguments.jobs < 1:
        parser.error("--timeout and --jobs must be more than 0")
    processes.stop_on_signals()
    try:
        return run(arguments)
    except (ToolMissing, ImageError, PlatformPeimBuildError, SessionError) as error:
        print(f"run_scenarios: {error}", file=sys.stderr)
        return 3
    except processes.Stopped as stop:
        print(f"run_scenarios: {stop}: every QEMU ended, every temporary directory removed", file=sys.stderr)
        return stop.exit_status


def run(arguments: argparse.Namespace) -> int:
    keys = list(dict.fromkeys(arguments.firmware or FIRMWARE_KEYS))
    module_files = arguments.ffs or [DEFAULT_FFS]
    scenarios = [s for s in SCENARIOS if (arguments.only is None or arguments.only in s.name) and
                 (not s.firmwares or any(key in s.firmwares for key in keys))]
    if not scenarios:
        print(f"run_scenarios: no scenario matches {arguments.only!r} on {', '.join(keys)}", file=sys.stderr)
        return 2
    check_tools(keys)
    problem = module_files_problem(module_files)
    if problem:
        print(f"run_scenarios: {problem}", file=sys.stderr)
        return 3
    started = time.monotonic()
    platforms = prepare(keys, module_files, with_control=any(not s.with_module or s.read_only for s in scenarios))
    made = time.monotonic() - started
    runs = deal(platforms, scenarios, arguments.every_file)
    outcomes = run_all(runs, arguments.jobs, arguments.timeout)
    compare_with_controls(outcomes)
    for outcome in outcomes:
        print_outcome(outcome, arguments.show_serial)
    counts = {verdict: sum(o.verdict == verdict for o in outcomes) for verdict in ("PASS", "FAIL", "ERROR")}
    cached = all(image.cached for platform in platforms for image in platform.images.values())
    inserted = (f"{', '.join(str(f) for f in module_files)} in Debian's builds; "
                if any(not p.firmware.built for p in platforms) else "")
    print(f"real-firmware scenarios ({inserted}the bundle in the builds made here) on "
          f"{'; '.join(p.firmware.title for p in platforms)}: "
          f"images {'from the cache' if cached else f'made in {made:.1f} s'}, "
          f"{len(outcomes)} runs in {time.monotonic() - started - made:.1f} s ({arguments.jobs} at once)")
    print(f"{counts['PASS']} passed, {counts['FAIL']} failed, {counts['ERROR']} could not be judged (ERROR)")
    if counts["FAIL"]:
        return 1
    return 3 if counts["ERROR"] else 0


if __name__ == "__main__":
    sys.exit(main())
