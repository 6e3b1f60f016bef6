#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Fuzzes the insertion tool (firmware/insert_peim/): seeded, field-aware mutations of Debian's OVMF
image, its PEI volume, small volumes of both erase polarities and revisions, nested
volumes and our FFS files, each run in a child process of its own (the tool's main()
in a forked child, or its command line; killed by its pid past its time) and
classified: a clean one-line error and a correct success pass; a traceback, a hang,
a modified input, an unclear error or a broken success fail.

    python3 -B -m tests.firmware_tools.fuzz_insert_peim [--seed N] [--count N] [--case K] [--keep DIR]

The same seed makes the same cases; --case K runs case K of that seed alone.
"""

import dataclasses
import gc
import hashlib
import json
import os
import pathlib
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import uuid

from firmware import command_line
from firmware.insert_peim import insert_peim
from tests.firmware_tools import fuzz_corpus
from firmware.insert_peim.volume_choice import VolumeChoice
from tests.firmware_tools.image_readers import require_readers
from tests.firmware_tools.insertion_judge import judge_listing, judge_remove, judge_replace, judge_success

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ["-m", "firmware.insert_peim"]
SHIPPED_FFS = [ROOT / "build" / "ia32" / "wake_up_type.ffs", ROOT / "build" / "ia32" / "wake_up_type_te.ffs"]
DEFAULT_SEED = 14
DEFAULT_COUNT = 1000
# A run takes milliseconds (seconds on the whole OVMF image, which is recompressed):
# past these it is a hang, however loaded the machine.
TIMEOUT = 20.0
TIMEOUT_OVMF_IMAGE = 90.0
# A case's run and its judgement (UEFIExtract and VolInfo on two images) together.
RUNNER_TIMEOUT = 400.0
# What one run may take of the address space: a reservation beyond it is a fault.
MEMORY_LIMIT = 3 << 30
# One case in this many runs the command line in an interpreter of its own; the
# others run its main() in a forked child (an interpreter's start would take
# most of the test's time).
COMMAND_LINE_EVERY = 25

PASSING = ("clean error", "correct success")
FAILING = ("traceback", "hang", "input modified", "unclear error", "broken success")


# Where --out points besides a new file: each an input, which the tool must refuse.
OUT_AT_INPUTS = ("the image", "an FFS file", "the image by another path", "a link to the image",
                 "a link to an FFS file", "a hard link to an FFS file")


@dataclasses.dataclass
class Case:
    index: int
    corpus: str
    what: str
    image: bytes
    ffs: list[bytes]
    directory: pathlib.Path
    out_at: str | None = None  # one of OUT_AT_INPUTS
    mode: str = "insert"  # one of fuzz_corpus.MODES
    removals: list[bytes] = dataclasses.field(default_factory=list)
    options: list[str] = dataclasses.field(default_factory=list)  # the volume choice

    @property
    def choice(self) -> VolumeChoice | None:
        """The volume choice of options, as the tool reads it."""
        if not self.options:
            return None
        option, value = self.options
        if option == "--volume-number":
            return VolumeChoice(number=int(value))
        if option == "--volume-offset":
            return VolumeChoice(offset=int(value, 0))
        return VolumeChoice(name=uuid.UUID(value).bytes_le)

    def arguments(self) -> list[str]:
        """The tool's command line for the case, after the program."""
        if self.mode == "list":
            return ["--firmware", str(self.inputs()[0]), "--list", "--json", *self.options]
        arguments = ["--firmware", str(self.inputs()[0]), "--out", str(self.out), "--json", *self.options]
        for path in self.inputs()[1:]:
            arguments += ["--ffs", str(path)]
        for name in self.removals:
            arguments += ["--remove", str(uuid.UUID(bytes_le=name))]
        return arguments + (["--replace"] if self.mode == "replace" else [])

    @property
    def out(self) -> pathlib.Path:
        places = {"the image": self.inputs()[0], "an FFS file": self.inputs()[-1],
                  "the image by another path": self.directory / ".." / self.directory.name / "in.fd"}
        return places.get(self.out_at or "", self.directory / "out.fd")

    @property
    def timeout(self) -> float:
        return TIMEOUT_OVMF_IMAGE if self.corpus == "OVMF image" else TIMEOUT

    def inputs(self) -> list[pathlib.Path]:
        return [self.directory / "in.fd"] + [self.directory / f"{n}.ffs" for n in range(len(self.ffs))]


