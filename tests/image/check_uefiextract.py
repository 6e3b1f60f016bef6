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

from tests.image import module_facts
from tests.image.artifacts import Artifacts
from tests.image.firmware_volume import wrap_in_volume

UEFIEXTRACT = "UEFIExtract"
FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
# What it says of every volume without a boot-block (VTF) file: not a fault here.
BENIGN_MESSAGES = {"parse: not a single Volume Top File is found, the image may be corrupted"}
SECTION_SUBTYPES = ["PEI dependency", "PE32 image", "UI", "Version"]
TE_SECTION_SUBTYPES = ["PEI dependency", "Raw", "TE image", "UI", "Version"]


def _report_rows(report: str) -> list[list[str]]:
    rows = [[cell.strip() for cell in line.split("|")] for line in report.splitlines()[1:] if "|" in line]
    return [row for row in rows if len(row) >= 6]


def _check_report(report: str, identity: dict[str, str], guid: str, sections: list[tuple[str, int]]) -> list[str]:
    rows = _report_rows(report)
    volumes = [r for r in rows if r[0] == "Volume" and r[5] == f"- {FFS2_GUID}"]
    if len(volumes) != 1:
        return [f"the report shows {len(volumes)} FFSv2 volumes"]
    title = f"-- {guid.upper()} | {identity['BASE_NAME']}"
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
    expected = sections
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


def _check_dump(dump: pathlib.Path, guid: str, identity: dict[str, str]) -> list[str]:
    problems = []
    for path in sorted(dump.rglob("info.txt")):
        for line in path.read_text(errors="replace").splitlines():
            if "invalid" in line.lower():
                problems.append(f"{path.parent.name}: {line}")
    file_info = _info(dump, f"File GUID: {guid.upper()}")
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
    version_info = _info(dump, "Subtype: Version")
    if not version_info:
        return problems + ["UEFIExtract shows no Version section"]
    for label, expected in (("Build number", identity["BUILD_NUMBER"]), ("Version string", identity["VERSION_STRING"])):
        shown = next((line.split(": ", 1)[1] for line in version_info if line.startswith(f"{label}: ")), None)
        if shown != expected:
            problems.append(f"UEFIExtract reads the Version section's {label.lower()} as {shown!r}, "
                            f"expected {expected!r}")
    return problems


def _check_file(a: Artifacts, ffs: bytes, guid: str, sections: list[tuple[str, int]]) -> tuple[list[str], list[str]]:
    """Problems with the file in a volume, and the info lines of its image section."""
    tool = shutil.which(UEFIEXTRACT)
    if tool is None:
        return [f"{UEFIEXTRACT} not found (Debian package uefitool-cli; scripts/install-deps.sh installs it)"], []
    volume_bytes = wrap_in_volume(ffs)
    with tempfile.TemporaryDirectory() as scratch:
        volume = pathlib.Path(scratch) / "wake_up_type.fd"
        volume.write_bytes(volume_bytes)
        result = subprocess.run([tool, volume.name, "all"], cwd=scratch, capture_output=True, text=True, check=False)
        problems = [f"UEFIExtract says: {line.strip()}" for line in (result.stdout + result.stderr).splitlines()
                    if line.strip() and line.strip() not in BENIGN_MESSAGES]
        report = pathlib.Path(scratch) / f"{volume.name}.report.txt"
        dump = pathlib.Path(scratch) / f"{volume.name}.dump"
        if not report.is_file() or not dump.is_dir():
            return problems + ["UEFIExtract wrote no report or no dump"], []
        problems += _check_report(report.read_text(errors="replace"), a.identity, guid, sections)
        problems += _check_dump(dump, guid, a.identity)
        image_subtype = next(kind for kind, _ in sections if kind.endswith(" image"))
        return problems, _info(dump, f"Subtype: {image_subtype}")


def _depex_name_and_version_sizes(a: Artifacts) -> tuple[int, int, int]:
    """Each section's header and body: the expression, the name in UTF-16, the
    build number and the version in UTF-16."""
    return (4 + len(module_facts.DEPENDENCY_EXPRESSION), 4 + 2 * (len(a.identity["BASE_NAME"]) + 1),
            4 + 2 + 2 * (len(a.identity["VERSION_STRING"]) + 1))


def check_uefiextract(a: Artifacts) -> list[str]:
    """The PEIM under its GUID with its four sections, its decoded expression and version, nothing invalid."""
    depex, name, version = _depex_name_and_version_sizes(a)
    sizes = [depex, 4 + len(a.image), name, version]
    return _check_file(a, a.ffs.raw, a.identity["FILE_GUID"], list(zip(SECTION_SUBTYPES, sizes)))[0]


def check_te_uefiextract(a: Artifacts) -> list[str]:
    """The TE file the same way, and the TE header as UEFIExtract reads it, against the PE32."""
    depex, name, version = _depex_name_and_version_sizes(a)
    pad = next((s.size for s in a.te_ffs.sections if s.type == module_facts.EFI_SECTION_RAW), None)
    subtypes = TE_SECTION_SUBTYPES if pad is not None else [t for t in TE_SECTION_SUBTYPES if t != "Raw"]
    sizes = [depex] + ([pad] if pad is not None else []) + [4 + len(a.te), name, version]
    problems, info = _check_file(a, a.te_ffs.raw, a.identity["TE_FILE_GUID"], list(zip(subtypes, sizes)))
    if not info:
        return problems + ["UEFIExtract shows no TE image section"]
    pe = a.pe
    # What the PE32 says, in the form UEFIExtract prints it.
    stripped = pe.sections[0].header_offset
    expected = [
        f"Number of sections: {len(pe.sections)}",
        f"Subsystem: {pe.subsystem:02X}h",
        f"Stripped size: {stripped:X}h ({stripped})",
        f"Address of entry point: {pe.entry_rva:X}h",
        f"Image base: {pe.image_base:X}h",
        f"Adjusted image base: {pe.image_base + stripped - 40:X}h",
    ]
    problems += [f"UEFIExtract does not read the TE header as the PE32 says: no '{line}'" for line in expected
                 if line not in info]
    return problems
