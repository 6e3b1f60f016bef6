# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The cache of what is built from an EDK II tree: outside the source tree, so
that a fresh clone of the project on the same machine finds it again, under
${XDG_CACHE_HOME:-$HOME/.cache}/wake-up-type-pei/edk2. Every entry is named by
a hash of everything that goes into it, is made under a lock (other clones and
worktrees of the project share the cache) and appears only once complete. A run
that uses an entry holds a shared lock on it until it ends, and a prune removes
only the entries nobody holds."""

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
# The open files of the shared locks on the entries this process uses: held until it ends.
_ENTRIES_IN_USE: dict[pathlib.Path, IO[str]] = {}


def cache_root(cache_home: pathlib.Path | None = None) -> pathlib.Path:
    """The cache under cache_home, by default the user's (XDG_CACHE_HOME, else ~/.cache)."""
    base = cache_home or os.environ.get("XDG_CACHE_HOME") or str(pathlib.Path.home() / ".cache")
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
    """Holds an exclusive lock on path + '.lock' (made if need be) for the block; the entry at path, when
    the block leaves one, is then in use by this process until it ends (in_use)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path.with_name(path.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
            if path.is_dir():
                in_use(path)
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _use_lock(entry: pathlib.Path) -> pathlib.Path:
    return entry.with_name(entry.name + ".use")


def in_use(entry: pathlib.Path) -> None:
    """entry kept from any prune until this process ends (taken under the entry's lock)."""
    if entry not in _ENTRIES_IN_USE:
        lock = open(_use_lock(entry), "w")
        fcntl.flock(lock, fcntl.LOCK_SH)
        _ENTRIES_IN_USE[entry] = lock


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
    """The entries beside keep whose names start with prefix, removed when no run builds or uses them:
    what earlier trees, inputs or versions of the builders left behind. The lock files stay: a run
    waiting on one would otherwise hold a lock nobody else sees."""
    for other in keep.parent.glob(f"{prefix}*"):
        if other.name.removesuffix(".partial") == keep.name or not other.is_dir():
            continue
        # A partial folder is its entry's, under the entry's lock.
        entry = other.with_name(other.name.removesuffix(".partial"))
        with open(entry.with_name(entry.name + ".lock"), "w") as lock, open(_use_lock(entry), "w") as use:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(use, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # built or used by another run
            shutil.rmtree(other, ignore_errors=True)
