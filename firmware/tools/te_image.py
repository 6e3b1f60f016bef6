# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Converts the linked IA-32 PE32 PEIM into a Terse Executable (TE) image, as
the PI specification defines it for PEI: EFI_TE_IMAGE_HEADER in place of the
DOS header, the PE signature, the COFF header and the optional header; then
the unchanged section table and the sections, base relocations included.

    python3 firmware/tools/te_image.py build/ia32/wake_up_type.efi build/ia32/wake_up_type.te

TE loading rules: the image's address 0 (RVA 0) lies at the TE header's
address + 40 - StrippedSize, and StrippedSize counts every byte of the PE32
file before its section table. The section table follows the TE header, and a
section of VirtualAddress V is read from file offset V - StrippedSize + 40.
This converter writes each section exactly there (and its PointerToRawData as
V), so the file's layout is its memory layout: the image also runs in place.
"""

import pathlib
import struct
import sys

EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56  # "VZ"
TE_HEADER_SIZE = 40
# Signature, Machine, NumberOfSections, Subsystem, StrippedSize, AddressOfEntryPoint,
# BaseOfCode, ImageBase, DataDirectory[0] (base relocations), DataDirectory[1] (debug).
TE_HEADER_FORMAT = "<HHBBHIIQIIII"
assert struct.calcsize(TE_HEADER_FORMAT) == TE_HEADER_SIZE

SECTION_HEADER_SIZE = 40
_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B
_BASERELOC, _DEBUG = 5, 6
# The TE header carries these two directories and no other: an image that
# needs any other (imports, exports, TLS, ...) cannot become a TE image.
_KEPT_DIRECTORIES = (_BASERELOC, _DEBUG)


def _unpack(fmt: str, data: bytes, offset: int) -> tuple:
    if offset < 0 or offset + struct.calcsize(fmt) > len(data):
        raise ValueError(f"the PE32 image is truncated at offset {offset:#x}")
    return struct.unpack_from(fmt, data, offset)


def te_from_pe32(image: bytes) -> bytes:
    """The TE image of a PE32 image; raises ValueError when it has no TE form."""
    if image[:2] != b"MZ":
        raise ValueError("no DOS header (MZ)")
    (pe_offset,) = _unpack("<I", image, 0x3C)
    if image[pe_offset : pe_offset + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, section_count, _, _, _, optional_size, _ = _unpack("<HHIIIHH", image, pe_offset + 4)
    optional = pe_offset + 24
    (magic,) = _unpack("<H", image, optional)
    if magic != _IMAGE_NT_OPTIONAL_HDR32_MAGIC:
        raise ValueError(f"optional header magic {magic:#x} is not PE32")
    entry_point, base_of_code = _unpack("<II", image, optional + 16)
    image_base, section_alignment = _unpack("<II", image, optional + 28)
    (subsystem,) = _unpack("<H", image, optional + 68)
    (directory_count,) = _unpack("<I", image, optional + 92)
    if 96 + 8 * directory_count > optional_size:
        raise ValueError("the data directories overrun the optional header")
    directories = [_unpack("<II", image, optional + 96 + 8 * i) for i in range(directory_count)]
    directories += [(0, 0)] * (len(_KEPT_DIRECTORIES) + 1 - len(directories))
    for index, (rva, size) in enumerate(directories):
        if index not in _KEPT_DIRECTORIES and (rva or size):
            raise ValueError(f"data directory {index} is in use, and a TE header cannot carry it")

    stripped_size = optional + optional_size  # everything before the section table
    if stripped_size > 0xFFFF or section_count > 0xFF or subsystem > 0xFF:
        raise ValueError("StrippedSize, NumberOfSections or Subsystem does not fit its TE header field")
    table = image[stripped_size : stripped_size + SECTION_HEADER_SIZE * section_count]
    if len(table) != SECTION_HEADER_SIZE * section_count:
        raise ValueError("the section table runs past the end of the file")

    # The file offset of each section is its RVA - StrippedSize + 40; it has to
    # come after the TE header and the section table.
    headers_end = TE_HEADER_SIZE + len(table)
    body = bytearray()
    section_headers = bytearray(table)
    for index in range(section_count):
        entry = SECTION_HEADER_SIZE * index
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", table, entry + 8)
        name = table[entry : entry + 8].rstrip(b"\0").decode("ascii", "replace")
        position = virtual_address - stripped_size + TE_HEADER_SIZE
        if position < headers_end + len(body):
            raise ValueError(f"section {name} at RVA {virtual_address:#x} would overlap the TE headers or the section before it")
        if virtual_address % section_alignment:
            raise ValueError(f"section {name} at RVA {virtual_address:#x} is not {section_alignment}-aligned")
        raw = image[raw_pointer : raw_pointer + raw_size]
        if len(raw) != raw_size:
            raise ValueError(f"section {name}'s raw data runs past the end of the file")
        body += bytes(position - headers_end - len(body)) + raw
        # In the TE file a loader reads the section from PointerToRawData - StrippedSize + 40.
        struct.pack_into("<I", section_headers, entry + 20, virtual_address)

    reloc, debug = directories[_BASERELOC], directories[_DEBUG]
    header = struct.pack(
        TE_HEADER_FORMAT, EFI_TE_IMAGE_HEADER_SIGNATURE, machine, section_count, subsystem, stripped_size,
        entry_point, base_of_code, image_base, reloc[0], reloc[1], debug[0], debug[1])
    return header + bytes(section_headers) + bytes(body)


def stripped_size(te: bytes) -> int:
    """StrippedSize of a TE image made by te_from_pe32."""
    signature, _, _, _, size = struct.unpack_from("<HHBBH", te, 0)
    if signature != EFI_TE_IMAGE_HEADER_SIGNATURE:
        raise ValueError("no TE signature (VZ)")
    return size


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, target = (pathlib.Path(argument) for argument in sys.argv[1:])
    try:
        target.write_bytes(te_from_pe32(source.read_bytes()))
    except (OSError, ValueError) as error:
        print(f"te_image.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
