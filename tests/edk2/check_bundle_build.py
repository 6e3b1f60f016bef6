# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's own build takes the release bundle as an integrator does, and what
it makes is what we ship: BaseTools built from the EDK II tree, the minimal
platform (minimal_platform.py) built with the bundle's files unchanged under
both rules, then

- the PE32 rule's FFS file equals wake_up_type.ffs but for the checksum
  attribute and the two checksums;
- the TE rule's TE section is wake_up_type.te, its other sections ours;
- GenFw -t of wake_up_type.efi writes wake_up_type.te;
- VolInfo and UEFIExtract read both volumes and find our PEIM in them.

Then the faults these checks must catch, each planted in a copy of the bundle,
must each fail with a message that names it. Exits 0 when all held and every
fault was caught, 1 when a check failed or a fault was missed, 3 when the
tools or the bundle could not be had.

    python3 -B -m tests.edk2.check_bundle_build [--bundle DIR] [--only TEXT]
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

from firmware import command_line
from tests.image.check_uefiextract import BENIGN_MESSAGES, UEFIEXTRACT
from tests.image.faults import refresh_checksums
from tests.image.ffs_parser import FfsFormatError, parse_ffs
from tests.image.module_facts import EFI_SECTION_VERSION
from tests.edk2 import ffs_compare
from platforms.edk2.base_tools import BaseTools, Edk2Error, ensure_base_tools
from platforms.edk2.bundle_files import BundleFiles, read_bundle
from platforms.edk2.minimal_platform import build_minimal
from platforms.edk2.vol_info import vol_info
from platforms.real_firmware import processes

FFS_NAME, TE_FFS_NAME, TE_NAME, IMAGE_NAME = "wake_up_type.ffs", "wake_up_type_te.ffs", "wake_up_type.te", \
    "wake_up_type.efi"
PE32_RULE, TE_RULE = "WAKE_UP_TYPE_PE32", "WAKE_UP_TYPE_TE"
TOOL_TIMEOUT = 120.0
# What VolInfo and UEFIExtract must list of our file under each rule.
VOLINFO_SECTIONS = {PE32_RULE: ["EFI_SECTION_PEI_DEPEX", "EFI_SECTION_PE32", "EFI_SECTION_USER_INTERFACE",
                                "EFI_SECTION_VERSION"],
                    TE_RULE: ["EFI_SECTION_PEI_DEPEX", "EFI_SECTION_RAW", "EFI_SECTION_TE",
                              "EFI_SECTION_USER_INTERFACE", "EFI_SECTION_VERSION"]}
UEFIEXTRACT_SECTIONS = {PE32_RULE: ["PEI dependency", "PE32 image", "UI", "Version"],
                        TE_RULE: ["PEI dependency", "Raw", "TE image", "UI", "Version"]}
EFI_FILE_DATA_VALID = 0x04


@dataclasses.dataclass
class Judgement:
    results: list[tuple[str, list[str]]] = dataclasses.field(default_factory=list)  # (check, its problems)

    def add(self, name: str, check: Callable[[], list[str]]) -> None:
        try:
            problems = check()
        except (Edk2Error, ValueError, OSError) as error:
            problems = [str(error)]
        self.results.append((name, problems))

    @property
    def problems(self) -> list[str]:
        return [problem for _, problems in self.results for problem in problems]


def _our_file(bundle: BundleFiles, name: str) -> bytes:
    return (bundle.directory / name).read_bytes()


def _check_pe32_rule(bundle: BundleFiles, volume: pathlib.Path) -> list[str]:
    return ffs_compare.compare_files(ffs_compare.peim_in_volume(volume), _our_file(bundle, FFS_NAME), FFS_NAME)


def _check_te_rule(bundle: BundleFiles, volume: pathlib.Path) -> list[str]:
    return ffs_compare.compare_te_file(ffs_compare.peim_in_volume(volume), _our_file(bundle, TE_FFS_NAME),
                                       _our_file(bundle, TE_NAME), TE_FFS_NAME)


