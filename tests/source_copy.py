# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Scratch copies of the module's sources, where faulty modules are built away
from the real tree."""

from __future__ import annotations

import functools
import hashlib
import os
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


def _files_under(root: pathlib.Path, name: str) -> dict[str, pathlib.Path]:
    source = root / name
    if source.is_file():
        return {name: source}
    return {path.relative_to(root).as_posix(): path for path in sorted(source.rglob("*"))
            if path.is_file() and "__pycache__" not in path.parts}


def _source_files(name: str) -> dict[str, pathlib.Path]:
    return _files_under(ROOT, name)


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


# What goes into a build besides the sources: the tools the preset runs (the packer runs on the python3 CMake
# finds) and the environment variables CMake and the compilers read, but for how many jobs build at once
# (./test sets it to the cores a step gets: the same bytes are built whatever it is).
BUILD_TOOLS = ("cmake", "clang++", "lld-link", "python3")
BUILD_ENVIRONMENT = ("CXX", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")
NOT_BUILT_IN = ("CMAKE_BUILD_PARALLEL_LEVEL",)
TOOL_VERSION_TIMEOUT = 30.0


@functools.cache
def build_tools_identity() -> bytes:
    """Each build tool's path and the first lines of its --version, and the build's environment variables."""
    parts = []
    for tool in BUILD_TOOLS:
        path = shutil.which(tool)
        version = ""
        if path is not None:
            try:
                done = subprocess.run([path, "--version"], capture_output=True, text=True, check=False,
                                      timeout=TOOL_VERSION_TIMEOUT)
                version = done.stdout + done.stderr
            except (OSError, subprocess.TimeoutExpired) as error:
                version = f"no version: {error}"
        parts.append(f"{tool}={path}\n{version}")
    parts += [f"{name}={os.environ.get(name)}" for name in sorted(os.environ)
              if (name in BUILD_ENVIRONMENT or name.startswith("CMAKE_")) and name not in NOT_BUILT_IN]
    return "\n".join(parts).encode()


class BuildCache:
    """Artifacts built from faulty sources, kept in directory under a hash of everything that makes them:
    every source file of the copy built, the fault's edits, the artifact's name and the build tools
    (build_tools_identity). Only builds are kept: what a check finds in them is found again every run."""

    def __init__(self, directory: pathlib.Path):
        self.directory = directory

    def entry(self, sources: pathlib.Path, fault: SourceFault, artifact: str) -> pathlib.Path:
        key = hashlib.sha256(build_tools_identity())
        for name in MODULE_SOURCES:
            for relative, path in sorted(_files_under(sources, name).items()):
                key.update(hashlib.sha256(relative.encode()).digest() + hashlib.sha256(path.read_bytes()).digest())
        for edit in fault.edits:
            for part in (edit.file, edit.text, edit.faulty):
                key.update(hashlib.sha256(part.encode()).digest())
        key.update(hashlib.sha256(artifact.encode()).digest())
        return self.directory / f"{key.hexdigest()[:32]}-{artifact}"

    def keep(self, built: pathlib.Path, entry: pathlib.Path) -> None:
        self.directory.mkdir(parents=True, exist_ok=True)
        partial = entry.with_name(f"{entry.name}.{os.getpid()}.{threading.get_ident()}.partial")
        shutil.copyfile(built, partial)
        partial.replace(entry)  # whole or not at all


def run_build(command: list[str], directory: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=directory, capture_output=True, text=True, check=False)


class ScratchBuild:
    """A scratch copy of the sources, configured at its first build; each source fault is
    applied, built and its artifact taken out in turn, and the sources are as before
    afterwards, one build at a time. run runs a command in the copy (the caller's way:
    bounded, ended on a stop). With a cache, an artifact built before from the same copy
    and edits with the same tools is taken from it instead."""

    def __init__(self, directory: pathlib.Path,
                 run: Callable[[list[str], pathlib.Path], subprocess.CompletedProcess[str]] = run_build,
                 cache: BuildCache | None = None):
        self.directory = directory
        self.run = run
        self.cache = cache
        self.copied = False
        self.configured = False
        self.lock = threading.Lock()

    def _run(self, command: list[str]) -> None:
        done = self.run(command, self.directory)
        if done.returncode != 0:
            raise BuildFailed(f"{' '.join(command)} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")

    def build(self, fault: SourceFault, artifact: str, out: pathlib.Path) -> pathlib.Path:
        """build/ia32/artifact built with the fault, copied to out."""
        with self.lock:
            if not self.copied:
                copy_sources(self.directory)
                self.copied = True
            entry = self.cache.entry(self.directory, fault, artifact) if self.cache is not None else None
            if entry is not None and entry.is_file():
                shutil.copyfile(entry, out)
                return out
            if not self.configured:
                self._run(["cmake", "--preset", "ia32"])
                self.configured = True
            with fault.applied(self.directory):
                self._run(["cmake", "--build", "--preset", "ia32"])
                built = self.directory / "build" / "ia32" / artifact
                shutil.copyfile(built, out)
                if self.cache is not None and entry is not None:
                    self.cache.keep(built, entry)
            return out
