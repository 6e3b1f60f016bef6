# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What EDK II's build made of our files, against the ready FFS files: each
difference named by the field or section it is in. Two fields may differ by
design: FFS_ATTRIB_CHECKSUM (GenFds leaves it clear and writes the fixed data
checksum 0xAA; ours set it, with a real data checksum) and so the two
checksums. State is what the volume stores, not part of a lone file."""

from __future__ import annotations

import dataclasses
import pathlib

from firmware.formats import fv_sections
from firmware.formats.errors import FormatError
from firmware.formats.ffs_file import EFI_FFS_FILE_HEADER, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM
from firmware.formats.fv_sections import (EFI_SECTION_PE32, EFI_SECTION_PEI_DEPEX, EFI_SECTION_RAW, EFI_SECTION_TE,
                                          EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION, Section, ucs2_string,
                                          version_of)
from firmware.formats.fv_volume import FfsEntry, find_volumes, read_ffs_file
from firmware.formats.guid import registry_text

SECTION_NAMES = {EFI_SECTION_PEI_DEPEX: "PEI_DEPEX", EFI_SECTION_PE32: "PE32", EFI_SECTION_TE: "TE",
                 EFI_SECTION_USER_INTERFACE: "UI", EFI_SECTION_VERSION: "VERSION", EFI_SECTION_RAW: "RAW"}


@dataclasses.dataclass(frozen=True)
class ReadFile:
    entry: FfsEntry
    sections: list[Section]


def _read(raw: bytes) -> ReadFile:
    entry = read_ffs_file(raw)
    return ReadFile(entry, fv_sections.walk_sections(entry.data, "the file"))


def _without_checksums(raw: bytes) -> bytes:
    """The file with both checksums, State and FFS_ATTRIB_CHECKSUM cleared, the rest as it is."""
    header = EFI_FFS_FILE_HEADER.read(raw)
    cleared = dataclasses.replace(header, IntegrityCheckHeader=0, IntegrityCheckFile=0, State=0,
                                  Attributes=header.Attributes & ~FFS_ATTRIB_CHECKSUM & 0xFF)
    return cleared.pack() + raw[EFI_FFS_FILE_HEADER.SIZE :]


def peim_in_volume(path: pathlib.Path) -> bytes:
    """The one PEIM file of the volume GenFds wrote, as stored there."""
    try:
        volumes = find_volumes(path.read_bytes())
    except (OSError, FormatError) as error:
        raise ValueError(f"{path.name} cannot be read as a firmware volume: {error}") from None
    peims = [entry.raw for _, volume in volumes for entry in volume.files if entry.type == EFI_FV_FILETYPE_PEIM]
    if len(peims) != 1:
        raise ValueError(f"{path.name} holds {len(peims)} PEIM files, not one")
    return peims[0]


def peim_name(path: pathlib.Path) -> str:
    """The file GUID of the one PEIM of the volume GenFds wrote."""
    return registry_text(read_ffs_file(peim_in_volume(path)).name)


def version_text(body: bytes) -> str:
    version = version_of(body)
    if version is None:
        return f"{len(body)} bytes, too few for a build number"
    return f"build number {version[0]}, version {version[1]!r}"


def _section_difference(name: str, made: Section, ours: Section, our_name: str) -> str | None:
    if made.body == ours.body:
        return None
    if made.type == EFI_SECTION_VERSION:
        return (f"the Version section differs: GenFds's says {version_text(made.body)}, {our_name}'s "
                f"{version_text(ours.body)}")
    if made.type == EFI_SECTION_USER_INTERFACE:
        shown = [ucs2_string(section.body) for section in (made, ours)]
        return f"the UI section differs: GenFds's says {shown[0]!r}, {our_name}'s {shown[1]!r}"
    first = next((index for index, (a, b) in enumerate(zip(made.body, ours.body)) if a != b),
                 min(len(made.body), len(ours.body)))
    return (f"the {name} section differs: {len(made.body)} bytes against {len(ours.body)}, the first difference at "
            f"+0x{first:X} of its data")


def compare_files(made: bytes, ours: bytes, our_name: str) -> list[str]:
    """How GenFds's file differs from ours beyond the checksum attribute, the checksums and State."""
    try:
        made_file, our_file = _read(made), _read(ours)
    except FormatError as error:
        return [f"an FFS file cannot be read: {error}"]
    problems = []
    if made_file.entry.name != our_file.entry.name:
        problems.append(f"GenFds's file is named {registry_text(made_file.entry.name)}, {our_name} "
                        f"{registry_text(our_file.entry.name)}: the "
                        "INF's FILE_GUID is not the ready FFS file's name")
    if made_file.entry.type != our_file.entry.type:
        problems.append(f"file type 0x{made_file.entry.type:02X} against {our_name}'s 0x{our_file.entry.type:02X}")
    made_attributes, our_attributes = made_file.entry.attributes, our_file.entry.attributes
    if made_attributes | FFS_ATTRIB_CHECKSUM != our_attributes | FFS_ATTRIB_CHECKSUM:
        problems.append(f"Attributes 0x{made_attributes:02X} against {our_name}'s 0x{our_attributes:02X} "
                        "(beyond FFS_ATTRIB_CHECKSUM)")
    made_kinds = [SECTION_NAMES.get(s.type, f"0x{s.type:02X}") for s in made_file.sections]
    our_kinds = [SECTION_NAMES.get(s.type, f"0x{s.type:02X}") for s in our_file.sections]
    if made_kinds != our_kinds:
        missing = [kind for kind in our_kinds if kind not in made_kinds]
        extra = [kind for kind in made_kinds if kind not in our_kinds]
        said = "".join([f"; no {', '.join(missing)} section" if missing else "",
                        f"; a {', '.join(extra)} section {our_name} lacks" if extra else ""])
        problems.append(f"GenFds's file holds the sections {made_kinds}, {our_name} {our_kinds}{said}")
    else:
        for kind, made_section, our_section in zip(made_kinds, made_file.sections, our_file.sections):
            difference = _section_difference(kind, made_section, our_section, our_name)
            if difference:
                problems.append(difference)
    if not problems:
        normalised = [_without_checksums(raw) for raw in (made, ours)]
        if normalised[0] != normalised[1]:
            first = next((i for i, (a, b) in enumerate(zip(*normalised)) if a != b), min(map(len, normalised)))
            problems.append(f"GenFds's file ({len(made)} bytes) differs from {our_name} ({len(ours)} bytes) at "
                            f"offset 0x{first:X}")
    return problems


def compare_te_file(made: bytes, ours: bytes, te_image: bytes, our_name: str) -> list[str]:
    """The TE rule's file: its TE section holds our TE image, and its depex, name and version sections are our
    TE file's (the two files lay out the padding before the image each their own way)."""
    try:
        made_file, our_file = _read(made), _read(ours)
    except FormatError as error:
        return [f"an FFS file cannot be read: {error}"]
    problems = []
    te = [section for section in made_file.sections if section.type == EFI_SECTION_TE]
    if len(te) != 1:
        return [f"GenFds's TE file holds {len(te)} TE sections"]
    if te[0].body != te_image:
        problems.append("GenFds's TE section is not wake_up_type.te: GenFw -t made another TE image of our PE32")
    for kind in (EFI_SECTION_PEI_DEPEX, EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION):
        made_sections = [s for s in made_file.sections if s.type == kind]
        our_sections = [s for s in our_file.sections if s.type == kind]
        if len(made_sections) != 1:
            problems.append(f"GenFds's TE file holds {len(made_sections)} {SECTION_NAMES[kind]} sections")
            continue
        difference = _section_difference(SECTION_NAMES[kind], made_sections[0], our_sections[0], our_name)
        if difference:
            problems.append(difference)
    return problems
