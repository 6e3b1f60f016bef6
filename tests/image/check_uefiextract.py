# SPDX-License-Identifier: BSD-2-Clause-Patent
"""An independent reading of the FFS file by UEFIExtract (Debian's uefitool-cli).

UEFIExtract parses whole volumes only, so the file goes into a minimal volume
first. Its exit status stays 0 whatever it finds: the verdict comes from what
it prints, its report and the info files of its dump."""

import pathlib
import re
import shutil
import subprocess
import tempfile

import module_facts
from artifacts import Artifacts
from firmware_volume import wrap_in_volume

UEFIEXTRACT = "UEFIExtract"
FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
# What it says of every volume without a boot-block (VTF) file: not a fault here.
BENIGN_MESSAGES = {"parse: not a single Volume Top File is found, the image may be corrupted"}
SECTION_SUBTYPES = ["PEI dependency", "PE32 image", "UI"]


def _report_rows(report: str) -> list[list[str]]:
    rows = [[cell.strip() for cell in line.split("|")] for line in report.splitlines()[1:] if "|" in line]
    return [row for row in rows if len(row) >= 6]


def _check_report(report: str, identity: dict[str, str], section_sizes: list[int]) -> list[str]:
    rows = _report_rows(report)
    volumes = [r for r in rows if r[0] == "Volume" and r[5] == f"- {FFS2_GUID}"]
    if len(volumes) != 1:
        return [f"the report shows {len(volumes)} FFSv2 volumes"]
    title = f"-- {identity['FILE_GUID'].upper()} | {identity['BASE_NAME']}"
    index = next((i for i, r in enumerate(rows) if r[0] == "File" and " | ".join(r[5:]) == title), None)
    if index is None:
        return [f"the report shows no file '{title}'"]
    problems = []
    if rows[index][1] != "PEI module":
        problems.append(f"the file's subtype is {rows[index][1]!r}, not 'PEI module'")
    children = []
    for row in rows[index + 1 :]:
        if row[0] != "Section" or not row[5].startswith("--- "):
            break
        children.append((row[1], int(row[3], 16)))
    expected = list(zip(SECTION_SUBTYPES, section_sizes))
    if children != expected:
        shown = ", ".join(f"{kind} of {size:#x} bytes" for kind, size in children)
        wanted = ", ".join(f"{kind} of {size:#x} bytes" for kind, size in expected)
        problems.append(f"the file's sections are [{shown}], expected [{wanted}]")
    return problems


def _info(dump: pathlib.Path, first_line: str) -> list[str]:
    """Lines of the first info.txt of the dump that holds the line first_line."""
    for path in sorted(dump.rglob("info.txt")):
        lines = path.read_text(errors="replace").splitlines()
        if first_line in lines:
            return lines
    return []


def _check_dump(dump: pathlib.Path, identity: dict[str, str]) -> list[str]:
    problems = []
    for path in sorted(dump.rglob("info.txt")):
        for line in path.read_text(errors="replace").splitlines():
            if "invalid" in line.lower():
                problems.append(f"{path.parent.name}: {line}")
    file_info = _info(dump, f"File GUID: {identity['FILE_GUID'].upper()}")
    for field in ("Header checksum", "Data checksum"):
        if not any(re.fullmatch(rf"{field}: [0-9A-F]{{2}}h, valid", line) for line in file_info):
            problems.append(f"UEFIExtract does not call the file's {field.lower()} valid")
    depex_info = _info(dump, "Subtype: PEI dependency")
    if "Parsed expression:" not in depex_info:
        return problems + ["UEFIExtract decoded no dependency expression"]
    parsed = depex_info[depex_info.index("Parsed expression:") + 1 :]
    parsed = [line.strip() for line in parsed if line.strip()]
    if parsed != module_facts.DEPENDENCY_EXPRESSION_TEXT:
        problems.append(f"UEFIExtract decodes the dependency expression as {parsed}")
    return problems


def check_uefiextract(a: Artifacts) -> list[str]:
    """The PEIM under its GUID with its three sections and its decoded expression, nothing invalid."""
    tool = shutil.which(UEFIEXTRACT)
    if tool is None:
        return [f"{UEFIEXTRACT} not found (Debian package uefitool-cli; scripts/install-deps.sh installs it)"]
    volume_bytes = wrap_in_volume(a.ffs.raw)
    with tempfile.TemporaryDirectory() as scratch:
        volume = pathlib.Path(scratch) / "wake_up_type.fd"
        volume.write_bytes(volume_bytes)
        result = subprocess.run([tool, volume.name, "all"], cwd=scratch, capture_output=True, text=True, check=False)
        problems = [f"UEFIExtract says: {line.strip()}" for line in (result.stdout + result.stderr).splitlines()
                    if line.strip() and line.strip() not in BENIGN_MESSAGES]
        report = pathlib.Path(scratch) / f"{volume.name}.report.txt"
        dump = pathlib.Path(scratch) / f"{volume.name}.dump"
        if not report.is_file() or not dump.is_dir():
            return problems + ["UEFIExtract wrote no report or no dump"]
        # Each section's header and body: the expression, the image, the name in UTF-16.
        sizes = [4 + len(module_facts.DEPENDENCY_EXPRESSION), 4 + len(a.image), 4 + 2 * (len(a.identity["BASE_NAME"]) + 1)]
        problems += _check_report(report.read_text(errors="replace"), a.identity, sizes)
        problems += _check_dump(dump, a.identity)
    return problems
