#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Ends the runners in the middle of a run and shows that nothing they
started outlives them: run_scenarios.py, ./run on the emulator (a module that
never returns) and ./run --real-firmware, each ended by SIGHUP, SIGINT,
SIGQUIT and SIGTERM while its QEMU runs (no process it started and no
temporary directory may be left, exit status 128 + the signal, one line that
names the signal); run_scenarios.py by SIGKILL (no QEMU may be left: each has
a parent-death signal; nothing can remove the directory, this test does) and
by its own timeout (no QEMU, no directory, exit status 3: the platform's
failure). Each case runs the runner with TMPDIR set to a directory of its
own, and follows every process below it in /proc. Then the EDK II build: BaseTools built into a cache of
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
import threading
import time

from firmware import command_line
from platforms.edk2 import base_tools, cache
from platforms.emulator.host.platform_build import CHECK_IMAGES, PlatformBuildError, ensure_platform

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_FFS = ROOT / "build" / "ia32" / "wake_up_type.ffs"
START_SECONDS = 120.0  # for the runner to start a QEMU (it may make an image and a variable store first)
BOOTING_SECONDS = 1.0  # how long the QEMU boots before the signal
EXIT_SECONDS = 20.0
BUILD_SETTLE_SECONDS = 0.2  # for a SIGKILL to a process group to take effect


@dataclasses.dataclass(frozen=True)
class Case:
    runner: str  # a key of RUNNERS
    name: str
    signal_number: int | None  # None: the run ends by its --timeout
    exit_status: int
    directory_left: bool  # SIGKILL: the runner cannot remove it


# The runners and their command lines, given the module's FFS file. ./run builds before it boots: its runs
# start one at a time (up to their QEMU), so that no two builds share the build folder at once.
RUNNERS = {
    "run_scenarios": lambda ffs: [sys.executable, "-B", "-m", "tests.real_firmware.run_scenarios",
                                  "--firmware", "ia32", "--only", "legacy path", "--ffs", str(ffs), "--jobs", "1"],
    "./run": lambda ffs: [str(ROOT / "run"), "--image", str(CHECK_IMAGES / "untraced_endless_loop.efi"),
                          "--timeout", "120"],
    "./run --real-firmware": lambda ffs: [str(ROOT / "run"), "--real-firmware", "--timeout", "120"],
}
BUILDS_FIRST = ("./run", "./run --real-firmware")
CASES = tuple(Case(runner, number.name, number, command_line.SIGNAL_BASE + number, False)
              for runner in RUNNERS for number in command_line.STOP_SIGNALS) + (
    Case("run_scenarios", "SIGKILL", signal.SIGKILL, -signal.SIGKILL, True),
    Case("run_scenarios", "timeout", None, 3, False),
)
_starting = threading.Lock()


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


def still_running(seen: dict[int, tuple[str, str]], when: str = "") -> list[str]:
    """One problem for each process of seen that still runs, which is then killed."""
    problems = []
    for pid, (name, start_time) in seen.items():
        if running(pid, start_time):
            problems.append(f"{name} (pid {pid}) still runs{when}")
            os.kill(pid, signal.SIGKILL)
    return problems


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
    try:
        tree = base_tools.find_tree()
    except base_tools.Edk2Error as error:
        return [f"no EDK II tree to build the tools from: {error}"]
    temporary = pathlib.Path(tempfile.mkdtemp(prefix="wut-edk2-stop-"))
    if tree.is_archive:
        # The build's cache of its own holds the archive, as a clone's cache does where no vendor folder
        # lies beside the clone.
        kept = base_tools.kept_archive(cache.cache_root(temporary))
        kept.parent.mkdir(parents=True)
        shutil.copyfile(tree.source, kept)
    command = [sys.executable, "-B", "-m", "platforms.edk2.base_tools"]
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
        problems += still_running(seen, " after the runner exited")
        partial = sorted(str(path.relative_to(temporary)) for path in temporary.rglob("*.partial"))
        if partial:
            problems.append(f"half-built cache entries left: {', '.join(partial)}")
        return problems
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
        shutil.rmtree(temporary, ignore_errors=True)


