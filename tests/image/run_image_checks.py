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
    arguments = sys.argv[1:]
    second_compiler = arguments[:1] == ["--second-compiler"]
    if len(arguments) != 1 + second_compiler or arguments[-1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = pathlib.Path(arguments[-1]).resolve()
    if not build_dir.is_dir():
        preset = "ia32-gcc" if second_compiler else "ia32"
        print(f"run_image_checks: {build_dir} is no directory (build it: cmake --workflow --preset {preset})",
              file=sys.stderr)
        return 1
    print(f"Checks of {build_dir}")
    check_passed, check_failed = run_checks(build_dir, second_compiler)
    print("\nThe checks against faulty copies")
    test_passed, test_failed, test_skipped = run_fault_tests(build_dir, second_compiler)
    print(f"\nchecks: {check_passed} passed, {check_failed} failed; "
          f"fault tests: {test_passed} passed, {test_failed} failed, {test_skipped} skipped")
    print(f"{check_passed + test_passed} passed, {check_failed + test_failed} failed, {test_skipped} skipped")
    return 1 if check_failed or test_failed else 0


if __name__ == "__main__":
    sys.exit(main())
