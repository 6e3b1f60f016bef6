# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A small reader of TE images (PI's EFI_TE_IMAGE_HEADER, the section table
after it, the sections), and a loader that places one as a TE loader does:
the image's address 0 at the TE header's address + 40 - StrippedSize, each
section read from file offset PointerToRawData - StrippedSize + 40, base
relocations applied with the header's ImageBase as the linked base."""

import dataclasses
import struct

from tests.image import pe32

TE_SIGNATURE = 0x5A56  # "VZ"
TE_HEADER_SIZE = 40
SECTION_HEADER_SIZE = 40
_HEADER_FORMAT = "<HHBBHIIQIIII"


class TeFormatError(ValueError):
    """The bytes are not a TE image this reader understands."""


@dataclasses.dataclass(frozen=True)
class TeImage:
    data: bytes
    signature: int
    machine: int
    section_count: int
    subsystem: int
    stripped_size: int
    entry_rva: int
    base_of_code: int
    image_base: int
    relocation_directory: tuple[int, int]
    debug_directory: tuple[int, int]
    sections: tuple[pe32.Section, ...]

    def file_offset(self, rva: int) -> int:
        """Where the TE rules put an RVA in the file (and, run in place, in memory)."""
        return rva - self.stripped_size + TE_HEADER_SIZE

    @property
    def headers_end(self) -> int:
        return TE_HEADER_SIZE + SECTION_HEADER_SIZE * self.section_count

    @property
    def size_in_memory(self) -> int:
        """RVA past the end of the last section."""
        return max((s.virtual_address + s.virtual_size for s in self.sections), default=0)


def parse_te(data: bytes) -> TeImage:
    if len(data) < TE_HEADER_SIZE:
        raise TeFormatError(f"{len(data)} bytes cannot hold a TE header")
    fields = struct.unpack_from(_HEADER_FORMAT, data, 0)
    (signature, machine, count, subsystem, stripped, entry, code, base, reloc_rva, reloc_size, debug_rva,
     debug_size) = fields
    if signature != TE_SIGNATURE:
        raise TeFormatError(f"signature {signature:#06x}, not VZ ({TE_SIGNATURE:#06x})")
    if TE_HEADER_SIZE + SECTION_HEADER_SIZE * count > len(data):
        raise TeFormatError(f"the table of {count} sections runs past the end of the file")
    sections = []
    for index in range(count):
        entry_offset = TE_HEADER_SIZE + SECTION_HEADER_SIZE * index
        name, vsize, va, rsize, rptr, _, _, _, _, flags = struct.unpack_from("<8sIIIIIIHHI", data, entry_offset)
        sections.append(pe32.Section(name.rstrip(b"\0").decode("ascii", "replace"), vsize, va, rsize, rptr, flags,
                                     entry_offset))
    return TeImage(data, signature, machine, count, subsystem, stripped, entry, code, base, (reloc_rva, reloc_size),
                   (debug_rva, debug_size), tuple(sections))


def load_te_at(image: TeImage, header_address: int) -> tuple[int, bytearray]:
    """(image base, memory indexed by RVA): the TE header and section table at
    RVA StrippedSize - 40, each section at its RVA, the relocations moved by
    image base - ImageBase."""
    base = (header_address + TE_HEADER_SIZE - image.stripped_size) & 0xFFFFFFFF
    memory = bytearray(max(image.size_in_memory, image.stripped_size - TE_HEADER_SIZE + image.headers_end))
    header_rva = image.stripped_size - TE_HEADER_SIZE
    if header_rva < 0:
        raise TeFormatError(f"StrippedSize {image.stripped_size} is smaller than the TE header")
    memory[header_rva : header_rva + image.headers_end] = image.data[: image.headers_end]
    for section in image.sections:
        start = image.file_offset(section.raw_pointer)
        if start < 0 or start + section.raw_size > len(image.data):
            raise TeFormatError(f"section {section.name}'s raw data, at file offset {start:#x} (PointerToRawData "
                                f"{section.raw_pointer:#x} - StrippedSize {image.stripped_size:#x} + 40), "
                                "lies outside the file")
        raw = image.data[start : start + min(section.raw_size, section.virtual_size)]
        memory[section.virtual_address : section.virtual_address + len(raw)] = raw
    rva, size = image.relocation_directory
    if rva + size > len(memory):
        raise TeFormatError(f"the base relocation directory ({rva:#x}, {size} bytes) lies outside the image")
    entries = pe32.relocation_entries(bytes(memory[rva : rva + size]), rva)
    pe32.apply_relocations(memory, entries, (base - image.image_base) & 0xFFFFFFFF)
    return base, memory


def relocations(image: TeImage) -> list[tuple[int, int]]:
    """(type, RVA) of every base relocation entry, read from where a loader reads them."""
    _, memory = load_te_at(image, image.image_base + image.stripped_size - TE_HEADER_SIZE)
    rva, size = image.relocation_directory
    return pe32.relocation_entries(bytes(memory[rva : rva + size]), rva)