@dataclasses.dataclass
class Outcome:
    index: int
    corpus: str
    what: str
    verdict: str
    detail: str
    seconds: float


def make_cases(seed: int, count: int, corpora: list[fuzz_corpus.Corpus]) -> list[tuple[int, fuzz_corpus.Corpus]]:
    """Which corpus each case mutates: the same for a seed, whatever is run of it."""
    rng = random.Random(seed)
    weights = [corpus.weight for corpus in corpora]
    return [(index, rng.choices(corpora, weights)[0]) for index in range(count)]


def build_case(seed: int, index: int, corpus: fuzz_corpus.Corpus, fields: list[fuzz_corpus.Field],
               scratch: pathlib.Path) -> Case:
    rng = random.Random(f"{seed}/{index}")
    run = corpus.run(rng, fields)
    out_at = rng.choice(OUT_AT_INPUTS) if rng.random() < 0.03 and run.mode != "list" else None
    if out_at and "FFS" in out_at and not run.ffs:
        out_at = "the image"
    directory = scratch / str(index)
    directory.mkdir()
    case = Case(index, corpus.name, run.what + (f"; --out at {out_at}" if out_at else ""), run.image, run.ffs,
                directory, out_at, run.mode, run.removals, run.options)
    image, ffs = run.image, run.ffs
    for path, data in zip(case.inputs(), [image] + ffs):
        path.write_bytes(data)
    if out_at == "a link to the image":
        case.out.symlink_to(case.inputs()[0])
    elif out_at == "a link to an FFS file":
        case.out.symlink_to(case.inputs()[-1].name)
    elif out_at == "a hard link to an FFS file":
        os.link(case.inputs()[-1], case.out)
    return case


def _run_tool(case: Case) -> None:
    """Runs the tool in this forked process, as its command line would, and never returns."""
    code = 1
    try:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
        for fd, name in ((1, "stdout"), (2, "stderr")):
            handle = os.open(case.directory / name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(handle, fd)
            os.close(handle)
        code = insert_peim.main(case.arguments())
    except SystemExit as exit_:
        code = exit_.code if isinstance(exit_.code, int) else 1
    except BaseException:  # what the interpreter prints for an uncaught exception
        traceback.print_exc()
        code = 1
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)


def _start_command_line(case: Case) -> int:
    """The tool's own command line in a new interpreter, for a share of the cases; its pid."""
    arguments = [sys.executable, "-B", *TOOL, *case.arguments()]
    with open(case.directory / "stdout", "wb") as stdout, open(case.directory / "stderr", "wb") as stderr:
        limit = (MEMORY_LIMIT, MEMORY_LIMIT)
        return subprocess.Popen(arguments, stdout=stdout, stderr=stderr,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, limit)).pid


def _digest(paths: list[pathlib.Path]) -> list[str]:
    return [hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else "missing" for path in paths]


