# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every walk of this folder's readers ends on any input: a section, a file or a
relocation block of size 0, or of a size that does not cover its own header (a
walk that would stay where it is), fails with a message that names it, within a
bound."""

import struct
import unittest
from collections.abc import Callable

from tests.image import ffs_parser, firmware_volume, pe32, te
from tests.time_limit import ends_within

BOUND = 5.0  # seconds; a walk of these few bytes takes microseconds


def _ffs(data: bytes) -> bytes:
    """A PEIM file around data (the checksums are not what these readers look at)."""
    size = ffs_parser.FILE_HEADER_SIZE + len(data)
    return bytes(16) + bytes([0, ffs_parser.FFS_FIXED_CHECKSUM, 0x06, 0]) + size.to_bytes(3, "little") + b"\x07" + data


def _with_section_size(size: int) -> bytes:
    """A RAW section of 8 bytes, then a section header of the given Size."""
    raw = 8 .to_bytes(3, "little") + b"\x19" + bytes(4)
    return _ffs(raw + size.to_bytes(3, "little") + b"\x19" + bytes(4))


def _volume_with_file_size(size: int) -> bytes:
    """A volume holding one file whose Size says size."""
    volume = bytearray(firmware_volume.wrap_in_volume(_ffs(bytes(8))))
    volume[firmware_volume.FV_HEADER_SIZE + 20 : firmware_volume.FV_HEADER_SIZE + 23] = size.to_bytes(3, "little")
    return bytes(volume)


def _relocation_table(block_size: int) -> bytes:
    return struct.pack("<II", 0x1000, block_size) + bytes(8)


def _te_with_relocation_block(block_size: int) -> te.TeImage:
    """A TE image of one .reloc section, laid out to run in place (StrippedSize 40), whose
    base relocation directory holds one block of the given SizeOfBlock."""
    header = struct.pack("<2sHBBHIIQIIII", b"VZ", 0x14C, 1, 11, te.TE_HEADER_SIZE, 0, 0, 0x10000000, 0x100, 16, 0, 0)
    section = struct.pack("<8sIIIIIIHHI", b".reloc", 0x20, 0x100, 0x20, 0x100, 0, 0, 0, 0, 0x42000040)
    data = (header + section).ljust(0x100, b"\0") + _relocation_table(block_size).ljust(0x20, b"\0")
    return te.parse_te(data)


# (what is planted, the walk over it, the words its message must hold)
PLANTED: list[tuple[str, Callable[[], object], str]] = [
    ("an FFS section of size 0", lambda: ffs_parser.parse_ffs(_with_section_size(0)), r"section at 0x20 has size 0x0"),
    ("an FFS section smaller than its header", lambda: ffs_parser.parse_ffs(_with_section_size(3)),
     r"section at 0x20 has size 0x3"),
    ("a file of size 0 in a volume", lambda: firmware_volume.read_volume(_volume_with_file_size(0)),
     r"file at 0x48 of size 0x0 leaves the volume"),
    ("a file smaller than its header in a volume", lambda: firmware_volume.read_volume(_volume_with_file_size(23)),
     r"file at 0x48 of size 0x17 leaves the volume"),
    ("a base relocation block of size 0", lambda: pe32.relocation_entries(_relocation_table(0), 0x2000),
     r"base relocation block at 0x2000 has size 0"),
    ("a base relocation block smaller than its header", lambda: pe32.relocation_entries(_relocation_table(4), 0x2000),
     r"base relocation block at 0x2000 has size 4"),
    ("a TE image's relocation block of size 0", lambda: te.relocations(_te_with_relocation_block(0)),
     r"base relocation block at 0x100 has size 0"),
]


class ReadersEnd(unittest.TestCase):
    def test_each_walk_ends_with_a_message(self) -> None:
        for what, walk, message in PLANTED:
            with self.subTest(what):
                with ends_within(BOUND, f"the walk over {what}"):
                    with self.assertRaisesRegex(ValueError, message):
                        walk()


if __name__ == "__main__":
    unittest.main()
