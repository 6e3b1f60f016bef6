# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The insertion tool on the containers and volumes it must rebuild right: a PEI volume
in a CRC32 GUID-defined section (its CRC32 made again) or in an FV_IMAGE file without
one, an LZMA section with the largest dictionary an encoder takes, a revision-1 outer
volume (its pad files with 0x5A), a large-file PEIM in an FFS3 volume, more free space
before a volume top file than one pad file spans, and a stray "_FVH" between volumes.
Read back with the readers of tests/image and the test's own, not with the tool's code, and
by the other firmware tools of image_readers."""

import lzma
import struct
import unittest
import uuid
import zlib

from firmware.insert_peim.insert_peim import insert
from tests.firmware_tools import synthetic_firmware as sf
from tests.firmware_tools.image_readers import complaints, unread
from tests.image.firmware_volume import read_volume
from tests.firmware_tools.test_insert_peim import lzma_dictionary, sections_of, stored, two_peims

PEIM = sf.peim(sf.guid(90), sf.fake_pe32(32), alignment=128)


def guided_of(image: bytes) -> tuple[bytes, int, int, bytes]:
    """(GUID, DataOffset, header size, whole section) of the GUID-defined section in the
    outer volume's FV_IMAGE file."""
    _, files = read_volume(image)
    fv_file = next(raw for _, raw in files if raw[18] == sf.FV_IMAGE)
    _, _, header, section = sections_of(fv_file[24:])[0]
    return section[header : header + 16], struct.unpack_from("<H", section, header + 16)[0], header, section


def pei_volume_in(stream: bytes) -> bytes:
    fv = next(item for item in sections_of(stream) if item[1] == sf.SECTION_FV)
    return fv[3][fv[2] :]


