# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every command of the project, found in the sources (each module with a
__main__ guard that is not a unittest module, each package with a __main__.py,
./run and ./insert_peim), answers --help and --version at once: exit status 0,
the help with a whole first paragraph, the version in one line naming the
command and the module's release, and nothing built, installed, started or
written. Each runs in a folder of its own with a PATH that holds python3 and
the three programs the launchers use, and no QEMU, CMake, git or apt-get.
Every command that takes an input file, given one that does not exist, ends
with exit status 2 and one line on stderr that names it."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from firmware import command_line
from firmware.command_line import Status

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAUNCHERS = ("run", "insert_peim", "test")  # the shell commands at the root
TOOLS = ("python3", "sh", "dirname", "readlink")  # what the launchers need to get to python3
SECONDS = 60.0
MISSING = "{scratch}/no-such-input"
GUARD = re.compile(r'^if __name__ == "__main__":\n((?:[ \t]+.*\n|\n)*)', re.M)


@dataclasses.dataclass(frozen=True)
class Command:
    name: str  # ./run, or the module python3 -B -m runs
    missing_input: tuple[str, ...] | None  # arguments naming a missing input (MISSING), None: it takes none
    called: str = ""  # the name it gives itself when it is the engine of a launcher

    @property
    def version_name(self) -> str:
        return self.called or self.name.removeprefix("./")

    def argv(self) -> list[str]:
        if self.name.startswith("./"):
            return [str(ROOT / self.name)]
        return [sys.executable, "-B", "-m", self.name]


# What each command takes as an input file; a command found in the sources but missing here fails the check.
COMMANDS = {command.name: command for command in (
    Command("./run", ("--image", MISSING)),
    Command("./insert_peim", ("--firmware", MISSING, "--list")),
    Command("./test", None),
    Command("test_scheduler", None, "test"),
    Command("firmware.insert_peim", ("--firmware", MISSING, "--list"), "insert_peim"),
    Command("firmware.insert_peim.insert_peim", ("--firmware", MISSING, "--list"), "insert_peim"),
    Command("firmware.packer.bundle", ("--build-dir", "{scratch}", "--source-dir", "{scratch}", "--identity", MISSING,
                                       "--dist-dir", "{scratch}/dist")),
    Command("firmware.packer.package", ("--image", MISSING, "--identity", str(command_line.IDENTITY), "--out-dir",
                                        "{scratch}/out")),
    Command("firmware.packer.te_image", (MISSING, "{scratch}/out.te")),
    Command("platforms.edk2.base_tools", None),
    Command("platforms.emulator.boot_resume", ("--image", MISSING), "run"),
    Command("platforms.instruction_classes", None),
    Command("platforms.real_firmware.platform_peim", ("--pack", MISSING, "--out", "{scratch}/out.ffs")),
    Command("platforms.real_firmware.real_s3", None, "run"),
    Command("scripts.size_report.size_report", (MISSING,)),
    Command("tests.bundle.run_bundle_checks", None),
    Command("tests.commands.check_commands", None),
    Command("tests.edk2.check_bundle_build", ("--bundle", MISSING)),
    Command("tests.emulator.check_faulty_images", None),
    Command("tests.emulator.check_run_command", None),
    Command("tests.emulator.classifier_agreement", None),
    Command("tests.emulator.run_scenarios", ("--image", MISSING)),
    Command("tests.firmware_tools.fuzz_insert_peim", None),
    Command("tests.firmware_tools.fuzz_pe_tools", None),
    Command("tests.firmware_tools.run_tests", None),
    Command("tests.image.run_image_checks", (MISSING,)),
    Command("tests.mutants.run_mutants", None),
    Command("tests.real_firmware.check_faulty_images", ("--ffs", MISSING)),
    Command("tests.real_firmware.check_runner_stop", ("--ffs", MISSING)),
    Command("tests.real_firmware.run_scenarios", ("--ffs", MISSING)),
)}


def found_commands() -> list[str]:
    """The commands in the sources: each module whose __main__ guard does more than unittest.main(), each package
    with a __main__.py, and the launchers."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "*.py"],
                            cwd=ROOT, capture_output=True, text=True, check=True).stdout.split("\0")
    found = [f"./{name}" for name in LAUNCHERS]
    for relative in filter(None, listed):
        path = pathlib.PurePosixPath(relative)
        if path.name == "__main__.py":
            found.append(".".join(path.parent.parts))
            continue
        guard = GUARD.search((ROOT / relative).read_text(encoding="utf-8"))
        if guard and "unittest.main(" not in guard.group(1):
            found.append(".".join(path.with_suffix("").parts))
    return sorted(found)


class Sandbox:
    """A folder of its own for one command: where it runs, its HOME, TMPDIR and cache, and a PATH of TOOLS only."""

    def __init__(self, directory: pathlib.Path):
        self.directory = directory
        self.bin = directory / "bin"
        self.work = directory / "work"
        for folder in (self.bin, self.work, directory / "home", directory / "tmp", directory / "cache"):
            folder.mkdir()
        for tool in TOOLS:
            real = shutil.which(tool)
            if real is None:
                raise RuntimeError(f"{tool} is not installed")
            (self.bin / tool).symlink_to(real)
        self.before = self.contents()

    def contents(self) -> list[str]:
        return sorted(str(path.relative_to(self.directory)) for path in self.directory.rglob("*"))

    def run(self, command: Command, arguments: list[str]) -> subprocess.CompletedProcess[str]:
        environment = {"PATH": str(self.bin), "HOME": str(self.directory / "home"), "LANG": "C.UTF-8",
                       "TMPDIR": str(self.directory / "tmp"), "XDG_CACHE_HOME": str(self.directory / "cache"),
                       "PYTHONPATH": str(ROOT), "PYTHONSAFEPATH": "1"}
        given = [argument.replace("{scratch}", str(self.work)) for argument in arguments]
        return subprocess.run(command.argv() + given, cwd=self.work, env=environment, capture_output=True, text=True,
                              timeout=SECONDS, check=False, stdin=subprocess.DEVNULL)

    def created(self) -> list[str]:
        return sorted(set(self.contents()) - set(self.before))


# What ./test writes while its steps run beside this one: each step's log.
TEST_RUN = ("build", "test-run")


def _project_files() -> dict[str, int]:
    """Every file of the project's tree but git's own and ./test's logs, with its modification time."""
    files = {}
    for path in ROOT.rglob("*"):
        parts = path.relative_to(ROOT).parts
        if ".git" not in parts[:1] and parts[:len(TEST_RUN)] != TEST_RUN and path.is_file():
            files[str(path.relative_to(ROOT))] = path.stat().st_mtime_ns
    return files