def _check_gen_fw(tools: BaseTools, bundle: BundleFiles, scratch: pathlib.Path) -> list[str]:
    out = scratch / "gen_fw.te"
    done = processes.run([str(tools.gen_fw), "-t", "-o", str(out), str(bundle.directory / IMAGE_NAME)],
                         timeout=TOOL_TIMEOUT)
    if done.returncode != 0:
        return [f"GenFw -t refused {IMAGE_NAME}: {(done.stdout + done.stderr).strip().splitlines()[-1:]}"]
    made, ours = out.read_bytes(), _our_file(bundle, TE_NAME)
    if made != ours:
        first = next((i for i, (a, b) in enumerate(zip(made, ours)) if a != b), min(len(made), len(ours)))
        return [f"GenFw -t of {IMAGE_NAME} writes {len(made)} bytes that differ from {TE_NAME} ({len(ours)} bytes) "
                f"at offset 0x{first:X}"]
    return []


def _version_of(bundle: BundleFiles) -> dict[str, str]:
    try:
        ffs = parse_ffs(_our_file(bundle, FFS_NAME))
    except FfsFormatError as error:
        raise ValueError(f"{FFS_NAME}: {error}") from None
    body = next((s.body for s in ffs.sections if s.type == EFI_SECTION_VERSION), b"\0\0")
    return {"build number": str(int.from_bytes(body[:2], "little")),
            "version": body[2:].decode("utf-16-le", "replace").split("\0", 1)[0]}


def _check_vol_info(tools: BaseTools, bundle: BundleFiles, rule: str, volume: pathlib.Path) -> list[str]:
    listing = vol_info(tools, volume)
    name = ffs_compare.peim_name(volume)
    problems = [f"VolInfo on the {rule} volume: {line}" for line in listing.errors]
    found = listing.file(name)
    if found is None:
        return problems + [f"VolInfo lists no file {name} in the {rule} volume"]
    if found.type != 0x06:
        problems.append(f"VolInfo lists {name} with type 0x{found.type:02X}, not a PEIM")
    if not ~found.state & EFI_FILE_DATA_VALID:  # erase polarity 1: a set bit is stored clear
        problems.append(f"VolInfo shows State 0x{found.state:02X} for {name}: not data valid")
    kinds = [section.type for section in found.sections]
    if kinds != VOLINFO_SECTIONS[rule]:
        problems.append(f"VolInfo lists the sections {kinds} in {name}, expected {VOLINFO_SECTIONS[rule]}")
    version: dict[str, str] = next((s.details for s in found.sections if s.type == "EFI_SECTION_VERSION"), {})
    if version != _version_of(bundle):
        problems.append(f"VolInfo reads the Version section as {version}, {FFS_NAME} says {_version_of(bundle)}")
    return problems


def _check_uefiextract(rule: str, volume: pathlib.Path, scratch: pathlib.Path) -> list[str]:
    tool = shutil.which(UEFIEXTRACT)
    if tool is None:
        return [f"{UEFIEXTRACT} not found (Debian package uefitool-cli; scripts/install-deps.sh installs it)"]
    folder = scratch / f"uefiextract-{rule}"
    folder.mkdir()
    shutil.copyfile(volume, folder / volume.name)
    done = processes.run([tool, volume.name, "all"], timeout=TOOL_TIMEOUT, cwd=folder)
    problems = [f"UEFIExtract on the {rule} volume says: {line.strip()}"
                for line in (done.stdout + done.stderr).splitlines()
                if line.strip() and line.strip() not in BENIGN_MESSAGES]
    report = folder / f"{volume.name}.report.txt"
    if not report.is_file():
        return problems + [f"UEFIExtract wrote no report of the {rule} volume"]
    rows = [[cell.strip() for cell in line.split("|")] for line in report.read_text(errors="replace").splitlines()[1:]]
    name = ffs_compare.peim_name(volume)
    index = next((i for i, row in enumerate(rows) if row[0] == "File" and f"-- {name}" in row[5:6]), None)
    if index is None:
        return problems + [f"UEFIExtract's report of the {rule} volume shows no file {name}"]
    sections = []
    for row in rows[index + 1:]:
        if row[0] != "Section":
            break
        sections.append(row[1])
    if sections != UEFIEXTRACT_SECTIONS[rule]:
        problems.append(f"UEFIExtract shows the sections {sections} in {name}, expected {UEFIEXTRACT_SECTIONS[rule]}")
    for info in sorted((folder / f"{volume.name}.dump").rglob("info.txt")):
        problems += [f"UEFIExtract on the {rule} volume: {info.parent.name}: {line}"
                     for line in info.read_text(errors="replace").splitlines() if "invalid" in line.lower()]
    return problems


