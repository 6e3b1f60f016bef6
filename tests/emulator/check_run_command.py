#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every command of the project first (tests.commands.check_commands: --help
and --version with no side effects, a missing input told in one line), then
./run as a user meets it, called from a folder of its own with sh, cmake,
apt-get and QEMU on PATH as wrappers that log each call: a bad option or
address ends in one line and exit status 2 with nothing installed, built or
booted; --help states the limits from the figures the checks use; FILE is
taken from the caller's folder; exit status 0, 1 and 3 where the module
behaved, did not, or could not be judged, with accounts that keep what was
set up, expected and observed apart; a stop by SIGTERM takes QEMU and its
files along; --real-firmware prints its steps as they end. Then the platform
is booted at each edge of its memory map, to show that it refuses exactly the
addresses the host refuses. Prints PASS or FAIL per case; exits 1 on any
failure."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import functools
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable


from firmware import command_line
from tests.commands import check_commands
from platforms.account_format import LABEL, number
from platforms.emulator.host.guest_report import parse_report
from platforms.emulator.host.memory_map import ADDRESS_SPACE_END, memory_map
from platforms.emulator.host.platform_build import CHECK_IMAGES, ensure_platform
from platforms.emulator.host.qemu_boot import MEMORY_MIB, boot
from platforms.emulator.host.scenario import DEFAULT_SCENARIO
from platforms.real_firmware import run_limits

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
RUN = ROOT / "run"
BUILD = ROOT / "build" / "ia32"
WRAPPED = ("sh", "cmake", "apt-get", "qemu-system-i386", "qemu-system-x86_64")
RUN_SECONDS = 300.0  # bound on one ./run
USAGE_SECONDS = 30.0
START_SECONDS = 60.0  # for ./run to start its QEMU


@dataclasses.dataclass
class Ran:
    status: int | None  # None: still running at the bound, then killed
    stdout: str
    stderr: str
    calls: list[str]  # "<pid> <program> <arguments>" per wrapped call
    lines_at: list[tuple[float, str]]  # each stdout line with its arrival, seconds after the start
    seconds: float


def kill_group(process: subprocess.Popen) -> None:
    """SIGKILL to the process group of a ./run this check started; it may have ended already."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Sandbox:
    """A caller's folder and a PATH whose sh, cmake, apt-get and QEMU log each call, one log per run.
    The folder holds packages of its own named like the project's, which ./run must never import."""

    def __init__(self, directory: pathlib.Path):
        self.directory = directory
        self.bin = directory / "bin"
        self.bin.mkdir()
        for package in ("tests", "firmware", "scripts"):
            (directory / package).mkdir()
            (directory / package / "__init__.py").write_text(
                f"raise SystemExit(\"./run imported the caller's own package {package}/ from {directory}\")\n")
        self.count = 0
        for program in WRAPPED:
            real = shutil.which(program)
            wrapper = self.bin / program
            if real is None:
                continue
            wrapper.write_text(f'#!/bin/sh\necho "$$ {program} $*" >>"$CALL_LOG"\nexec {real} "$@"\n')
            wrapper.chmod(0o755)

    def start(self, arguments: list[str],
              temporary: pathlib.Path | None = None) -> tuple[subprocess.Popen, pathlib.Path]:
        self.count += 1
        log = self.directory / f"calls-{self.count}-{os.getpid()}-{time.monotonic_ns()}.log"
        log.write_text("")
        environment = dict(os.environ, PATH=f"{self.bin}:{os.environ.get('PATH', '')}", CALL_LOG=str(log))
        environment.pop("PYTHONUNBUFFERED", None)  # the output as a user's shell gets it
        if temporary is not None:
            environment["TMPDIR"] = str(temporary)
        process = subprocess.Popen([str(RUN), *arguments], cwd=self.directory, env=environment, text=True,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   process_group=0)
        return process, log

    def run(self, arguments: list[str], bound: float = RUN_SECONDS) -> Ran:
        """./run with the arguments, each stdout line timed as it comes; killed (status None) past bound."""
        started = time.monotonic()
        process, log = self.start(arguments)
        killed = threading.Event()

        def kill() -> None:
            killed.set()
            kill_group(process)

        timer = threading.Timer(bound, kill)
        timer.start()
        lines_at: list[tuple[float, str]] = []
        assert process.stdout is not None and process.stderr is not None
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as reader:
                errors = reader.submit(process.stderr.read)
                for line in process.stdout:
                    lines_at.append((time.monotonic() - started, line.rstrip("\n")))
                status = process.wait()
                stderr = errors.result()
        finally:
            timer.cancel()
            process.stdout.close()
            process.stderr.close()
        return Ran(None if killed.is_set() else status, "\n".join(line for _, line in lines_at), stderr,
                   log.read_text().splitlines(), lines_at, time.monotonic() - started)


