# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's BaseTools, built from an EDK II tree outside the source tree: the
reference tools (GenFw, GenFv, GenFfs, GenSec, VolInfo, LzmaCompress, ...) and
the platform build (build, GenFds) that the test platforms and checks run.

The tree is the archive in the shared vendor folder beside the project's main
checkout (edk2-stable202211, as `git archive` makes it; the cache keeps a copy
of it, which a clone with no vendor folder beside it uses) or, when
WAKE_UP_TYPE_EDK2_TREE names one, an integrator's own EDK II git checkout at a
tag that still has OvmfPkg/OvmfPkgIa32.dsc. The archive is unpacked into the
cache and its BaseTools built there; of a checkout only BaseTools is copied and
built, its packages are read where they are. Cached under cache.cache_root(),
keyed by the tree and this file: built once per machine.

    python3 -B -m platforms.edk2.base_tools      # builds if need be, prints each tool's path
"""

from __future__ import annotations

import dataclasses
import functools
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
from typing import Any

from firmware import command_line
from firmware.command_line import Status
from platforms.edk2 import cache
from platforms.real_firmware import processes

ROOT = pathlib.Path(__file__).resolve().parents[2]
TREE_VARIABLE = "WAKE_UP_TYPE_EDK2_TREE"
ARCHIVE_NAME = "edk2-stable202211.tar.xz"
# The C tools a platform build and the checks need. BrotliCompress is left out:
# its sources are a submodule the archive lacks, and OVMF compresses with LZMA.
C_TOOLS = ("VfrCompile", "EfiRom", "GenFfs", "GenFv", "GenFw", "GenSec", "GenCrc32", "LzmaCompress", "TianoCompress",
           "VolInfo", "DevicePath")
IA32_PLATFORM = pathlib.PurePosixPath("OvmfPkg/OvmfPkgIa32.dsc")
UNPACK_TIMEOUT = 300.0
MAKE_TIMEOUT = 900.0
GIT_TIMEOUT = 60.0


class Edk2Error(RuntimeError):
    """What went wrong with the EDK II tree, its tools or a build, in one line."""


class StepFailed(Edk2Error):
    """An EDK II step failed: named with the first error line it printed."""

    def __init__(self, step: str, output: str):
        super().__init__(f"{step} failed: {first_error_line(output)}")
        self.step = step
        self.output = output


ERROR_LINE = re.compile(r"\berror\b|Error:|\.Warning:|No such file|not found", re.IGNORECASE)
# What a Python tool raised, as the last line of its traceback says it: EDK II's build prints only
# "Unknown fatal error" before the traceback of what it could not handle.
RAISED = re.compile(r"^[A-Za-z_][\w.]*(Error|Warning|Exception): ")


def first_error_line(output: str) -> str:
    """The line that says what failed: what a traceback says was raised, else the first error line, else the
    last line printed."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    traceback = next((index for index, line in enumerate(lines) if "Traceback (most recent call last)" in line), None)
    raised = [index for index, line in enumerate(lines) if traceback is not None and index > traceback
              and RAISED.match(line)]
    errors = [index for index, line in enumerate(lines) if ERROR_LINE.search(line)]
    found = raised[:1] or errors[:1]
    if not found:
        return lines[-1][:400] if lines else "(it printed nothing)"
    index = found[0]
    # The FDF parser says where, in a line of its own after the folders it searched.
    where = next((later for later in lines[index + 1:index + 8] if later.startswith("near line ")), None)
    return (f"{lines[index]} ... {where}" if where else lines[index])[:400]


def run_step(step: str, command: list[str], timeout: float, **options: Any) -> subprocess.CompletedProcess[str]:
    """The command under the runner's process control, bounded; StepFailed on a non-zero exit or the timeout."""
    try:
        done = processes.run(command, timeout=timeout, **options)
    except subprocess.TimeoutExpired:
        raise Edk2Error(f"{step} did not finish in {timeout:g} s (ended)") from None
    except OSError as error:
        raise Edk2Error(f"{step} could not start: {error}") from None
    if done.returncode != 0:
        raise StepFailed(step, done.stdout + "\n" + done.stderr)
    return done


