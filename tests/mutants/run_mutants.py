#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Breaks one rule of the module at a time and checks that the host tests notice.

Each mutant is a small textual change to the module's sources, a fault of the
table the test platforms share (tests/module_faults.py). The tree is
copied once to a scratch directory and built with the host preset; every mutant
is then applied, rebuilt incrementally, run, and undone. A mutant that the tests
let pass is a rule nobody checks, and fails this script.
"""

import pathlib
import subprocess
import sys
import tempfile

from firmware import command_line

from tests import module_faults as faults
from tests.module_faults import StaleFault
from tests.source_copy import copy_sources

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


def run(command: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, check=False)


def main() -> int:
    command_line.Parser("tests.mutants.run_mutants", __doc__).parse_args()
    with tempfile.TemporaryDirectory(prefix="wake_up_type_mutants_") as scratch:
        tree = pathlib.Path(scratch)
        copy_sources(tree, also=("tests/host",))
        built = run(["cmake", "--preset", "host"], tree)
        if built.returncode == 0:
            built = run(["cmake", "--build", "--preset", "host"], tree)
        if built.returncode != 0:
            print(built.stdout)
            print("mutants: the unchanged tree does not build")
            return 1
        tests = tree / "build/host/tests/host/wake_up_type_host_tests"

        survivors = []
        for mutant in MUTANTS:
            try:
                with mutant.applied(tree):
                    rebuilt = run(["cmake", "--build", "--preset", "host"], tree)
                    if rebuilt.returncode != 0 and "static assertion failed" in rebuilt.stdout:
                        outcome = "caught"  # by a compile-time check of the rule
                    elif rebuilt.returncode != 0:
                        outcome = "does not build"
                    else:
                        caught = run([str(tests), "--gtest_brief=1"], tree).returncode != 0
                        outcome = "caught" if caught else "SURVIVED"
            except StaleFault as error:
                print(f"mutants: {error}")
                return 1
            print(f"  {outcome:15} {mutant.name}")
            if outcome != "caught":
                survivors.append(mutant.name)
        if survivors:
            print(f"mutants: {len(survivors)} not caught by the host tests: {', '.join(survivors)}")
            return 1
        print(f"mutants: all {len(MUTANTS)} caught")
        return 0


if __name__ == "__main__":
    # A stop ends the build or the tests running and removes the scratch copy.
    sys.exit(command_line.run("run_mutants", main))
