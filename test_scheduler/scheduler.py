# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs the steps: each as soon as the steps it needs have passed and cores are free, on cores of its
own (its processes' CPU affinity, and its share in "{jobs}", CMAKE_BUILD_PARALLEL_LEVEL and
CTEST_PARALLEL_LEVEL), its output in a log of its own and its temporary files in a folder of its own,
removed when it ends. The first failure ends every running step; so does a signal to the scheduler."""

from __future__ import annotations

import dataclasses
import json
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from typing import IO

from test_scheduler import processes
from test_scheduler.steps import EVERY_CORE, JOBS, Step

ROOT = pathlib.Path(__file__).resolve().parents[1]
RUN_DIR = ROOT / "build" / "test-run"
LOGS = RUN_DIR / "logs"
# The core-seconds each step took last time: only the order in which ready steps start, longest road first.
TIMES = RUN_DIR / "times.json"
GUESS_SECONDS = 10.0
TAIL_LINES = 40
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Stopped(Exception):
    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


@dataclasses.dataclass
class Running:
    step: Step
    cpus: list[int]
    log: IO[bytes]
    started: float
    remaining: list[tuple[str, ...]]
    # Outside the project's tree (the checks of ./run call it from folders there, as a user would), and
    # short: the emulator's kernel path, under it, heads the multiboot command line.
    temporary: pathlib.Path
    process: subprocess.Popen[bytes] | None = None
    core_seconds: float = 0.0  # user and system time of its commands that have ended, and of what they waited for


@dataclasses.dataclass(frozen=True)
class Outcome:
    step: Step
    passed: bool
    seconds: float
    cores: int
    core_seconds: float


def log_path(step: Step) -> pathlib.Path:
    return LOGS / f"{step.name}.log"


def _priorities(steps: Sequence[Step]) -> dict[str, float]:
    """A step's core-seconds plus the longest chain of steps waiting for it: the longest road starts first."""
    try:
        last = {name: float(seconds) for name, seconds in json.loads(TIMES.read_text()).items()}
    except (OSError, ValueError, TypeError, AttributeError):
        last = {}
    priority: dict[str, float] = {}
    for step in reversed(steps):  # a step's needs stand before it in the table
        waiting = [priority[other.name] for other in steps if step.name in other.needs and other.name in priority]
        priority[step.name] = last.get(step.name, GUESS_SECONDS) + max(waiting, default=0.0)
    return priority