def section(account: str, title: str) -> str:
    """The lines of one part of an account (Set up, Expected, Observed), up to the next part."""
    lines = account.splitlines()
    if title not in lines:
        return ""
    part = []
    for line in lines[lines.index(title) + 1:]:
        if line and not line.startswith(" "):
            break
        part.append(line)
    return "\n".join(part)


def labels(part: str) -> list[str]:
    """The label of each line of a part ("  suspended     A1 ..." -> "suspended")."""
    return [line[2:2 + LABEL].strip() for line in part.splitlines() if line.startswith("  ") and line[2:3] != " "]


def region_text(start: int, end: int) -> str:
    return f"{number(start)} and above" if end == ADDRESS_SPACE_END else f"{number(start)}-{number(end - 1)}"


# ---- cases that must end before anything is installed, built or booted ----

def usage_cases() -> list[tuple[str, list[str], str]]:
    """(what, arguments, words of the one line on stderr), each exit status 2."""
    cases = [
        ("an unknown option", ["--bogus"], "unrecognized arguments: --bogus"),
        ("an abbreviated option", ["--addr", "0x60000"], "unrecognized arguments: --addr"),
        ("an address that is not a number", ["--address", "0xZZ"], "'0xZZ' is not a number"),
        ("an address past 32 bits", ["--address", "0x100000000"], "does not fit in 32 bits"),
        ("the address 0x10", ["--address", "0x10"], "touch 0x0-0xFFF, the real-mode interrupt vectors and the BIOS"),
        ("the address 0x1FFFFF7", ["--address", "0x1FFFFF7"], "touch 0x1FE0000 and above, past the end of the RAM"),
        ("a timeout of 0", ["--timeout", "0"], "'0' must be more than 0 seconds"),
        ("a timeout that is no number", ["--timeout", "nan"], "'nan' must be more than 0 seconds"),
        ("a variable of 17 bytes", ["--variable-size", "17"], "more than the platform's 16 bytes"),
        ("an image that is not there", ["--image", "missing.te"], "argument --image: no file missing.te"),
        ("--real-firmware with an emulator option", ["--real-firmware", "--image", "x.te"],
         "unrecognized arguments: --image x.te"),
        ("--real-firmware with another firmware", ["--real-firmware", "--firmware", "arm"], "invalid choice: 'arm'"),
        ("--real-firmware at an address the resume uses", ["--real-firmware", "--address", "0x9EFFD"],
         "the target and its 3 neighbours on each side must lie in RAM that startup.nsh writes and the resume "
         "leaves alone: 0x10003-0x9EFFC or 0x100003-0x806FFC"),
    ]
    # The first refused address on each side of every range the platform keeps apart.
    for kept in memory_map().kept_apart:
        for address in (kept.start - 8, kept.end + 7):
            if 0 <= address < ADDRESS_SPACE_END:
                cases.append((f"the address {number(address)} ({kept.name})", ["--address", number(address)],
                              f"touch {region_text(kept.start, kept.end)}, {kept.reason}"))
    return cases


def check_usage(sandbox: Sandbox, arguments: list[str], words: str) -> list[str]:
    ran = sandbox.run(arguments, USAGE_SECONDS)
    problems = []
    if ran.status != 2:
        problems.append(f"exit status {ran.status}, expected 2")
    lines = ran.stderr.splitlines()
    if len(lines) != 1 or words not in lines[0] or not lines[0].startswith("run: error: "):
        problems.append(f"stderr is not the one line 'run: error: ...{words}...': {ran.stderr!r}")
    if ran.stdout:
        problems.append(f"stdout is not empty: {ran.stdout[:200]!r}")
    if ran.calls:
        problems.append(f"something was installed, built or booted first: {ran.calls}")
    return problems


def check_help(sandbox: Sandbox) -> list[str]:
    ran = sandbox.run(["--help"], USAGE_SECONDS)
    problems = [] if ran.status == 0 else [f"exit status {ran.status}"]
    if ran.calls:
        problems.append(f"the help installed, built or booted something: {ran.calls}")
    emulator_map = memory_map()
    wanted = [f"  {region_text(kept.start, kept.end):24} {kept.reason}" for kept in emulator_map.kept_apart]
    wanted.append("Accepted: " + ", ".join(f"{number(a)}-{number(b)}" for a, b in emulator_map.accepted_ranges()))
    wanted.append(", ".join(f"{number(a)}-{number(b)}" for a, b in run_limits.accepted_ranges()))
    wanted += ["  0  the module behaved", "  1  it did not", "  2  usage", "  3  the platform or the set-up failed",
               "python3: where it is missing, ./run installs it"]
    problems += [f"the help does not state {line!r}" for line in wanted if line not in ran.stdout]
    return problems