def _first_paragraph(help_text: str) -> str:
    """The paragraph after the usage lines: the command's description."""
    paragraphs = help_text.split("\n\n")
    return " ".join(paragraphs[1].split()) if len(paragraphs) > 1 else ""


def check_help_and_version(command: Command, sandbox: Sandbox) -> list[str]:
    problems = []
    shown = sandbox.run(command, ["--help"])
    if (shown.returncode, shown.stderr) != (Status.DONE, "") or not shown.stdout.startswith("usage:"):
        problems.append(f"--help: exit {shown.returncode}, stderr {shown.stderr.strip()[-300:]!r}, "
                        f"stdout {shown.stdout[:80]!r}")
    else:
        description = _first_paragraph(shown.stdout)
        if not description.endswith("."):
            problems.append(f"--help: its description stops mid-sentence: ...{description[-80:]!r}")
        if "--version" not in shown.stdout:
            problems.append("--help does not list --version")
    version = sandbox.run(command, ["--version"])
    expected = command_line.version_line(command.version_name) + "\n"
    if (version.returncode, version.stdout, version.stderr) != (Status.DONE, expected, ""):
        problems.append(f"--version: exit {version.returncode}, stdout {version.stdout[:200]!r} (expected "
                        f"{expected!r}), stderr {version.stderr.strip()[-300:]!r}")
    created = sandbox.created()
    if created:
        problems.append(f"--help and --version made {', '.join(created)}")
    return problems


def check_missing_input(command: Command, sandbox: Sandbox) -> list[str]:
    if command.missing_input is None:
        return []
    ran = sandbox.run(command, list(command.missing_input))
    missing = MISSING.replace("{scratch}", str(sandbox.work))
    lines = ran.stderr.splitlines()
    problems = []
    if ran.returncode != Status.USAGE:
        problems.append(f"exit status {ran.returncode}, expected {Status.USAGE}")
    if len(lines) != 1 or missing not in lines[0] or ran.stdout:
        problems.append(f"expected one line naming {missing} on stderr and nothing on stdout, got stderr "
                        f"{ran.stderr.strip()[-400:]!r}, stdout {ran.stdout[:200]!r}")
    created = sandbox.created()
    if created:
        problems.append(f"made {', '.join(created)}")
    return problems


def _check_command(command: Command) -> list[tuple[str, list[str]]]:
    with tempfile.TemporaryDirectory(prefix="wake-up-type-commands-") as scratch:
        sandbox = Sandbox(pathlib.Path(scratch))
        results = [(f"{command.name}: --help and --version answered, nothing made or started",
                    check_help_and_version(command, sandbox))]
        if command.missing_input is not None:
            results.append((f"{command.name}: a missing input file: exit status 2, one line",
                            check_missing_input(command, sandbox)))
    return results


def check_all() -> list[tuple[str, list[str]]]:
    """(title, problems) per check."""
    found = found_commands()
    unknown = [name for name in found if name not in COMMANDS]
    gone = [name for name in COMMANDS if name not in found]
    results = [("every command in the sources is in the table of commands, and only those",
                [f"{name}: a command the table does not know (add it to COMMANDS)" for name in unknown] +
                [f"{name}: in the table, not in the sources" for name in gone])]
    before = _project_files()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        for checked in pool.map(lambda name: _check_command(COMMANDS.get(name, Command(name, None))), found):
            results += checked
    after = _project_files()
    changed = sorted(path for path in set(before) | set(after) if before.get(path) != after.get(path))
    results.append(("the project's tree is as it was", [f"made or changed: {', '.join(changed[:10])}"] if changed
                    else []))
    return results


def main() -> int:
    command_line.Parser("tests.commands.check_commands", __doc__).parse_args()
    failed = 0
    for title, problems in check_all():
        failed += bool(problems)
        print(f"{'FAIL' if problems else 'PASS'}  {title}")
        for problem in problems:
            print(f"      - {problem}")
    print(f"commands: {'all passed' if not failed else f'{failed} failed'}")
    return Status.FAILED if failed else Status.DONE


if __name__ == "__main__":
    sys.exit(command_line.run("check_commands", main))
