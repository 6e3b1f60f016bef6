# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Converts the linked IA-32 PE32 PEIM into a Terse Executable (TE) image, as
the PI specification defines it for PEI: EFI_TE_IMAGE_HEADER in place of the
DOS header, the PE signature, the COFF header and the optional header; then
the unchanged section table and the sections, base relocations included.

    python3 -B -m firmware.tools.te_image build/ia32/wake_up_type.efi build/ia32/wake_up_type.te

TE loading rules: the image's address 0 (RVA 0) lies at the TE header's
address + 40 - StrippedSize, and StrippedSize counts every byte of the PE32
file before its section table. The section table follows the TE header, and a
section of VirtualAddress V is read from file offset V - StrippedSize + 40.
This converter writes each section exactly there (and its PointerToRawData as
V), so the file's layout is its memory layout: the image also runs in place.
"""

import argparse
import pathlib
import struct
import sys

from firmware.tools.image_error import ImageError
from firmware.tools.pe_image import (EFI_TE_IMAGE_HEADER_SIGNATURE, SECTION_HEADER, TE_HEADER, read_pe, read_te,
                                     run_alignment)

_BASERELOC, _DEBUG = 5, 6
# The TE header carries these two directories and no other: an image that
# needs any other (imports, exports, TLS, ...) cannot become a TE image.
_KEPT_DIRECTORIES = (_BASERELOC, _DEBUG)
# PointerToRawData in a section header.
_RAW_POINTER = 20


def te_from_pe32(image: bytes) -> bytes:
    """The TE image of a PE32 image; raises ImageError when it has no TE form."""
    pe = read_pe(image)
    if pe.kind != "PE32":
        raise ImageError(f"the image is {pe.kind}, not PE32")
    directories = list(pe.directories)
    directories += [(0, 0)] * (len(_KEPT_DIRECTORIES) + 1 - len(directories))
    for index, (rva, size) in enumerate(directories):
        if index not in _KEPT_DIRECTORIES and (rva or size):
            raise ImageError(f"data directory {index} is in use, and a TE header cannot carry it")

    alignment = run_alignment(pe)
    stripped_size = pe.section_table_offset  # everything before the section table
    section_count = len(pe.sections)
    if stripped_size > 0xFFFF or section_count > 0xFF or pe.subsystem > 0xFF:
        raise ImageError("StrippedSize, NumberOfSections or Subsystem does not fit its TE header field")
    table = image[stripped_size : stripped_size + SECTION_HEADER.size * section_count]

    # The file offset of each section is its RVA - StrippedSize + 40; it has to
    # come after the TE header and the section table.
    headers_end = TE_HEADER.size + len(table)
    body = bytearray()
    section_headers = bytearray(table)
    for index, section in enumerate(pe.sections):
        position = section.virtual_address - stripped_size + TE_HEADER.size
        if position < headers_end + len(body):
            raise ImageError(f"section {section.name} at RVA {section.virtual_address:#x} would overlap the TE "
                             "headers or the section before it")
        if section.virtual_address % alignment:
            raise ImageError(f"section {section.name} at RVA {section.virtual_address:#x} is not {alignment}-aligned")
        raw = image[section.raw_pointer : section.raw_pointer + section.raw_size]
        if len(raw) != section.raw_size:
            raise ImageError(f"section {section.name}'s raw data runs past the end of the file")
        body += bytes(position - headers_end - len(body)) + raw
        # In the TE file a loader reads the section from PointerToRawData - StrippedSize + 40.
        struct.pack_into("<I", section_headers, SECTION_HEADER.size * index + _RAW_POINTER, section.virtual_address)

    reloc, debug = directories[_BASERELOC], directories[_DEBUG]
    header = TE_HEADER.pack(
        EFI_TE_IMAGE_HEADER_SIGNATURE, pe.machine, section_count, pe.subsystem, stripped_size, pe.entry_point,
        pe.base_of_code, pe.image_base, reloc[0], reloc[1], debug[0], debug[1])
    return header + bytes(section_headers) + bytes(body)


def stripped_size(te: bytes) -> int:
    """StrippedSize of a TE image made by te_from_pe32."""
    return read_te(te).stripped_size


def main() -> int:
    parser = argparse.ArgumentParser(prog="te_image", description=__doc__.splitlines()[0])
    parser.add_argument("source", type=pathlib.Path, help="the PE32 image")
    parser.add_argument("target", type=pathlib.Path, help="the TE image to write")
    arguments = parser.parse_args()
    source, target = arguments.source, arguments.target
    if target.exists() and source.exists() and target.samefile(source):
        parser.error(f"the TE image {target} would overwrite the PE32 image it is made from")
    try:
        target.write_bytes(te_from_pe32(source.read_bytes()))
    except (OSError, ImageError) as error:
        print(f"te_image: error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
