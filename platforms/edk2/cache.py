# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The cache of what is built from an EDK II tree: outside the source tree, so
that a fresh clone of the project on the same machine finds it again, under
${XDG_CACHE_HOME:-$HOME/.cache}/wake-up-type-pei/edk2. Every entry is named by
a hash of everything that goes into it, is made under a lock (other clones and
worktrees of the project share the cache) and appears only once complete."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import pathlib
import shutil
from collections.abc import Iterable, Iterator
from typing import IO

PROJECT_CACHE = "wake-up-type-pei"


def cache_root() -> pathlib.Path:
    base = os.environ.get("XDG_CACHE_HOME") or str(pathlib.Path.home() / ".cache")
    return pathlib.Path(base) / PROJECT_CACHE / "edk2"


def key_of(parts: Iterable[bytes | str | pathlib.Path]) -> str:
    """A hash of the parts in order: bytes and text as they are, a path by its file's bytes."""
    key = hashlib.sha256()
    for part in parts:
        if isinstance(part, pathlib.Path):
            data = part.read_bytes()
        elif isinstance(part, str):
            data = part.encode()
        else:
            data = part
        key.update(hashlib.sha256(data).digest())
    return key.hexdigest()[:24]


@contextlib.contextmanager
def locked(path: pathlib.Path) -> Iterator[None]:
    """Holds an exclusive lock on path + '.lock' (made if need be) for the block."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path.with_name(path.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


# The in-use locks this process holds, open until it ends.
_IN_USE: list[IO[str]] = []


def hold(entry: pathlib.Path) -> None:
    """Marks entry in use for as long as this process runs (a shared lock on entry + '.use'): prune, in
    this or another checkout of the project with other builders, leaves it alone meanwhile."""
    use = open(entry.with_name(entry.name + ".use"), "w")
    fcntl.flock(use, fcntl.LOCK_SH)
    _IN_USE.append(use)


def _unused(other: pathlib.Path) -> IO[str] | None:
    """The entry's in-use lock taken exclusively, or None while some process uses it."""
    use = open(other.with_name(other.name.removesuffix(".partial") + ".use"), "w")
    try:
        fcntl.flock(use, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        use.close()
        return None
    return use


def fresh_partial(entry: pathlib.Path) -> pathlib.Path:
    """An empty directory beside entry to build it in (what a stopped build left there, removed)."""
    partial = entry.with_name(entry.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    partial.mkdir(parents=True)
    return partial


def publish(partial: pathlib.Path, entry: pathlib.Path) -> None:
    """The finished partial directory becomes the entry, in one rename."""
    shutil.rmtree(entry, ignore_errors=True)
    partial.rename(entry)


@contextlib.contextmanager
def building(entry: pathlib.Path) -> Iterator[pathlib.Path]:
    """A fresh partial directory to build entry in, published when the block ends, removed when it fails or
    is stopped (hold the entry's lock)."""
    partial = fresh_partial(entry)
    try:
        yield partial
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    publish(partial, entry)


def prune(keep: pathlib.Path, prefix: str) -> None:
    """The entries beside keep whose names start with prefix, removed when nobody holds their lock: what
    earlier trees, inputs or versions of the builders left behind."""
    for other in keep.parent.glob(f"{prefix}*"):
        if other.name.removesuffix(".partial") == keep.name or other.suffix in (".lock", ".use") \
                or not other.is_dir():
            continue
        # A partial folder is its entry's, under the entry's lock.
        lock_path = other.with_name(other.name.removesuffix(".partial") + ".lock")
        with open(lock_path, "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # being built or read by another run
            use = _unused(other)
            if use is None:
                continue  # in use by another run
            with use:
                shutil.rmtree(other, ignore_errors=True)
                pathlib.Path(use.name).unlink(missing_ok=True)
            lock_path.unlink(missing_ok=True)
            fcntl.flock(lock, fcntl.LOCK_UN)
