# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test platform and its check images, built or brought up to date by their
CMake build (the emulator preset: platforms/emulator/ and tests/emulator/CMakeLists.txt),
which finds on its own what a change of a source, a header or a flag needs;
a build with nothing to do does nothing."""

from __future__ import annotations

import fcntl
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = ROOT / "build" / "emulator"
PLATFORM_ELF = BUILD / "wake_up_type_platform.elf"
CHECK_IMAGES = BUILD / "checks"
# Runners boot in parallel and each asks for the platform: one build at a time.
BUILD_LOCK = BUILD / "build.lock"


class PlatformBuildError(RuntimeError):
    pass


def _cmake(arguments: list[str]) -> None:
    try:
        built = subprocess.run(["cmake", *arguments], cwd=ROOT, capture_output=True, text=True, check=False)
    except OSError as error:
        raise PlatformBuildError(f"building the test platform failed: cannot run cmake: {error.strerror}") from None
    if built.returncode != 0:
        raise PlatformBuildError(f"building the test platform failed:\n{built.stdout}{built.stderr}")


def ensure_platform() -> pathlib.Path:
    BUILD.mkdir(parents=True, exist_ok=True)
    with BUILD_LOCK.open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (BUILD / "CMakeCache.txt").is_file():
            _cmake(["--preset", "emulator"])
        _cmake(["--build", "--preset", "emulator"])
    return PLATFORM_ELF