def files_of(volume: bytes) -> list[tuple[int, bytes]]:
    """The files of a volume, large ones too (Size 0, ExtendedSize after the header)."""
    (length,) = struct.unpack_from("<Q", volume, 32)
    header_length, ext = struct.unpack_from("<HxxH", volume, 48)
    offset = -(-(ext + struct.unpack_from("<I", volume, ext + 16)[0] if ext else header_length) // 8) * 8
    found = []
    while offset + 24 <= length and volume[offset : offset + 24] != b"\xff" * 24:
        if volume[offset + 19] & sf.ATTRIB_LARGE_FILE:
            (size,) = struct.unpack_from("<Q", volume, offset + 24)
        else:
            size = int.from_bytes(volume[offset + 20 : offset + 23], "little")
        # A size that does not cover the file's header would walk on the spot.
        if size < 24 or offset + size > length:
            raise ValueError(f"the file at {offset:#x} has size {size:#x}: no file of a {length:#x}-byte volume")
        found.append((offset, volume[offset : offset + size]))
        offset = -(-(offset + size) // 8) * 8
    return found


class ContainersAndVolumesTest(unittest.TestCase):
    def test_crc32_section_rebuilt_with_its_new_crc32(self) -> None:
        image = sf.nested_image(container="crc32")
        after, records, _ = insert(image, [("a.ffs", PEIM)])
        guid, data_offset, header, section = guided_of(after)
        self.assertEqual(guid, sf.CRC32_GUID)
        data = section[data_offset:]
        self.assertEqual(struct.unpack_from("<I", section, header + 20)[0], zlib.crc32(data),
                         "the CRC32 is not the data's")
        self.assertIn(stored(PEIM, 1), pei_volume_in(data))
        self.assertEqual(records[0]["nesting"][0], "CRC32 section")
        self.check_clean(image, after, [PEIM])

    def test_volume_in_an_fv_image_file_without_a_guid_defined_section(self) -> None:
        image = sf.nested_image(container="no")
        after, _, _ = insert(image, [("a.ffs", PEIM)])
        _, files = read_volume(after)
        fv_file = next(raw for _, raw in files if raw[18] == sf.FV_IMAGE)
        self.assertIn(stored(PEIM, 1), pei_volume_in(fv_file[24:]))
        self.check_clean(image, after, [PEIM])

    def test_lzma_dictionary_at_the_encoders_largest(self) -> None:
        """1.5 GiB, as found, stays in the header; the stream decompresses with it."""
        after, _, _ = insert(lzma_dictionary(0x60000000), [("a.ffs", PEIM)])
        guid, data_offset, _, section = guided_of(after)
        data = section[data_offset:]
        self.assertEqual(struct.unpack_from("<I", data, 1)[0], 0x60000000)
        plain = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(data)
        self.assertEqual(struct.unpack_from("<Q", data, 5)[0], len(plain))
        self.assertIn(stored(PEIM, 1), pei_volume_in(plain))

    def test_revision_1_outer_volume_pad_files(self) -> None:
        """The pad files the tool makes in a revision-1 volume carry its fixed checksum, 0x5A."""
        image = sf.nested_image(outer_revision=1)
        peims = [lone for lone, _, _ in two_peims()]
        after, _, _ = insert(image, [(f"{i}.ffs", lone) for i, lone in enumerate(peims)])
        outer_length = struct.unpack_from("<Q", image, 32)[0]
        pads = [raw for _, raw in files_of(after[:outer_length]) if raw[18] == sf.PAD]
        self.assertTrue(pads)
        self.assertEqual({raw[17] for raw in pads}, {0x5A})
        self.check_clean(image, after, peims)

    def test_large_file_peim_into_an_ffs3_volume(self) -> None:
        large = sf.peim(sf.guid(91), sf.fake_pe32(32), alignment=128,
                        attributes=sf.ATTRIB_CHECKSUM | sf.ATTRIB_LARGE_FILE)
        image = sf.volume(sf.VolumeSpec(sf.PEI_VOLUME_NAME, 0x4000, file_system=sf.FFS3), list(sf.DEFAULT_PEI_FILES))
        after, records, _ = insert(image, [("large.ffs", large)])
        placed = dict(files_of(after))
        self.assertEqual(placed[records[0]["volume_offset"]], stored(large, 1))
        self.assertEqual((records[0]["volume_offset"] + 32) % 128, 0, "the large file's data is not 128-aligned")
        self.check_clean(image, after, [large])

    def test_more_free_space_before_the_top_file_than_one_pad_file_spans(self) -> None:
        image = sf.pei_volume(length=0x1200000, top_file=sf.volume_top_file())
        after, records, _ = insert(image, [("a.ffs", PEIM)])
        files = files_of(after)
        self.assertEqual(files[-1][1][:16], sf.VOLUME_TOP_FILE_NAME)
        self.assertEqual(files[-1][0] + len(files[-1][1]), len(after), "the top file left the volume's end")
        new_at = records[0]["volume_offset"]
        pads = [(offset, raw) for offset, raw in files if offset > new_at and raw[18] == sf.PAD]
        self.assertGreater(len(pads), 1)
        self.assertEqual(pads[0][0], -(-(new_at + len(PEIM)) // 8) * 8)
        for (offset, raw), (following, _) in zip(pads, pads[1:] + [files[-1]]):
            self.assertEqual(offset + len(raw), following, "a gap or an overlap between the pad files")
            self.assertLessEqual(len(raw), 0xFFFFFF)

    def test_stray_signature_between_volumes_is_skipped(self) -> None:
        """Data between two volumes holding "_FVH" and a plausible revision and header length."""
        gap = bytearray(b"\x5a" * 0x1000)
        gap[0x100 + 40 : 0x100 + 44] = b"_FVH"
        gap[0x100 + 55] = 2
        struct.pack_into("<H", gap, 0x100 + 48, 0x48)
        second = sf.volume(sf.VolumeSpec(sf.OUTER_VOLUME_NAME, 0x1000), [sf.ffs(sf.guid(92), sf.RAW, bytes(40))])
        image = sf.pei_volume() + bytes(gap) + second
        after, records, _ = insert(image, [("a.ffs", PEIM)])
        self.assertEqual(records[0]["volume_image_offset"], 0)
        self.assertEqual(after[0x4000:], image[0x4000:])
        self.assertIn(stored(PEIM, 1), after[:0x4000])

    def check_clean(self, image: bytes, after: bytes, added: list[bytes]) -> None:
        """Every other firmware tool read both; nothing it says of after that it did not say of image; one file
        more of each name added."""
        self.assertEqual(unread(image, after), [])
        self.assertEqual(complaints(image, after, {str(uuid.UUID(bytes_le=lone[:16])).upper(): 1 for lone in added}),
                         [])


if __name__ == "__main__":
    unittest.main()
