# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The LZMA GUID-defined section's data: the "alone" format, a 13-byte header
(properties byte lc/lp/pb, 32-bit dictionary size, 64-bit uncompressed size)
and the LZMA stream."""

import dataclasses
import lzma
import uuid

from firmware.formats.errors import FormatError
from firmware.formats.layout import Header, declare, u8, u32, u64

LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le


@declare(size=13)
@dataclasses.dataclass(frozen=True)
class LZMA_ALONE_HEADER(Header):
    Properties: int = u8()  # (pb * 5 + lp) * 9 + lc
    DictionarySize: int = u32()
    UncompressedSize: int = u64()  # UNKNOWN_SIZE: the stream's end marker ends it


UNKNOWN_SIZE = 0xFFFFFFFFFFFFFFFF
# The encoder's effort; the properties and the dictionary come from the section found.
PRESET = 9
# The dictionary sizes an LZMA encoder takes (liblzma's, as the LZMA SDK's).
MIN_DICTIONARY = 0x1000
MAX_DICTIONARY = 0x60000000
# More than any firmware volume decompressed in PEI holds: a section claiming more
# is refused before it is decompressed.
MAX_UNCOMPRESSED = 256 << 20


class NotDecompressed(FormatError):
    """The data does not decompress to what its header says; the message says how,
    for the caller to name the section's place before it."""


@dataclasses.dataclass(frozen=True)
class LzmaProperties:
    lc: int
    lp: int
    pb: int
    dictionary_size: int


def read_header(data: bytes) -> tuple[LzmaProperties, int]:
    """The properties and the uncompressed size, each within what can be packed again."""
    if len(data) < LZMA_ALONE_HEADER.SIZE:
        raise FormatError(f"the LZMA section's data is shorter than its {LZMA_ALONE_HEADER.SIZE}-byte header")
    header = LZMA_ALONE_HEADER.read(data)
    properties, dictionary_size, size = header.Properties, header.DictionarySize, header.UncompressedSize
    if properties >= 9 * 5 * 5:
        raise FormatError(f"the LZMA section's properties byte {properties:#x} is invalid")
    if not MIN_DICTIONARY <= dictionary_size <= MAX_DICTIONARY:
        raise FormatError(
            f"the LZMA section's dictionary size {dictionary_size:#x} is outside what an LZMA encoder takes "
            f"({MIN_DICTIONARY:#x} to {MAX_DICTIONARY:#x}): the section could not be packed again"
        )
    if size != UNKNOWN_SIZE and size > MAX_UNCOMPRESSED:
        raise FormatError(f"the LZMA section's header says {size:#x} bytes, more than the {MAX_UNCOMPRESSED:#x} "
                          "this tool unpacks")
    lc = properties % 9
    lp = properties // 9 % 5
    pb = properties // 45
    # liblzma refuses lc + lp above 4 for LZMA1 streams it writes.
    if lc + lp > 4:
        raise FormatError(f"the LZMA section's lc {lc} and lp {lp} add up to more than an LZMA encoder takes (4)")
    return LzmaProperties(lc, lp, pb, dictionary_size), size


def decompress(data: bytes, limit: int = MAX_UNCOMPRESSED) -> tuple[bytes, LzmaProperties]:
    """The uncompressed bytes (at most limit of them) and the properties they were compressed with."""
    properties, size = read_header(data)
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    try:
        plain = decoder.decompress(data, max_length=min(limit, MAX_UNCOMPRESSED) + 1)
    except lzma.LZMAError as error:
        raise NotDecompressed(f"does not decompress: {error}") from None
    if len(plain) > min(limit, MAX_UNCOMPRESSED):
        raise NotDecompressed(f"decompresses to more than {min(limit, MAX_UNCOMPRESSED):#x} bytes")
    if not decoder.eof:
        raise NotDecompressed("does not decompress: its data ends before its stream does")
    if size != UNKNOWN_SIZE and size != len(plain):
        raise NotDecompressed(f"does not decompress to its header's size: the header says {size:#x} bytes, "
                              f"the data holds {len(plain):#x}")
    return plain, properties


def _dictionary_for(plain: bytes, properties: LzmaProperties) -> int:
    """The dictionary the encoder needs: the one found, or less when the data is
    smaller (the stream then never reaches back further than a decoder with the
    dictionary found keeps), a power of two of at least 4 KiB."""
    fits = MIN_DICTIONARY
    while fits < len(plain):
        fits *= 2
    return min(properties.dictionary_size, fits)


def compress(plain: bytes, properties: LzmaProperties) -> bytes:
    """plain in the "alone" format with the properties found, and the dictionary size
    found and the true size in the header: the encoder writes the dictionary it used
    and "unknown" for the size, which the firmware's decoder does not take."""
    filters = [
        {
            "id": lzma.FILTER_LZMA1,
            "preset": PRESET,
            "dict_size": _dictionary_for(plain, properties),
            "lc": properties.lc,
            "lp": properties.lp,
            "pb": properties.pb,
        }
    ]
    try:
        packed = bytearray(lzma.compress(plain, format=lzma.FORMAT_ALONE, filters=filters))
    except lzma.LZMAError as error:
        raise FormatError(f"the LZMA encoder refuses the section's properties {properties}: {error}") from None
    header = LZMA_ALONE_HEADER.read(packed)
    packed[: header.SIZE] = dataclasses.replace(header, DictionarySize=properties.dictionary_size,
                                                UncompressedSize=len(plain)).pack()
    # Read it back: a stream the decoder rejects must not go into an image.
    try:
        again, _ = decompress(bytes(packed))
    except NotDecompressed as error:
        raise FormatError(f"the recompressed LZMA section {error}") from None
    if again != plain:
        raise FormatError("the recompressed LZMA section does not decompress to what was packed")
    return bytes(packed)
