# SPDX-License-Identifier: BSD-2-Clause-Patent
"""--list on the tests' small images and on Debian's two OVMF images: every volume and
file the tool lists is the one UEFIExtract sees (name, size, type, UI name, depth),
and the facts of the volumes built here are those they were built with."""

import json
import pathlib
import struct
import tempfile
import unittest
import uuid

from tests.firmware_tools import synthetic_firmware as sf
from tests.firmware_tools.image_readers import READERS, read_ahead, reading
from tests.firmware_tools.readings import NotGiven, Reader, Reading, SeenFile
from tests.firmware_tools.test_insert_peim import align8, run_tool

OVMF_IMAGES = [pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
               pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")]
NV_DATA = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50").bytes_le


def listing_of(image: bytes, *options: str) -> dict:
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "in.fd"
        path.write_bytes(image)
        result = run_tool("--firmware", str(path), "--list", "--json", *options)
    if result.returncode or result.stderr:
        raise AssertionError(f"--list failed (exit {result.returncode}): {result.stderr}")
    lines = result.stdout.splitlines()
    if len(lines) != 1:
        raise AssertionError(f"--list --json printed {len(lines)} lines")
    return json.loads(lines[0])


def reader_view(image: bytes, declining: frozenset[str]) -> list[tuple[Reader, Reading]]:
    """What each reader installed reads of the image (read once per process: the other tests' readings of the
    same image are these); the readers named in declining must decline it, and only they (see
    Reader.declines)."""
    found = []
    for reader in READERS:
        if not reader.available():
            continue
        said = reading(reader, image)
        if isinstance(said, NotGiven) != (reader.name in declining):
            raise AssertionError(f"{reader.name} declines the image: {said.reason}" if isinstance(said, NotGiven)
                                 else f"{reader.name} does not decline the image")
        if isinstance(said, str):
            raise AssertionError(f"{reader.name} read nothing: {said}")
        if isinstance(said, Reading):
            found.append((reader, said))
    return found


def nv_store_volume() -> bytes:
    """A variable store's volume (file system EFI_SYSTEM_NV_DATA_FV_GUID): no FFS files."""
    header = bytearray(bytes(16) + NV_DATA + struct.pack("<Q4sIHHHBB", 0x2000, b"_FVH", 0x4FEFF, 0x48, 0, 0, 0, 2)
                       + struct.pack("<IIII", 2, 0x1000, 0, 0))
    struct.pack_into("<H", header, 50, sf._sum16(bytes(header)))
    return bytes(header) + b"\xff" * (0x2000 - len(header))


class ReaderChecks(unittest.TestCase):
    def check_against_readers(self, image: bytes, listing: dict, declining: frozenset[str] = frozenset()) -> None:
        """Each reader's volumes (name where it shows one, size, the volume it lies in) and files, in its
        order, are the listing's; the readers named in declining are not given the image."""
        ours = listing["volumes"]
        views = reader_view(image, declining)
        self.assertTrue(views, "no reader read the image")
        for reader, seen_image in views:
            name = reader.name
            parents: list[int | None] = []
            for index, seen in enumerate(seen_image.volumes):
                above = [at for at in range(index) if seen_image.volumes[at].depth < seen.depth]
                parents.append(ours[above[-1]]["number"] if above and above[-1] < len(ours) else None)
            # An unnamed volume the reader names by its file system.
            self.assertEqual([(v["guid"] if reader.shows_volume_names else None, v["size"], v["parent"])
                              for v in ours],
                             [(v.guid if mine["guid"] else None, v.size, parent)
                              for v, mine, parent in zip(seen_image.volumes, ours, parents)],
                             f"{name} sees other volumes")
            for volume, seen in zip(ours, seen_image.volumes):
                files = seen.files
                if reader.lists_extended_header_pad and volume["guid"]:
                    files = self.extended_header_pad_aside(reader, volume, files)
                # A reader names some files without a UI section by their GUID's meaning (an apriori file).
                mine = [(f["guid"] if f["type"] != "FFS_PAD" else None, f["type"], f["size"], f["name"])
                        for f in volume["files"]]
                read = [(f.guid, reader.file_type(f.kind), f.size, f.name if ui else None)
                        for f, (_, _, _, ui) in zip(files, mine)]
                self.assertEqual(mine, read, f"{name} sees other files in volume {volume['number']}")
                self.assertEqual(len(files), len(mine), f"{name} sees more files in volume {volume['number']}")

    def extended_header_pad_aside(self, reader: Reader, volume: dict, files: list[SeenFile]) -> list[SeenFile]:
        """The files the reader lists in a named volume, less a first one that lies before the listing's
        first file, once that is shown to be the pad file that holds the extended header (as EDK II's GenFv
        lays it out): a pad file ending where the listing's first file, and a PEI Foundation's walk from the
        extended header's end, begin."""
        first = volume["files"][0]["offset"] if volume["files"] else volume["size"] - volume["free_space"]
        if not files or files[0].offset is None or files[0].offset >= first:
            return files
        pad, at = files[0], files[0].offset
        self.assertEqual((reader.file_type(pad.kind), align8(at + pad.size)), ("FFS_PAD", first),
                         f"{reader.name} lists a file at 0x{at:x} of volume {volume['number']}, before its "
                         f"first file at 0x{first:x}, that is not the pad file around its extended header")
        return files[1:]


class ListingTest(ReaderChecks):
    def test_small_images(self) -> None:
        te = sf.peim(sf.guid(70), sf.fake_te([0x240, 0x2C0], stripped_size=0x98), alignment=16, te=True)
        fixed = sf.ffs(sf.guid(71), sf.RAW, bytes(100), attributes=sf.ATTRIB_CHECKSUM | sf.ATTRIB_FIXED)
        Expected = dict[int, tuple[uuid.UUID | None, int | None, int | None, int, int]]
        cases: list[tuple[str, bytes, Expected, int]] = [  # (what, image, {volume number: (name, parent, offset in
            # the image, polarity, revision)}, target)
            ("a plain volume", sf.pei_volume(files=sf.DEFAULT_PEI_FILES + (te, fixed)),
             {0: (sf.PEI_VOLUME_NAME, None, 0, 1, 2)}, 0),
            ("a volume of erase polarity 0", sf.pei_volume(0), {0: (sf.PEI_VOLUME_NAME, None, 0, 0, 2)}, 0),
            ("a volume in LZMA in an FV_IMAGE file, then another volume", sf.nested_image(),
             {0: (sf.OUTER_VOLUME_NAME, None, 0, 1, 2), 1: (sf.PEI_VOLUME_NAME, 0, None, 1, 2),
              2: (sf.SEC_VOLUME_NAME, None, 0x8000, 1, 2)}, 1),
            ("a volume in an FV_IMAGE file, uncompressed", sf.nested_image(container="no"),
             {0: (sf.OUTER_VOLUME_NAME, None, 0, 1, 2), 1: (sf.PEI_VOLUME_NAME, 0, 0xA4, 1, 2)}, 1),
            ("a volume in a CRC32 section", sf.nested_image(container="crc32"),
             {1: (sf.PEI_VOLUME_NAME, 0, 0xC0, 1, 2)}, 1),
            ("a revision-1 volume", sf.volume(sf.VolumeSpec(sf.PEI_VOLUME_NAME, 0x4000, 1, 3, 1),
                                              list(sf.DEFAULT_PEI_FILES)), {0: (None, None, 0, 1, 1)}, 0),
            ("a variable store before the volume", nv_store_volume() + sf.pei_volume(),
             {0: (None, None, 0, 1, 2), 1: (sf.PEI_VOLUME_NAME, None, 0x2000, 1, 2)}, 1),
            ("a volume ending in a top file", sf.pei_volume(top_file=sf.volume_top_file()),
             {0: (sf.PEI_VOLUME_NAME, None, 0, 1, 2)}, 0),
            ("a volume whose extended header lies outside a pad file", sf.pei_volume(extended_header="bare"),
             {0: (sf.PEI_VOLUME_NAME, None, 0, 1, 2)}, 0),
        ]
        for what, image, expected, target in cases:
            with self.subTest(what):
                listing = listing_of(image)
                self.assertEqual(listing["image_size"], len(image))
                self.assertEqual(listing["target"], target)
                self.assertEqual([volume["target"] for volume in listing["volumes"]],
                                 [volume["number"] == target for volume in listing["volumes"]])
                for number, (name, parent, offset, polarity, revision) in expected.items():
                    volume = listing["volumes"][number]
                    self.assertEqual((volume["number"], volume["guid"], volume["parent"], volume["offset"],
                                      volume["erase_polarity"], volume["revision"]),
                                     (number, str(name).upper() if name else None, parent, offset, polarity, revision))
                if polarity:
                    # VolInfo reads a bare extended header as file headers (see vol_info_reader).
                    bare = what == "a volume whose extended header lies outside a pad file"
                    self.check_against_readers(image, listing, frozenset({"VolInfo"}) if bare else frozenset())

    def test_file_facts_and_free_space(self) -> None:
        """State, fixed, staying and free space, read here from what was built."""
        fixed = sf.ffs(sf.guid(72), sf.RAW, bytes(100), attributes=sf.ATTRIB_CHECKSUM | sf.ATTRIB_FIXED)
        deleted = bytearray(sf.ffs(sf.guid(73), sf.RAW, bytes(40)))
        deleted[23] = 0x17  # EFI_FILE_DELETED over a valid file, as polarity 0 stores it
        for polarity in (1, 0):
            with self.subTest(polarity=polarity):
                image = sf.pei_volume(polarity, files=sf.DEFAULT_PEI_FILES + (fixed, bytes(deleted)))
                listing = listing_of(image)
                files = {entry["guid"]: entry for entry in listing["volumes"][0]["files"]}
                fixed_entry = files[str(uuid.UUID(bytes_le=sf.guid(72))).upper()]
                self.assertEqual((fixed_entry["fixed"], fixed_entry["stays"], fixed_entry["state_name"]),
                                 (True, "FFS_ATTRIB_FIXED", "valid"))
                deleted_entry = files[str(uuid.UUID(bytes_le=sf.guid(73))).upper()]
                self.assertEqual((deleted_entry["state"], deleted_entry["state_name"]), (0x17, "deleted"))
                last = listing["volumes"][0]["files"][-1]
                used = -(-(last["offset"] + last["size"]) // 8) * 8
                self.assertEqual(listing["volumes"][0]["free_space"], 0x4000 - used,
                                 "the free space listed is not what lies after the last file")

    def test_what_cannot_be_read_or_taken(self) -> None:
        """No target where the volume of PEIMs lies in a section the tool cannot read or rebuild; the note says why."""
        cases = [  # (container, the note)
            ("other, processing required",
             "no volume holds PEIMs (FFS file type 0x06 or 0x04); not read, in an encoding this tool does not know: "
             "the GUID-defined section {0F5A3C21-8E4B-4D6A-9C3B-2E8F1A7D5B60} of file "
             "{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792}"),
            ("other, readable",
             "the volume {6938079B-B503-4E3D-9D24-B28337A25806} that holds the PEIMs lies inside the GUID-defined "
             "section {0F5A3C21-8E4B-4D6A-9C3B-2E8F1A7D5B60} of file {9E21FD93-9C72-4C15-8C4B-E77F1DB2D792}, which "
             "this tool cannot rebuild (it rebuilds LZMA and CRC32 sections)"),
        ]
        for container, note in cases:
            with self.subTest(container):
                listing = listing_of(sf.nested_image(container=container))
                self.assertEqual((listing["target"], listing["note"]), (None, note))
                self.assertFalse(any(volume["target"] for volume in listing["volumes"]))

    def test_choosing_marks_the_volume(self) -> None:
        image = sf.nested_image()
        for option, value in (("--volume-number", "2"), ("--volume-offset", "0x8000"),
                              ("--volume-guid", str(sf.SEC_VOLUME_NAME))):
            with self.subTest(option):
                listing = listing_of(image, option, value)
                self.assertEqual(listing["target"], 2)
                self.assertEqual([volume["target"] for volume in listing["volumes"]], [False, False, True])

    def test_text(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            path = pathlib.Path(scratch) / "in.fd"
            path.write_bytes(sf.nested_image())
            result = run_tool("--firmware", str(path), "--list")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "image: 0x9000 bytes, 3 volumes")
        self.assertRegex(result.stdout, r"\nvolume 1 \{6938079B-B503-4E3D-9D24-B28337A25806\} \(in volume 0\) inside "
                                        r"the LZMA section of file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\} of volume "
                                        r"\{48DB5E17-707C-472D-91CD-1613E7EF51B0\} at 0x0 of the image: 0x4000 bytes, "
                                        r"FFS2, revision 2, erase polarity 1, 0x[0-9A-F]+ bytes free; new files go "
                                        r"here\n")
        self.assertRegex(result.stdout, r"\n +0x[0-9A-F]+ +0x[0-9A-F]+  PEIM +valid +"
                                        r"\{12340000-0000-4000-8000-000000000002\}\n")
        self.assertEqual(sum("new files go here" in line for line in lines), 1)


@unittest.skipUnless(all(path.is_file() for path in OVMF_IMAGES), "needs Debian's ovmf-ia32 and ovmf")
class OvmfListingTest(ReaderChecks):
    def test_ovmf_images(self) -> None:
        read_ahead([path.read_bytes() for path in OVMF_IMAGES])
        for path in OVMF_IMAGES:
            with self.subTest(path.name):
                image = path.read_bytes()
                listing = listing_of(image)
                target = listing["volumes"][listing["target"]]
                self.assertEqual(target["guid"], str(sf.PEI_VOLUME_NAME).upper())
                self.assertEqual(target["parent"], 0)
                self.assertIsNone(target["offset"], "the PEI volume lies in LZMA data, not in the image as it is")
                self.assertTrue(any(entry["type"] == "PEI_CORE" for entry in target["files"]))
                self.check_against_readers(image, listing)


if __name__ == "__main__":
    unittest.main()
