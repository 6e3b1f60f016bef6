# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks the firmware build: the PE32 image, its FFS file and its INF, then
shows that the checks themselves catch broken images and files.

    python3 -B -m tests.image.run_image_checks build/ia32
    python3 -B -m tests.image.run_image_checks --second-compiler build/ia32-gcc

The second form checks an image built by another compiler, which has no FFS
file or INF: only the checks of the image and its map apply, and only the
faults they guard against. Exits non-zero when anything is wrong, naming what.
"""

import os
import pathlib
import sys
import unittest

from firmware import command_line


from tests.image import checks
from tests.image.artifacts import Artifacts

HERE = pathlib.Path(__file__).resolve().parent


def run_checks(build_dir: pathlib.Path, second_compiler: bool = False) -> tuple[int, int]:
    artifacts = Artifacts(build_dir)
    selected = checks.SECOND_COMPILER_CHECKS if second_compiler else checks.CHECKS
    if not selected:
        print("FAIL no check selected")
        return 0, 1
    passed = failed = 0
    for title, function in selected:
        problems = checks.run_check(function, artifacts)
        if problems:
            failed += 1
            print(f"FAIL {title}")
            for problem in problems:
                print(f"     - {problem}")
        else:
            passed += 1
            print(f"ok   {title}")
    return passed, failed


def run_fault_tests(build_dir: pathlib.Path, second_compiler: bool = False) -> tuple[int, int, int]:
    """The unittest modules beside this file, on copies of the build made faulty."""
    os.environ["IMAGE_BUILD_DIR"] = str(build_dir)
    os.environ["IMAGE_SECOND_COMPILER"] = "1" if second_compiler else ""
    suite = unittest.defaultTestLoader.discover(str(HERE), pattern="test_*.py", top_level_dir=str(HERE.parents[1]))
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=1).run(suite)
    bad = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    return result.testsRun - bad - skipped, bad, skipped


def main() -> int:
    parser = command_line.Parser("tests.image.run_image_checks", __doc__)
    parser.add_argument("--second-compiler", action="store_true",
                        help="the build of the other compiler: only the checks of the image and its map")
    parser.add_argument("build_dir", type=command_line.input_folder,
                        help="the firmware build (cmake --workflow --preset ia32 or ia32-gcc makes it)")
    arguments = parser.parse_args()
    second_compiler = arguments.second_compiler
    build_dir = arguments.build_dir.resolve()
    print(f"Checks of {build_dir}")
    check_passed, check_failed = run_checks(build_dir, second_compiler)
    print("\nThe checks against faulty copies")
    test_passed, test_failed, test_skipped = run_fault_tests(build_dir, second_compiler)
    print(f"\nchecks: {check_passed} passed, {check_failed} failed; "
          f"fault tests: {test_passed} passed, {test_failed} failed, {test_skipped} skipped")
    print(f"{check_passed + test_passed} passed, {check_failed + test_failed} failed, {test_skipped} skipped")
    return 1 if check_failed or test_failed else 0


if __name__ == "__main__":
    sys.exit(command_line.run("run_image_checks", main))
