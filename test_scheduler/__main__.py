# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs every test of the project: each step as soon as the steps it needs have passed and cores are free, its
output in a log of its own under build/test-run/logs; the first failure ends the run and prints the end of
the failing step's log.

This is ./test's command line: every step, or the steps named, on the cores of the CPU affinity.
"""

from __future__ import annotations

import os
import signal
import sys

from firmware import command_line
from test_scheduler.scheduler import LOGS, run_steps
from test_scheduler.steps import STEPS


def _check_table() -> None:
    names = [step.name for step in STEPS]
    for index, step in enumerate(STEPS):
        unknown = [need for need in step.needs if need not in names[:index]]
        if unknown or names.count(step.name) != 1:
            raise SystemExit(f"test: the step table is wrong at {step.name}: needs {unknown} not above it, "
                             f"or its name twice")


def main() -> int:
    _check_table()
    affinity = sorted(os.sched_getaffinity(0))
    parser = command_line.Parser(
        "test", __doc__,
        epilog="Exit status: 0 every step passed, 1 a step failed, 2 a bad command line, 128+N stopped by "
               "signal N (every step ended, its temporary files removed).")
    parser.add_argument("steps", nargs="*", metavar="STEP",
                        help="run only these steps (the steps they need are taken as done); --list names them")
    parser.add_argument("--jobs", type=int, default=len(affinity),
                        help="cores to use, of the CPU affinity's (default: %(default)s)")
    parser.add_argument("--serial", action="store_true", help="one step at a time, each on every core")
    parser.add_argument("--list", action="store_true",
                        help="name the steps, what each needs and the commands it runs, and stop")
    arguments = parser.parse_args()
    if arguments.list:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that stops early (| head) ends the listing
        for step in STEPS:
            needs = f" (after {', '.join(step.needs)})" if step.needs else ""
            print(f"{step.name}: {step.title}{needs}")
            for command in step.commands:
                print(f"    {' '.join(command)}")
        return 0
    unknown = [name for name in arguments.steps if name not in {step.name for step in STEPS}]
    if unknown:
        parser.error(f"no step named {', '.join(unknown)} (./test --list names them)")
    if not 1 <= arguments.jobs <= len(affinity):
        parser.error(f"--jobs must be from 1 to {len(affinity)}, the cores of the CPU affinity")
    chosen = [step for step in STEPS if not arguments.steps or step.name in arguments.steps]
    print(f"test: {len(chosen)} steps on {arguments.jobs} cores; logs in {LOGS}", flush=True)
    return run_steps(chosen, affinity[:arguments.jobs], arguments.serial)


if __name__ == "__main__":
    sys.exit(main())
