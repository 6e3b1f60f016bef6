# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The child processes of a real-firmware runner, and its stop: every child
(QEMU, the builds, the insertion tool) starts in a process group of its own
with a parent-death signal (setpriv), is listed here while it runs, and is
ended by its own process id, with the processes it started in its group (a
build's make and compilers). SIGTERM or SIGINT to the runner end every listed
child and raise Stopped in the main thread, so that each worker's cleanup
(temporary directories, reader threads) runs before the runner exits."""

from __future__ import annotations

import os
import signal
import subprocess
import threading
import types
from typing import Any

# The kernel sends this to the child when the thread that started it is gone,
# whatever ended the runner (SIGKILL included).
PARENT_DEATH = ["setpriv", "--pdeathsig", "KILL", "--"]


class Stopped(Exception):
    """The runner was told to stop; signal_number is the signal's, 0 for none."""

    def __init__(self, signal_number: int = 0):
        name = signal.Signals(signal_number).name if signal_number else "a stop request"
        super().__init__(f"stopped by {name}")
        self.signal_number = signal_number

    @property
    def exit_status(self) -> int:
        """The shell's status for a process ended by a signal: 128 + its number."""
        return 128 + (self.signal_number or signal.SIGTERM)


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


def _on_signal(number: int, _frame: types.FrameType | None) -> None:
    stop_requested.set()
    kill_all()
    raise Stopped(number)


def stop_on_signals() -> None:
    """From now on SIGTERM and SIGINT stop the runner (call from the main thread)."""
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, _on_signal)
