# SPDX-License-Identifier: BSD-2-Clause-Patent
"""PE32, PE32+ and TE images: the MS-DOS header, the PE signature, the COFF file
header, the optional headers with their data directories, the section table and
the base relocations, by the PE/COFF specification, and EFI_TE_IMAGE_HEADER, by
the PI rules; read with every offset checked against the bytes there are: the one
reader of them that the packer, the TE converter, the insertion tool and the size
report share."""

import dataclasses
from collections.abc import Iterator, Sequence
from typing import TypeVar

from firmware.formats.errors import FormatError
from firmware.formats.layout import Header, array, declare, raw, u8, u16, u32, u64

_H = TypeVar("_H", bound=Header)


@declare(size=64)
@dataclasses.dataclass(frozen=True)
class IMAGE_DOS_HEADER(Header):
    """The MS-DOS header before the stub: of it a PE/COFF loader reads e_magic and e_lfanew."""

    e_magic: bytes = raw(2)
    e_cblp: int = u16()
    e_cp: int = u16()
    e_crlc: int = u16()
    e_cparhdr: int = u16()
    e_minalloc: int = u16()
    e_maxalloc: int = u16()
    e_ss: int = u16()
    e_sp: int = u16()
    e_csum: int = u16()
    e_ip: int = u16()
    e_cs: int = u16()
    e_lfarlc: int = u16()
    e_ovno: int = u16()
    e_res: bytes = raw(8)
    e_oemid: int = u16()
    e_oeminfo: int = u16()
    e_res2: bytes = raw(20)
    e_lfanew: int = u32()  # the file offset of the PE signature


@declare(size=20)
@dataclasses.dataclass(frozen=True)
class IMAGE_FILE_HEADER(Header):
    """The COFF file header, after the PE signature."""

    Machine: int = u16()
    NumberOfSections: int = u16()
    TimeDateStamp: int = u32()
    PointerToSymbolTable: int = u32()
    NumberOfSymbols: int = u32()
    SizeOfOptionalHeader: int = u16()
    Characteristics: int = u16()


@declare(size=8)
@dataclasses.dataclass(frozen=True)
class IMAGE_DATA_DIRECTORY(Header):
    VirtualAddress: int = u32()
    Size: int = u32()


@declare(size=96)
@dataclasses.dataclass(frozen=True)
class IMAGE_OPTIONAL_HEADER32(Header):
    """The PE32 optional header up to NumberOfRvaAndSizes; the data directories follow."""

    Magic: int = u16()
    MajorLinkerVersion: int = u8()
    MinorLinkerVersion: int = u8()
    SizeOfCode: int = u32()
    SizeOfInitializedData: int = u32()
    SizeOfUninitializedData: int = u32()
    AddressOfEntryPoint: int = u32()
    BaseOfCode: int = u32()
    BaseOfData: int = u32()
    ImageBase: int = u32()
    SectionAlignment: int = u32()
    FileAlignment: int = u32()
    MajorOperatingSystemVersion: int = u16()
    MinorOperatingSystemVersion: int = u16()
    MajorImageVersion: int = u16()
    MinorImageVersion: int = u16()
    MajorSubsystemVersion: int = u16()
    MinorSubsystemVersion: int = u16()
    Win32VersionValue: int = u32()
    SizeOfImage: int = u32()
    SizeOfHeaders: int = u32()
    CheckSum: int = u32()
    Subsystem: int = u16()
    DllCharacteristics: int = u16()
    SizeOfStackReserve: int = u32()
    SizeOfStackCommit: int = u32()
    SizeOfHeapReserve: int = u32()
    SizeOfHeapCommit: int = u32()
    LoaderFlags: int = u32()
    NumberOfRvaAndSizes: int = u32()


