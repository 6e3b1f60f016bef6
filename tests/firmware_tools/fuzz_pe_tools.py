#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Fuzzes the packer (firmware/packer/package.py) and the TE converter
(firmware/packer/te_image.py): seeded, field-aware mutations of the shipped PE32
image and of other valid shapes of it, each run through one of the two tools'
main() in a forked child (killed by its pid past its time) and classified as the
insertion tool's fuzz test classifies: a clean one-line error and a correct
success pass; a traceback, a hang, a modified input, an unclear error or a broken
success fail. A success is judged by the image checks' own readers (the TE
header, layout and relocations against the PE32, the FFS files, INF and rules)
and, for the packer, by UEFIExtract.

    python3 -B -m tests.firmware_tools.fuzz_pe_tools [--seed N] [--count N] [--case K] [--verbose]
"""

import dataclasses
import hashlib
import json
import os
import pathlib
import random
import resource
import shutil
import signal
import sys
import tempfile
import time
import traceback
from collections.abc import Callable

from firmware import command_line
from firmware.packer import package
from firmware.packer import te_image
from tests.firmware_tools.fuzz_insert_peim import FAILING, MEMORY_LIMIT, PASSING, TIMEOUT, Outcome, default_jobs
from tests.firmware_tools.pe32_mutations import mutate, with_directories
from tests.image import check_ffs, check_te_image, check_uefiextract, module_facts, pe32, te
from tests.image.artifacts import Artifacts
from tests.image.checks import Check, run_check
from tests.image.pe32 import BASERELOC

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHIPPED = ROOT / "build" / "ia32" / module_facts.IMAGE_NAME
DEFAULT_SEED = 20
DEFAULT_COUNT = 600

TE_CHECKS: list[Check] = [check_te_image.check_te_header, check_te_image.check_te_in_place_layout]
PACKER_CHECKS: list[Check] = TE_CHECKS + [check_ffs.check_ffs_file, check_ffs.check_te_ffs_file,
                                          check_ffs.check_depex_file, check_ffs.check_inf, check_ffs.check_fdf_rules,
                                          check_uefiextract.check_uefiextract, check_uefiextract.check_te_uefiextract]


@dataclasses.dataclass(frozen=True)
class Tool:
    name: str
    main: Callable[[], int]
    error_prefix: str  # how its one line of error begins

    def arguments(self, source: pathlib.Path, out: pathlib.Path) -> list[str]:
        if self.name == "te_image":
            return [str(source), str(out / module_facts.TE_NAME)]
        return ["--image", str(source), "--identity", str(module_facts.IDENTITY_FILE), "--out-dir", str(out)]


TOOLS = (Tool("te_image", te_image.main, "te_image: error: "), Tool("package", package.main, "package: error: "))


@dataclasses.dataclass
class Case:
    index: int
    tool: Tool
    what: str
    image: bytes
    directory: pathlib.Path

    @property
    def source(self) -> pathlib.Path:
        return self.directory / "in" / module_facts.IMAGE_NAME

    @property
    def out(self) -> pathlib.Path:
        return self.directory / "out"


def shapes(shipped: bytes) -> list[tuple[str, bytes]]:
    """The valid images the mutations start from: the shipped one, and it declaring
    fewer data directories (none, up to the base relocations, up to the debug one)."""
    return [("the shipped PE32", shipped)] + [
        (f"the shipped PE32 with {count} data directories", with_directories(shipped, count)) for count in (0, 5, 6, 7)]


def build_case(seed: int, index: int, starts: list[tuple[str, bytes]], scratch: pathlib.Path) -> Case:
    rng = random.Random(f"{seed}/{index}")
    tool = rng.choice(TOOLS)
    shape, image = rng.choice(starts)
    what = shape
    if rng.random() < 0.9:
        image, mutations = mutate(rng, image)
        what += f", {mutations}"
    case = Case(index, tool, f"{tool.name}: {what}", image, scratch / str(index))
    case.source.parent.mkdir(parents=True)
    case.out.mkdir()
    case.source.write_bytes(image)
    return case


def _run_tool(case: Case) -> None:
    """Runs the tool's main() in this forked process, as its command line would, and never returns."""
    code = 1
    try:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
        for fd, name in ((1, "stdout"), (2, "stderr")):
            handle = os.open(case.directory / name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(handle, fd)
            os.close(handle)
        sys.argv = [case.tool.name] + case.tool.arguments(case.source, case.out)
        code = case.tool.main()
    except SystemExit as exit_:
        code = exit_.code if isinstance(exit_.code, int) else 1
    except BaseException:  # what the interpreter prints for an uncaught exception
        traceback.print_exc()
        code = 1
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)


