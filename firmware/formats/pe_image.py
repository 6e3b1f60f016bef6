# SPDX-License-Identifier: BSD-2-Clause-Patent
"""PE32, PE32+ and TE image headers, read with every offset checked against the
bytes there are: the one reader of them that the packer, the TE converter and
the PEIM placement share."""

import dataclasses
import struct

from firmware.formats.errors import ImageError

IMAGE_DOS_SIGNATURE = b"MZ"
DOS_HEADER_SIZE = 0x40
DOS_E_LFANEW = 0x3C
IMAGE_NT_SIGNATURE = b"PE\0\0"
EFI_TE_IMAGE_HEADER_SIGNATURE = b"VZ"
IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B
IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B

# Machine, NumberOfSections, TimeDateStamp, PointerToSymbolTable, NumberOfSymbols,
# SizeOfOptionalHeader, Characteristics.
COFF_HEADER = struct.Struct("<HHIIIHH")
# The optional header up to NumberOfRvaAndSizes; the data directories follow.
# PE32: Magic, linker version, three sizes, AddressOfEntryPoint, BaseOfCode,
# BaseOfData, ImageBase, SectionAlignment, FileAlignment, six versions,
# Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum, Subsystem,
# DllCharacteristics, four stack and heap sizes, LoaderFlags, NumberOfRvaAndSizes.
OPTIONAL_HEADER32 = struct.Struct("<HBB9I6H4I2H6I")
# PE32+: no BaseOfData, a 64-bit ImageBase and 64-bit stack and heap sizes.
OPTIONAL_HEADER64 = struct.Struct("<HBB5IQ2I6H4I2H4Q2I")
DATA_DIRECTORY = struct.Struct("<II")
# Name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, relocation
# and line-number pointers and counts, Characteristics.
SECTION_HEADER = struct.Struct("<8sIIIIIIHHI")
# Signature, Machine, NumberOfSections, Subsystem, StrippedSize, AddressOfEntryPoint,
# BaseOfCode, ImageBase, DataDirectory[0] (base relocations), DataDirectory[1] (debug).
TE_HEADER = struct.Struct("<2sHBBHIIQIIII")

assert OPTIONAL_HEADER32.size == 96 and OPTIONAL_HEADER64.size == 112
assert SECTION_HEADER.size == 40 and TE_HEADER.size == 40


@dataclasses.dataclass(frozen=True)
class SectionHeader:
    name: str
    virtual_size: int
    virtual_address: int
    raw_size: int
    raw_pointer: int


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

    @property
    def base_offset(self) -> int:
        """Where the image's address 0 (RVA 0) lies from its first byte: 0 for a PE
        image; for a TE image its header + 40 - StrippedSize, which may lie before it."""
        return TE_HEADER.size - self.stripped_size if self.kind == "TE" else 0


def _unpack(layout: struct.Struct, data: bytes, offset: int, what: str) -> tuple:
    if offset < 0 or offset + layout.size > len(data):
        raise ImageError(f"the {what} at offset {offset:#x} runs past the end of the image ({len(data):#x} bytes)")
    return layout.unpack_from(data, offset)


def _sections(data: bytes, offset: int, count: int) -> tuple[SectionHeader, ...]:
    if offset + count * SECTION_HEADER.size > len(data):
        raise ImageError(f"the section table ({count} entries at {offset:#x}) runs past the end of the image")
    headers = []
    for index in range(count):
        name, virtual_size, virtual_address, raw_size, raw_pointer, *_ = SECTION_HEADER.unpack_from(
            data, offset + index * SECTION_HEADER.size
        )
        headers.append(
            SectionHeader(name.rstrip(b"\0").decode("ascii", "replace"), virtual_size, virtual_address, raw_size,
                          raw_pointer)
        )
    return tuple(headers)


