# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a PEIM's FFS file asks of its place in a volume: its FFS data alignment, and
the alignment of the image it carries, which a PEI Foundation running it in place
needs (a misaligned image is not dispatched)."""

import dataclasses
import struct

import ffs_file
import fv_sections
from fv_volume import Constraint, ImageError, file_header_size, file_problems, guid_text
from pe32_alignment import section_alignment

TE_SIGNATURE = b"VZ"
# Signature, Machine, NumberOfSections, Subsystem, StrippedSize, AddressOfEntryPoint,
# BaseOfCode, ImageBase, two data directories.
TE_HEADER = struct.Struct("<2sHBBHIIQ16s")
TE_SECTION_HEADER_SIZE = 40
TE_SECTION_VIRTUAL_ADDRESS = 12
# A TE image's alignment is read off its sections' addresses: the largest power of two
# dividing each of them, no more than a page and no less than 32 bytes.
TE_MAX_ALIGNMENT = 0x1000
TE_MIN_ALIGNMENT = 32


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

    def constraints(self) -> list[Constraint]:
        return [Constraint(file_header_size(self.raw), self.data_alignment),
                Constraint(self.image_offset, self.image_alignment)]

    @property
    def alignment_needed(self) -> int:
        return max(self.data_alignment, self.image_alignment)


def te_alignment(image: bytes) -> tuple[int, int]:
    """(offset of the image base from the TE header, alignment) of a TE image."""
    if len(image) < TE_HEADER.size or image[:2] != TE_SIGNATURE:
        raise ValueError("the TE section holds no TE header (VZ)")
    _, _, count, _, stripped, _, _, _, _ = TE_HEADER.unpack_from(image)
    if len(image) < TE_HEADER.size + count * TE_SECTION_HEADER_SIZE:
        raise ValueError("the TE section headers run past the section")
    alignment = TE_MAX_ALIGNMENT
    for index in range(count):
        (address,) = struct.unpack_from("<I", image, TE_HEADER.size + index * TE_SECTION_HEADER_SIZE + TE_SECTION_VIRTUAL_ADDRESS)
        while address % alignment:
            alignment //= 2
    return TE_HEADER.size - stripped, max(alignment, TE_MIN_ALIGNMENT)


def read_peim(raw: bytes, label: str) -> Peim:
    """The PEIM in raw, or ImageError saying why raw is not one."""
    problems = file_problems(raw)
    if problems:
        raise ImageError(f"{label} is not a well-formed FFS file: {'; '.join(problems)}")
    name = guid_text(raw[:16])
    if raw[18] != ffs_file.EFI_FV_FILETYPE_PEIM:
        raise ImageError(f"{label} ({name}) is not a PEIM: FFS file type {raw[18]:#04x}, not 0x06")
    header_size = file_header_size(raw)
    try:
        sections = fv_sections.walk_sections(raw[header_size:], f"{label}")
    except ImageError as error:
        raise ImageError(f"{label} is not a well-formed FFS file: {error}") from None
    images = []
    for section in sections:
        start = header_size + section.offset + section.header_size
        try:
            if section.type == fv_sections.EFI_SECTION_PE32:
                images.append((start, section_alignment(section.body)))
            elif section.type == fv_sections.EFI_SECTION_TE:
                base, alignment = te_alignment(section.body)
                images.append((start + base, alignment))
        except ValueError as error:
            raise ImageError(f"{label} ({name}) has a bad image section: {error}") from None
    if len(images) != 1:
        raise ImageError(f"{label} ({name}) holds {len(images)} PE32/TE image sections, not one")
    offset, alignment = images[0]
    if alignment <= 0 or alignment & (alignment - 1):
        raise ImageError(f"{label} ({name}) has an image alignment {alignment:#x} that is not a power of two")
    return Peim(raw, offset, alignment)