# ---- runs that boot ----

@dataclasses.dataclass(frozen=True)
class BootCase:
    name: str
    arguments: list[str]
    status: int
    verdict: str
    has: tuple[str, ...] = ()  # words of the account
    observed_has: tuple[str, ...] = ()
    observed_lacks: tuple[str, ...] = ()
    expected_has: tuple[str, ...] = ()
    builds_image: bool = False


def boot_cases() -> list[BootCase]:
    checks = CHECK_IMAGES
    last_accepted = memory_map().accepted_ranges()[-1][1]
    te_size = (BUILD / "wake_up_type.te").stat().st_size
    return [
        BootCase("a TE image given relative to the caller's folder, at the last address accepted",
                 ["--image", "my.te", "--address", number(last_accepted)], 0, "PASS",
                 has=("One emulated boot of my.te", f"  image         my.te, {te_size} bytes"),
                 observed_has=("TE i386", f"store 0x03 at {number(last_accepted, 32)}"),
                 expected_has=("direct path: the address above 0x000F0000",)),
        BootCase("no WakeUpType variable", ["--image", "my.efi", "--no-variable"], 0, "PASS",
                 has=("  WakeUpType    absent",), expected_has=("nothing stored", '"WakeUpType" variable is missing'),
                 observed_lacks=("store 0x",)),
        BootCase("a text file as the image", ["--image", "text.txt"], 3, "ERROR",
                 has=("the platform refused: not a PE image: no MZ signature",),
                 observed_has=("not called",), observed_lacks=("What the module did", "returned", "loaded")),
        BootCase("a timeout before the entry call", ["--image", "my.efi", "--timeout", "0.01"], 3, "ERROR",
                 has=("the entry point was not called yet",), observed_lacks=("What the module did", "returned")),
        BootCase("a module that clobbers EBX", ["--image", str(checks / "clobbers_ebx.efi")], 1, "FAIL",
                 has=("did not preserve EBX",), observed_has=("What the module did", "returned")),
        BootCase("a module that hangs after the entry call",
                 ["--image", str(checks / "untraced_endless_loop.efi"), "--timeout", "6"], 1, "FAIL",
                 has=("did not end within 6 s of the entry call: the module hangs",),
                 observed_has=("What the module did",), observed_lacks=("returned     0x",)),
    ]


def check_boot(sandbox: Sandbox, case: BootCase) -> list[str]:
    ran = sandbox.run(case.arguments)
    problems = [] if ran.status == case.status else [f"exit status {ran.status}, expected {case.status}: "
                                                     f"{ran.stderr.strip()[-300:]}"]
    verdict = next((line for line in ran.stdout.splitlines() if line.startswith("Verdict  ")), "")
    if not verdict.startswith(f"Verdict  {case.verdict}: "):
        problems.append(f"the verdict is {verdict!r}, expected {case.verdict}")
    observed, expected = section(ran.stdout, "Observed"), section(ran.stdout, "Expected")
    problems += [f"the account lacks {words!r}" for words in case.has if words not in ran.stdout]
    problems += [f"Observed lacks {words!r}" for words in case.observed_has if words not in observed]
    problems += [f"Observed shows {words!r}" for words in case.observed_lacks if words in observed]
    problems += [f"Expected lacks {words!r}" for words in case.expected_has if words not in expected]
    if "FFS file" in ran.stdout:
        problems.append("the account names an FFS file, which no emulated boot boots")
    # The platform is built (or found up to date) by its own preset on every boot.
    built = [call for call in ran.calls if " cmake " in call and "--preset emulator" not in call]
    if built and not case.builds_image:
        problems.append(f"the image was built although --image was given: {built}")
    if problems:
        problems.append(f"account:\n{ran.stdout}")
    return problems


def check_default_run(sandbox: Sandbox) -> list[str]:
    """./run without options: the image built, the legacy path, a PASS."""
    case = BootCase("./run", [], 0, "PASS", observed_has=("store 0x03 at 0x000E9A25", "MTRRfix4K_E0000"),
                    expected_has=("legacy path: the address at or below 0x000F0000", "byte 0x03 at 0x000E9A25"),
                    builds_image=True)
    return check_boot(sandbox, case)