def judge(tools: BaseTools, bundle: BundleFiles, scratch: pathlib.Path) -> Judgement:
    """Every check of what the minimal platform makes of the bundle in scratch."""
    judgement = Judgement()
    built = None

    def build() -> list[str]:
        nonlocal built
        built = build_minimal(tools, bundle, scratch / "workspace")
        return []

    judgement.add("the minimal platform builds the bundle's files under both rules", build)
    if built is None:
        return judgement
    volumes = built.volumes
    judgement.add(f"{PE32_RULE}: GenFds's FFS file is {FFS_NAME} but for the checksum attribute and the checksums",
                  lambda: _check_pe32_rule(bundle, volumes[PE32_RULE]))
    judgement.add(f"{TE_RULE}: GenFds's TE section is {TE_NAME}, its depex, UI and Version sections ours",
                  lambda: _check_te_rule(bundle, volumes[TE_RULE]))
    judgement.add(f"GenFw -t of {IMAGE_NAME} is {TE_NAME}", lambda: _check_gen_fw(tools, bundle, scratch))
    for rule, volume in volumes.items():
        judgement.add(f"VolInfo reads the {rule} volume", lambda: _check_vol_info(tools, bundle, rule, volume))
        judgement.add(f"UEFIExtract reads the {rule} volume", lambda: _check_uefiextract(rule, volume, scratch))
    return judgement


# --- faults planted in a copy of the bundle -------------------------------------------------------

def _replace_once(data: bytes, old: bytes, new: bytes, where: str) -> bytes:
    if data.count(old) != 1:
        raise ValueError(f"{where} no longer holds {old!r} once: update this fault")
    return data.replace(old, new)


def _rule_line_dropped(rules: bytes, rule: str, line_start: bytes) -> bytes:
    start = rules.index(f"[Rule.Common.PEIM.{rule}]".encode())
    end = rules.index(b"}", start)
    block = rules[start:end].split(b"\r\n")
    kept = [line for line in block if not line.strip().startswith(line_start)]
    if len(kept) != len(block) - 1:
        raise ValueError(f"the rule {rule} no longer holds one line starting {line_start!r}: update this fault")
    return rules[:start] + b"\r\n".join(kept) + rules[end:]


def _build_number_one(ffs: bytes) -> bytes:
    """The Version section as 1.0 shipped it: build number 1."""
    version = next(s for s in parse_ffs(ffs).sections if s.type == EFI_SECTION_VERSION)
    data = bytearray(ffs)
    data[version.offset + 4:version.offset + 6] = (1).to_bytes(2, "little")
    return refresh_checksums(bytes(data))


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    file: str  # the bundle file it changes
    change: Callable[[bytes], bytes]
    words: tuple[str, ...]  # one problem must hold them all


