#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs the tests of the insertion tool (firmware/insert_peim/) and closes with "N passed, N failed",
counting each table row (subtest) as a case of its own.

    python3 -B -m tests.firmware_tools.run_tests
"""

import pathlib
import sys
import unittest
from types import TracebackType
from typing import TextIO

from firmware import command_line
from tests.firmware_tools.image_readers import require_readers

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]


Outcome = tuple[type[BaseException], BaseException, TracebackType] | tuple[None, None, None]


class CountingResult(unittest.TextTestResult):
    def __init__(self, stream: TextIO, descriptions: bool, verbosity: int) -> None:
        super().__init__(stream, descriptions, verbosity)
        self.passed = self.failed = 0
        self._subtests_seen: set[str] = set()

    def addSubTest(self, test: unittest.TestCase, subtest: unittest.TestCase, outcome: Outcome | None) -> None:
        super().addSubTest(test, subtest, outcome)
        self._subtests_seen.add(test.id())
        if outcome is None:
            self.passed += 1
        else:
            self.failed += 1

    def addSuccess(self, test: unittest.TestCase) -> None:
        super().addSuccess(test)
        if test.id() not in self._subtests_seen:
            self.passed += 1

    def addFailure(self, test: unittest.TestCase, outcome: Outcome) -> None:
        super().addFailure(test, outcome)
        self.failed += 1

    def addError(self, test: unittest.TestCase, outcome: Outcome) -> None:
        super().addError(test, outcome)
        self.failed += 1


def main() -> int:
    command_line.Parser("tests.firmware_tools.run_tests", __doc__).parse_args()
    # The other firmware tools the tests read images with: one missing is this step's error, not a skip.
    missing = require_readers()
    if missing:
        print(f"run_tests: error: {missing}", file=sys.stderr)
        return command_line.Status.ERROR
    suite = unittest.defaultTestLoader.discover(str(HERE), top_level_dir=str(ROOT))
    result = unittest.TextTestRunner(resultclass=CountingResult, verbosity=2).run(suite)
    assert isinstance(result, CountingResult)  # the runner makes its result of resultclass
    print(f"{result.passed} passed, {result.failed} failed, {len(result.skipped)} skipped")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(command_line.run("run_tests", main))
