# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a PEIM's FFS file asks of its place in a volume: its FFS data alignment, and
the alignment of the image it carries, which a PEI Foundation running it in place
needs (a misaligned image is not dispatched)."""

import dataclasses

from firmware.formats import ffs_file
from firmware.formats import fv_sections
from firmware.formats.depex import pei_expression_problem
from firmware.formats.errors import FormatError
from firmware.formats.guid import guid_text
from firmware.formats.pe_image import read_pe, read_te, run_alignment
from firmware.insert_peim.input_kinds import not_an_ffs_file
from firmware.insert_peim.volume_layout import Constraint

# The leaf sections of a PEIM file that this tool reads; an encapsulation (compression,
# GUID-defined) would hide its image from the placement.
PEIM_SECTION_TYPES = (fv_sections.EFI_SECTION_PE32, fv_sections.EFI_SECTION_TE, fv_sections.EFI_SECTION_VERSION,
                      fv_sections.EFI_SECTION_USER_INTERFACE, fv_sections.EFI_SECTION_RAW,
                      fv_sections.EFI_SECTION_PEI_DEPEX)


@dataclasses.dataclass(frozen=True)
class Peim:
    raw: bytes
    header: ffs_file.EFI_FFS_FILE_HEADER
    image_offset: int  # in the file: where the image (its load base) begins
    image_alignment: int

    @property
    def name(self) -> bytes:
        return self.header.Name

    @property
    def state(self) -> int:
        return self.header.State

    @property
    def data_alignment(self) -> int:
        return ffs_file.data_alignment(self.header.Attributes)

    @property
    def large_file(self) -> bool:
        return bool(self.header.Attributes & ffs_file.FFS_ATTRIB_LARGE_FILE)

    @property
    def has_data_checksum(self) -> bool:
        return bool(self.header.Attributes & ffs_file.FFS_ATTRIB_CHECKSUM)

    def constraints(self) -> list[Constraint]:
        return [Constraint(self.header.SIZE, self.data_alignment), Constraint(self.image_offset, self.image_alignment)]

    @property
    def alignment_needed(self) -> int:
        return max(self.data_alignment, self.image_alignment)


def read_peim(raw: bytes, label: str) -> Peim:
    """The PEIM in raw, or FormatError saying why raw is not one."""
    problems = ffs_file.file_problems(raw)
    if problems:
        told = not_an_ffs_file(raw, label)
        if told:
            raise FormatError(told)
        raise FormatError(f"{label} is not a well-formed FFS file: {'; '.join(problems)}")
    header = ffs_file.read_file_header(raw)
    name = guid_text(header.Name)
    if header.Type != ffs_file.EFI_FV_FILETYPE_PEIM:
        raise FormatError(f"{label} ({name}) is not a PEIM: FFS file type {header.Type:#04x}, "
                          f"not {ffs_file.EFI_FV_FILETYPE_PEIM:#04x}")
    header_size = header.SIZE
    try:
        sections = fv_sections.walk_sections(raw[header_size:], f"{label}")
    except FormatError as error:
        raise FormatError(f"{label} is not a well-formed FFS file: {error}") from None
    depexes = [section for section in sections if section.type == fv_sections.EFI_SECTION_PEI_DEPEX]
    for section in sections:
        if section.type not in PEIM_SECTION_TYPES:
            kinds = ", ".join(fv_sections.SECTION_TYPE_NAMES[kind] for kind in PEIM_SECTION_TYPES)
            raise FormatError(f"{label} ({name}) holds a section of type {section.type:#04x} at data offset "
                              f"{section.offset:#x}, not one of a PEIM's ({kinds})")
        if section.type == fv_sections.EFI_SECTION_VERSION \
                and len(section.body) < fv_sections.VERSION_BUILD_NUMBER_SIZE:
            raise FormatError(f"{label} ({name}) has a VERSION section at data offset {section.offset:#x} too short "
                              "for its BuildNumber")
    if len(depexes) > 1:
        raise FormatError(f"{label} ({name}) holds {len(depexes)} PEI_DEPEX sections, not one")
    for depex in depexes:
        problem = pei_expression_problem(depex.body)
        if problem:
            raise FormatError(f"{label} ({name}) has a dependency expression a PEI Foundation cannot evaluate: "
                              f"{problem}")
    images = []
    for section in sections:
        start = header_size + section.offset + section.header_size
        try:
            if section.type == fv_sections.EFI_SECTION_PE32:
                images.append((start, run_alignment(read_pe(section.body))))
            elif section.type == fv_sections.EFI_SECTION_TE:
                image = read_te(section.body)
                images.append((start + image.base_offset, run_alignment(image)))
        except FormatError as error:
            raise FormatError(f"{label} ({name}) has a bad image section: {error}") from None
    if len(images) != 1:
        raise FormatError(f"{label} ({name}) holds {len(images)} PE32/TE image sections, not one")
    offset, alignment = images[0]
    return Peim(raw, header, offset, alignment)