@declare(size=112)
@dataclasses.dataclass(frozen=True)
class IMAGE_OPTIONAL_HEADER64(Header):
    """The PE32+ optional header: no BaseOfData, a 64-bit ImageBase and 64-bit stack and heap sizes."""

    Magic: int = u16()
    MajorLinkerVersion: int = u8()
    MinorLinkerVersion: int = u8()
    SizeOfCode: int = u32()
    SizeOfInitializedData: int = u32()
    SizeOfUninitializedData: int = u32()
    AddressOfEntryPoint: int = u32()
    BaseOfCode: int = u32()
    ImageBase: int = u64()
    SectionAlignment: int = u32()
    FileAlignment: int = u32()
    MajorOperatingSystemVersion: int = u16()
    MinorOperatingSystemVersion: int = u16()
    MajorImageVersion: int = u16()
    MinorImageVersion: int = u16()
    MajorSubsystemVersion: int = u16()
    MinorSubsystemVersion: int = u16()
    Win32VersionValue: int = u32()
    SizeOfImage: int = u32()
    SizeOfHeaders: int = u32()
    CheckSum: int = u32()
    Subsystem: int = u16()
    DllCharacteristics: int = u16()
    SizeOfStackReserve: int = u64()
    SizeOfStackCommit: int = u64()
    SizeOfHeapReserve: int = u64()
    SizeOfHeapCommit: int = u64()
    LoaderFlags: int = u32()
    NumberOfRvaAndSizes: int = u32()


@declare(size=40)
@dataclasses.dataclass(frozen=True)
class IMAGE_SECTION_HEADER(Header):
    Name: bytes = raw(8)
    VirtualSize: int = u32()
    VirtualAddress: int = u32()
    SizeOfRawData: int = u32()
    PointerToRawData: int = u32()
    PointerToRelocations: int = u32()
    PointerToLinenumbers: int = u32()
    NumberOfRelocations: int = u16()
    NumberOfLinenumbers: int = u16()
    Characteristics: int = u32()


@declare(size=8)
@dataclasses.dataclass(frozen=True)
class IMAGE_BASE_RELOCATION(Header):
    """A base relocation block's header: the page and the block's size; 16-bit entries
    (type in the top 4 bits, offset in the page in the low 12) follow."""

    VirtualAddress: int = u32()
    SizeOfBlock: int = u32()


@declare(size=40)
@dataclasses.dataclass(frozen=True)
class EFI_TE_IMAGE_HEADER(Header):
    """The TE header, in place of the MS-DOS header, the PE signature, the COFF file
    header and the optional header; the section table follows."""

    Signature: bytes = raw(2)
    Machine: int = u16()
    NumberOfSections: int = u8()
    Subsystem: int = u8()
    StrippedSize: int = u16()  # the bytes of the PE32 file before its section table
    AddressOfEntryPoint: int = u32()
    BaseOfCode: int = u32()
    ImageBase: int = u64()
    DataDirectory: tuple[IMAGE_DATA_DIRECTORY, ...] = array(IMAGE_DATA_DIRECTORY, 2)  # base relocations, debug


IMAGE_DOS_SIGNATURE = b"MZ"
DOS_HEADER_SIZE = IMAGE_DOS_HEADER.SIZE
IMAGE_NT_SIGNATURE = b"PE\0\0"
EFI_TE_IMAGE_HEADER_SIGNATURE = b"VZ"
IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B
IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B
IMAGE_FILE_MACHINE_I386 = 0x14C

# Data directory indices.
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
IMAGE_DIRECTORY_ENTRY_DEBUG = 6

# Section characteristics.
IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000

# Base relocation types an IA-32 image may carry: padding and 32-bit fields.
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3


@dataclasses.dataclass(frozen=True)
class SectionHeader:
    name: str
    virtual_size: int
    virtual_address: int
    raw_size: int
    raw_pointer: int
    characteristics: int = 0

    def has(self, flags: int) -> bool:
        return self.characteristics & flags == flags


