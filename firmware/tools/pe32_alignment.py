# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The one fact the packer needs from the PE32 image: its section alignment."""

import struct

_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B


def section_alignment(image: bytes) -> int:
    """Returns SectionAlignment of a PE32 image; raises ValueError on anything else."""
    if image[:2] != b"MZ" or len(image) < 0x40:
        raise ValueError("no DOS header (MZ)")
    (pe_offset,) = struct.unpack_from("<I", image, 0x3C)
    optional = pe_offset + 4 + 20
    if image[pe_offset : pe_offset + 4] != b"PE\0\0" or len(image) < optional + 0x24:
        raise ValueError("no PE signature")
    (magic,) = struct.unpack_from("<H", image, optional)
    if magic != _IMAGE_NT_OPTIONAL_HDR32_MAGIC:
        raise ValueError(f"optional header magic {magic:#x} is not PE32")
    (alignment,) = struct.unpack_from("<I", image, optional + 0x20)
    return alignment
