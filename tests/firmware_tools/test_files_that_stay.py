# SPDX-License-Identifier: BSD-2-Clause-Patent
"""When the FV_IMAGE file that holds the PEI volume grows, the files after it in the
outer volume: a file that may move moves intact and aligned; a file with
FFS_ATTRIB_FIXED and a SEC core prelinked to run where it lies in flash keep their
offsets, and where the grown file would reach them the tool refuses, naming them.
Read back with the readers of tests/image, not with the tool's code."""

import hashlib
import unittest

from firmware.formats.errors import FormatError
from firmware.insert_peim.insert_peim import insert
from tests.firmware_tools import synthetic_firmware as sf
from tests.image.firmware_volume import read_volume
from tests.firmware_tools.test_insert_peim import two_peims, unpack_nested


def incompressible_peim() -> bytes:
    """A PEIM whose image LZMA cannot shrink: the FV_IMAGE file grows by about its size."""
    noise = bytes(hashlib.sha256(bytes([i, j])).digest()[k] for i in range(20) for j in range(10) for k in range(32))
    return sf.peim(sf.guid(80), sf.fake_pe32(32) + noise, alignment=128)


FIXED = sf.ATTRIB_CHECKSUM | sf.ATTRIB_FIXED


def fixed_file(alignment: int) -> bytes:
    return sf.ffs(sf.guid(81), sf.RAW, bytes(range(200)), alignment=alignment, attributes=FIXED)


class FilesAfterTheGrownFileTest(unittest.TestCase):
    def test_files_after_the_grown_file(self) -> None:
        cases = [  # (what, image, the name of the file after the FV_IMAGE file, stays)
            ("a raw file that may move: moves, intact, at its alignment", sf.nested_image(), sf.guid(9), False),
            ("a fixed file with room before it: stays", sf.nested_image(after=[fixed_file(4096)]), sf.guid(81), True),
            ("a prelinked SEC core with room before it: stays", sf.with_prelinked_sec_core(alignment=4096),
             sf.guid(11), True),
        ]
        peims = [(f"{index}.ffs", lone) for index, (lone, _, _) in enumerate(two_peims())]
        for what, image, name, stays in cases:
            with self.subTest(what):
                after, _, _ = insert(image, peims)
                old, new = unpack_nested(image), unpack_nested(after)
                self.assertGreater(len(new["fv_file"]), len(old["fv_file"]), "the FV_IMAGE file did not grow")
                before_at = {raw[:16]: (offset, raw) for offset, raw in old["outer_files"]}
                after_at = {raw[:16]: (offset, raw) for offset, raw in new["outer_files"]}
                (old_offset, old_raw), (new_offset, new_raw) = before_at[name], after_at[name]
                self.assertEqual(new_raw, old_raw, "the file after the FV_IMAGE file changed")
                alignment = [1, 16, 128, 512, 1024, 4096, 32768, 65536][(old_raw[19] >> 3) & 7]
                self.assertEqual((new_offset + 24) % alignment, 0, "the file's data lost its alignment")
                if stays:
                    self.assertEqual(new_offset, old_offset, "a file that must stay moved")
                else:
                    self.assertGreater(new_offset, old_offset, "the file that may move did not make room")
                # The outer volume still reads, and the second volume is as it was.
                outer_length = int.from_bytes(image[32:40], "little")
                read_volume(after[:outer_length])
                self.assertEqual(after[outer_length:], image[outer_length:])

    def test_refused_where_the_grown_file_reaches_one(self) -> None:
        cases = [  # (what, image, the error, as a regular expression)
            ("a fixed file right after the FV_IMAGE file", sf.nested_image(after=[fixed_file(1)]),
             r"\{12340000-0000-4000-8000-000000000051\} at 0x1a0; it must stay where it is \(FFS_ATTRIB_FIXED\)"),
            ("a prelinked SEC core right after the FV_IMAGE file", sf.with_prelinked_sec_core(),
             r"\{12340000-0000-4000-8000-00000000000B\} at 0x1b8; it must stay where it is \(it holds an image "
             r"prelinked to run in place at 0x[0-9a-f]+\)"),
        ]
        for what, image, message in cases:
            with self.subTest(what):
                refusal = (r"^no room: the file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\} "
                           r"of the volume \{48DB5E17-707C-472D-91CD-1613E7EF51B0\} grows to 0x[0-9a-f]+ "
                           r"bytes, which would move the file " + message + "$")
                with self.assertRaisesRegex(FormatError, refusal):
                    insert(image, [("big.ffs", incompressible_peim())])


if __name__ == "__main__":
    unittest.main()