@dataclasses.dataclass(frozen=True)
class PeImage:
    """The headers of a PE32, PE32+ or TE image."""

    kind: str  # "PE32", "PE32+" or "TE"
    machine: int
    subsystem: int
    entry_point: int
    base_of_code: int
    image_base: int
    # Not recorded in a TE image.
    section_alignment: int | None
    # A TE image: the bytes of PE32 headers its 40-byte header stands for; 0 otherwise.
    stripped_size: int
    directories: tuple[tuple[int, int], ...]  # (VirtualAddress, Size)
    section_table_offset: int
    sections: tuple[SectionHeader, ...]
    # Not recorded in a TE image either.
    size_of_image: int | None = None
    size_of_headers: int | None = None

    @property
    def base_offset(self) -> int:
        """Where the image's address 0 (RVA 0) lies from its first byte: 0 for a PE
        image; for a TE image its header + 40 - StrippedSize, which may lie before it."""
        return EFI_TE_IMAGE_HEADER.SIZE - self.stripped_size if self.kind == "TE" else 0

    @property
    def headers_end(self) -> int:
        """Where the section table ends in the file."""
        return self.section_table_offset + IMAGE_SECTION_HEADER.SIZE * len(self.sections)

    @property
    def relocation_directory(self) -> tuple[int, int]:
        """(VirtualAddress, Size) of the base relocations: the TE header's first directory, the
        optional header's IMAGE_DIRECTORY_ENTRY_BASERELOC; (0, 0) where there is none."""
        index = 0 if self.kind == "TE" else IMAGE_DIRECTORY_ENTRY_BASERELOC
        return self.directories[index] if index < len(self.directories) else (0, 0)

    @property
    def sections_end(self) -> int:
        """The RVA past the end of the last section in memory."""
        return max((section.virtual_address + section.virtual_size for section in self.sections), default=0)


def _read(layout: type[_H], data: bytes, offset: int, what: str) -> _H:
    _check_room(layout.SIZE, data, offset, what)
    return layout.read(data, offset)


def _check_room(size: int, data: bytes, offset: int, what: str) -> None:
    if offset < 0 or offset + size > len(data):
        raise FormatError(f"the {what} at offset {offset:#x} runs past the end of the image ({len(data):#x} bytes)")


def _sections(data: bytes, offset: int, count: int) -> tuple[SectionHeader, ...]:
    if offset + count * IMAGE_SECTION_HEADER.SIZE > len(data):
        raise FormatError(f"the section table ({count} entries at {offset:#x}) runs past the end of the image")
    headers = []
    for index in range(count):
        entry = IMAGE_SECTION_HEADER.read(data, offset + index * IMAGE_SECTION_HEADER.SIZE)
        headers.append(SectionHeader(entry.Name.rstrip(b"\0").decode("ascii", "replace"), entry.VirtualSize,
                                     entry.VirtualAddress, entry.SizeOfRawData, entry.PointerToRawData,
                                     entry.Characteristics))
    return tuple(headers)


