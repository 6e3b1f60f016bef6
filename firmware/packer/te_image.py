# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Converts the linked IA-32 PE32 PEIM into a Terse Executable (TE) image, as
the PI specification defines it for PEI: EFI_TE_IMAGE_HEADER in place of the
DOS header, the PE signature, the COFF header and the optional header; then
the unchanged section table and the sections, base relocations included.

    python3 -B -m firmware.packer.te_image build/ia32/wake_up_type.efi build/ia32/wake_up_type.te

TE loading rules: the image's address 0 (RVA 0) lies at the TE header's
address + 40 - StrippedSize, and StrippedSize counts every byte of the PE32
file before its section table. The section table follows the TE header, and a
section of VirtualAddress V is read from file offset V - StrippedSize + 40.
This converter writes each section exactly there (and its PointerToRawData as
V), so the file's layout is its memory layout: the image also runs in place.
"""

import dataclasses
import pathlib
import sys
from collections.abc import Sequence

from firmware import command_line
from firmware.command_line import Status
from firmware.formats.errors import FormatError
from firmware.formats.pe_image import (EFI_TE_IMAGE_HEADER, EFI_TE_IMAGE_HEADER_SIGNATURE, IMAGE_DATA_DIRECTORY,
                                       IMAGE_DIRECTORY_ENTRY_BASERELOC, IMAGE_DIRECTORY_ENTRY_DEBUG,
                                       IMAGE_FILE_MACHINE_I386, IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_HIGHLOW,
                                       IMAGE_SECTION_HEADER, SectionHeader, base_relocations, read_pe, read_te,
                                       run_alignment, section_bytes)

# The TE header carries these two directories and no other: an image that
# needs any other (imports, exports, TLS, ...) cannot become a TE image.
_KEPT_DIRECTORIES = (IMAGE_DIRECTORY_ENTRY_BASERELOC, IMAGE_DIRECTORY_ENTRY_DEBUG)


def te_from_pe32(image: bytes) -> bytes:
    """The TE image of a PE32 image; raises FormatError when it has no TE form."""
    pe = read_pe(image)
    if pe.kind != "PE32":
        raise FormatError(f"the image is {pe.kind}, not PE32")
    if pe.machine != IMAGE_FILE_MACHINE_I386:
        raise FormatError(f"the image's machine is {pe.machine:#x}, not i386 ({IMAGE_FILE_MACHINE_I386:#x})")
    # An image may declare fewer than the 16 directories: the missing ones are empty.
    directories = list(pe.directories)
    directories += [(0, 0)] * (max(_KEPT_DIRECTORIES) + 1 - len(directories))
    for index, (rva, size) in enumerate(directories):
        if index not in _KEPT_DIRECTORIES and (rva or size):
            raise FormatError(f"data directory {index} is in use, and a TE header cannot carry it")

    alignment = run_alignment(pe)
    stripped_size = pe.section_table_offset  # everything before the section table
    section_count = len(pe.sections)
    if stripped_size > 0xFFFF or section_count > 0xFF or pe.subsystem > 0xFF:
        raise FormatError("StrippedSize, NumberOfSections or Subsystem does not fit its TE header field")
    table = image[stripped_size : stripped_size + IMAGE_SECTION_HEADER.SIZE * section_count]

    # What the image holds in memory is what its sections hold, and only that.
    end = max((section.virtual_address + section.virtual_size for section in pe.sections), default=0)
    needed = -(-end // alignment) * alignment
    if not end <= (pe.size_of_image or 0) <= needed:
        raise FormatError(f"SizeOfImage {pe.size_of_image:#x} does not match the sections, which end at {end:#x} "
                          f"({needed:#x} with the section alignment)")
    # The file offset of each section is its RVA - StrippedSize + 40; it has to
    # come after the TE header and the section table.
    headers_end = EFI_TE_IMAGE_HEADER.SIZE + len(table)
    body = bytearray()
    section_headers = b""
    for index, section in enumerate(pe.sections):
        position = section.virtual_address - stripped_size + EFI_TE_IMAGE_HEADER.SIZE
        if position < headers_end + len(body):
            raise FormatError(f"section {section.name} at RVA {section.virtual_address:#x} would overlap the TE "
                              "headers or the section before it")
        if section.virtual_address % alignment:
            raise FormatError(f"section {section.name} at RVA {section.virtual_address:#x} is not {alignment}-aligned")
        # A PEIM runs where it lies: its file's layout must be its memory's.
        if section.raw_pointer != section.virtual_address:
            raise FormatError(f"section {section.name} lies at file offset {section.raw_pointer:#x}, not at its RVA "
                              f"{section.virtual_address:#x}: the image cannot run in place")
        raw = image[section.raw_pointer : section.raw_pointer + section.raw_size]
        if len(raw) != section.raw_size:
            raise FormatError(f"section {section.name}'s raw data runs past the end of the file")
        if section.raw_size < section.virtual_size:
            raise FormatError(f"section {section.name} has {section.virtual_size:#x} bytes in memory but "
                              f"{section.raw_size:#x} in the file: it cannot run in place")
        body += bytes(position - headers_end - len(body)) + raw
        # In the TE file a loader reads the section from PointerToRawData - StrippedSize + 40.
        entry = IMAGE_SECTION_HEADER.read(table, IMAGE_SECTION_HEADER.SIZE * index)
        section_headers += dataclasses.replace(entry, PointerToRawData=section.virtual_address).pack()

    reloc, debug = directories[IMAGE_DIRECTORY_ENTRY_BASERELOC], directories[IMAGE_DIRECTORY_ENTRY_DEBUG]
    _check_relocations(image, pe.sections, reloc)
    header = EFI_TE_IMAGE_HEADER(
        Signature=EFI_TE_IMAGE_HEADER_SIGNATURE, Machine=pe.machine, NumberOfSections=section_count,
        Subsystem=pe.subsystem, StrippedSize=stripped_size, AddressOfEntryPoint=pe.entry_point,
        BaseOfCode=pe.base_of_code, ImageBase=pe.image_base,
        DataDirectory=tuple(IMAGE_DATA_DIRECTORY(VirtualAddress=rva, Size=size) for rva, size in (reloc, debug)))
    return header.pack() + section_headers + bytes(body)


def _check_relocations(image: bytes, sections: Sequence[SectionHeader], directory: tuple[int, int]) -> None:
    """The base relocations a loader of the TE image applies: well-formed blocks
    inside one section, IA-32 types, every field inside a section."""
    rva, size = directory
    table = section_bytes(image, sections, rva, size) if size else b""
    if table is None:
        raise FormatError(f"the base relocation directory (RVA {rva:#x}, {size} bytes) lies outside the image's "
                          "sections")
    for kind, field in base_relocations(table, rva):
        if kind not in (IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_HIGHLOW):
            raise FormatError(f"base relocation type {kind} at RVA {field:#x}: IA-32 images use HIGHLOW "
                              f"({IMAGE_REL_BASED_HIGHLOW}) only")
        if kind == IMAGE_REL_BASED_HIGHLOW and section_bytes(image, sections, field, 4) is None:
            raise FormatError(f"the base relocation at RVA {field:#x} lies outside the image's sections")


def stripped_size(te: bytes) -> int:
    """StrippedSize of a TE image made by te_from_pe32."""
    return read_te(te).stripped_size


def main() -> int:
    parser = command_line.Parser("firmware.packer.te_image", __doc__)
    parser.add_argument("source", type=command_line.input_file, help="the PE32 image")
    parser.add_argument("target", type=pathlib.Path, help="the TE image to write")
    arguments = parser.parse_args()
    source, target = arguments.source, arguments.target
    if target.exists() and source.exists() and target.samefile(source):
        parser.error(f"the TE image {target} would overwrite the PE32 image it is made from")
    try:
        te = te_from_pe32(source.read_bytes())
    except OSError as error:
        print(f"te_image: error: cannot read {source}: {error.strerror}", file=sys.stderr)
        return Status.USAGE
    except FormatError as error:
        print(f"te_image: error: {error}", file=sys.stderr)
        return Status.FAILED
    try:
        target.write_bytes(te)
    except OSError as error:
        print(f"te_image: error: cannot write {target}: {error.strerror}", file=sys.stderr)
        return Status.ERROR
    return Status.DONE


if __name__ == "__main__":
    sys.exit(main())
