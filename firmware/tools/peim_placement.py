# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a PEIM's FFS file asks of its place in a volume: its FFS data alignment, and
the alignment of the image it carries, which a PEI Foundation running it in place
needs (a misaligned image is not dispatched)."""

import dataclasses

from firmware.tools import ffs_file
from firmware.tools import fv_sections
from firmware.tools.dependency_expression import pei_expression_problem
from firmware.tools.fv_volume import file_header_size, file_problems, guid_text
from firmware.tools.image_error import ImageError
from firmware.tools.input_kinds import not_an_ffs_file
from firmware.tools.pe_image import read_pe, read_te, run_alignment
from firmware.tools.volume_layout import Constraint

# The leaf sections of a PEIM file that this tool reads; an encapsulation (compression,
# GUID-defined) would hide its image from the placement.
PEIM_SECTION_TYPES = {
    ffs_file.EFI_SECTION_PE32: "PE32",
    ffs_file.EFI_SECTION_TE: "TE",
    ffs_file.EFI_SECTION_VERSION: "VERSION",
    ffs_file.EFI_SECTION_USER_INTERFACE: "USER_INTERFACE",
    ffs_file.EFI_SECTION_RAW: "RAW",
    ffs_file.EFI_SECTION_PEI_DEPEX: "PEI_DEPEX",
}


@dataclasses.dataclass(frozen=True)
class Peim:
    raw: bytes
    image_offset: int  # in the file: where the image (its load base) begins
    image_alignment: int

    @property
    def name(self) -> bytes:
        return self.raw[:16]

    @property
    def data_alignment(self) -> int:
        return ffs_file.data_alignment(self.raw[19])

    @property
    def large_file(self) -> bool:
        return bool(self.raw[19] & ffs_file.FFS_ATTRIB_LARGE_FILE)

    @property
    def has_data_checksum(self) -> bool:
        return bool(self.raw[19] & ffs_file.FFS_ATTRIB_CHECKSUM)

    def constraints(self) -> list[Constraint]:
        return [Constraint(file_header_size(self.raw), self.data_alignment),
                Constraint(self.image_offset, self.image_alignment)]

    @property
    def alignment_needed(self) -> int:
        return max(self.data_alignment, self.image_alignment)


def read_peim(raw: bytes, label: str) -> Peim:
    """The PEIM in raw, or ImageError saying why raw is not one."""
    problems = file_problems(raw)
    if problems:
        told = not_an_ffs_file(raw, label)
        if told:
            raise ImageError(told)
        raise ImageError(f"{label} is not a well-formed FFS file: {'; '.join(problems)}")
    name = guid_text(raw[:16])
    if raw[18] != ffs_file.EFI_FV_FILETYPE_PEIM:
        raise ImageError(f"{label} ({name}) is not a PEIM: FFS file type {raw[18]:#04x}, not 0x06")
    header_size = file_header_size(raw)
    try:
        sections = fv_sections.walk_sections(raw[header_size:], f"{label}")
    except ImageError as error:
        raise ImageError(f"{label} is not a well-formed FFS file: {error}") from None
    depexes = [section for section in sections if section.type == ffs_file.EFI_SECTION_PEI_DEPEX]
    for section in sections:
        if section.type not in PEIM_SECTION_TYPES:
            raise ImageError(f"{label} ({name}) holds a section of type {section.type:#04x} at data offset "
                             f"{section.offset:#x}, not one of a PEIM's ({', '.join(PEIM_SECTION_TYPES.values())})")
        if section.type == ffs_file.EFI_SECTION_VERSION and len(section.body) < ffs_file.VERSION_BUILD_NUMBER_SIZE:
            raise ImageError(f"{label} ({name}) has a VERSION section at data offset {section.offset:#x} too short "
                             "for its BuildNumber")
    if len(depexes) > 1:
        raise ImageError(f"{label} ({name}) holds {len(depexes)} PEI_DEPEX sections, not one")
    for depex in depexes:
        problem = pei_expression_problem(depex.body)
        if problem:
            raise ImageError(f"{label} ({name}) has a dependency expression a PEI Foundation cannot evaluate: "
                             f"{problem}")
    images = []
    for section in sections:
        start = header_size + section.offset + section.header_size
        try:
            if section.type == ffs_file.EFI_SECTION_PE32:
                images.append((start, run_alignment(read_pe(section.body))))
            elif section.type == ffs_file.EFI_SECTION_TE:
                image = read_te(section.body)
                images.append((start + image.base_offset, run_alignment(image)))
        except ImageError as error:
            raise ImageError(f"{label} ({name}) has a bad image section: {error}") from None
    if len(images) != 1:
        raise ImageError(f"{label} ({name}) holds {len(images)} PE32/TE image sections, not one")
    offset, alignment = images[0]
    return Peim(raw, offset, alignment)
