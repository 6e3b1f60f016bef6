# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The processes a step starts, ended with everything they started, by their pids. The scheduler is its
processes' subreaper: what a runner leaves behind when it is ended comes back to it, to be ended too."""

from __future__ import annotations

import ctypes
import os
import pathlib
import signal
import subprocess
import time

PR_SET_CHILD_SUBREAPER = 36
STOP_GRACE = 10.0


def become_subreaper() -> None:
    """Orphans of the steps' processes are re-parented to this process instead of init (Linux)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def children_of(pid: int) -> list[int]:
    found: list[int] = []
    try:
        tasks = list(pathlib.Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return found  # it has ended
    for task in tasks:
        try:
            found += [int(child) for child in (task / "children").read_text().split()]
        except (OSError, ValueError):
            continue
    return found


def descendants_of(pid: int) -> list[int]:
    seen: list[int] = []
    pending = children_of(pid)
    while pending:
        child = pending.pop()
        if child not in seen:
            seen.append(child)
            pending += children_of(child)
    return seen


def _signal(pids: list[int], group: int | None, signum: int) -> None:
    if group is not None:
        try:
            os.killpg(group, signum)
        except OSError:
            pass
    for pid in pids:
        try:
            os.kill(pid, signum)
        except OSError:
            pass


def reap_orphans(keep: set[int]) -> None:
    """Waits for the children of this process that no Popen owns (re-parented orphans) that have ended."""
    for pid in children_of(os.getpid()):
        if pid not in keep:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def end(process: subprocess.Popen[bytes], owned: set[int]) -> None:
    """process (the leader of a group of its own) and every process it started: SIGTERM, then SIGKILL
    for what still runs after the grace period; owned are the pids other Popen objects still wait for."""
    doomed = descendants_of(process.pid)
    _signal(doomed, process.pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE
    while time.monotonic() < deadline:
        reap_orphans(owned | {process.pid})
        # What the leader started and left comes back to this process: end it too.
        doomed += [pid for pid in descendants_of(process.pid) + orphans(owned | {process.pid}) if pid not in doomed]
        if process.poll() is not None and not any(_alive(pid) for pid in doomed):
            return
        time.sleep(0.05)
    _signal([pid for pid in doomed if _alive(pid)], process.pid if process.poll() is None else None, signal.SIGKILL)
    process.wait()
    for pid in doomed:
        _wait_child(pid)


def orphans(owned: set[int]) -> list[int]:
    """The children of this process no Popen owns: processes whose parent ended before them."""
    return [pid for pid in children_of(os.getpid()) if pid not in owned]


def end_orphans(owned: set[int]) -> list[str]:
    """Every orphan ended; their command lines, to name what was left running."""
    names = []
    reap_orphans(owned)
    for pid in orphans(owned):
        if not _alive(pid):
            _wait_child(pid)
            continue
        try:
            names.append(pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode().strip())
        except OSError:
            names.append(str(pid))
        doomed = [pid, *descendants_of(pid)]
        _signal(doomed, None, signal.SIGKILL)
        for each in doomed:
            _wait_child(each)
    return names


def _alive(pid: int) -> bool:
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


def _wait_child(pid: int) -> None:
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