GRANDCHILDREN = ("from platforms.real_firmware import processes\n"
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
        problems += still_running(seen, " after the runner exited")
        return problems
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()


def try_case(case: Case, ffs: pathlib.Path) -> list[str]:
    """The problems: what outlived the runner, or a runner that ended otherwise than it must."""
    temporary = pathlib.Path(tempfile.mkdtemp(prefix=f"wut-rf-stop-{case.name}-"))
    command = RUNNERS[case.runner](ffs)
    if case.signal_number is None:
        command += ["--timeout", "3"]
    problems = []
    seen: dict[int, tuple[str, str]] = {}
    with _starting if case.runner in BUILDS_FIRST else threading.Lock():
        runner = subprocess.Popen(command, env=dict(os.environ, TMPDIR=str(temporary)), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, process_group=0)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and runner.poll() is None and not any(
                name.startswith("qemu-system") for name, _ in seen.values()):
            seen.update(descendants(runner.pid))
            time.sleep(0.05)
    try:
        qemus = {pid: facts for pid, facts in seen.items() if facts[0].startswith("qemu-system")}
        if not qemus:
            return [f"the runner started no QEMU within {START_SECONDS:g} s (exit {runner.poll()})"]
        if case.signal_number is not None:
            time.sleep(BOOTING_SECONDS)
            seen.update(descendants(runner.pid))
            runner.send_signal(case.signal_number)
        try:
            output, _ = runner.communicate(timeout=EXIT_SECONDS + (10 if case.signal_number is None else 0))
        except subprocess.TimeoutExpired:
            runner.kill()
            output, _ = runner.communicate()
            problems.append(f"the runner did not exit within {EXIT_SECONDS:g} s")
        last = output.decode("utf-8", "replace").strip().splitlines()[-1:] or ["(no output)"]
        if runner.returncode != case.exit_status:
            problems.append(f"the runner exited with {runner.returncode}, not {case.exit_status}: {last[0]}")
        elif case.exit_status > command_line.SIGNAL_BASE and f"stopped by {case.name}" not in last[0]:
            problems.append(f"its last line does not say it was stopped by {case.name}: {last[0]}")
        # The parent-death signal may take a moment to be delivered and acted on.
        checked = qemus if case.signal_number == signal.SIGKILL else seen
        settle = time.monotonic() + 5
        while time.monotonic() < settle and any(running(pid, facts[1]) for pid, facts in checked.items()):
            time.sleep(0.05)
        problems += still_running(checked)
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
    parser = command_line.Parser("tests.real_firmware.check_runner_stop", __doc__)
    parser.add_argument("--ffs", type=command_line.input_file, default=str(DEFAULT_FFS),
                        help="the module's FFS (default: %(default)s)")
    arguments = parser.parse_args()
    try:
        ensure_platform()  # the looping image ./run boots on the emulator
    except PlatformBuildError as error:
        print(f"check_runner_stop: {error}", file=sys.stderr)
        return command_line.Status.ERROR
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES) + 2) as pool:
        build_stop = pool.submit(try_build_stop)
        grandchildren_stop = pool.submit(try_grandchildren_stop)
        results = list(pool.map(lambda case: try_case(case, arguments.ffs), CASES))
        build_problems, grandchildren_problems = build_stop.result(), grandchildren_stop.result()
    failed = 0
    for case, problems in zip(CASES, results):
        ended = f"ended by {case.name}" if case.signal_number is not None else "ended by its --timeout"
        if problems:
            failed += 1
            print(f"FAIL  {case.runner} {ended}: {'; '.join(problems)}")
        else:
            left = "; its directory stayed (removed here)" if case.directory_left else ", no directory left"
            print(f"PASS  {case.runner} {ended}: exit status {case.exit_status}, no "
                  f"{'QEMU' if case.directory_left else 'process it started'} left{left}")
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
