# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's VolInfo on a firmware volume or image, and what it lists: each
file with its offset, length, attributes, state and type, and each section
with its type and size (VolInfo decodes a depex, a name and a version); the
volumes it walks, the one it was given and those inside FV sections, each
with its files.

VolInfo reads one volume: the one at the start of the file or at --offset.
It decodes a GUID-defined section with the tool that GuidedSectionTools.txt
beside the file names for its GUID (a CRC32 section it reads itself), run
through the shell as "TOOL -d -o OUT IN"; without one it stops at the
section with an error. It shows no volume's name GUID, and no size of a
volume inside a section but the section's."""

from __future__ import annotations

import dataclasses
import pathlib
import re
import signal
import subprocess

from platforms.edk2.base_tools import BaseTools, Edk2Error
from platforms.real_firmware import processes

VOLINFO_TIMEOUT = 120.0
FIELD = re.compile(r"^(File Name|File Offset|File Length|File Attributes|File State|File Type):\s+(\S+)(?:\s+(\S+))?")
SECTION = re.compile(r"^\s+Type:\s+(EFI_SECTION_\w+)")
SIZE = re.compile(r"^\s+Size:\s+0x([0-9A-Fa-f]+)")
BUILD_NUMBER = re.compile(r"^\s+Build Number:\s+0x([0-9A-Fa-f]+)")
VERSION_STRING = re.compile(r"^\s+Version String:\s+(.*?)\s*$")
UI_STRING = re.compile(r"^\s+String:\s(.*?)\s*$")
VOLUME_SIZE = re.compile(r"^Total Volume Size:\s+0x([0-9A-Fa-f]+)")
CHILD_VOLUME_START = "/------------ Firmware Volume section start"
CHILD_VOLUME_END = "\\------------ Firmware Volume section end"
ENCAPSULATION_START = "/------------ Encapsulation section start"
ENCAPSULATION_END = "\\------------ Encapsulation section end"
DEFINITION_GUID = re.compile(r"^\s+SectionDefinitionGuid:\s+(\S+)")
# What VolInfo's Error() prints: "VolInfo: ERROR 0003: what", then "  detail" on a line of its own.
ERROR_LINE = re.compile(r"\b(ERROR|WARNING)\b")
# The GUID-defined sections VolInfo is given a tool for: LZMA, as OVMF and our tool's volumes use it.
LZMA_GUID = "ee4e5898-3914-4259-9d6e-dc7bd79403cf"
GUIDED_SECTION_TOOLS = "GuidedSectionTools.txt"
# A section's header: 4 bytes, or 8 where Size holds 0xFFFFFF and ExtendedSize follows.
SECTION_HEADER_SIZE, SECTION2_HEADER_SIZE, SECTION_SIZE_IN_EXTENDED = 4, 8, 0xFFFFFF


@dataclasses.dataclass
class VolInfoSection:
    type: str  # EFI_SECTION_PE32, ...
    size: int = 0
    # "build number", "version" (VERSION), "name" (USER_INTERFACE), as it prints them
    details: dict[str, str] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class VolInfoFile:
    name: str  # upper-case GUID
    offset: int
    length: int
    attributes: int
    state: int
    type: int
    type_name: str  # as VolInfo prints it: EFI_FV_FILETYPE_PEIM, ...; "" for a type it does not know
    sections: list[VolInfoSection] = dataclasses.field(default_factory=list)

    @property
    def ui_name(self) -> str | None:
        return next((s.details["name"] for s in self.sections if "name" in s.details), None)


@dataclasses.dataclass
class VolInfoVolume:
    size: int  # the volume's own: Total Volume Size; inside a section: the section's size less its header
    depth: int  # 0 for the volume given, one more for each FV section around it
    files: list[VolInfoFile] = dataclasses.field(default_factory=list)


