# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the TE image against the PE32 image it was made from: its header,
its in-place layout, and its relocations as a TE loader of our own applies them."""

import struct

from tests.image import pe32
from tests.image import te
from tests.image.artifacts import Artifacts
from tests.image.check_relocations import BASES


def _pe_section_table(pe: pe32.PeImage) -> int:
    """File offset of the PE32 section table: what a TE image strips."""
    (optional_size,) = struct.unpack_from("<H", pe.data, pe.optional_header_offset - 4)
    return pe.optional_header_offset + optional_size


def _pe_base_of_code(pe: pe32.PeImage) -> int:
    return struct.unpack_from("<I", pe.data, pe.optional_header_offset + 20)[0]


def _section_bytes(pe: pe32.PeImage, section: pe32.Section) -> bytes:
    return pe.data[section.raw_pointer : section.raw_pointer + section.raw_size]


Field = int | tuple[int, int]  # a number, or a data directory's (RVA, size)


def check_te_header(a: Artifacts) -> list[str]:
    """Every EFI_TE_IMAGE_HEADER field and section header as the PE32 gives it."""
    image, pe = a.te_image, a.pe
    expected: dict[str, tuple[Field, Field]] = {
        "Machine": (image.machine, pe.machine),
        "NumberOfSections": (image.section_count, len(pe.sections)),
        "Subsystem": (image.subsystem, pe.subsystem),
        "StrippedSize (the PE32 bytes before its section table)": (image.stripped_size, _pe_section_table(pe)),
        "AddressOfEntryPoint": (image.entry_rva, pe.entry_rva),
        "BaseOfCode": (image.base_of_code, _pe_base_of_code(pe)),
        "ImageBase": (image.image_base, pe.image_base),
        "base relocation directory": (image.relocation_directory, pe.directory(pe32.BASERELOC)),
        "debug directory": (image.debug_directory, pe.directory(pe32.DEBUG)),
    }
    problems = [f"TE {field} is {_show(have)}, the PE32 has {_show(want)}"
                for field, (have, want) in expected.items() if have != want]
    for mine, theirs in zip(image.sections, pe.sections):
        fields = ("name", "virtual_size", "virtual_address", "raw_size", "characteristics")
        wrong = [f for f in fields if getattr(mine, f) != getattr(theirs, f)]
        if wrong:
            problems.append(f"TE section header {mine.name!r} differs from the PE32's {theirs.name!r} "
                            f"in {', '.join(wrong)}")
    return problems


def _show(value: Field) -> str:
    if isinstance(value, tuple):
        return f"(RVA {value[0]:#x}, {value[1]} bytes)"
    return f"{value:#x}"


def check_te_in_place_layout(a: Artifacts) -> list[str]:
    """Each section lies where the TE rules put its RVA (RVA - StrippedSize + 40),
    with file bytes for all of it: the file's layout is the image's memory layout."""
    image, problems = a.te_image, []
    alignment = a.pe.section_alignment
    previous_end = image.headers_end
    for section in image.sections:
        where = image.file_offset(section.virtual_address)
        rule = f"{section.virtual_address:#x} - StrippedSize {image.stripped_size:#x} + 40"
        pe_section = next((s for s in a.pe.sections if s.name == section.name), None)
        if section.raw_pointer != section.virtual_address:
            problems.append(f"section {section.name} is read from file offset "
                            f"{image.file_offset(section.raw_pointer):#x} (PointerToRawData {section.raw_pointer:#x}), "
                            f"but run in place it lies at {where:#x} ({rule})")
        elif (pe_section is not None
              and image.data[where : where + section.raw_size] != _section_bytes(a.pe, pe_section)):
            problems.append(f"section {section.name}: the bytes at file offset {where:#x} ({rule}) "
                            "are not the PE32 section's: the section is misplaced")
        if section.raw_size < section.virtual_size:
            problems.append(f"section {section.name}: SizeOfRawData {section.raw_size:#x} < VirtualSize "
                            f"{section.virtual_size:#x}, memory that running in place would not have")
        if section.virtual_address % alignment:
            problems.append(f"section {section.name} at RVA {section.virtual_address:#x} is not {alignment}-aligned")
        if where < previous_end:
            problems.append(f"section {section.name} at file offset {where:#x} overlaps what comes before it "
                            f"(up to {previous_end:#x})")
        previous_end = max(previous_end, where + section.raw_size)
    if len(image.data) != previous_end:
        problems.append(f"the file has {len(image.data)} bytes, but its last section ends at {previous_end:#x}")
    return problems


def check_te_relocations(a: Artifacts) -> list[str]:
    """Loaded at two bases, the copies differ by exactly the offset at the relocated
    fields; and at either base the image is the PE32's, loaded there, byte for byte."""
    image, problems = a.te_image, []
    entries = te.relocations(image)
    fields = [rva for kind, rva in entries if kind == pe32.IMAGE_REL_BASED_HIGHLOW]
    other = sorted({kind for kind, _ in entries} - {pe32.IMAGE_REL_BASED_HIGHLOW, pe32.IMAGE_REL_BASED_ABSOLUTE})
    if other:
        problems.append(f"relocation types {other}: IA-32 uses HIGHLOW (3) only")
    if not fields:
        return problems + ["the TE image has no base relocations: it could only run at its link base"]
    header_at = [base - te.TE_HEADER_SIZE + image.stripped_size for base in BASES]
    (first_base, first), (second_base, second) = (te.load_te_at(image, address) for address in header_at)
    if (first_base, second_base) != BASES:
        problems.append(f"TE header at {header_at[0]:#x} gives image base {first_base:#x}, expected {BASES[0]:#x}")
    delta = (second_base - first_base) & 0xFFFFFFFF
    covered = {rva + i for rva in fields for i in range(4)}
    for rva in fields:
        moved = (struct.unpack_from("<I", second, rva)[0] - struct.unpack_from("<I", first, rva)[0]) & 0xFFFFFFFF
        if moved != delta:
            problems.append(f"relocated field at {rva:#x} moved by {moved:#x}, not {delta:#x}")
    differing = [i for i in range(len(first)) if first[i] != second[i] and i not in covered]
    if differing:
        problems.append(f"the two loads differ outside the relocated fields, first at RVA {differing[0]:#x}")

    # The same image as the PE32 loaded at the same base, in every section.
    for base, memory in ((first_base, first), (second_base, second)):
        reference = pe32.load_at(a.pe, base)
        for section in a.pe.sections:
            span = range(section.virtual_address, section.virtual_address + section.virtual_size)
            wrong = [rva for rva in span if rva >= len(memory) or memory[rva] != reference[rva]]
            if wrong:
                problems.append(f"loaded at {base:#x}, the TE image's {section.name} differs from the PE32's "
                                f"loaded there, first at RVA {wrong[0]:#x} (a wrong StrippedSize or relocation, "
                                "or misplaced data)")
                break
    return problems
