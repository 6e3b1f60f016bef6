# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Damaged copies of the image, each of which the platform's loader must
refuse. PE32 variants apply to a PE32 image, TE variants to a TE image."""

from __future__ import annotations

import struct

# variant -> the words the refusal must contain
REFUSALS = {
    "no-mz": "not a PE image: no MZ signature",
    "machine-x64": "not an i386 image",
    "pe32-plus": "not a PE32 image",
    "relocations-stripped": "not relocatable",
    "te-no-vz": "nor a TE image: no VZ signature",
    "te-cut-short": "the TE header is cut short",
    "te-machine-x64": "not an i386 image: TE Machine is not 0x014C",
    "te-stripped-size-too-large": "a section overlaps the TE headers as StrippedSize places them",
    "te-stripped-size-below-header": "StrippedSize is smaller than the TE header itself",
    "te-no-relocations": "not relocatable",
    "te-section-outside-file": "a section's raw data lies outside the file",
}

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
TE_HEADER_SIZE = 40
TE_SIGNATURE = b"VZ"


def image_format(image: bytes) -> str:
    """"te" for a Terse Executable, "pe32" for anything else."""
    return "te" if image[:2] == TE_SIGNATURE else "pe32"


def variant_format(variant: str) -> str:
    return "te" if variant.startswith("te-") else "pe32"


def _damaged_te(data: bytearray, variant: str) -> bytes:
    stripped_size = struct.unpack_from("<H", data, 6)[0]
    if variant == "te-no-vz":
        data[0:2] = b"XX"
    elif variant == "te-cut-short":
        del data[TE_HEADER_SIZE - 8:]
    elif variant == "te-machine-x64":
        struct.pack_into("<H", data, 2, 0x8664)
    elif variant == "te-stripped-size-too-large":
        struct.pack_into("<H", data, 6, stripped_size + 0x40)
    elif variant == "te-stripped-size-below-header":
        struct.pack_into("<H", data, 6, TE_HEADER_SIZE - 8)
    elif variant == "te-no-relocations":
        struct.pack_into("<II", data, 24, 0, 0)
    elif variant == "te-section-outside-file":
        pointer_to_raw_data = TE_HEADER_SIZE + 20  # the first section header's PointerToRawData
        struct.pack_into("<I", data, pointer_to_raw_data,
                         struct.unpack_from("<I", data, pointer_to_raw_data)[0] + 0x10000)
    else:
        raise ValueError(f"unknown TE image variant {variant!r}")
    return bytes(data)


def damaged_image(image: bytes, variant: str) -> bytes:
    data = bytearray(image)
    if variant_format(variant) == "te":
        return _damaged_te(data, variant)
    pe_offset = struct.unpack_from("<I", data, 0x3C)[0]
    coff = pe_offset + 4
    optional = coff + 20
    if variant == "no-mz":
        data[0:2] = b"XX"
    elif variant == "machine-x64":
        struct.pack_into("<H", data, coff, 0x8664)
    elif variant == "pe32-plus":
        struct.pack_into("<H", data, optional, 0x020B)
    elif variant == "relocations-stripped":
        characteristics = struct.unpack_from("<H", data, coff + 18)[0]
        struct.pack_into("<H", data, coff + 18, characteristics | IMAGE_FILE_RELOCS_STRIPPED)
    else:
        raise ValueError(f"unknown image variant {variant!r}")
    return bytes(data)