def read_pe(data: bytes) -> PeImage:
    """The headers of a PE32 or PE32+ image."""
    if len(data) < DOS_HEADER_SIZE or data[:2] != IMAGE_DOS_SIGNATURE:
        raise ImageError("no DOS header (MZ)")
    (pe_offset,) = struct.unpack_from("<I", data, DOS_E_LFANEW)
    if data[pe_offset : pe_offset + 4] != IMAGE_NT_SIGNATURE:
        raise ImageError("no PE signature")
    machine, section_count, _, _, _, optional_size, _ = _unpack(COFF_HEADER, data, pe_offset + 4, "COFF header")
    optional = pe_offset + 4 + COFF_HEADER.size
    (magic,) = _unpack(struct.Struct("<H"), data, optional, "optional header")
    if magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC:
        layout, kind = OPTIONAL_HEADER32, "PE32"
        fields = _unpack(layout, data, optional, "PE32 optional header")
        entry_point, base_of_code, image_base, section_alignment = fields[6], fields[7], fields[9], fields[10]
        size_of_image = fields[19]
    elif magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC:
        layout, kind = OPTIONAL_HEADER64, "PE32+"
        fields = _unpack(layout, data, optional, "PE32+ optional header")
        entry_point, base_of_code, image_base, section_alignment = fields[6], fields[7], fields[8], fields[9]
        size_of_image = fields[18]
    else:
        raise ImageError(f"optional header magic {magic:#x} is neither PE32 ({IMAGE_NT_OPTIONAL_HDR32_MAGIC:#x}) "
                         f"nor PE32+ ({IMAGE_NT_OPTIONAL_HDR64_MAGIC:#x})")
    subsystem, directory_count = fields[-8], fields[-1]
    if layout.size + DATA_DIRECTORY.size * directory_count > optional_size:
        raise ImageError(f"the {directory_count} data directories overrun the optional header "
                         f"(SizeOfOptionalHeader {optional_size:#x})")
    directories = []
    for index in range(directory_count):
        at = optional + layout.size + DATA_DIRECTORY.size * index
        rva, size = _unpack(DATA_DIRECTORY, data, at, "data directory")
        directories.append((rva, size))
    table = optional + optional_size
    return PeImage(kind, machine, subsystem, entry_point, base_of_code, image_base, section_alignment, 0,
                   tuple(directories), table, _sections(data, table, section_count), size_of_image)


def read_te(data: bytes) -> PeImage:
    """The headers of a TE image."""
    if len(data) < TE_HEADER.size or data[:2] != EFI_TE_IMAGE_HEADER_SIGNATURE:
        raise ImageError("no TE header (VZ)")
    _, machine, count, subsystem, stripped, entry_point, base_of_code, image_base, *directories = TE_HEADER.unpack(
        data[: TE_HEADER.size]
    )
    pairs = ((directories[0], directories[1]), (directories[2], directories[3]))
    return PeImage("TE", machine, subsystem, entry_point, base_of_code, image_base, None, stripped, pairs,
                   TE_HEADER.size, _sections(data, TE_HEADER.size, count))


def read_image(data: bytes) -> PeImage:
    """The headers of a PE32, PE32+ or TE image, told apart by their signature."""
    if data[:2] == EFI_TE_IMAGE_HEADER_SIGNATURE:
        return read_te(data)
    if data[:2] == IMAGE_DOS_SIGNATURE:
        return read_pe(data)
    raise ImageError("neither a PE image (MZ) nor a TE image (VZ)")


# A TE image's alignment is read off its sections' addresses: the largest power of two
# dividing each of them, no more than a page and no less than 32 bytes.
TE_MAX_ALIGNMENT = 0x1000
TE_MIN_ALIGNMENT = 32


def run_alignment(image: PeImage) -> int:
    """The alignment the image's address 0 needs to run in place: SectionAlignment, or
    for a TE image (which does not record it) what its sections' addresses show."""
    if image.section_alignment is not None:
        if image.section_alignment <= 0 or image.section_alignment & (image.section_alignment - 1):
            raise ImageError(f"SectionAlignment {image.section_alignment:#x} is not a power of two")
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
    if data[:2] == EFI_TE_IMAGE_HEADER_SIGNATURE and len(data) >= TE_HEADER.size:
        fields = TE_HEADER.unpack_from(data)
        return TE_HEADER.size - fields[4], fields[7]
    if data[:2] != IMAGE_DOS_SIGNATURE or len(data) < DOS_HEADER_SIZE:
        return None
    (pe_offset,) = struct.unpack_from("<I", data, DOS_E_LFANEW)
    optional = pe_offset + 4 + COFF_HEADER.size
    if optional + OPTIONAL_HEADER32.size > len(data):
        return None
    (magic,) = struct.unpack_from("<H", data, optional)
    if magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC:
        return 0, OPTIONAL_HEADER32.unpack_from(data, optional)[9]
    if optional + OPTIONAL_HEADER64.size > len(data):
        return None
    return 0, OPTIONAL_HEADER64.unpack_from(data, optional)[8]
