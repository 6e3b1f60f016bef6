# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The base relocations are present and complete: loaded at two bases, the two
copies differ by the base offset at the relocated fields and nowhere else, and
no address of the linked image is left unrelocated."""

import struct

from tests.image import pe32
from tests.image.artifacts import Artifacts

# Two load addresses far from the link base and from each other.
BASES = (0x00100000, 0x7FE45000)
# An address may point a little outside the image (an array indexed from a bias).
MARGIN = 0x1000
# Below this, image addresses cannot be told from small constants.
LOWEST_CHECKABLE_BASE = 0x100000


def _fields(a: Artifacts, problems: list[str]) -> list[int]:
    """RVAs of the HIGHLOW fields; malformed entries go to problems."""
    fields = []
    for kind, rva in pe32.base_relocations(a.pe):
        if kind == pe32.IMAGE_REL_BASED_ABSOLUTE:
            continue
        if kind != pe32.IMAGE_REL_BASED_HIGHLOW:
            problems.append(f"relocation type {kind} at {rva:#x}: IA-32 uses HIGHLOW (3) only")
        elif a.pe.section_at(rva, 4) is None:
            problems.append(f"relocation at {rva:#x} is not inside one section")
        else:
            fields.append(rva)
    for earlier, later in zip(sorted(fields), sorted(fields)[1:]):
        if later < earlier + 4:
            problems.append(f"relocated fields at {earlier:#x} and {later:#x} overlap")
    return fields


def _words_to_scan(a: Artifacts, reloc_range: range) -> list[int]:
    """RVAs where an address could sit: every 4-byte window inside an
    instruction, and every aligned word of the data outside the functions."""
    starts: list[int] = []
    code: set[int] = set()
    for instructions in a.code.values():
        for instruction in instructions:
            code.update(range(instruction.rva, instruction.end))
            starts.extend(range(instruction.rva, instruction.end - 3))
    for section in a.pe.sections:
        end = section.virtual_address + min(section.virtual_size, section.raw_size)
        for rva in range(section.virtual_address, end - 3, 4):
            if rva not in code and rva not in reloc_range:
                starts.append(rva)
    return starts


def check_relocations(a: Artifacts) -> list[str]:
    pe = a.pe
    problems: list[str] = []
    fields = _fields(a, problems)
    if not fields:
        return problems + ["no base relocations: the image could only run at its link base"]
    if problems:
        return problems
    covered = {rva + i for rva in fields for i in range(4)}

    # Two loads differ by exactly the base offset at each field, and nowhere else.
    first, second = (pe32.load_at(pe, base) for base in BASES)
    delta = (BASES[1] - BASES[0]) & 0xFFFFFFFF
    for rva in fields:
        one, two = struct.unpack_from("<I", first, rva)[0], struct.unpack_from("<I", second, rva)[0]
        if (two - one) & 0xFFFFFFFF != delta:
            problems.append(f"field at {rva:#x} moved by {(two - one) & 0xFFFFFFFF:#x}, not {delta:#x}")
        target = (one - BASES[0]) & 0xFFFFFFFF
        if not (target < pe.size_of_image + MARGIN or target >= 0x100000000 - MARGIN):
            linked = (target + pe.image_base) & 0xFFFFFFFF
            problems.append(f"relocation at {rva:#x} moves {linked:#x}, which is no address in the image")
    differing = [i for i in range(len(first)) if first[i] != second[i] and i not in covered]
    if differing:
        problems.append(f"the two loads differ outside the relocated fields, first at {differing[0]:#x}")

    # Every address of the linked image must have been moved.
    if pe.image_base < LOWEST_CHECKABLE_BASE:
        return problems + [f"ImageBase {pe.image_base:#x}: link above {LOWEST_CHECKABLE_BASE:#x} so that "
                           "unrelocated addresses can be told from constants"]
    low, high = pe.image_base - MARGIN, pe.image_base + pe.size_of_image + MARGIN
    reloc_rva, reloc_size = pe.directory(pe32.BASERELOC)
    for rva in _words_to_scan(a, range(reloc_rva, reloc_rva + reloc_size)):
        if covered.intersection(range(rva, rva + 4)):
            continue
        (value,) = struct.unpack_from("<I", first, rva)
        if low <= value < high:
            where = a.function_at(rva)
            section = pe.section_at(rva)
            place = f"in {where.symbol.identifier}" if where else f"in {section.name if section else 'no section'}"
            problems.append(f"address {value:#x} at {rva:#x} ({place}) has no relocation")
    return problems