def judge_success(case: Case) -> list[str]:
    """What is wrong with the outputs of a run that reported success."""
    written = sorted(path.name for path in case.out.iterdir())
    if case.tool.name == "te_image":
        if written != [module_facts.TE_NAME]:
            return [f"wrote {written}, expected {module_facts.TE_NAME} alone"]
        shutil.copy(case.source, case.out / module_facts.IMAGE_NAME)
    return output_problems(case.out, TE_CHECKS if case.tool.name == "te_image" else PACKER_CHECKS)


def output_problems(directory: pathlib.Path, checks: list[Check]) -> list[str]:
    """The checks' problems with the outputs in directory, beside the PE32 image they
    were made from; the TE image's relocations as well, or without any, the TE image
    against the PE32 where both were linked to run."""
    artifacts = Artifacts(directory)
    problems = []
    try:
        if artifacts.pe.directory(BASERELOC)[1]:
            checks = checks + [check_te_image.check_te_relocations]
        else:
            problems += _same_at_the_link_base(artifacts)
    except ValueError as error:
        return [f"accepted an image the checks' readers refuse: {error}"]
    for check in checks:
        try:
            problems += [f"{check.__name__}: {problem}" for problem in run_check(check, artifacts)]
        except Exception as error:  # a reader of the checks that gives up is a verdict too
            problems.append(f"{check.__name__} could not read the outputs: {type(error).__name__}: {error}")
    return problems


def _same_at_the_link_base(a: Artifacts) -> list[str]:
    """Without relocations the TE image runs only where it was linked: there it
    must hold what the PE32 holds, section by section."""
    base = a.pe.image_base
    _, memory = te.load_te_at(a.te_image, base - te.TE_HEADER_SIZE + a.te_image.stripped_size)
    reference = pe32.load_at(a.pe, base)
    return [f"section {section.name}: the TE image loaded at its ImageBase {base:#x} differs from the PE32"
            for section in a.pe.sections
            if memory[section.virtual_address : section.virtual_address + section.virtual_size]
            != reference[section.virtual_address : section.virtual_address + section.virtual_size]]


def classify(case: Case, status: int | None, before: str) -> tuple[str, str]:
    """The verdict on one finished (or, status None, killed) run, and what it rests on."""
    stdout = (case.directory / "stdout").read_text(errors="replace")
    stderr = (case.directory / "stderr").read_text(errors="replace")
    if status is None:
        return "hang", f"still running after {TIMEOUT:.0f} s"
    if hashlib.sha256(case.source.read_bytes()).hexdigest() != before:
        return "input modified", "the input image's bytes changed"
    code = os.waitstatus_to_exitcode(status)
    if "Traceback" in stderr or code not in (0, 1, 2):
        return "traceback", f"exit {code}: {stderr.strip()[-600:]}"
    if code:
        lines = stderr.splitlines()
        if len(lines) == 1 and lines[0].startswith(case.tool.error_prefix) and not stdout and \
                not any(case.out.iterdir()):
            return "clean error", lines[0]
        return "unclear error", f"exit {code}, stdout {stdout[:200]!r}, stderr {stderr[:400]!r}, " \
                                f"wrote {sorted(path.name for path in case.out.iterdir())}"
    problems = judge_success(case)
    if problems:
        return "broken success", "; ".join(problems[:4])
    return "correct success", ""


def run_case(case: Case) -> Outcome:
    """The tool on the case in a child killed by its pid past its time, and the verdict."""
    before = hashlib.sha256(case.image).hexdigest()
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        _run_tool(case)
    status: int | None = None
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() - started > TIMEOUT:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = None
            break
        time.sleep(0.001)
    seconds = time.monotonic() - started
    verdict, detail = classify(case, status, before)
    return Outcome(case.index, case.tool.name, case.what, verdict, detail, seconds)


