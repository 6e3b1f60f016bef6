# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Damaged copies of the image, each of which the platform's loader must refuse."""

from __future__ import annotations

import struct

# variant -> (what is damaged, the words the refusal must contain)
REFUSALS = {
    "no-mz": "not a PE image: no MZ signature",
    "machine-x64": "not an i386 image",
    "pe32-plus": "not a PE32 image",
    "relocations-stripped": "not relocatable",
}

IMAGE_FILE_RELOCS_STRIPPED = 0x0001


def damaged_image(image: bytes, variant: str) -> bytes:
    data = bytearray(image)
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
