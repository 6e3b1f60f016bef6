# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Scratch copies of the module's sources, where faulty modules are built away
from the real tree."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import threading
from collections.abc import Callable

from tests.module_faults import SourceFault

ROOT = pathlib.Path(__file__).resolve().parents[1]
# What the image build needs: the module, its processor seam, the build and its tools.
MODULE_SOURCES = ("CMakeLists.txt", "CMakePresets.json", "cmake", "firmware", "legacy_region", "pei_access",
                  "processor", "wake_up_type")


def copy_sources(target: pathlib.Path, also: tuple[str, ...] = ()) -> None:
    """The module's sources, and the further paths named (tests/host, say), copied into target."""
    for name in MODULE_SOURCES + also:
        source, copy = ROOT / name, target / name
        copy.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, copy)


class BuildFailed(RuntimeError):
    pass


def run_build(command: list[str], directory: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=directory, capture_output=True, text=True, check=False)


class ScratchBuild:
    """A scratch copy of the sources, configured at its first build; each source fault is
    applied, built and its artifact taken out in turn, and the sources are as before
    afterwards, one build at a time. run runs a command in the copy (the caller's way:
    bounded, ended on a stop)."""

    def __init__(self, directory: pathlib.Path,
                 run: Callable[[list[str], pathlib.Path], subprocess.CompletedProcess[str]] = run_build):
        self.directory = directory
        self.run = run
        self.configured = False
        self.lock = threading.Lock()

    def _run(self, command: list[str]) -> None:
        done = self.run(command, self.directory)
        if done.returncode != 0:
            raise BuildFailed(f"{' '.join(command)} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")

    def build(self, fault: SourceFault, artifact: str, out: pathlib.Path) -> pathlib.Path:
        """build/ia32/artifact built with the fault, copied to out."""
        with self.lock:
            if not self.configured:
                copy_sources(self.directory)
                self._run(["cmake", "--preset", "ia32"])
                self.configured = True
            with fault.applied(self.directory):
                self._run(["cmake", "--build", "--preset", "ia32"])
                shutil.copyfile(self.directory / "build" / "ia32" / artifact, out)
            return out