def run_share(seed: int, indices: list[int], starts: list[tuple[str, bytes]], scratch: pathlib.Path,
              results: pathlib.Path) -> None:
    """In a forked worker: its share of the cases one after the other, each outcome a line of results."""
    code = 0
    try:
        command_line.default_signals()
        # The judgement's readers too stay within bounds, whatever an output claims.
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
        with results.open("w") as out:
            for index in indices:
                case = build_case(seed, index, starts, scratch)
                outcome = run_case(case)
                out.write(json.dumps(dataclasses.asdict(outcome)) + "\n")
                out.flush()
                if outcome.verdict in PASSING:
                    shutil.rmtree(case.directory)
    except BaseException:
        traceback.print_exc()
        code = 3
    os._exit(code)


def run_all(seed: int, indices: list[int], starts: list[tuple[str, bytes]], scratch: pathlib.Path,
            jobs: int) -> list[Outcome]:
    """The cases shared out to jobs workers, each a forked process group of its own."""
    workers: dict[int, pathlib.Path] = {}
    try:
        for share in range(jobs):
            results = scratch / f"worker-{share}.txt"
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                os.setpgid(0, 0)
                run_share(seed, indices[share::jobs], starts, scratch, results)
            workers[pid] = results
        failed_workers = []
        while workers:
            pid, status = os.wait()
            results = workers.pop(pid)
            if os.waitstatus_to_exitcode(status) != 0:
                failed_workers.append(results.name)
        if failed_workers:
            raise RuntimeError(f"the fuzz test's own workers failed: {', '.join(failed_workers)}")
    finally:
        for pid in workers:
            os.killpg(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    outcomes = []
    for results in sorted(scratch.glob("worker-*.txt")):
        outcomes += [Outcome(**json.loads(line)) for line in results.read_text().splitlines()]
    return sorted(outcomes, key=lambda outcome: outcome.index)


def main() -> int:
    parser = command_line.Parser("tests.firmware_tools.fuzz_pe_tools", __doc__)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help="the seed of the cases (default: %(default)s)")
    parser.add_argument("--count", type=int, default=DEFAULT_COUNT, help="how many cases (default: %(default)s)")
    parser.add_argument("--case", type=int, action="append", help="run only this case of the seed (repeatable)")
    parser.add_argument("--jobs", type=int, default=default_jobs(), help="runs at once (default: %(default)s)")
    parser.add_argument("--verbose", action="store_true", help="print every case's verdict")
    arguments = parser.parse_args()
    if not SHIPPED.is_file():
        print(f"fuzz_pe_tools: {SHIPPED} is missing (build it: cmake --workflow --preset ia32)", file=sys.stderr)
        return 2

    started = time.monotonic()
    starts = shapes(SHIPPED.read_bytes())
    indices = arguments.case or list(range(arguments.count))
    with tempfile.TemporaryDirectory(prefix="pe-tools-fuzz-") as scratch:
        outcomes = run_all(arguments.seed, indices, starts, pathlib.Path(scratch), max(1, arguments.jobs))
    failed = [outcome for outcome in outcomes if outcome.verdict not in PASSING]
    for outcome in outcomes if arguments.verbose else failed:
        print(f"case {outcome.index} ({outcome.what}): {outcome.verdict}: {outcome.detail}")
    counts = {verdict: sum(outcome.verdict == verdict for outcome in outcomes) for verdict in PASSING + FAILING}
    by_tool = {tool.name: sum(outcome.corpus == tool.name for outcome in outcomes) for tool in TOOLS}
    print(f"fuzz_pe_tools: seed {arguments.seed}, {len(outcomes)} cases ("
          + ", ".join(f"{count} {name}" for name, count in by_tool.items())
          + f") in {time.monotonic() - started:.1f} s: " + ", ".join(f"{counts[v]} {v}" for v in counts))
    if failed:
        print(f"fuzz_pe_tools: {len(failed)} cases failed; one again: "
              f"python3 -B -m tests.firmware_tools.fuzz_pe_tools --seed {arguments.seed} --case {failed[0].index}")
        return 1
    return 0


if __name__ == "__main__":
    # A stopped run takes its children and its scratch directory with it.
    sys.exit(command_line.run("fuzz_pe_tools", main))
