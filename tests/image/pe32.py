# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A small reader of PE32 images: headers, section table, base relocations,
and a loader that places the image at a chosen base as a PE/COFF loader does."""

import dataclasses
import struct

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_32BIT_MACHINE = 0x0100

IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000

# Data directory indices.
EXPORT, IMPORT, RESOURCE, EXCEPTION, SECURITY, BASERELOC, DEBUG = range(7)
TLS, LOAD_CONFIG, BOUND_IMPORT, IAT, DELAY_IMPORT = 9, 10, 11, 12, 13
DIRECTORY_NAMES = {
    EXPORT: "export table", IMPORT: "import table", BASERELOC: "base relocations",
    TLS: "TLS directory", LOAD_CONFIG: "load configuration", BOUND_IMPORT: "bound imports",
    IAT: "import address table", DELAY_IMPORT: "delay-load imports",
}

IMAGE_REL_BASED_ABSOLUTE = 0  # padding inside a block
IMAGE_REL_BASED_HIGHLOW = 3   # the one 32-bit fixup of IA-32


class PeFormatError(ValueError):
    """The bytes are not a PE32 image this reader understands."""


@dataclasses.dataclass(frozen=True)
class Section:
    name: str
    virtual_size: int
    virtual_address: int
    raw_size: int
    raw_pointer: int
    characteristics: int
    header_offset: int  # where its entry sits in the section table

    def has(self, flags: int) -> bool:
        return self.characteristics & flags == flags

    def contains_rva(self, rva: int, size: int = 1) -> bool:
        return self.virtual_address <= rva and rva + size <= self.virtual_address + self.virtual_size


@dataclasses.dataclass(frozen=True)
class PeImage:
    data: bytes
    machine: int
    characteristics: int
    magic: int
    entry_rva: int
    image_base: int
    section_alignment: int
    file_alignment: int
    size_of_image: int
    size_of_headers: int
    subsystem: int
    directories: tuple[tuple[int, int], ...]
    sections: tuple[Section, ...]
    optional_header_offset: int

    def section_at(self, rva: int, size: int = 1) -> Section | None:
        return next((s for s in self.sections if s.contains_rva(rva, size)), None)

    def directory(self, index: int) -> tuple[int, int]:
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def read_rva(self, rva: int, size: int) -> bytes:
        """Bytes at an RVA as the loader would place them (zeros past the file bytes)."""
        section = self.section_at(rva, size)
        if section is None:
            raise PeFormatError(f"RVA {rva:#x}+{size} is not inside one section")
        offset = rva - section.virtual_address
        raw = self.data[section.raw_pointer : section.raw_pointer + min(section.raw_size, section.virtual_size)]
        return (raw[offset : offset + size]).ljust(size, b"\0")


def _unpack(fmt: str, data: bytes, offset: int) -> tuple:
    if offset < 0 or offset + struct.calcsize(fmt) > len(data):
        raise PeFormatError(f"truncated at offset {offset:#x}")
    return struct.unpack_from(fmt, data, offset)


def parse_pe32(data: bytes) -> PeImage:
    if data[:2] != b"MZ":
        raise PeFormatError("no DOS header (MZ)")
    (pe_offset,) = _unpack("<I", data, 0x3C)
    if data[pe_offset : pe_offset + 4] != b"PE\0\0":
        raise PeFormatError("no PE signature")
    machine, section_count, _, _, _, optional_size, characteristics = _unpack("<HHIIIHH", data, pe_offset + 4)
    optional = pe_offset + 24
    (magic,) = _unpack("<H", data, optional)
    if magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC:
        raise PeFormatError(f"optional header magic {magic:#x}, not PE32 ({IMAGE_NT_OPTIONAL_HDR32_MAGIC:#x})")
    entry_rva, = _unpack("<I", data, optional + 16)
    image_base, section_alignment, file_alignment = _unpack("<III", data, optional + 28)
    size_of_image, size_of_headers = _unpack("<II", data, optional + 56)
    (subsystem,) = _unpack("<H", data, optional + 68)
    (directory_count,) = _unpack("<I", data, optional + 92)
    if 96 + 8 * directory_count > optional_size:
        raise PeFormatError("data directories overrun the optional header")
    directories = tuple((address, size) for address, size in
                        (_unpack("<II", data, optional + 96 + 8 * i) for i in range(directory_count)))
    sections = []
    for index in range(section_count):
        entry = optional + optional_size + 40 * index
        name, vsize, va, rsize, rptr, _, _, _, _, flags = _unpack("<8sIIIIIIHHI", data, entry)
        sections.append(Section(name.rstrip(b"\0").decode("ascii", "replace"), vsize, va, rsize, rptr, flags, entry))
    return PeImage(data, machine, characteristics, magic, entry_rva, image_base, section_alignment,
                   file_alignment, size_of_image, size_of_headers, subsystem, directories, tuple(sections), optional)


def relocation_entries(table: bytes, rva: int) -> list[tuple[int, int]]:
    """(type, RVA) of every entry of a base relocation table found at rva, padding included."""
    entries = []
    offset = 0
    while offset < len(table):
        page, block_size = _unpack("<II", table, offset)
        if block_size < 8 or block_size % 2 or offset + block_size > len(table):
            raise PeFormatError(f"base relocation block at {rva + offset:#x} has size {block_size}")
        for (entry,) in struct.iter_unpack("<H", table[offset + 8 : offset + block_size]):
            entries.append((entry >> 12, page + (entry & 0xFFF)))
        offset += block_size
    return entries


def base_relocations(image: PeImage) -> list[tuple[int, int]]:
    """(type, RVA) of every entry of the base relocation directory, padding included."""
    rva, size = image.directory(BASERELOC)
    return relocation_entries(image.read_rva(rva, size) if size else b"", rva)


def apply_relocations(memory: bytearray, entries: list[tuple[int, int]], delta: int) -> None:
    """Moves every HIGHLOW field of memory (indexed by RVA) by delta."""
    for kind, rva in entries:
        if kind == IMAGE_REL_BASED_HIGHLOW:
            if rva + 4 > len(memory):
                raise PeFormatError(f"relocation at {rva:#x} lies outside the image")
            (value,) = struct.unpack_from("<I", memory, rva)
            struct.pack_into("<I", memory, rva, (value + delta) & 0xFFFFFFFF)


def load_at(image: PeImage, base: int) -> bytearray:
    """The image in memory at base: headers and sections at their RVAs, the rest
    zero, every HIGHLOW field moved by base - ImageBase."""
    memory = bytearray(image.size_of_image)
    memory[: image.size_of_headers] = image.data[: image.size_of_headers]
    for section in image.sections:
        raw = image.data[section.raw_pointer : section.raw_pointer + min(section.raw_size, section.virtual_size)]
        memory[section.virtual_address : section.virtual_address + len(raw)] = raw
    apply_relocations(memory, base_relocations(image), (base - image.image_base) & 0xFFFFFFFF)
    return memory