@dataclasses.dataclass(frozen=True)
class VolInfoListing:
    files: list[VolInfoFile]  # of every volume, in the order printed
    volumes: list[VolInfoVolume]  # depth first, in the order printed
    errors: list[str]  # what it said of an error or a warning, one line each (its detail line joined)
    text: str

    def file(self, name: str) -> VolInfoFile | None:
        wanted = name.strip("{}").upper()
        return next((entry for entry in self.files if entry.name == wanted), None)


# What VolInfo says as it gives up each level around the error it met (the file, the FV section, the
# encapsulation section, the volume): said after another error, they say nothing of their own.
UNWINDING = ("VolInfo: ERROR 0003: error parsing FV image failed to parse a file in the FV",
             "VolInfo: ERROR 0003: printing of FV section contents failed",
             "VolInfo: ERROR 0003: parse of decoded GUIDED section failed",
             "VolInfo: ERROR 0003: parse of CRC32 GUIDED section failed",
             "VolInfo: ERROR 0003: failed to parse section")


def _errors(lines: list[str]) -> list[str]:
    errors: list[str] = []
    for index, line in enumerate(lines):
        if not ERROR_LINE.search(line):
            continue
        detail = lines[index + 1] if index + 1 < len(lines) else ""
        joined = line.strip()
        if line.startswith("VolInfo: ") and detail.startswith("  ") and not FIELD.match(detail.strip()):
            joined += " " + detail.strip()
        if not (errors and joined in UNWINDING):
            errors.append(joined)
    return errors


def _empty_encapsulations(lines: list[str]) -> list[str]:
    """VolInfo says nothing of a GUID-defined section its tool decoded to nothing (the tool failed): it lists
    the encapsulation as empty. Said here, one line each."""
    found = []
    file_name, guid = "", ""
    for line, following in zip(lines, lines[1:]):
        if match := FIELD.match(line):
            if match.group(1) == "File Name":
                file_name = match.group(2).upper()
        elif match := DEFINITION_GUID.match(line):
            guid = match.group(1).upper()
        elif line.startswith(ENCAPSULATION_START) and following.startswith(ENCAPSULATION_END):
            found.append(f"VolInfo lists the GUID-defined section {guid} of file {file_name} as empty: its tool "
                         "decoded nothing")
    return found


def parse_listing(text: str) -> VolInfoListing:
    lines = text.splitlines()
    files: list[VolInfoFile] = []
    volumes: list[VolInfoVolume] = []
    # The volumes being walked, innermost last, each with the file whose sections are being listed.
    walking: list[tuple[VolInfoVolume, list[VolInfoFile]]] = []
    fields: dict[str, str] = {}
    for line in lines:
        current = walking[-1][1][-1] if walking and walking[-1][1] else None
        section = current.sections[-1] if current is not None and current.sections else None
        if match := VOLUME_SIZE.match(line):
            volume = VolInfoVolume(int(match.group(1), 16), 0)
            volumes.append(volume)
            walking = [(volume, [])]
        elif line.startswith(CHILD_VOLUME_START):
            size = section.size if section is not None else 0
            header = SECTION2_HEADER_SIZE if size >= SECTION_SIZE_IN_EXTENDED else SECTION_HEADER_SIZE
            volume = VolInfoVolume(max(0, size - header), len(walking))
            volumes.append(volume)
            walking.append((volume, []))
        elif line.startswith(CHILD_VOLUME_END):
            if len(walking) > 1:
                walking.pop()
        elif match := FIELD.match(line):
            fields[match.group(1)] = match.group(2)
            if match.group(1) == "File Type":
                entry = VolInfoFile(fields.get("File Name", "").upper(), int(fields.get("File Offset", "0"), 16),
                                    int(fields.get("File Length", "0"), 16),
                                    int(fields.get("File Attributes", "0"), 16),
                                    int(fields.get("File State", "0"), 16), int(match.group(2), 16),
                                    match.group(3) or "")
                files.append(entry)
                if walking:
                    walking[-1][0].files.append(entry)
                    walking[-1][1].append(entry)
                fields = {}
        elif (match := SECTION.match(line)) and current is not None:
            current.sections.append(VolInfoSection(match.group(1)))
        elif section is not None:
            if match := SIZE.match(line):
                section.size = int(match.group(1), 16)
            elif match := BUILD_NUMBER.match(line):
                section.details["build number"] = str(int(match.group(1), 16))
            elif match := VERSION_STRING.match(line):
                section.details["version"] = match.group(1)
            elif (match := UI_STRING.match(line)) and section.type == "EFI_SECTION_USER_INTERFACE":
                section.details["name"] = match.group(1)
    return VolInfoListing(files, volumes, _errors(lines) + _empty_encapsulations(lines), text)