def classify(case: Case, status: int | None, before: list[str]) -> tuple[str, str]:
    """The verdict on one finished (or, status None, killed) run, and what it rests on."""
    stdout = (case.directory / "stdout").read_text(errors="replace")
    stderr = (case.directory / "stderr").read_text(errors="replace")
    out = case.directory / "out.fd"
    if status is None:
        return "hang", f"still running after {case.timeout:.0f} s"
    if _digest(case.inputs()) != before:
        return "input modified", "an input file's bytes changed"
    code = os.waitstatus_to_exitcode(status)
    if "Traceback" in stderr or code not in (0, 1, 2):
        return "traceback", f"exit {code}: {stderr.strip()[-600:]}"
    if case.out_at:
        lines = stderr.splitlines()
        linked = case.out.is_symlink() == case.out_at.startswith("a link") and case.out.exists()
        if code == 2 and len(lines) == 1 and lines[0].startswith("insert_peim: error: ") and linked and not stdout:
            return "clean error", lines[0]
        return "broken success" if code == 0 else "unclear error", \
            f"--out at {case.out_at}: exit {code}, stderr {stderr[:300]!r}"
    left = sorted(path.name for path in case.directory.iterdir() if path.name.startswith("."))
    if left:
        return ("unclear error" if code else "broken success"), f"left behind: {left}"
    if code:
        lines = stderr.splitlines()
        if len(lines) == 1 and lines[0].startswith("insert_peim: error: ") and not stdout and not out.exists():
            return "clean error", lines[0]
        return "unclear error", (f"exit {code}, stdout {stdout[:200]!r}, stderr {stderr[:400]!r}, "
                                 f"output {'written' if out.exists() else 'none'}")
    if case.mode == "list":
        problems = (["a listing wrote an image"] if out.exists() else []) + judge_listing(case.image, stdout)
        if problems:
            return "broken success", "; ".join(problems[:4])
        return "correct success", f"listed {len(stdout)} bytes"
    if not out.is_file():
        return "broken success", "exit 0 without an output image"
    if case.mode == "replace":
        problems = judge_replace(case.image, case.ffs, out.read_bytes(), stdout, case.choice)
    elif case.mode == "remove":
        problems = judge_remove(case.image, case.removals, out.read_bytes(), stdout, case.choice)
    else:
        problems = judge_success(case.directory, case.image, case.ffs, out.read_bytes(), stdout, case.choice)
    if problems:
        return "broken success", "; ".join(problems[:4])
    return "correct success", stdout.splitlines()[0][:160] if stdout else ""


def _run_case(seed: int, index: int, corpus: fuzz_corpus.Corpus, fields: list[fuzz_corpus.Field],
              scratch: pathlib.Path, keep: bool) -> None:
    """In a forked process of its own: makes case index, runs the tool on it in a
    child killed by its pid past its time, judges it, writes the outcome, never returns."""
    try:
        command_line.default_signals()
        case = build_case(seed, index, corpus, fields, scratch)
        before = _digest(case.inputs())
        started = time.monotonic()
        pid = _start_command_line(case) if index % COMMAND_LINE_EVERY == 0 else os.fork()
        if pid == 0:
            _run_tool(case)
        status: int | None = None
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() - started > case.timeout:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                status = None
                break
            time.sleep(0.002)
        seconds = time.monotonic() - started
        verdict, detail = classify(case, status, before)
        outcome = Outcome(index, corpus.name, case.what, verdict, detail, seconds)
        (scratch / f"{index}.json").write_text(json.dumps(dataclasses.asdict(outcome)))
        if not keep and verdict in PASSING:
            shutil.rmtree(case.directory)
        code = 0
    except BaseException:
        traceback.print_exc()
        code = 3
    os._exit(code)


def run_all(seed: int, chosen: list[tuple[int, fuzz_corpus.Corpus]], fields: dict[str, list[fuzz_corpus.Field]],
            scratch: pathlib.Path, jobs: int, keep: bool) -> list[Outcome]:
    """Each case in a forked process group of its own, jobs at once."""
    # What the children inherit stays out of the collector's way: fewer pages copied.
    gc.freeze()
    pending = list(reversed(chosen))
    running: dict[int, tuple[int, fuzz_corpus.Corpus, float]] = {}
    outcomes = []
    try:
        while pending or running:
            while pending and len(running) < jobs:
                index, corpus = pending.pop()
                sys.stdout.flush()
                sys.stderr.flush()
                pid = os.fork()
                if pid == 0:
                    os.setpgid(0, 0)
                    _run_case(seed, index, corpus, fields[corpus.name], scratch, keep)
                running[pid] = (index, corpus, time.monotonic())
            pid, status = os.waitpid(-1, os.WNOHANG)
            if not pid:
                now = time.monotonic()
                for pid, (index, corpus, started) in list(running.items()):
                    if now - started > RUNNER_TIMEOUT:
                        _end_group(pid)
                        del running[pid]
                        outcomes.append(Outcome(index, corpus.name, "", "hang",
                                                f"its run and judgement took more than {RUNNER_TIMEOUT:.0f} s",
                                                now - started))
                time.sleep(0.005)
                continue
            index, corpus, started = running.pop(pid)
            result = scratch / f"{index}.json"
            if os.waitstatus_to_exitcode(status) == 0 and result.is_file():
                outcomes.append(Outcome(**json.loads(result.read_text())))
            else:
                outcomes.append(Outcome(index, corpus.name, "", "traceback",
                                        f"the fuzz test's own run of the case failed (exit "
                                        f"{os.waitstatus_to_exitcode(status)})", time.monotonic() - started))
    finally:
        for pid in running:
            _end_group(pid)
    return sorted(outcomes, key=lambda outcome: outcome.index)