RULES = "wake_up_type_rules.fdf.inc"
FAULTS = (
    Fault("a rules file with '!include' in a comment, as 1.0 shipped it", RULES,
          lambda data: _replace_once(data, b"#  Include this file once", b"#  !include this file once", RULES),
          ("reading the DSC, FDF and INFs", "include file does not exist", "!include this file")),
    Fault("a rules file whose PE32 rule makes no Version section", RULES,
          lambda data: _rule_line_dropped(data, PE32_RULE, b"VERSION"),
          (PE32_RULE, "no VERSION section")),
    Fault("an FFS file whose Version section says build number 1, as 1.0 shipped it", FFS_NAME, _build_number_one,
          ("the Version section differs", "build number 0", "build number 1")),
    Fault("an INF whose FILE_GUID differs from the FFS file's name", "wake_up_type.inf",
          lambda data: _replace_once(data, b"FILE_GUID      = 7E77E220-0DC1-4C96-950E-DC59B17EE7B3",
                                     b"FILE_GUID      = 7E77E220-0DC1-4C96-950E-DC59B17EE7B4", "the INF"),
          ("named 7E77E220-0DC1-4C96-950E-DC59B17EE7B4", "FILE_GUID")),
    Fault("a rule that drops PEI_DEPEX", RULES, lambda data: _rule_line_dropped(data, PE32_RULE, b"PEI_DEPEX"),
          (PE32_RULE, "no PEI_DEPEX section")),
)


def check_fault(tools: BaseTools, bundle: BundleFiles, fault: Fault, scratch: pathlib.Path) -> tuple[bool, str]:
    """(caught, why): the judgement of a copy of the bundle with the fault planted."""
    copy = scratch / "bundle"
    shutil.copytree(bundle.directory, copy)
    target = copy / fault.file
    target.write_bytes(fault.change(target.read_bytes()))
    judgement = judge(tools, read_bundle(copy), scratch)
    for check, problems in judgement.results:
        for problem in problems:
            if all(word in f"{check}: {problem}" for word in fault.words):
                return True, f"{check}: {problem}"
    seen = "; ".join(judgement.problems) or "every check passed"
    return False, f"no problem holds {list(fault.words)} ({seen})"


def main() -> int:
    parser = command_line.Parser("tests.edk2.check_bundle_build", __doc__, description=(
        "EDK II's own build takes the release bundle as an integrator does, and what it makes is what we ship: "
        "BaseTools built from the EDK II tree, the minimal platform built with the bundle's files unchanged under "
        "both rules, its FFS files, TE image and volumes held against ours, then the faults these checks must "
        "catch planted one at a time."))
    parser.add_argument("--bundle", type=command_line.input_folder,
                        help="the bundle folder (default: the one in dist/)")
    parser.add_argument("--only", metavar="TEXT", help="of the planted faults only those whose name holds TEXT")
    arguments = parser.parse_args()
    processes.stop_on_signals()
    started = time.monotonic()
    try:
        tools = ensure_base_tools()
        bundle = read_bundle(arguments.bundle)
        print(f"EDK II BaseTools from {tools.tree.name} ({time.monotonic() - started:.1f} s)")
        return run(tools, bundle, arguments.only, started)
    except Edk2Error as error:
        print(f"check_bundle_build: {error}", file=sys.stderr)
        return 3
    except processes.Stopped as stop:
        print(f"check_bundle_build: {stop}: every build ended, every temporary folder removed", file=sys.stderr)
        return stop.exit_status


def run(tools: BaseTools, bundle: BundleFiles, only: str | None, started: float) -> int:
    faults = [fault for fault in FAULTS if only is None or only in fault.name]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="wut-edk2-") as scratch:
        folders = [pathlib.Path(scratch) / str(index) for index in range(len(faults) + 1)]
        for folder in folders:
            folder.mkdir()
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(folders)) as pool:
            judged = pool.submit(judge, tools, bundle, folders[0])
            planted = [pool.submit(check_fault, tools, bundle, fault, folder)
                       for fault, folder in zip(faults, folders[1:])]
            for name, problems in judged.result().results:
                failed += bool(problems)
                print(f"{'FAIL' if problems else 'ok'}   {name}")
                for problem in problems:
                    print(f"       - {problem}")
            for fault, future in zip(faults, planted):
                try:
                    caught, why = future.result()
                except (Edk2Error, ValueError, OSError, subprocess.SubprocessError) as error:
                    caught, why = False, f"could not be planted: {error}"
                failed += not caught
                print(f"{'ok  ' if caught else 'MISSED'} planted: {fault.name}\n       {why}")
    print(f"\n{'all passed' if not failed else f'{failed} failed'} in {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