@dataclasses.dataclass(frozen=True)
class Edk2Tree:
    """Where the EDK II sources come from."""

    name: str  # how results name it
    source: pathlib.Path  # the archive, or the checkout's top folder
    key: str  # what the caches are keyed by
    is_archive: bool


def _vendor_folders() -> list[pathlib.Path]:
    """The shared vendor folder beside the project's checkout, and beside its main checkout when this is a
    worktree of it."""
    folders = [ROOT.parent / "shared" / "vendor"]
    try:
        common = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--path-format=absolute", "--git-common-dir"],
                                capture_output=True, text=True, check=False, timeout=GIT_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return folders
    if common.returncode == 0 and common.stdout.strip():
        main = pathlib.Path(common.stdout.strip()).parent
        folders.append(main.parent / "shared" / "vendor")
    return list(dict.fromkeys(folders))


def kept_archive(root: pathlib.Path | None = None) -> pathlib.Path:
    """The copy of the vendored archive the cache at root (by default the user's) keeps: a clone of the
    project at another place on this machine, with no vendor folder beside it, still builds from the same
    tree."""
    return (root or cache.cache_root()) / "vendor" / ARCHIVE_NAME


def _keep(archive: pathlib.Path, data: bytes) -> None:
    kept = kept_archive()
    if kept.is_file() and kept.read_bytes() == data:
        return
    with cache.locked(kept):
        partial = kept.with_name(f"{kept.name}.{os.getpid()}.partial")
        partial.write_bytes(data)
        partial.replace(kept)


def _archive_tree() -> Edk2Tree:
    name = f"{ARCHIVE_NAME.removesuffix('.tar.xz')} (vendored)"
    for folder in _vendor_folders():
        archive = folder / ARCHIVE_NAME
        if archive.is_file():
            data = archive.read_bytes()
            _keep(archive, data)
            return Edk2Tree(name, archive, hashlib.sha256(data).hexdigest(), True)
    kept = kept_archive()
    if kept.is_file():
        digest = hashlib.sha256(kept.read_bytes()).hexdigest()
        return Edk2Tree(f"{name}, the copy kept in {kept.parent}", kept, digest, True)
    places = " or ".join(str(folder / ARCHIVE_NAME) for folder in _vendor_folders())
    raise Edk2Error(f"no EDK II tree: neither {places} nor the cache's copy {kept} exists, "
                    f"and {TREE_VARIABLE} names no EDK II checkout")