def _end_group(pid: int) -> None:
    """Ends a case's process group (the case runner and the tool's run it started)."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)


def default_jobs() -> int:
    return max(1, min(8, len(os.sched_getaffinity(0))))


def main() -> int:
    parser = command_line.Parser("tests.firmware_tools.fuzz_insert_peim", __doc__)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help="the seed of the cases (default: %(default)s)")
    parser.add_argument("--count", type=int, default=DEFAULT_COUNT, help="how many cases (default: %(default)s)")
    parser.add_argument("--case", type=int, action="append", help="run only this case of the seed (repeatable)")
    parser.add_argument("--jobs", type=int, default=default_jobs(), help="runs at once (default: %(default)s)")
    parser.add_argument("--verbose", action="store_true", help="print every case's verdict")
    parser.add_argument("--keep", type=pathlib.Path, help="keep every case's files in this new directory")
    arguments = parser.parse_args()

    # The readers that judge a success, ready before the cases fork: a missing one is this step's error.
    missing = require_readers()
    if missing:
        print(f"fuzz_insert_peim: error: {missing}", file=sys.stderr)
        return command_line.Status.ERROR
    shipped = [path.read_bytes() for path in SHIPPED_FFS if path.is_file()]
    if not shipped:
        print("fuzz_insert_peim: note: no build/ia32 FFS files; our own FFS files are left out", file=sys.stderr)
    started = time.monotonic()
    corpora = fuzz_corpus.corpora(shipped)
    chosen = make_cases(arguments.seed, arguments.count, corpora)
    if arguments.case:
        chosen = [chosen[index] for index in arguments.case if 0 <= index < len(chosen)]
    fields = {corpus.name: corpus.fields() for corpus in corpora}
    if arguments.keep:
        arguments.keep.mkdir(parents=True)
        outcomes = run_all(arguments.seed, chosen, fields, arguments.keep, max(1, arguments.jobs), True)
    else:
        with tempfile.TemporaryDirectory(prefix="insert-peim-fuzz-") as scratch:
            outcomes = run_all(arguments.seed, chosen, fields, pathlib.Path(scratch), max(1, arguments.jobs), False)
    failed = [outcome for outcome in outcomes if outcome.verdict not in PASSING]
    for outcome in outcomes if arguments.verbose else failed:
        print(f"case {outcome.index} ({outcome.corpus}; {outcome.what}): {outcome.verdict}: "
              f"{outcome.detail}")
    counts = {verdict: sum(outcome.verdict == verdict for outcome in outcomes) for verdict in PASSING + FAILING}
    slowest = max(outcomes, key=lambda outcome: outcome.seconds, default=None)
    print(f"fuzz_insert_peim: seed {arguments.seed}, {len(outcomes)} cases over {len(corpora)} inputs in "
          f"{time.monotonic() - started:.1f} s: " + ", ".join(f"{counts[verdict]} {verdict}" for verdict in counts))
    if slowest:
        print(f"fuzz_insert_peim: slowest run {slowest.seconds:.2f} s (case {slowest.index}, {slowest.corpus})")
    if failed:
        print(f"fuzz_insert_peim: {len(failed)} cases failed; one again: "
              f"python3 -B -m tests.firmware_tools.fuzz_insert_peim --seed {arguments.seed} --case {failed[0].index}")
        return 1
    return 0


if __name__ == "__main__":
    # A stopped run takes its children and its scratch directory with it.
    sys.exit(command_line.run("fuzz_insert_peim", main))
