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


def _source_files(name: str) -> dict[str, pathlib.Path]:
    source = ROOT / name
    if source.is_file():
        return {name: source}
    return {path.relative_to(ROOT).as_posix(): path for path in sorted(source.rglob("*"))
            if path.is_file() and "__pycache__" not in path.parts}


def sync_sources(target: pathlib.Path, also: tuple[str, ...] = ()) -> None:
    """target made a copy of the sources copy_sources copies, writing only the files whose bytes differ
    and removing those the sources no longer have. A file written gets the time of writing, never the
    source's, so that a build kept in target compiles it again whatever target held before."""
    for name in MODULE_SOURCES + also:
        wanted = _source_files(name)
        copy = target / name
        present = {path.relative_to(target).as_posix() for path in copy.rglob("*") if path.is_file()} \
            if copy.is_dir() else set()
        for relative in present - set(wanted):
            (target / relative).unlink()
        for relative, source in wanted.items():
            destination = target / relative
            data = source.read_bytes()
            if destination.is_file() and destination.read_bytes() == data:
                continue
            destination.parent.mkdir(parents=True, exist_ok=True)
            destination.write_bytes(data)
            shutil.copymode(source, destination)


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
