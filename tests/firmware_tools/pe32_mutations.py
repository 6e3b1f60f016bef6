# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the packer's and the TE converter's fuzz test mutates: a map of the
fields of a PE32 image, read here with offsets of our own (not the tools'
reader), other valid shapes of one image, and field-aware mutations of them."""

import dataclasses
import random
import struct

DOS_E_LFANEW = 0x3C
OPTIONAL_HEADER_FIXED = 96  # the PE32 optional header up to its data directories
DIRECTORY_SIZE = 8
SECTION_HEADER_SIZE = 40


@dataclasses.dataclass(frozen=True)
class Field:
    name: str
    offset: int
    size: int


def _u(data: bytes, offset: int, size: int) -> int:
    return int.from_bytes(data[offset : offset + size], "little")


def pe32_fields(image: bytes) -> list[Field]:
    """Every header field of a well-formed PE32 image that a reader of it relies on."""
    pe = _u(image, DOS_E_LFANEW, 4)
    optional = pe + 24
    fields = [Field("e_lfanew", DOS_E_LFANEW, 4), Field("Signature", pe, 4)]
    for name, at, size in (("Machine", 4, 2), ("NumberOfSections", 6, 2), ("SizeOfOptionalHeader", 20, 2),
                           ("Characteristics", 22, 2)):
        fields.append(Field(name, pe + at, size))
    for name, at, size in (("Magic", 0, 2), ("AddressOfEntryPoint", 16, 4), ("BaseOfCode", 20, 4),
                           ("ImageBase", 28, 4), ("SectionAlignment", 32, 4), ("FileAlignment", 36, 4),
                           ("SizeOfImage", 56, 4), ("SizeOfHeaders", 60, 4), ("Subsystem", 68, 2),
                           ("NumberOfRvaAndSizes", 92, 4)):
        fields.append(Field(name, optional + at, size))
    # No more entries than the file has room for, whatever the counts claim.
    directories = optional + OPTIONAL_HEADER_FIXED
    for index in range(min(_u(image, optional + 92, 4), max(0, len(image) - directories) // DIRECTORY_SIZE)):
        at = directories + DIRECTORY_SIZE * index
        fields += [Field(f"directory {index} VirtualAddress", at, 4), Field(f"directory {index} Size", at + 4, 4)]
    table = optional + _u(image, pe + 20, 2)
    for index in range(min(_u(image, pe + 6, 2), max(0, len(image) - table) // SECTION_HEADER_SIZE)):
        at = table + SECTION_HEADER_SIZE * index
        for name, offset, size in (("VirtualSize", 8, 4), ("VirtualAddress", 12, 4), ("SizeOfRawData", 16, 4),
                                   ("PointerToRawData", 20, 4), ("Characteristics", 36, 4)):
            fields.append(Field(f"section {index} {name}", at + offset, size))
    return [field for field in fields if field.offset + field.size <= len(image)]


def with_directories(image: bytes, count: int) -> bytes:
    """The same image declaring only its first count data directories (a valid PE32
    too): SizeOfOptionalHeader shrunk to match and the section table moved up."""
    pe = _u(image, DOS_E_LFANEW, 4)
    optional, sections = pe + 24, _u(image, pe + 6, 2)
    table = optional + _u(image, pe + 20, 2)
    moved = table - (optional + OPTIONAL_HEADER_FIXED + DIRECTORY_SIZE * count)
    if moved < 0:
        raise ValueError(f"the image declares fewer than {count} data directories")
    out = bytearray(image)
    struct.pack_into("<H", out, pe + 20, OPTIONAL_HEADER_FIXED + DIRECTORY_SIZE * count)
    struct.pack_into("<I", out, optional + 92, count)
    end = table + SECTION_HEADER_SIZE * sections
    out[table - moved : end] = image[table:end] + bytes(moved)
    return bytes(out)


# Values that sit on the edges readers trip over.
EDGES = (0, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x1F, 0x20, 0x40, 0x100, 0x1000, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF)


def _new_value(rng: random.Random, field: Field, old: int) -> int:
    limit = (1 << (8 * field.size)) - 1
    choice = rng.random()
    if choice < 0.45:
        value = rng.choice(EDGES)
    elif choice < 0.75:
        value = old + rng.choice((-64, -40, -32, -8, -4, -1, 1, 4, 8, 32, 40, 64))
    elif choice < 0.9:
        value = old ^ (1 << rng.randrange(8 * field.size))
    else:
        value = rng.getrandbits(8 * field.size)
    return value & limit


def mutate(rng: random.Random, image: bytes) -> tuple[bytes, str]:
    """One to three mutations of the image, and what they were."""
    data = bytearray(image)
    done = []
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        fields = pe32_fields(bytes(data)) if len(data) > DOS_E_LFANEW + 4 else []
        kind = rng.random()
        if kind < 0.75 and fields:
            field = rng.choice(fields)
            old = _u(data, field.offset, field.size)
            value = _new_value(rng, field, old)
            data[field.offset : field.offset + field.size] = value.to_bytes(field.size, "little")
            done.append(f"{field.name} {old:#x} -> {value:#x}")
        elif kind < 0.85:
            cut = rng.randrange(len(data) + 1)
            del data[cut:]
            done.append(f"cut to {cut} bytes")
        elif kind < 0.9:
            extra = rng.choice((1, 31, 32, 4096))
            data += bytes(rng.getrandbits(8) for _ in range(extra))
            done.append(f"{extra} bytes appended")
        elif data:
            at = rng.randrange(len(data))
            data[at] = rng.getrandbits(8)
            done.append(f"byte {at:#x} random")
    return bytes(data), "; ".join(done)