def _git(tree: pathlib.Path, *arguments: str) -> str:
    try:
        done = subprocess.run(["git", "-C", str(tree), *arguments], capture_output=True, check=False,
                              timeout=GIT_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Edk2Error(f"{TREE_VARIABLE}={tree}: git {arguments[0]} failed: {error}") from None
    if done.returncode != 0:
        said = done.stderr.decode(errors="replace").strip().splitlines()
        raise Edk2Error(f"{TREE_VARIABLE}={tree} is not an EDK II git checkout: "
                        f"{said[-1] if said else f'git {arguments[0]} failed'}")
    return done.stdout.decode(errors="replace")


def _checkout_tree(text: str) -> Edk2Tree:
    tree = pathlib.Path(text).expanduser().resolve()
    if not tree.is_dir():
        raise Edk2Error(f"{TREE_VARIABLE}={text}: no such folder")
    if not (tree / "edksetup.sh").is_file() or not (tree / "BaseTools").is_dir():
        raise Edk2Error(f"{TREE_VARIABLE}={text}: not an EDK II tree (no edksetup.sh and BaseTools/)")
    if not (tree / IA32_PLATFORM).is_file():
        raise Edk2Error(f"{TREE_VARIABLE}={text}: no {IA32_PLATFORM} (removed in edk2-stable202511): "
                        "check out an earlier tag")
    head = _git(tree, "rev-parse", "HEAD").strip()
    # The commit, every change to it and the submodules' commits: the cache follows the checkout's state.
    state = [head, _git(tree, "diff", "HEAD", "--binary"), _git(tree, "status", "--porcelain=v1"),
             _git(tree, "submodule", "status", "--recursive")]
    described = _git(tree, "describe", "--tags", "--always", "--dirty").strip()
    return Edk2Tree(f"the EDK II checkout {tree} ({described})", tree, cache.key_of(state), False)


def find_tree() -> Edk2Tree:
    """The tree named by WAKE_UP_TYPE_EDK2_TREE, else the vendored archive."""
    named = os.environ.get(TREE_VARIABLE)
    return _checkout_tree(named) if named else _archive_tree()


@dataclasses.dataclass(frozen=True)
class BaseTools:
    tree: Edk2Tree
    packages: pathlib.Path  # the tree's top folder: the packages a platform build reads
    path: pathlib.Path  # EDK_TOOLS_PATH: BaseTools with its C tools built
    key: str  # of the tree and of how its tools were built: what builds with them are keyed by

    def tool(self, name: str) -> pathlib.Path:
        """A C tool's binary."""
        return self.path / "Source" / "C" / "bin" / name

    @property
    def gen_fw(self) -> pathlib.Path:
        return self.tool("GenFw")

    @property
    def vol_info(self) -> pathlib.Path:
        return self.tool("VolInfo")

    @property
    def lzma_compress(self) -> pathlib.Path:
        return self.tool("LzmaCompress")

    @property
    def build(self) -> pathlib.Path:
        """The platform build (build.py through its POSIX wrapper)."""
        return self.path / "BinWrappers" / "PosixLike" / "build"

    @property
    def gen_fds(self) -> pathlib.Path:
        return self.path / "BinWrappers" / "PosixLike" / "GenFds"

    def environment(self, workspace: pathlib.Path) -> dict[str, str]:
        """What edksetup.sh would set for a workspace whose own folders come before the tree's packages."""
        environment = dict(os.environ)
        environment.update({
            "WORKSPACE": str(workspace),
            "PACKAGES_PATH": f"{workspace}:{self.packages}",
            "EDK_TOOLS_PATH": str(self.path),
            "CONF_PATH": str(workspace / "Conf"),
            "PYTHON_COMMAND": sys.executable,
            "PYTHONDONTWRITEBYTECODE": "1",  # nothing written into the cached tools
            "PATH": f"{self.path / 'BinWrappers' / 'PosixLike'}:{environment.get('PATH', '/usr/bin:/bin')}",
        })
        for name in ("PYTHONPATH", "EDK_TOOLS_BIN", "CONF_PATH_OVERRIDE"):
            environment.pop(name, None)
        return environment

    def fill_conf(self, workspace: pathlib.Path) -> None:
        """Conf/ of a workspace from BaseTools' templates, as edksetup.sh makes it."""
        conf = workspace / "Conf"
        conf.mkdir(parents=True, exist_ok=True)
        for name in ("build_rule", "tools_def", "target"):
            shutil.copyfile(self.path / "Conf" / f"{name}.template", conf / f"{name}.txt")


def _submodule_paths(tree: pathlib.Path) -> list[str]:
    modules = tree / ".gitmodules"
    if not modules.is_file():
        return []
    return [line.split("=", 1)[1].strip() for line in modules.read_text(errors="replace").splitlines()
            if line.strip().startswith("path")]


def _missing_include_folders(tree: pathlib.Path) -> list[pathlib.Path]:
    """The include folders the packages' DEC files list that are not there."""
    missing = []
    for dec in sorted(tree.glob("*/*.dec")):
        section = ""
        for line in dec.read_text(errors="replace").splitlines():
            line = line.split("#", 1)[0].strip()
            if line.startswith("["):
                section = line.lower()
            elif line and section.startswith("[includes"):
                folder = dec.parent / line
                if not folder.is_dir():
                    missing.append(folder)
    return missing


def _prepare_submodule_folders(tree: pathlib.Path) -> None:
    """The archive has no submodule contents, and EDK II's build refuses a DEC whose include folder is missing
    even when nothing built uses it: those folders inside a submodule are made empty. Nothing of this platform
    compiles from them."""
    submodules = _submodule_paths(tree)
    for folder in _missing_include_folders(tree):
        relative = folder.relative_to(tree).as_posix()
        if any(relative == path or relative.startswith(path + "/") for path in submodules):
            folder.mkdir(parents=True, exist_ok=True)


def _check_checkout_folders(tree: pathlib.Path) -> None:
    missing = _missing_include_folders(tree)
    if missing:
        names = ", ".join(str(folder.relative_to(tree)) for folder in missing[:3])
        raise Edk2Error(f"{TREE_VARIABLE}={tree}: include folders its DEC files list are missing ({names}): "
                        "git submodule update --init")


def _make_c_tools(base_tools: pathlib.Path) -> None:
    jobs = str(max(1, len(os.sched_getaffinity(0))))
    run_step("EDK II BaseTools (make of the C tools)",
             ["make", "-j", jobs, "-C", str(base_tools / "Source" / "C"), f"APPLICATIONS={' '.join(C_TOOLS)}"],
             MAKE_TIMEOUT)
    missing = [name for name in C_TOOLS if not (base_tools / "Source" / "C" / "bin" / name).is_file()]
    if missing:
        raise Edk2Error(f"EDK II BaseTools (make of the C tools) built no {', '.join(missing)}")


def _unpack(archive: pathlib.Path, into: pathlib.Path) -> pathlib.Path:
    """The archive's one top folder, unpacked into into."""
    listing = run_step(f"listing {archive.name}", ["tar", "-tJf", str(archive)], UNPACK_TIMEOUT).stdout
    tops = {name.split("/", 1)[0] for name in listing.splitlines() if name}
    if len(tops) != 1:
        raise Edk2Error(f"{archive} holds {len(tops)} top folders, not one EDK II tree")
    run_step(f"unpacking {archive.name}", ["tar", "-xJf", str(archive), "-C", str(into), "--no-same-owner"],
             UNPACK_TIMEOUT)
    return into / tops.pop()


def _tools_key(tree: Edk2Tree) -> str:
    return cache.key_of([tree.key, pathlib.Path(__file__), " ".join(C_TOOLS)])


def _build_tools(tree: Edk2Tree, partial: pathlib.Path) -> None:
    """Unpacks (or copies) and builds the tools into partial."""
    if tree.is_archive:
        top = _unpack(tree.source, partial)
        _prepare_submodule_folders(top)
        base_tools = top / "BaseTools"
    else:
        _check_checkout_folders(tree.source)
        shutil.copytree(tree.source / "BaseTools", partial / "BaseTools", symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "__pycache__", "*.o", "bin", "libs"))
        top, base_tools = tree.source, partial / "BaseTools"
    _make_c_tools(base_tools)
    (partial / "tools.json").write_text(json.dumps({
        "tree": tree.name,
        "packages": top.relative_to(partial).as_posix() if tree.is_archive else str(top),
        "base_tools": base_tools.relative_to(partial).as_posix(),
    }))