def check_stop(sandbox: Sandbox) -> list[str]:
    """SIGTERM while QEMU runs a module that never returns: exit status 143, no QEMU, no files left."""
    with tempfile.TemporaryDirectory(prefix="run-stop-") as scratch:
        temporary = pathlib.Path(scratch)
        process, log = sandbox.start(["--image", str(CHECK_IMAGES / "untraced_endless_loop.efi"),
                                      "--timeout", "120"], temporary)
        deadline = time.monotonic() + START_SECONDS
        qemu = None
        while qemu is None and time.monotonic() < deadline and process.poll() is None:
            qemu = next((line for line in log.read_text().splitlines() if " qemu-system-i386 " in line), None)
            time.sleep(0.05)
        if qemu is None:
            kill_group(process)
            process.communicate()
            return [f"no QEMU was started within {START_SECONDS:g} s (status {process.returncode})"]
        time.sleep(0.5)
        process.send_signal(signal.SIGTERM)
        try:
            _, stderr = process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            kill_group(process)
            process.communicate()
            return ["./run did not end within 20 s of SIGTERM"]
        problems = [] if process.returncode == 128 + signal.SIGTERM else [
            f"exit status {process.returncode}, expected {128 + signal.SIGTERM}"]
        if "stopped by SIGTERM" not in stderr:
            problems.append(f"stderr does not say it was stopped: {stderr!r}")
        qemu_pid = int(qemu.split()[0])
        if pathlib.Path(f"/proc/{qemu_pid}").exists():
            os.kill(qemu_pid, signal.SIGKILL)
            problems.append(f"QEMU ({qemu_pid}) outlived ./run")
        left = sorted(path.name for path in temporary.iterdir())
        if left:
            problems.append(f"left in the temporary directory: {left}")
        return problems


@dataclasses.dataclass(frozen=True)
class RealCase:
    name: str
    arguments: list[str]
    status: int
    verdict: str
    steps: tuple[str, ...]  # the progress lines' steps, in order
    observed: tuple[str, ...]  # the labels of the observed lines, in order


# "    10.3 s  wake to resume end (2.5 s)": the time since the start, the step, its own time.
PROGRESS = re.compile(r" *\d+\.\d s  (?P<step>.+?)(?P<failed> FAILED)? \(\d+\.\d s\)")
REAL_CASES = (
    RealCase("--real-firmware --timeout 3: the boot does not reach the shell in time, or not the suspend",
             ["--real-firmware", "--timeout", "3"], 3, "ERROR", (), ("stopped",)),
    RealCase("--real-firmware", ["--real-firmware"], 0, "PASS",
             ("image", "boot to shell", "suspend", "wake to resume end"),
             ("read back", "suspended", "PEI volume", "resume end", "console", "after resume", "ran")),
)


def check_real(sandbox: Sandbox, case: RealCase) -> list[str]:
    ran = sandbox.run(case.arguments)
    problems = [] if ran.status == case.status else [f"exit status {ran.status}, expected {case.status}: "
                                                     f"{ran.stderr.strip()[-300:]}"]
    progress = [(at, match) for at, line in ran.lines_at if (match := PROGRESS.fullmatch(line))]
    steps = [match["step"] for _, match in progress]
    if case.steps and [step.split(" (")[0].replace("image made", "image").replace("image ready", "image")
                       for step in steps] != list(case.steps):
        problems.append(f"the progress lines' steps are {steps}, expected {list(case.steps)}")
    if not progress:
        problems.append("no progress line")
    elif ran.seconds - progress[0][0] < 2.0:
        problems.append(f"the first progress line came {ran.seconds - progress[0][0]:.1f} s before the end: "
                        "not as the step ended")
    observed = labels(section(ran.stdout, "Observed"))
    if case.status == 3:
        if not observed or observed[-1] != "stopped" or {"suspended", "after resume", "ran"} & set(observed):
            problems.append(f"the observed lines of a run that stopped are {observed}")
    elif observed != list(case.observed):
        problems.append(f"the observed lines are {observed}, expected {list(case.observed)}")
    verdict = next((line for line in ran.stdout.splitlines() if line.startswith("Verdict  ")), "")
    if not verdict.startswith(f"Verdict  {case.verdict}: "):
        problems.append(f"the verdict is {verdict!r}, expected {case.verdict}")
    if problems:
        problems.append(f"output:\n{ran.stdout}\n{ran.stderr}")
    return problems


# ---- the platform at the edges of its memory map ----

