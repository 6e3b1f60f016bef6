# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The child processes of a real-firmware runner, and its stop: every child
(QEMU, the builds, the insertion tool) starts in a process group of its own
with a parent-death signal (setpriv), is listed here while it runs, and is
ended by its own process id, with the processes it started in its group (a
build's make and compilers). A stop signal to the runner (firmware.command_line)
ends every listed child and raises Stopped in the main thread, so that each
worker's cleanup (temporary directories, reader threads) runs before the runner
exits."""

from __future__ import annotations

import os
import signal
import subprocess
import threading
import time
from typing import Any

from firmware import command_line

# The kernel sends this to the child when the thread that started it is gone,
# whatever ended the runner (SIGKILL included).
PARENT_DEATH = ["setpriv", "--pdeathsig", "KILL", "--"]
STOP_GRACE = 5.0  # for the children to end on SIGTERM when the runner is stopped


Stopped = command_line.Stopped


# Reentrant: the signal handler takes it in the main thread, which may hold it.
_lock = threading.RLock()
_running: set[subprocess.Popen] = set()
stop_requested = threading.Event()


def check_stop() -> None:
    if stop_requested.is_set():
        raise Stopped()


def start(command: list[str], **options: Any) -> subprocess.Popen[Any]:
    """Popen of the command in its own process group, listed until end() or wait() is done."""
    with _lock:
        check_stop()
        process = subprocess.Popen(PARENT_DEATH + command, process_group=0, **options)
        _running.add(process)
    return process


def forget(process: subprocess.Popen) -> None:
    with _lock:
        _running.discard(process)


def _signal_group(process: subprocess.Popen, number: int) -> None:
    """The signal to the child and what it started: the process group it leads (its id is the child's)."""
    try:
        os.killpg(process.pid, number)
    except (ProcessLookupError, PermissionError):
        pass  # the group is gone


def end(process: subprocess.Popen, grace: float = 2.0) -> None:
    """SIGTERM, then SIGKILL after grace seconds, to this child and its group; reaped either way, and what is
    left of its group (a compiler its make started) killed."""
    try:
        if process.poll() is None:
            _signal_group(process, signal.SIGTERM)
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                _signal_group(process, signal.SIGKILL)
                process.wait()
        _signal_group(process, signal.SIGKILL)
    finally:
        forget(process)


def run(command: list[str], timeout: float, **options: Any) -> subprocess.CompletedProcess[str]:
    """subprocess.run through start(): ended on a stop and after timeout seconds."""
    process = start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(process, grace=0.5)
        raise
    finally:
        end(process)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def kill_all() -> int:
    """SIGKILL to every listed child and its group, by the child's own id; how many there were."""
    with _lock:
        running = list(_running)
    for process in running:
        _signal_group(process, signal.SIGKILL)
    return len(running)


def _end_children() -> None:
    """SIGTERM to every listed child's group, so that a runner among them removes its own files (its QEMUs, its
    temporary directories), then SIGKILL to what is left of them after STOP_GRACE seconds."""
    stop_requested.set()
    with _lock:
        running = list(_running)
    for process in running:
        _signal_group(process, signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE
    while time.monotonic() < deadline and any(process.poll() is None for process in running):
        time.sleep(0.02)
    kill_all()


def stop_on_signals() -> None:
    """From now on every stop signal ends the listed children and stops the runner (call from the main thread)."""
    command_line.stop_on_signals(_end_children)