@functools.cache
def ensure_base_tools() -> BaseTools:
    """The tree's BaseTools with their C tools built: from the cache, or made now (under a lock)."""
    tree = find_tree()
    entry = cache.cache_root() / "tools" / _tools_key(tree)
    with cache.locked(entry):
        record = entry / "tools.json"
        if not record.is_file():
            with cache.building(entry) as partial:
                _build_tools(tree, partial)
        facts = json.loads(record.read_text())
    cache.prune(entry, "")
    packages = pathlib.Path(facts["packages"])
    return BaseTools(tree, packages if packages.is_absolute() else entry / packages, entry / facts["base_tools"],
                     entry.name)


def main() -> int:
    command_line.Parser("platforms.edk2.base_tools", __doc__).parse_args()
    processes.stop_on_signals()
    try:
        tools = ensure_base_tools()
    except Edk2Error as error:
        print(f"base_tools: {error}", file=sys.stderr)
        return Status.ERROR
    except processes.Stopped as stop:
        print(f"base_tools: {stop}", file=sys.stderr)
        return stop.exit_status
    print(f"EDK II BaseTools from {tools.tree.name}")
    print(f"  EDK_TOOLS_PATH {tools.path}")
    print(f"  packages       {tools.packages}")
    for name in (*C_TOOLS, "build", "GenFds"):
        path = tools.tool(name) if name in C_TOOLS else tools.path / "BinWrappers" / "PosixLike" / name
        print(f"  {name:14} {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