class Scheduler:
    def __init__(self, steps: Sequence[Step], cpus: list[int], serial: bool) -> None:
        self.steps = list(steps)
        self.cpus = cpus
        self.serial = serial
        self.free = list(cpus)
        self.running: dict[str, Running] = {}
        self.done: list[Outcome] = []
        self.priority = _priorities(self.steps)

    def _wanted(self, step: Step) -> int:
        if self.serial or step.cores == EVERY_CORE:
            return len(self.cpus)
        return min(step.cores, len(self.cpus))

    def _ready(self) -> list[Step]:
        names = {step.name for step in self.steps}
        passed = {outcome.step.name for outcome in self.done}
        started = passed | set(self.running)
        ready = [step for step in self.steps if step.name not in started
                 and all(need in passed or need not in names for need in step.needs)]
        return sorted(ready, key=lambda step: -self.priority[step.name])

    def _start_ready(self) -> None:
        for step in self._ready():
            if self.serial and self.running:
                return
            wanted = self._wanted(step)
            # A step starts on half of what it can use rather than wait: a wait would leave cores idle.
            if len(self.free) < math.ceil(wanted / 2) or not self.free:
                return  # the cores that come free next are this step's
            cpus, self.free = self.free[:wanted], self.free[wanted:]
            temporary = pathlib.Path(tempfile.mkdtemp(prefix=f"test-{step.name}-"))
            log = log_path(step).open("wb")
            self.running[step.name] = Running(step, cpus, log, time.monotonic(), list(step.commands), temporary)
            self._next_command(self.running[step.name])

    def _next_command(self, running: Running) -> None:
        jobs = str(len(running.cpus))
        command = [jobs if word == JOBS else word for word in running.remaining.pop(0)]
        environment = dict(os.environ, TMPDIR=str(running.temporary), CMAKE_BUILD_PARALLEL_LEVEL=jobs,
                           CTEST_PARALLEL_LEVEL=jobs)
        running.log.write(f"$ {' '.join(command)}\n".encode())
        running.log.flush()
        cpus = set(running.cpus)
        try:
            running.process = subprocess.Popen(command, cwd=ROOT, env=environment, stdin=subprocess.DEVNULL,
                                               stdout=running.log, stderr=subprocess.STDOUT, start_new_session=True,
                                               preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        except OSError as error:
            running.log.write(f"cannot run {command[0]}: {error.strerror}\n".encode())
            running.process = None

    def _owned(self) -> set[int]:
        return {running.process.pid for running in self.running.values() if running.process is not None}

    def _finish(self, running: Running, passed: bool) -> Outcome:
        del self.running[running.step.name]
        running.log.close()
        shutil.rmtree(running.temporary, ignore_errors=True)
        self.free = sorted(self.free + running.cpus)
        outcome = Outcome(running.step, passed, time.monotonic() - running.started, len(running.cpus),
                          running.core_seconds)
        self.done.append(outcome)
        verdict = "PASS" if passed else "FAIL"
        print(f"{verdict} {outcome.seconds:6.1f} s  {outcome.cores:2} cores  {running.step.name}: "
              f"{running.step.title}", flush=True)
        return outcome

    @staticmethod
    def _exit_status(running: Running) -> int | None:
        """The command's exit status once it has ended (-1: it never started), its time added to the step's."""
        process = running.process
        if process is None:
            return -1
        if process.returncode is None:
            try:
                pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            except ChildProcessError:  # waited for elsewhere
                return process.poll()
            if pid == 0:
                return None
            process.returncode = os.waitstatus_to_exitcode(status)
            running.core_seconds += usage.ru_utime + usage.ru_stime
        return process.returncode

    def _poll(self) -> Outcome | None:
        """The first failed step, if one failed; the steps that passed are finished."""
        for running in list(self.running.values()):
            status = self._exit_status(running)
            if status is None:
                continue
            if status == 0 and running.remaining:
                self._next_command(running)
            elif status == 0:
                self._finish(running, True)
            else:
                running.log.write(f"exit status {status}\n".encode())
                return self._finish(running, False)
        return None

    def stop_all(self) -> None:
        for running in list(self.running.values()):
            try:
                if running.process is not None:
                    processes.end(running.process, self._owned() - {running.process.pid})
            finally:
                del self.running[running.step.name]
                running.log.close()
                shutil.rmtree(running.temporary, ignore_errors=True)
                self.free = sorted(self.free + running.cpus)

    def run(self) -> Outcome | None:
        """Every step, until one fails (returned)."""
        LOGS.mkdir(parents=True, exist_ok=True)
        while len(self.done) < len(self.steps):
            self._start_ready()
            failed = self._poll()
            if failed is not None:
                return failed
            processes.reap_orphans(self._owned())  # what a step's runner left, once it has ended
            if len(self.done) == len(self.steps):
                break
            if not self.running and not self._ready():
                raise RuntimeError("steps wait for steps that never run")  # the table's needs are checked
            time.sleep(0.05)
        return None

    def record_times(self) -> None:
        try:
            last = json.loads(TIMES.read_text())
        except (OSError, ValueError):
            last = {}
        if not isinstance(last, dict):
            last = {}
        last.update({outcome.step.name: round(outcome.core_seconds, 1) for outcome in self.done if outcome.passed})
        TIMES.write_text(json.dumps(last, indent=1, sort_keys=True) + "\n")


def _tail(path: pathlib.Path) -> str:
    lines = path.read_bytes().decode(errors="replace").splitlines()
    return "\n".join(lines[-TAIL_LINES:])


def report(outcomes: Sequence[Outcome], seconds: float, cores: int) -> None:
    print(f"\nseconds per step ({cores} cores; core-seconds: the user and system time of its processes):")
    for outcome in outcomes:
        print(f"  {outcome.seconds:6.1f} s  {outcome.cores:2} cores  {outcome.core_seconds:6.1f} core-s  "
              f"{outcome.step.name}")
    print(f"  {seconds:6.1f} s  in all, {sum(outcome.core_seconds for outcome in outcomes):.1f} core-s")


def _raise_stopped(signum: int, _frame: object) -> None:
    raise Stopped(signum)


def run_steps(steps: Sequence[Step], cpus: list[int], serial: bool) -> int:
    processes.become_subreaper()
    scheduler = Scheduler(steps, cpus, serial)
    started = time.monotonic()
    for signum in STOP_SIGNALS:
        signal.signal(signum, _raise_stopped)
    try:
        failed = scheduler.run()
    except Stopped as stop:
        # Nothing more is stopped halfway: the steps are ended once, whatever comes next.
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        scheduler.stop_all()
        processes.end_orphans(set())
        print(f"test: stopped by {stop}; every step ended, its temporary files removed", file=sys.stderr)
        return 128 + stop.signum
    if failed is not None:
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        scheduler.stop_all()
        scheduler.record_times()
        left = processes.end_orphans(set())
        print(f"\n==== {failed.step.name} failed: the last lines of its log\n{_tail(log_path(failed.step))}")
        print(f"\ntest: {failed.step.name} ({failed.step.title}) failed; whole log: {log_path(failed.step)}",
              file=sys.stderr)
        for command in left:
            print(f"test: note: left running and ended: {command}", file=sys.stderr)
        return 1
    scheduler.record_times()
    left = processes.end_orphans(set())
    report(scheduler.done, time.monotonic() - started, len(cpus))
    for command in left:
        print(f"test: note: left running by a step and ended: {command}", file=sys.stderr)
    print("\nall tests passed")
    return 0
