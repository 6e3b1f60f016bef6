# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds the test-only platform PEIM (platform_peim/) with the module's
IA-32 PE32 toolchain and packs it into an FFS file of its own, with its own
file GUID and a depex on the read-only variable PPI and the PCD PPI (and
permanent memory, as the module's: the two are then dispatched in the same
pass, in file order, and the 54-byte expression keeps the image 32-byte aligned
in the file)."""

from __future__ import annotations

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "firmware" / "tools"))

from dependency_expression import peim_dependency_expression  # noqa: E402
from ffs_file import build_peim_file  # noqa: E402
from guid import guid_bytes  # noqa: E402
from pe_image import read_pe  # noqa: E402

SOURCES = HERE / "platform_peim"
OUT = ROOT / "build" / "real_firmware" / "platform_peim"
PLATFORM_PEIM_FFS = OUT / "platform_peim.ffs"
FILE_GUID = "01AAE568-3B97-49DE-84E8-EF722B3D955D"
NAME = "WakeUpTypeTestPlatformPei"
# The name and vendor GUID of the 8-byte variable the PEIM reads (platform_peim.cpp).
TEST_VARIABLE_NAME = "WakeUpTypeTestPcd"
TEST_VARIABLE_GUID = "7131A34B-9BAE-4360-8BAF-8AFAE7617062"

# The same instruction set and freestanding rules as the module's image.
COMPILE = ["clang++", "--target=i686-pc-windows-msvc", "-std=c++20", "-march=i686", "-mno-mmx", "-mno-sse",
           "-mno-80387", "-Oz", "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fno-stack-protector",
           "-mno-stack-arg-probe", "-fno-asynchronous-unwind-tables", "-Wall", "-Wextra", "-Werror", f"-I{ROOT}"]
LINK = ["lld-link", "/subsystem:efi_boot_service_driver", "/entry:PlatformPeimEntryPoint", "/nodefaultlib",
        "/driver", "/align:32", "/filealign:32", "/merge:.rdata=.text", "/timestamp:0"]


class PlatformPeimBuildError(RuntimeError):
    pass


def _run(command: list[str]) -> None:
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise PlatformPeimBuildError(f"{command[0]} failed:\n{done.stdout}{done.stderr}")


def ensure_platform_peim() -> pathlib.Path:
    """The FFS file, rebuilt when it is older than a source (or this file)."""
    inputs = [*SOURCES.iterdir(), ROOT / "pei_access" / "pei_interfaces.h", pathlib.Path(__file__)]
    newest = max(path.stat().st_mtime for path in inputs)
    if PLATFORM_PEIM_FFS.is_file() and PLATFORM_PEIM_FFS.stat().st_mtime >= newest:
        return PLATFORM_PEIM_FFS
    OUT.mkdir(parents=True, exist_ok=True)
    obj = OUT / "platform_peim.obj"
    image = OUT / "platform_peim.efi"
    _run([*COMPILE, "-c", str(SOURCES / "platform_peim.cpp"), "-o", str(obj)])
    _run([*LINK, f"/out:{image}", str(obj)])
    data = image.read_bytes()
    ffs = build_peim_file(guid_bytes(FILE_GUID), peim_dependency_expression(), data, read_pe(data).section_alignment or 0, NAME)
    PLATFORM_PEIM_FFS.write_bytes(ffs)
    return PLATFORM_PEIM_FFS