def read_pe(data: bytes) -> PeImage:
    """The headers of a PE32 or PE32+ image."""
    if len(data) < DOS_HEADER_SIZE or data[:2] != IMAGE_DOS_SIGNATURE:
        raise FormatError("no DOS header (MZ)")
    pe_offset = IMAGE_DOS_HEADER.read(data).e_lfanew
    if data[pe_offset : pe_offset + len(IMAGE_NT_SIGNATURE)] != IMAGE_NT_SIGNATURE:
        raise FormatError("no PE signature")
    coff = _read(IMAGE_FILE_HEADER, data, pe_offset + len(IMAGE_NT_SIGNATURE), "COFF header")
    optional = pe_offset + len(IMAGE_NT_SIGNATURE) + IMAGE_FILE_HEADER.SIZE
    # Magic, the optional header's first field, tells which of the two it is.
    _check_room(2, data, optional, "optional header")
    magic = int.from_bytes(data[optional : optional + 2], "little")
    fields: IMAGE_OPTIONAL_HEADER32 | IMAGE_OPTIONAL_HEADER64
    if magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC:
        kind = "PE32"
        fields = _read(IMAGE_OPTIONAL_HEADER32, data, optional, "PE32 optional header")
    elif magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC:
        kind = "PE32+"
        fields = _read(IMAGE_OPTIONAL_HEADER64, data, optional, "PE32+ optional header")
    else:
        raise FormatError(f"optional header magic {magic:#x} is neither PE32 ({IMAGE_NT_OPTIONAL_HDR32_MAGIC:#x}) "
                          f"nor PE32+ ({IMAGE_NT_OPTIONAL_HDR64_MAGIC:#x})")
    count, optional_size = fields.NumberOfRvaAndSizes, coff.SizeOfOptionalHeader
    if fields.SIZE + IMAGE_DATA_DIRECTORY.SIZE * count > optional_size:
        raise FormatError(f"the {count} data directories overrun the optional header "
                          f"(SizeOfOptionalHeader {optional_size:#x})")
    directories = []
    for index in range(count):
        at = optional + fields.SIZE + IMAGE_DATA_DIRECTORY.SIZE * index
        directory = _read(IMAGE_DATA_DIRECTORY, data, at, "data directory")
        directories.append((directory.VirtualAddress, directory.Size))
    table = optional + optional_size
    return PeImage(kind, coff.Machine, fields.Subsystem, fields.AddressOfEntryPoint, fields.BaseOfCode,
                   fields.ImageBase, fields.SectionAlignment, 0, tuple(directories), table,
                   _sections(data, table, coff.NumberOfSections), fields.SizeOfImage, fields.SizeOfHeaders)


def read_te(data: bytes) -> PeImage:
    """The headers of a TE image."""
    if len(data) < EFI_TE_IMAGE_HEADER.SIZE or data[:2] != EFI_TE_IMAGE_HEADER_SIGNATURE:
        raise FormatError("no TE header (VZ)")
    header = EFI_TE_IMAGE_HEADER.read(data)
    pairs = tuple((directory.VirtualAddress, directory.Size) for directory in header.DataDirectory)
    return PeImage("TE", header.Machine, header.Subsystem, header.AddressOfEntryPoint, header.BaseOfCode,
                   header.ImageBase, None, header.StrippedSize, pairs, EFI_TE_IMAGE_HEADER.SIZE,
                   _sections(data, EFI_TE_IMAGE_HEADER.SIZE, header.NumberOfSections))


def read_image(data: bytes) -> PeImage:
    """The headers of a PE32, PE32+ or TE image, told apart by their signature."""
    if data[:2] == EFI_TE_IMAGE_HEADER_SIGNATURE:
        return read_te(data)
    if data[:2] == IMAGE_DOS_SIGNATURE:
        return read_pe(data)
    raise FormatError("neither a PE image (MZ) nor a TE image (VZ)")


# A TE image's alignment is read off its sections' addresses: the largest power of two
# dividing each of them, no more than a page and no less than 32 bytes.
TE_MAX_ALIGNMENT = 0x1000
TE_MIN_ALIGNMENT = 32


def run_alignment(image: PeImage) -> int:
    """The alignment the image's address 0 needs to run in place: SectionAlignment, or
    for a TE image (which does not record it) what its sections' addresses show."""
    if image.section_alignment is not None:
        if image.section_alignment <= 0 or image.section_alignment & (image.section_alignment - 1):
            raise FormatError(f"SectionAlignment {image.section_alignment:#x} is not a power of two")
        return image.section_alignment
    alignment = TE_MAX_ALIGNMENT
    for section in image.sections:
        while section.virtual_address % alignment:
            alignment //= 2
    return max(alignment, TE_MIN_ALIGNMENT)


