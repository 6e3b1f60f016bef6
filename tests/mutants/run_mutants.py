#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Breaks one rule of the module at a time and checks that the host tests notice.

Each mutant is a small textual change to the module's sources, a fault of the
table the test platforms share (tests/module_faults.py). The tree is
brought up to date in scratch trees kept under build/mutants (only what changed
since the last run is copied, so only that is compiled again), built with the
host preset and tested unchanged; every mutant is then applied in one of them,
rebuilt incrementally, run until its first failing test, and undone. A mutant
that the tests let pass is a rule nobody checks, and fails this script.

The trees compile through ccache, one cache for all of them under
build/mutants/ccache: a mutant that edits a header every test includes
compiles a dozen translation units, the same ones on every run, and ccache
gives them back from what it kept (it keys each object by the preprocessed
source, the compiler and its flags), so a run compiles only what changed.
"""

import concurrent.futures
import dataclasses
import os
import pathlib
import queue
import shutil
import subprocess
import sys

from firmware import command_line

from tests import module_faults as faults
from tests.module_faults import SourceFault, StaleFault
from tests.source_copy import ROOT, sync_sources

# The faults, from the table shared with the emulator and the real firmware;
# those of the value rule remove its compile-time check, so that they reach the
# tests instead of stopping the build.
MUTANTS = (
    faults.THRESHOLD_EXCLUSIVE,
    faults.THRESHOLD_BELOW_1_MIB,
    faults.ROAD_BY_ADDRESS_PLUS_ONE,
    faults.VALUE_RULE_UNSIGNED,
    faults.VALUE_THRESHOLD_10,
    faults.BOOT_MODE_STATUS_IGNORED,
    faults.VARIABLE_PPI_STATUS_IGNORED,
    faults.GET_VARIABLE_STATUS_IGNORED,
    faults.SHORT_VARIABLE_STORED_THROUGH,
    faults.DATA_SIZE_NOT_4,
    faults.ROUTING_LEFT_OPEN,
    faults.PCD_READ_BEFORE_ROUTING,
    faults.MISSING_PCD_PPI_LEAVES_ROUTING_OPEN,
    faults.FAILED_OPENING_STILL_STORES,
    faults.PCD_PPI_CACHED,
    faults.PCD_LOOKUP_STATUS_IGNORED,
    faults.VARIABLE_PPI_GUID_WRONG,
    faults.PCD_PPI_GUID_WRONG,
    faults.VENDOR_GUID_WRONG,
    faults.SERVICES_POINTER_AT_IDT_BASE,
    faults.SERVICES_POINTER_UNCHECKED,
    faults.REGISTER_ORDER_E_BEFORE_F,
    faults.ROUTED_VALUE_WITHOUT_RDMEM,
    faults.SYSCFG_OPENED_WITHOUT_MOD_EN,
    faults.SYSCFG_NOT_WRITTEN_BACK,
    faults.SYSCFG_WRITTEN_BACK_WITH_BITS,
    faults.RESTORE_FROM_WRONG_SLOT,
    faults.E8000_NOT_RESTORED,
    faults.SAVED_BEFORE_SYSCFG_OPENED,
    faults.SLOTS_NOT_READ_BACK,
    faults.SLOTS_READ_BACK_LOW_HALF,
    faults.FAILED_READ_BACK_LEAVES_ROUTED,
)


# The scratch trees are kept between runs, so that a run builds only what changed since the last.
SCRATCH = ROOT / "build" / "mutants"
TESTS = "build/host/tests/host/wake_up_type_host_tests"
CCACHE = SCRATCH / "ccache"
# The trees differ only in their folder: paths are hashed relative to the scratch folder, the working
# directory not at all (it only goes into the debug information), so that every tree hits what another made.
CCACHE_ENVIRONMENT = {"CCACHE_DIR": str(CCACHE), "CCACHE_BASEDIR": str(SCRATCH), "CCACHE_NOHASHDIR": "1",
                      "CCACHE_COMPILERCHECK": "content", "CCACHE_MAXSIZE": "1G"}


@dataclasses.dataclass(frozen=True)
class Verdict:
    mutant: str
    outcome: str


def run(command: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    # One build job per worker: the workers share the cores between them.
    environment = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="1", **CCACHE_ENVIRONMENT)
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, check=False, env=environment)


def prepare(tree: pathlib.Path) -> str | None:
    """The tree brought up to date with the sources and built, and its tests passing: else what failed."""
    sync_sources(tree, also=("tests/host",))
    built = run(["cmake", "--preset", "host", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"], tree)
    if built.returncode == 0:
        built = run(["cmake", "--build", "--preset", "host"], tree)
    if built.returncode != 0:
        return f"{built.stdout}\nmutants: the unchanged tree does not build ({tree})"
    tested = run([str(tree / TESTS), "--gtest_brief=1"], tree)
    if tested.returncode != 0:
        return f"{tested.stdout}\nmutants: the host tests fail on the unchanged tree ({tree})"
    return None


def judge(mutant: SourceFault, tree: pathlib.Path) -> Verdict:
    with mutant.applied(tree):
        rebuilt = run(["cmake", "--build", "--preset", "host"], tree)
        if rebuilt.returncode != 0 and "static assertion failed" in rebuilt.stdout:
            return Verdict(mutant.name, "caught")  # by a compile-time check of the rule
        if rebuilt.returncode != 0:
            return Verdict(mutant.name, "does not build")
        # The first failing test is enough to catch it.
        caught = run([str(tree / TESTS), "--gtest_brief=1", "--gtest_fail_fast"], tree).returncode != 0
        return Verdict(mutant.name, "caught" if caught else "SURVIVED")


def work(tree: pathlib.Path, pending: queue.SimpleQueue[SourceFault], verdicts: list[Verdict]) -> None:
    while True:
        try:
            mutant = pending.get_nowait()
        except queue.Empty:
            return
        verdicts.append(judge(mutant, tree))


def main() -> int:
    parser = command_line.Parser("tests.mutants.run_mutants", __doc__)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="mutants built and tested at once, each in a tree of its own (default: %(default)s)")
    arguments = parser.parse_args()
    if arguments.jobs < 1:
        parser.error("--jobs must be more than 0")
    if shutil.which("ccache") is None:
        print("mutants: error: ccache is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
        return command_line.Status.ERROR
    trees = [SCRATCH / f"tree-{index}" for index in range(min(arguments.jobs, len(MUTANTS)))]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(trees)) as pool:
        problems = [problem for problem in pool.map(prepare, trees) if problem is not None]
    if problems:
        print(problems[0])
        return 1

    pending: queue.SimpleQueue[SourceFault] = queue.SimpleQueue()
    for mutant in MUTANTS:
        pending.put(mutant)
    verdicts: list[Verdict] = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(trees)) as pool:
            for finished in [pool.submit(work, tree, pending, verdicts) for tree in trees]:
                finished.result()
    except StaleFault as error:
        print(f"mutants: {error}")
        return 1
    order = {mutant.name: index for index, mutant in enumerate(MUTANTS)}
    verdicts.sort(key=lambda verdict: order[verdict.mutant])
    for verdict in verdicts:
        print(f"  {verdict.outcome:15} {verdict.mutant}")
    survivors = [verdict.mutant for verdict in verdicts if verdict.outcome != "caught"]
    if survivors:
        print(f"mutants: {len(survivors)} not caught by the host tests: {', '.join(survivors)}")
        return 1
    print(f"mutants: all {len(MUTANTS)} caught")
    return 0


if __name__ == "__main__":
    sys.exit(command_line.run("run_mutants", main))
