#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Ends run_scenarios.py in the middle of a run and shows that nothing it
started outlives it: SIGTERM and SIGINT while a QEMU boots (no QEMU and no
temporary directory may be left, exit status 128 + the signal), SIGKILL (no
QEMU may be left: each has a parent-death signal; nothing can remove the
directory, this test does), and a run ended by its own timeout (no QEMU, no
directory, exit status 3: the platform's failure). Each case runs the runner
with TMPDIR set to a directory of its own, and finds the runner's QEMUs in
/proc by their parent. Then the EDK II build: BaseTools built into a cache of
its own, SIGTERM once its make compiles, must leave no process of the build
(make, the compilers) and no half-built cache entry, exit status 143; and a
child of the process control that starts children of its own (a shell with
two sleeps, as a build's make starts compilers) must take them along."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from firmware import command_line

ROOT = pathlib.Path(__file__).resolve().parents[3]
DEFAULT_FFS = ROOT / "build" / "ia32" / "wake_up_type.ffs"
START_SECONDS = 120.0  # for the runner to start a QEMU (it may make an image and a variable store first)
BOOTING_SECONDS = 1.0  # how long the QEMU boots before the signal
EXIT_SECONDS = 20.0
BUILD_SETTLE_SECONDS = 0.2  # for a SIGKILL to a process group to take effect


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    signal_number: int | None  # None: the run ends by its --timeout
    exit_status: int
    directory_left: bool  # SIGKILL: the runner cannot remove it


CASES = (
    Case("SIGTERM", signal.SIGTERM, 128 + signal.SIGTERM, False),
    Case("SIGINT", signal.SIGINT, 128 + signal.SIGINT, False),
    Case("SIGKILL", signal.SIGKILL, -signal.SIGKILL, True),
    Case("timeout", None, 3, False),
)


def children(pid: int) -> dict[int, tuple[str, str]]:
    """{pid: (command name, start time)} of the processes whose parent is pid."""
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found[int(entry.name)] = (name, fields[19])
    return found


def running(pid: int, start_time: str) -> bool:
    """The process still runs (not a zombie, not a new process under a reused id)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[0] != "Z" and fields[19] == start_time


def descendants(pid: int) -> dict[int, tuple[str, str]]:
    """Every process below pid: {pid: (command name, start time)}."""
    found: dict[int, tuple[str, str]] = {}
    parents = [pid]
    while parents:
        below = children(parents.pop())
        found.update(below)
        parents += list(below)
    return found


def try_build_stop() -> list[str]:
    """The problems: what of a stopped EDK II tools build outlived it or was left in its cache."""
    temporary = pathlib.Path(tempfile.mkdtemp(prefix="wut-edk2-stop-"))
    command = [sys.executable, "-B", "-m", "tests.platforms.edk2.base_tools"]
    runner = subprocess.Popen(command, env=dict(os.environ, XDG_CACHE_HOME=str(temporary)), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, process_group=0)
    problems = []
    try:
        seen: dict[int, tuple[str, str]] = {}
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and runner.poll() is None and not any(
                name in ("cc1", "cc1plus", "gcc", "g++") for name, _ in seen.values()):
            seen.update(descendants(runner.pid))
            time.sleep(0.02)
        if runner.poll() is not None:
            return [f"the tools build ended (exit {runner.returncode}) before its make compiled anything"]
        runner.send_signal(signal.SIGTERM)
        seen.update(descendants(runner.pid))
        try:
            output, _ = runner.communicate(timeout=EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            runner.kill()
            output, _ = runner.communicate()
            problems.append(f"the tools build did not exit within {EXIT_SECONDS:g} s")
        if runner.returncode != 128 + signal.SIGTERM:
            last = output.decode("utf-8", "replace").strip().splitlines()[-1:] or ["(no output)"]
            problems.append(f"the tools build exited with {runner.returncode}, not {128 + signal.SIGTERM}: {last[0]}")
        # The runner kills its children's groups before it exits: nothing of the build may still run now (a
        # make or a compiler that merely finishes its job would, for a while).
        settle = time.monotonic() + BUILD_SETTLE_SECONDS
        while time.monotonic() < settle and any(running(pid, facts[1]) for pid, facts in seen.items()):
            time.sleep(0.02)
        for pid, (name, start_time) in seen.items():
            if running(pid, start_time):
                problems.append(f"{name} (pid {pid}) still runs after the runner exited")
                os.kill(pid, signal.SIGKILL)
        partial = sorted(str(path.relative_to(temporary)) for path in temporary.rglob("*.partial"))
        if partial:
            problems.append(f"half-built cache entries left: {', '.join(partial)}")
        return problems
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
        shutil.rmtree(temporary, ignore_errors=True)


GRANDCHILDREN = ("from tests.platforms.real_firmware import processes\n"
                 "processes.stop_on_signals()\n"
                 "try:\n"
                 "    processes.run(['sh', '-c', 'sleep 60 & sleep 60 & wait'], timeout=100)\n"
                 "except processes.Stopped as stop:\n"
                 "    raise SystemExit(stop.exit_status)\n")


def try_grandchildren_stop() -> list[str]:
    """The problems: a sleep the stopped runner's child started that still runs."""
    runner = subprocess.Popen([sys.executable, "-B", "-c", GRANDCHILDREN], cwd=ROOT, process_group=0)
    try:
        seen: dict[int, tuple[str, str]] = {}
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and sum(name == "sleep" for name, _ in seen.values()) < 2:
            seen.update(descendants(runner.pid))
            time.sleep(0.02)
        if sum(name == "sleep" for name, _ in seen.values()) < 2:
            return ["the child's shell started no two sleeps"]
        runner.send_signal(signal.SIGTERM)
        try:
            runner.wait(EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            return [f"the runner did not exit within {EXIT_SECONDS:g} s"]
        problems = [] if runner.returncode == 128 + signal.SIGTERM else [f"exit status {runner.returncode}"]
        time.sleep(BUILD_SETTLE_SECONDS)
        for pid, (name, start_time) in seen.items():
            if running(pid, start_time):
                problems.append(f"{name} (pid {pid}) still runs after the runner exited")
                os.kill(pid, signal.SIGKILL)
        return problems
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()


def try_case(case: Case, ffs: pathlib.Path) -> list[str]:
    """The problems: what outlived the runner, or a runner that ended otherwise than it must."""
    temporary = pathlib.Path(tempfile.mkdtemp(prefix=f"wut-rf-stop-{case.name}-"))
    command = [sys.executable, "-B", "-m", "tests.platforms.real_firmware.run_scenarios", "--firmware", "ia32",
               "--only", "legacy path", "--ffs", str(ffs), "--jobs", "1"]
    if case.signal_number is None:
        command += ["--timeout", "3"]
    runner = subprocess.Popen(command, env=dict(os.environ, TMPDIR=str(temporary)), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, process_group=0)
    problems = []
    try:
        deadline = time.monotonic() + START_SECONDS
        qemus: dict[int, tuple[str, str]] = {}
        while not qemus and time.monotonic() < deadline and runner.poll() is None:
            qemus = {pid: facts for pid, facts in children(runner.pid).items() if facts[0].startswith("qemu-system")}
            time.sleep(0.05)
        if not qemus:
            return [f"the runner started no QEMU within {START_SECONDS:g} s (exit {runner.poll()})"]
        if case.signal_number is not None:
            time.sleep(BOOTING_SECONDS)
            runner.send_signal(case.signal_number)
        try:
            output, _ = runner.communicate(timeout=EXIT_SECONDS + (10 if case.signal_number is None else 0))
        except subprocess.TimeoutExpired:
            runner.kill()
            output, _ = runner.communicate()
            problems.append(f"the runner did not exit within {EXIT_SECONDS:g} s")
        if runner.returncode != case.exit_status:
            last = output.decode("utf-8", "replace").strip().splitlines()[-1:] or ["(no output)"]
            problems.append(f"the runner exited with {runner.returncode}, not {case.exit_status}: {last[0]}")
        # The parent-death signal may take a moment to be delivered and acted on.
        settle = time.monotonic() + 5
        while time.monotonic() < settle and any(running(pid, facts[1]) for pid, facts in qemus.items()):
            time.sleep(0.05)
        for pid, (name, start_time) in qemus.items():
            if running(pid, start_time):
                problems.append(f"{name} (pid {pid}) still runs")
                os.kill(pid, signal.SIGKILL)
        left = sorted(path.name for path in temporary.iterdir())
        if left and not case.directory_left:
            problems.append(f"left in {temporary}: {', '.join(left)}")
        return problems
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
        shutil.rmtree(temporary, ignore_errors=True)


def main() -> int:
    parser = command_line.Parser("tests.platforms.real_firmware.check_runner_stop", __doc__)
    parser.add_argument("--ffs", type=command_line.input_file, default=str(DEFAULT_FFS),
                        help="the module's FFS (default: %(default)s)")
    arguments = parser.parse_args()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES) + 1) as pool:
        build_stop = pool.submit(try_build_stop)
        grandchildren_stop = pool.submit(try_grandchildren_stop)
        results = list(pool.map(lambda case: try_case(case, arguments.ffs), CASES))
        build_problems, grandchildren_problems = build_stop.result(), grandchildren_stop.result()
    failed = 0
    for case, problems in zip(CASES, results):
        ended = f"ended by {case.name}" if case.signal_number is not None else "ended by its --timeout"
        if problems:
            failed += 1
            print(f"FAIL  runner {ended}: {'; '.join(problems)}")
        else:
            left = "; its directory stayed (removed here)" if case.directory_left else ", no directory left"
            print(f"PASS  runner {ended}: exit status {case.exit_status}, no QEMU left{left}")
    if build_problems:
        failed += 1
        print(f"FAIL  EDK II tools build ended by SIGTERM: {'; '.join(build_problems)}")
    else:
        print("PASS  EDK II tools build ended by SIGTERM while make compiles: exit status 143, no make or "
              "compiler left, no half-built cache entry")
    if grandchildren_problems:
        failed += 1
        print(f"FAIL  a child's own children when the runner is ended by SIGTERM: {'; '.join(grandchildren_problems)}")
    else:
        print("PASS  a child's own children (a shell's two sleeps) ended with the runner by SIGTERM")
    print(f"{len(CASES) + 2 - failed} passed, {failed} failed in {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
