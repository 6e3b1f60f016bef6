# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test-only platform PEIM (platform_peim/), built by the module's own build:
firmware/CMakeLists.txt compiles and links it with the module's flag set and packs
it with this file into an FFS file of its own, with its own file GUID and a depex
on the read-only variable PPI and the PCD PPI (and permanent memory, as the
module's: the two are then dispatched in the same pass, in file order, and the
54-byte expression keeps the image 32-byte aligned in the file). CMake rebuilds it
when a source, a header, a flag, the packer or this file changes.

    python3 -B -m platforms.real_firmware.platform_peim --pack IMAGE.efi --out IMAGE.ffs
"""

from __future__ import annotations

import functools
import pathlib
import subprocess
import sys

from firmware import command_line
from firmware.command_line import Status
from firmware.packer.dependency_expression import peim_dependency_expression
from firmware.packer.peim_file import build_peim_file
from firmware.formats.guid import guid_bytes
from firmware.formats.errors import FormatError
from firmware.formats.pe_image import read_pe, run_alignment
from platforms.real_firmware import processes

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "ia32"
PLATFORM_PEIM_FFS = BUILD / "platform_peim" / "platform_peim.ffs"
BUILD_TIMEOUT = 300.0
FILE_GUID = "01AAE568-3B97-49DE-84E8-EF722B3D955D"
NAME = "WakeUpTypeTestPlatformPei"
# The name and vendor GUID of the 8-byte variable the PEIM reads (platform_peim.cpp).
TEST_VARIABLE_NAME = "WakeUpTypeTestPcd"
TEST_VARIABLE_GUID = "7131A34B-9BAE-4360-8BAF-8AFAE7617062"


class PlatformPeimBuildError(RuntimeError):
    pass


def _run(command: list[str]) -> None:
    try:
        done = processes.run(command, timeout=BUILD_TIMEOUT, cwd=ROOT)
    except subprocess.TimeoutExpired:
        raise PlatformPeimBuildError(f"{' '.join(command)} did not finish in {BUILD_TIMEOUT:g} s") from None
    if done.returncode != 0:
        raise PlatformPeimBuildError(f"{' '.join(command)} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")


@functools.cache
def ensure_platform_peim() -> pathlib.Path:
    """The FFS file, built (or brought up to date) by the module's build once per process."""
    if not (BUILD / "CMakeCache.txt").is_file():
        _run(["cmake", "--preset", "ia32"])
    _run(["cmake", "--build", str(BUILD), "--target", "platform_peim"])
    if not PLATFORM_PEIM_FFS.is_file():
        raise PlatformPeimBuildError(f"the build made no {PLATFORM_PEIM_FFS}")
    return PLATFORM_PEIM_FFS


def pack(image: bytes) -> bytes:
    """The platform PEIM's FFS file around its PE32 image."""
    return build_peim_file(guid_bytes(FILE_GUID), peim_dependency_expression(), image, run_alignment(read_pe(image)),
                           NAME)


def main() -> int:
    parser = command_line.Parser("platforms.real_firmware.platform_peim", __doc__,
                                 description="Packs the test platform PEIM's image into its FFS file.")
    parser.add_argument("--pack", type=command_line.input_file, required=True, help="the linked PE32 image")
    parser.add_argument("--out", type=pathlib.Path, required=True, help="the FFS file to write")
    arguments = parser.parse_args()
    try:
        ffs = pack(arguments.pack.read_bytes())
    except OSError as error:
        print(f"platform_peim: error: {error}", file=sys.stderr)
        return Status.USAGE
    except FormatError as error:
        print(f"platform_peim: error: {error}", file=sys.stderr)
        return Status.FAILED
    try:
        arguments.out.write_bytes(ffs)
    except OSError as error:
        print(f"platform_peim: error: {error}", file=sys.stderr)
        return Status.ERROR
    return Status.DONE


if __name__ == "__main__":
    sys.exit(main())
