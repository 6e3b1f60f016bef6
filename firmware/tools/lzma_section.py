# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The LZMA GUID-defined section's data: the "alone" format, a 13-byte header
(properties byte lc/lp/pb, 32-bit dictionary size, 64-bit uncompressed size)
and the LZMA stream."""

import dataclasses
import lzma
import struct
import uuid

from fv_volume import ImageError

LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le

HEADER = struct.Struct("<BIQ")
UNKNOWN_SIZE = 0xFFFFFFFFFFFFFFFF
# The encoder's effort; the properties and the dictionary come from the section found.
PRESET = 9


@dataclasses.dataclass(frozen=True)
class LzmaProperties:
    lc: int
    lp: int
    pb: int
    dictionary_size: int


def read_header(data: bytes) -> tuple[LzmaProperties, int]:
    if len(data) < HEADER.size:
        raise ImageError("the LZMA section's data is shorter than its 13-byte header")
    properties, dictionary_size, size = HEADER.unpack_from(data)
    if properties >= 9 * 5 * 5:
        raise ImageError(f"the LZMA section's properties byte {properties:#x} is invalid")
    lc = properties % 9
    lp = properties // 9 % 5
    pb = properties // 45
    return LzmaProperties(lc, lp, pb, dictionary_size), size


def decompress(data: bytes) -> tuple[bytes, LzmaProperties]:
    """The uncompressed bytes and the properties they were compressed with."""
    properties, size = read_header(data)
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    try:
        plain = decoder.decompress(data)
    except lzma.LZMAError as error:
        raise ImageError(f"the LZMA section does not decompress: {error}") from None
    if not decoder.eof:
        raise ImageError("the LZMA section's data ends before its stream does")
    if size != UNKNOWN_SIZE and size != len(plain):
        raise ImageError(f"the LZMA section's header says {size:#x} bytes but it holds {len(plain):#x}")
    return plain, properties


def compress(plain: bytes, properties: LzmaProperties) -> bytes:
    """plain in the "alone" format with the properties found, and the true size in the
    header: the encoder writes "unknown", which the firmware's decoder does not take."""
    filters = [
        {
            "id": lzma.FILTER_LZMA1,
            "preset": PRESET,
            "dict_size": properties.dictionary_size,
            "lc": properties.lc,
            "lp": properties.lp,
            "pb": properties.pb,
        }
    ]
    packed = bytearray(lzma.compress(plain, format=lzma.FORMAT_ALONE, filters=filters))
    struct.pack_into("<Q", packed, 5, len(plain))
    # Read it back: a stream the decoder rejects must not go into an image.
    again, _ = decompress(bytes(packed))
    if again != plain:
        raise ImageError("the recompressed LZMA section does not decompress to what was packed")
    return bytes(packed)