def write_guided_section_tools(tools: BaseTools, folder: pathlib.Path) -> None:
    """GuidedSectionTools.txt in folder, for VolInfo on a file there: LZMA decoded by LzmaCompress (by its
    path; by its name, which the environment's PATH finds, where the path holds a space VolInfo would split
    at)."""
    path = str(tools.lzma_compress)
    tool = "LzmaCompress" if any(character.isspace() for character in path) else path
    (folder / GUIDED_SECTION_TOOLS).write_text(f"{LZMA_GUID} LZMA {tool}\n")


@dataclasses.dataclass(frozen=True)
class VolInfoRun:
    status: int  # VolInfo's exit status (negative: the signal that ended it)
    listing: VolInfoListing
    stderr: list[str]  # what the tools it ran printed there (the shell's, LzmaCompress's)


def run_vol_info(tools: BaseTools, path: pathlib.Path, offset: int = 0,
                 timeout: float = VOLINFO_TIMEOUT) -> VolInfoRun:
    """VolInfo on the volume at offset of the file, whatever it says; Edk2Error when it does not finish or
    prints more than OUTPUT_LIMIT. It runs beside the file and is given its name, so that what it says of
    one file names no folder; what it prints goes to files beside it."""
    # A write past OUTPUT_LIMIT ends it (SIGXFSZ): prlimit sets the limit and runs it in its place.
    command = ["prlimit", f"--fsize={OUTPUT_LIMIT}", "--", str(tools.vol_info),
               *(["--offset", f"{offset:#x}"] if offset else []), path.name]
    where = f" at {offset:#x}" if offset else ""
    out, err = path.parent / f"{path.name}.volinfo", path.parent / f"{path.name}.volinfo-errors"
    try:
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            process = processes.start(command, stdout=stdout, stderr=stderr, env=tools.environment(path.parent),
                                      cwd=path.parent)
        try:
            status = process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Edk2Error(f"VolInfo did not finish on the volume{where} of {path.name} in {timeout:g} s "
                            "(ended)") from None
        finally:
            processes.end(process, grace=0.5)
        if status == -signal.SIGXFSZ:
            raise Edk2Error(f"VolInfo printed more than {OUTPUT_LIMIT >> 20} MiB on the volume{where} of "
                            f"{path.name} (ended): it walks a section of size 0 for ever")
        text, errors = out.read_text(errors="replace"), err.read_text(errors="replace")
    except OSError as error:
        raise Edk2Error(f"VolInfo could not run: {error}") from None
    finally:
        out.unlink(missing_ok=True)
        err.unlink(missing_ok=True)
    return VolInfoRun(status, parse_listing(text), [line.strip() for line in errors.splitlines() if line.strip()])


# Far more than any volume's listing (OVMF's whole image: 4,000 lines): past it VolInfo is in a loop.
OUTPUT_LIMIT = 32 << 20


def vol_info(tools: BaseTools, path: pathlib.Path) -> VolInfoListing:
    """VolInfo's listing of the volume or image; Edk2Error when it fails."""
    done = run_vol_info(tools, path)
    # What the tools it ran said on stderr (the shell that did not find one, say) is said of the listing too.
    listing = dataclasses.replace(done.listing, errors=done.listing.errors + done.stderr)
    if done.status != 0:
        said = listing.errors[0] if listing.errors else f"exit status {done.status}"
        raise Edk2Error(f"VolInfo failed on {path.name}: {said}")
    return listing