def linked_base(data: bytes) -> tuple[int, int] | None:
    """(where the image's address 0 lies from its first byte, ImageBase) as far as its
    headers give them, even where they are otherwise damaged; None without a DOS or TE
    header to read them from."""
    if data[:2] == EFI_TE_IMAGE_HEADER_SIGNATURE and len(data) >= EFI_TE_IMAGE_HEADER.SIZE:
        header = EFI_TE_IMAGE_HEADER.read(data)
        return EFI_TE_IMAGE_HEADER.SIZE - header.StrippedSize, header.ImageBase
    if data[:2] != IMAGE_DOS_SIGNATURE or len(data) < DOS_HEADER_SIZE:
        return None
    optional = IMAGE_DOS_HEADER.read(data).e_lfanew + len(IMAGE_NT_SIGNATURE) + IMAGE_FILE_HEADER.SIZE
    if optional + IMAGE_OPTIONAL_HEADER32.SIZE > len(data):
        return None
    if IMAGE_OPTIONAL_HEADER32.read(data, optional).Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC:
        return 0, IMAGE_OPTIONAL_HEADER32.read(data, optional).ImageBase
    if optional + IMAGE_OPTIONAL_HEADER64.SIZE > len(data):
        return None
    return 0, IMAGE_OPTIONAL_HEADER64.read(data, optional).ImageBase


def image_base_field(data: bytes) -> tuple[int, int]:
    """(offset, width) of the ImageBase field, which a loader rewrites for where it puts the
    image: in the TE header, or in the PE32 or PE32+ optional header."""
    image = read_image(data)
    if image.kind == "TE":
        return EFI_TE_IMAGE_HEADER.offset_of("ImageBase"), 8
    optional = IMAGE_DOS_HEADER.read(data).e_lfanew + len(IMAGE_NT_SIGNATURE) + IMAGE_FILE_HEADER.SIZE
    if image.kind == "PE32":
        return optional + IMAGE_OPTIONAL_HEADER32.offset_of("ImageBase"), 4
    return optional + IMAGE_OPTIONAL_HEADER64.offset_of("ImageBase"), 8


def section_bytes(image: bytes, sections: Sequence[SectionHeader], rva: int, size: int) -> bytes | None:
    """The file bytes of [rva, rva + size), when one section holds them all in memory."""
    for section in sections:
        loaded = min(section.raw_size, section.virtual_size)
        if section.virtual_address <= rva and rva + size <= section.virtual_address + loaded:
            start = section.raw_pointer + rva - section.virtual_address
            return image[start : start + size]
    return None


def loaded_bytes(data: bytes, image: PeImage, rva: int, size: int) -> bytes:
    """The bytes at [rva, rva + size) as a loader places the image: from the one section
    that holds them in memory, zeros past its file bytes."""
    for section in image.sections:
        if section.virtual_address <= rva and rva + size <= section.virtual_address + section.virtual_size:
            start = section.raw_pointer + image.base_offset
            loaded = data[start : start + min(section.raw_size, section.virtual_size)]
            at = rva - section.virtual_address
            return loaded[at : at + size].ljust(size, b"\0")
    raise FormatError(f"RVA {rva:#x}+{size} is not inside one section")


def base_relocations(table: bytes, rva: int) -> Iterator[tuple[int, int]]:
    """(type, RVA of the field) of each entry of the base relocation table found at rva,
    padding included, a block's entries once the block is seen to be well-formed."""
    offset = 0
    while offset < len(table):
        if offset + IMAGE_BASE_RELOCATION.SIZE > len(table):
            raise FormatError(f"the base relocation block at RVA {rva + offset:#x} is cut short")
        block = IMAGE_BASE_RELOCATION.read(table, offset)
        # A block smaller than its header would leave the walk where it is.
        if block.SizeOfBlock < IMAGE_BASE_RELOCATION.SIZE or block.SizeOfBlock % 2 \
                or offset + block.SizeOfBlock > len(table):
            raise FormatError(f"the base relocation block at RVA {rva + offset:#x} has size {block.SizeOfBlock:#x}")
        for at in range(offset + IMAGE_BASE_RELOCATION.SIZE, offset + block.SizeOfBlock, 2):
            entry = int.from_bytes(table[at : at + 2], "little")
            yield entry >> 12, block.VirtualAddress + (entry & 0xFFF)
        offset += block.SizeOfBlock
