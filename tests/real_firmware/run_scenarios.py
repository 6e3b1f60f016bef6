#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts the module's FFS file (after the test platform PEIM) into Debian's
IA-32 OVMF and runs every scenario of scenario_table.py through a real S3
suspend and resume (or a warm reset), each in a fresh QEMU bounded by a
timeout, in parallel. Prints PASS/FAIL per scenario with its problems, then
"N passed, N failed"; exits 1 on any failure, 2 when a tool is missing."""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

from firmware_image import ImageError  # noqa: E402
from ovmf import ToolMissing, check_tools  # noqa: E402
from platform_peim import PlatformPeimBuildError  # noqa: E402
from real_firmware import DEFAULT_FFS, DEFAULT_TIMEOUT, default_jobs, make_images, run_scenarios  # noqa: E402
from scenario_table import SCENARIOS  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ffs", type=pathlib.Path, default=DEFAULT_FFS, help="the module's FFS file (default: %(default)s)")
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
    if not arguments.ffs.is_file():
        print(f"run_scenarios: no FFS file at {arguments.ffs} (cmake --workflow --preset ia32 builds it)",
              file=sys.stderr)
        return 2
    scenarios = [s for s in SCENARIOS if arguments.only is None or arguments.only in s.name]
    started = time.monotonic()
    try:
        images = make_images(arguments.ffs, scenarios)
    except (ImageError, PlatformPeimBuildError) as error:
        print(f"run_scenarios: {error}", file=sys.stderr)
        return 2
    made = time.monotonic() - started
    outcomes = run_scenarios(scenarios, images, arguments.jobs, arguments.timeout, arguments.ffs)
    failed = 0
    for outcome in outcomes:
        if not outcome.problems:
            print(f"PASS  {outcome.scenario.name}")
            continue
        failed += 1
        print(f"FAIL  {outcome.scenario.name}")
        for problem in outcome.problems:
            print(f"      - {problem}")
        if arguments.show_serial:
            print("".join(f"        | {line}\n" for line in outcome.session.serial.splitlines()), end="")
    cached = all(image.cached for image in images.values())
    print(f"real-firmware scenarios with {arguments.ffs}: images {'from the cache' if cached else f'made in {made:.1f} s'}, "
          f"{len(outcomes)} runs in {time.monotonic() - started - made:.1f} s ({arguments.jobs} at once)")
    print(f"{len(outcomes) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
