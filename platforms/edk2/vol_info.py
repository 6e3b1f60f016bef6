# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's VolInfo on a firmware volume or image, and what it lists: each
file with its offset, length, attributes, state and type, and each section
with its type and size (VolInfo decodes a depex, a name and a version)."""

from __future__ import annotations

import dataclasses
import pathlib
import re
import subprocess

from platforms.edk2.base_tools import BaseTools, Edk2Error
from platforms.real_firmware import processes

VOLINFO_TIMEOUT = 120.0
FIELD = re.compile(r"^(File Name|File Offset|File Length|File Attributes|File State|File Type):\s+(\S+)")
SECTION = re.compile(r"^\s+Type:\s+(EFI_SECTION_\w+)")
SIZE = re.compile(r"^\s+Size:\s+0x([0-9A-Fa-f]+)")
BUILD_NUMBER = re.compile(r"^\s+Build Number:\s+0x([0-9A-Fa-f]+)")
VERSION_STRING = re.compile(r"^\s+Version String:\s+(.*?)\s*$")


@dataclasses.dataclass
class VolInfoSection:
    type: str  # EFI_SECTION_PE32, ...
    size: int = 0
    details: dict[str, str] = dataclasses.field(default_factory=dict)  # "build number", "version" as it prints them


@dataclasses.dataclass
class VolInfoFile:
    name: str  # upper-case GUID
    offset: int
    length: int
    attributes: int
    state: int
    type: int
    sections: list[VolInfoSection] = dataclasses.field(default_factory=list)


@dataclasses.dataclass(frozen=True)
class VolInfoListing:
    files: list[VolInfoFile]
    errors: list[str]  # lines that say ERROR or WARNING
    text: str

    def file(self, name: str) -> VolInfoFile | None:
        wanted = name.strip("{}").upper()
        return next((entry for entry in self.files if entry.name == wanted), None)


def parse_listing(text: str) -> VolInfoListing:
    files: list[VolInfoFile] = []
    fields: dict[str, str] = {}
    errors = [line.strip() for line in text.splitlines() if re.search(r"\b(ERROR|WARNING)\b", line)]
    for line in text.splitlines():
        if match := FIELD.match(line):
            fields[match.group(1)] = match.group(2)
            if match.group(1) == "File Type":
                files.append(VolInfoFile(fields["File Name"].upper(), int(fields["File Offset"], 16),
                                         int(fields["File Length"], 16), int(fields["File Attributes"], 16),
                                         int(fields["File State"], 16), int(match.group(2), 16)))
                fields = {}
        elif (match := SECTION.match(line)) and files:
            files[-1].sections.append(VolInfoSection(match.group(1)))
        elif files and files[-1].sections:
            section = files[-1].sections[-1]
            if match := SIZE.match(line):
                section.size = int(match.group(1), 16)
            elif match := BUILD_NUMBER.match(line):
                section.details["build number"] = str(int(match.group(1), 16))
            elif match := VERSION_STRING.match(line):
                section.details["version"] = match.group(1)
    return VolInfoListing(files, errors, text)


def vol_info(tools: BaseTools, path: pathlib.Path) -> VolInfoListing:
    """VolInfo's listing of the volume or image; Edk2Error when it fails."""
    try:
        done = processes.run([str(tools.vol_info), str(path)], timeout=VOLINFO_TIMEOUT,
                             env=tools.environment(path.parent))
    except subprocess.TimeoutExpired:
        raise Edk2Error(f"VolInfo did not finish on {path.name} in {VOLINFO_TIMEOUT:g} s (ended)") from None
    listing = parse_listing(done.stdout + done.stderr)
    if done.returncode != 0:
        said = listing.errors[0] if listing.errors else f"exit status {done.returncode}"
        raise Edk2Error(f"VolInfo failed on {path.name}: {said}")
    return listing
