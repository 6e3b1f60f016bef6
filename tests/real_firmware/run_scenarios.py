#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts the module's FFS file (after the test platform PEIM) into Debian's
IA-32 OVMF and runs every scenario of scenario_table.py through a real S3
suspend and resume (or a warm reset), each in a fresh QEMU bounded by a
timeout, in parallel. With --ffs given more than once, the table runs on each
file, the control firmware (which holds none of them) once. Prints PASS/FAIL
per scenario with its problems, then "N passed, N failed"; exits 1 on any
failure, 2 when a tool is missing."""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

from firmware_image import ImageError  # noqa: E402
from ovmf import ToolMissing, check_tools  # noqa: E402
from platform_peim import PlatformPeimBuildError  # noqa: E402
from real_firmware import DEFAULT_FFS, DEFAULT_TIMEOUT, default_jobs, run_scenarios, runs_for  # noqa: E402
from scenario_table import SCENARIOS  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ffs", type=pathlib.Path, action="append",
                        help=f"the module's FFS file, one or more times (default: {DEFAULT_FFS})")
    parser.add_argument("--jobs", type=int, default=default_jobs(), help="QEMUs at once (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, help="seconds per run (default: %(default)s)")
    parser.add_argument("--only", metavar="TEXT", help="run only the scenarios whose name contains TEXT")
    parser.add_argument("--show-serial", action="store_true", help="print the serial console of each failure")
    arguments = parser.parse_args()

    try:
        check_tools()
    except ToolMissing as error:
        print(f"run_scenarios: {error}", file=sys.stderr)
        return 2
    module_ffs_files = arguments.ffs or [DEFAULT_FFS]
    for module_ffs in module_ffs_files:
        if not module_ffs.is_file():
            print(f"run_scenarios: no FFS file at {module_ffs} (cmake --workflow --preset ia32 builds it)",
                  file=sys.stderr)
            return 2
    scenarios = [s for s in SCENARIOS if arguments.only is None or arguments.only in s.name]
    started = time.monotonic()
    try:
        runs = [run for index, module_ffs in enumerate(module_ffs_files)
                for run in runs_for(module_ffs, scenarios, with_control=index == 0)]
    except (ImageError, PlatformPeimBuildError) as error:
        print(f"run_scenarios: {error}", file=sys.stderr)
        return 2
    made = time.monotonic() - started
    outcomes = run_scenarios(runs, arguments.jobs, arguments.timeout)
    failed = 0
    for outcome, run in zip(outcomes, runs):
        # The control firmware holds no module file: its name needs no file.
        name = outcome.scenario.name
        if len(module_ffs_files) > 1 and outcome.scenario.with_module:
            name = f"{name} [{run.module_ffs.name}]"
        if not outcome.problems:
            print(f"PASS  {name}")
            continue
        failed += 1
        print(f"FAIL  {name}")
        for problem in outcome.problems:
            print(f"      - {problem}")
        if arguments.show_serial:
            print("".join(f"        | {line}\n" for line in outcome.session.serial.splitlines()), end="")
    cached = all(run.image.cached for run in runs)
    print(f"real-firmware scenarios with {', '.join(str(f) for f in module_ffs_files)}: "
          f"images {'from the cache' if cached else f'made in {made:.1f} s'}, "
          f"{len(outcomes)} runs in {time.monotonic() - started - made:.1f} s ({arguments.jobs} at once)")
    print(f"{len(outcomes) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
