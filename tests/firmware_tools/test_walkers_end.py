# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every walk of these tests' own readers ends on any input, within a bound: a file
or a section of size 0, or of a size that does not cover its own header (a walk
that would stay where it is), and a volume of length 0 among volumes laid end to
end. The readers that judge the tool's outputs fail with a message naming the
place; the fuzz test's field map, which maps only what reads (a variable store
holds no files), stops at the damaged header and maps nothing past it."""

import unittest
from collections.abc import Callable

from tests.firmware_tools import fuzz_corpus
from tests.firmware_tools import synthetic_firmware as sf
from tests.firmware_tools.test_containers_and_volumes import files_of
from tests.firmware_tools.test_insert_peim import sections_of
from tests.time_limit import ends_within

BOUND = 5.0  # seconds; these walks take microseconds
FREEFORM = 0x02  # EFI_FV_FILETYPE_FREEFORM: a file of sections
# Where the first file of a volume of synthetic_firmware starts: after its header
# and the pad file holding the extended header naming it, 8-byte aligned.
FIRST_FILE = 0x78


def _volume(size: int, large: bool = False) -> bytes:
    """A volume whose first file's Size (or, for a large file, ExtendedSize) says size."""
    attributes = sf.ATTRIB_CHECKSUM | (sf.ATTRIB_LARGE_FILE if large else 0)
    shape = sf.VolumeSpec(sf.PEI_VOLUME_NAME, 0x1000, file_system=sf.FFS3)
    volume = bytearray(sf.volume(shape, [sf.ffs(sf.guid(60), sf.RAW, bytes(40), attributes=attributes)]))
    at, width = (FIRST_FILE + 24, 8) if large else (FIRST_FILE + 20, 3)
    volume[at : at + width] = size.to_bytes(width, "little")
    return bytes(volume)


def _stream(size: int) -> bytes:
    """A RAW section of 8 bytes, then a section header of the given Size."""
    return sf.section(sf.SECTION_RAW, bytes(4)) + size.to_bytes(3, "little") + bytes([sf.SECTION_RAW]) + bytes(4)


def _with_length(length: int) -> bytes:
    """A volume whose FvLength says length, then another volume."""
    volume = bytearray(_volume(0x48))
    volume[32:40] = length.to_bytes(8, "little")
    return bytes(volume) + _volume(0x48)


def _mapped_from(fields: list[fuzz_corpus.Field], offset: int, end: int) -> list[str]:
    return [field.name for field in fields if offset <= field.offset < end]


def _volume_fields(volume: bytes) -> list[fuzz_corpus.Field]:
    fields: list[fuzz_corpus.Field] = []
    fuzz_corpus.volume_fields(volume, 0, (), fields)
    return fields


# (what is planted, the walk over it, the words of its message)
JUDGES: list[tuple[str, Callable[[], object], str]] = [
    ("a file of size 0", lambda: files_of(_volume(0)), rf"the file at {FIRST_FILE:#x} has size 0x0"),
    ("a file smaller than its header", lambda: files_of(_volume(23)), rf"the file at {FIRST_FILE:#x} has size 0x17"),
    ("a large file of ExtendedSize 0", lambda: files_of(_volume(0, large=True)),
     rf"the file at {FIRST_FILE:#x} has size 0x0"),
    ("a section of size 0", lambda: sections_of(_stream(0)), r"the section at 0x8 has size 0x0"),
    ("a section smaller than its header", lambda: sections_of(_stream(3)), r"the section at 0x8 has size 0x3"),
]

# (what is planted, the field map over it, where the damaged header lies)
FIELD_MAPS: list[tuple[str, Callable[[], list[fuzz_corpus.Field]], int]] = [
    ("a file of size 0", lambda: _volume_fields(_volume(0)), FIRST_FILE),
    ("a file smaller than its header", lambda: _volume_fields(_volume(23)), FIRST_FILE),
    ("a section of size 0", lambda: fuzz_corpus.file_fields(sf.ffs(sf.guid(61), FREEFORM, _stream(0))), 24 + 8),
    ("a section smaller than its header", lambda: fuzz_corpus.file_fields(sf.ffs(sf.guid(61), FREEFORM, _stream(3))),
     24 + 8),
    ("a volume of length 0 among volumes laid end to end", lambda: fuzz_corpus.image_fields(_with_length(0)), 0x48),
]


class WalkersEnd(unittest.TestCase):
    def test_the_judges_readers_end_with_a_message(self) -> None:
        for what, walk, message in JUDGES:
            with self.subTest(what):
                with ends_within(BOUND, f"the walk over {what}"):
                    with self.assertRaisesRegex(ValueError, message):
                        walk()

    def test_the_field_map_stops_at_a_damaged_header(self) -> None:
        for what, walk, damaged in FIELD_MAPS:
            with self.subTest(what):
                with ends_within(BOUND, f"the field map over {what}"):
                    fields = walk()
                self.assertEqual(_mapped_from(fields, damaged, 0x1000), [], "fields mapped past the damaged header")


if __name__ == "__main__":
    unittest.main()