def edge_addresses() -> list[int]:
    addresses = set()
    for kept in memory_map().kept_apart:
        for address in (kept.start - 9, kept.start - 8, kept.end + 7, kept.end + 8):
            if 0 <= address < ADDRESS_SPACE_END:
                addresses.add(address)
    return sorted(addresses | {0, ADDRESS_SPACE_END - 1})


def check_edge(platform: pathlib.Path, image: bytes, address: int) -> list[str]:
    """The host refuses the address iff the platform does, naming the same range."""
    kept = memory_map().refusal(address)
    result = boot(platform, image, dataclasses.replace(DEFAULT_SCENARIO, address=address).command_line())
    end = parse_report(result.output).end or "(no end)"
    wanted = f"scenario-error the watched bytes touch {kept.name}" if kept else "ok"
    return [] if end == wanted else [f"the platform ended with '{end}', the host expects '{wanted}'"]


def check_less_ram(platform: pathlib.Path, image: bytes) -> list[str]:
    """A loader that reports less RAM than the map's RamEnd: the platform refuses to run."""
    less = MEMORY_MIB - 1
    end = parse_report(boot(platform, image, DEFAULT_SCENARIO.command_line(), memory_mib=less).output).end or ""
    ok = end.startswith("refused the loader reports less RAM than memory_map.ld's RamEnd")
    return [] if ok else [f"with {less} MiB the platform ended with '{end}'"]


def main() -> int:
    parser = command_line.Parser("tests.emulator.check_run_command", __doc__)
    parser.add_argument("--jobs", type=int, default=max(2, len(os.sched_getaffinity(0))), help="runs at once")
    parser.add_argument("--no-real-firmware", action="store_true", help="leave out the --real-firmware runs")
    arguments = parser.parse_args()
    missing = [path for path in (BUILD / "wake_up_type.efi", BUILD / "wake_up_type.te") if not path.is_file()]
    if missing:
        print(f"check_run_command: no {', '.join(map(str, missing))} (cmake --workflow --preset ia32)", file=sys.stderr)
        return 2
    started = time.monotonic()
    # Every command of the project, ./run among them, as a new user first tries it.
    results: list[tuple[str, list[str]]] = check_commands.check_all()
    with tempfile.TemporaryDirectory(prefix="run-command-") as scratch:
        sandbox = Sandbox(pathlib.Path(scratch))
        shutil.copyfile(BUILD / "wake_up_type.te", sandbox.directory / "my.te")
        shutil.copyfile(BUILD / "wake_up_type.efi", sandbox.directory / "my.efi")
        (sandbox.directory / "text.txt").write_text("not an image\n")
        # The one run that builds goes first: the runs after it find the image and the platform built.
        results.append(("./run: builds the image, boots it, PASS", check_default_run(sandbox)))
        platform = ensure_platform()
        image = (BUILD / "wake_up_type.efi").read_bytes()
        jobs: list[tuple[str, Callable[[], list[str]]]] = [("--help", lambda: check_help(sandbox))]
        jobs += [(f"usage: {what}", functools.partial(check_usage, sandbox, arguments_, words))
                 for what, arguments_, words in usage_cases()]
        jobs += [(f"exit {case.status}: {case.name}", functools.partial(check_boot, sandbox, case))
                 for case in boot_cases()]
        jobs.append(("SIGTERM while the module loops: exit 143, QEMU and its files gone", lambda: check_stop(sandbox)))
        jobs += [(f"the platform and the host agree at {number(address)}",
                  functools.partial(check_edge, platform, image, address)) for address in edge_addresses()]
        jobs.append(("a loader that reports less RAM than the memory map", lambda: check_less_ram(platform, image)))
        if not arguments.no_real_firmware:
            # One after the other: each builds the image (cmake) before it runs.
            def real_runs() -> list[str]:
                problems = []
                for case in REAL_CASES:
                    problems += [f"{case.name}: {problem}" for problem in check_real(sandbox, case)]
                return problems
            jobs.insert(0, ("--real-firmware runs: exit 3 for a timeout before the suspend, 0 for a PASS, "
                            "progress lines as the steps end", real_runs))
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, arguments.jobs)) as pool:
            futures = [(name, pool.submit(job)) for name, job in jobs]
            results += [(name, future.result()) for name, future in futures]
    failed = 0
    for name, problems in results:
        print(f"{'FAIL' if problems else 'PASS'}  {name}")
        for problem in problems:
            print("      - " + problem.replace("\n", "\n        "))
        failed += bool(problems)
    print(f"./run checks in {time.monotonic() - started:.1f} s")
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    # A stop ends the ./run in progress (subprocess) and removes the caller's folder.
    sys.exit(command_line.run("check_run_command", main))
