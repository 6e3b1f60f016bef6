# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The insertion tool (firmware/insert_peim/) on small volumes built by the tests, on its error
cases, and on Debian's OVMF image when it is installed. What the tool wrote is read
back with the readers of tests/image/, not with the tool's own code."""

import functools
import hashlib
import json
import lzma
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
from typing import Any

from firmware.insert_peim.insert_peim import insert
from tests.firmware_tools import synthetic_firmware as sf
from tests.firmware_tools.image_readers import READERS, complaints, read_ahead, reading
from tests.firmware_tools.readings import Reading
from tests.image.ffs_parser import parse_ffs
from tests.image.firmware_volume import read_volume

ROOT = pathlib.Path(__file__).resolve().parents[2]
OVMF = pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
SHIPPED_FFS = ROOT / "build" / "ia32" / "wake_up_type.ffs"
LINE = re.compile(
    r"placed \{(?P<file>[0-9A-F-]{36})\} \(PEIM, (?P<size>\d+) bytes, pad (?P<pad>\d+)\) "
    r"at offset 0x(?P<offset>[0-9A-F]+) of volume \{(?P<volume>[0-9A-F-]{36})\} \((?P<where>[^)]*)\); "
    r"image at volume offset 0x(?P<image>[0-9A-F]+), "
    r"aligned to 0x(?P<alignment>[0-9A-F]+)"
)


def align8(value: int) -> int:
    return -(-value // 8) * 8


def stored(lone: bytes, polarity: int) -> bytes:
    return lone[:23] + bytes([lone[23] ^ 0xFF if polarity else lone[23]]) + lone[24:]


def run_tool(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-B", "-m", "firmware.insert_peim", *arguments],
                          capture_output=True, text=True, check=False)


@functools.cache
def shipped_in_ovmf(path: pathlib.Path) -> tuple[subprocess.CompletedProcess, bytes | None]:
    """The tool's run putting the shipped FFS file into the OVMF image at path, and what it wrote: made once
    for the checks that read it (each run packs the image's LZMA section again, seconds)."""
    with tempfile.TemporaryDirectory() as scratch:
        directory = pathlib.Path(scratch)
        shutil.copyfile(path, directory / "in.fd")
        out = directory / "out.fd"
        result = run_tool("--firmware", str(directory / "in.fd"), "--ffs", str(SHIPPED_FFS), "--out", str(out))
        if (directory / "in.fd").read_bytes() != path.read_bytes():
            raise AssertionError("the input image changed")
        return result, out.read_bytes() if out.is_file() else None


def sha256(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def sections_of(stream: bytes) -> list[tuple[int, int, int, bytes]]:
    """(offset, type, header size, whole section) of a stream of sections; a Size of
    0xFFFFFF means an 8-byte header with a 32-bit ExtendedSize."""
    found, offset = [], 0
    while offset + 4 <= len(stream):
        size, header = int.from_bytes(stream[offset : offset + 3], "little"), 4
        if size == 0xFFFFFF:
            size, header = struct.unpack_from("<I", stream, offset + 4)[0], 8
        # A size that does not cover its own header would walk on the spot.
        if size < header or offset + size > len(stream):
            raise ValueError(f"the section at {offset:#x} has size {size:#x}: no section of {len(stream):#x} bytes")
        found.append((offset, stream[offset + 3], header, stream[offset : offset + size]))
        offset = -(-(offset + size) // 4) * 4
    return found


def unpack_nested(image: bytes) -> dict:
    """The PEI volume inside [outer volume [FV_IMAGE file [LZMA [.., FV section]]]]."""
    _, outer_files = read_volume(image)
    fv_offset, fv_file = next((o, f) for o, f in outer_files if f[18] == sf.FV_IMAGE)
    _, kind, header, guided = sections_of(fv_file[24:])[0]
    assert kind == sf.SECTION_GUID and guided[header : header + 16] == sf.LZMA_GUID
    data_offset, attributes = struct.unpack_from("<HH", guided, header + 16)
    data = guided[data_offset:]
    plain = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(data)
    fv_section = next(item for item in sections_of(plain) if item[1] == sf.SECTION_FV)
    return {"pei": fv_section[3][fv_section[2] :], "declared_size": struct.unpack_from("<Q", data, 5)[0],
            "plain": plain, "outer_files": outer_files, "fv_file": fv_file, "fv_offset": fv_offset,
            "guided_fields": (data_offset, attributes), "header_sizes": (header, fv_section[2])}


class PlacementChecks(unittest.TestCase):
    def check_placement(self, before: bytes, after: bytes, inserted: list[tuple[bytes, int, int]], polarity: int,
                        top_file: bool = False) -> list[tuple[int, int]]:
        """inserted: (lone file, image offset in the file, image alignment) in order. With
        top_file, the volume ends in a volume top file, with one pad file before it."""
        before_facts, before_files = read_volume(before)
        after_facts, after_files = read_volume(after)
        if top_file:
            self.assertEqual(after_files[-1], before_files[-1], "the volume top file moved or changed")
            self.assertEqual(after_files[-1][0] + len(after_files[-1][1]), len(after))
            gap_offset, gap_pad = after_files[-2]
            self.assertEqual((gap_pad[18], gap_offset + len(gap_pad)), (sf.PAD, after_files[-1][0]))
            after_files = after_files[:-2]
            before_files = before_files[:-2]
        self.assertEqual(before_facts, after_facts)
        self.assertEqual(len(before), len(after))
        self.assertEqual(after_files[: len(before_files)], before_files)
        end = before_files[-1][0] + len(before_files[-1][1])
        self.assertEqual(after[:end], before[:end], "a byte of the volume before its free space changed")
        rest = after_files[len(before_files) :]
        start = align8(end)
        places = []
        for lone, image_offset, image_alignment in inserted:
            data_alignment = [1, 16, 128, 512, 1024, 4096, 32768, 65536][(lone[19] >> 3) & 7]
            needs_pad = (start + 24) % data_alignment or (start + image_offset) % image_alignment
            offset, raw = rest.pop(0)
            self.assertEqual(offset, start)
            pad = 0
            if raw[18] == sf.PAD:
                self.assertTrue(needs_pad, f"a pad file at {offset:#x} that no alignment asks for")
                # A pad file has no sections: its header, then erased bytes.
                header_sum = (sum(raw[:24]) - raw[17] - raw[23]) & 0xFF
                self.assertEqual((raw[19], raw[17], header_sum, raw[23]), (0, 0xAA, 0, 0xF8 if polarity else 0x07))
                self.assertEqual(int.from_bytes(raw[20:23], "little"), len(raw))
                self.assertLessEqual(set(raw[24:]), {0xFF if polarity else 0x00})
                self.assertLess(len(raw), 24 + max(data_alignment, image_alignment) + 8,
                                "the pad file is longer than needed")
                pad = len(raw)
                offset, raw = rest.pop(0)
            else:
                self.assertFalse(needs_pad, f"no pad file at {offset:#x} though the file's alignment needs one")
            self.assertEqual(raw, stored(lone, polarity), "the file is not stored as shipped with State per polarity")
            self.assertEqual((offset + 24) % data_alignment, 0, "file data misaligned")
            self.assertEqual((offset + image_offset) % image_alignment, 0, "image misaligned")
            parsed = parse_ffs(raw)
            self.assertEqual(parsed.header_sum(), 0)
            self.assertEqual((sum(parsed.data) + parsed.file_checksum) & 0xFF, 0)
            places.append((offset, pad))
            start = align8(offset + len(raw))
        self.assertEqual(rest, [], "files after the inserted ones")
        return places

    def line_match(self, line: str) -> re.Match[str]:
        match = LINE.fullmatch(line)
        if match is None:
            self.fail(line)
        return match

    def check_lines(self, stdout: str, places: list[tuple[int, int]], inserted: list[tuple[bytes, int, int]],
                    volume_name: uuid.UUID) -> None:
        lines = stdout.splitlines()
        self.assertEqual(len(lines), len(inserted), stdout)
        for line, (offset, pad), (lone, image_offset, image_alignment) in zip(lines, places, inserted):
            match = self.line_match(line)
            self.assertEqual(match["file"], str(uuid.UUID(bytes_le=lone[:16])).upper())
            self.assertEqual(match["volume"], str(volume_name).upper())
            self.assertEqual((int(match["size"]), int(match["pad"]), int(match["offset"], 16)),
                             (len(lone), pad, offset))
            self.assertEqual((int(match["image"], 16), int(match["alignment"], 16)),
                             (offset + image_offset, image_alignment))


def image_offset(lone: bytes) -> int:
    """Where the image's base lies in the file: the PE32 body, or for TE its header's
    place + 40 - StrippedSize."""
    for item in parse_ffs(lone).sections:
        if item.type == sf.SECTION_PE32:
            return item.offset + 4
        if item.type == sf.SECTION_TE:
            return item.offset + 4 + 40 - struct.unpack_from("<H", item.body, 6)[0]
    raise AssertionError("no image section")


def two_peims() -> list[tuple[bytes, int, int]]:
    """A PE32 PEIM (128-byte data, 32-byte image alignment) and a TE one whose image
    base lies before its TE header (StrippedSize above 40): its section addresses
    0x240 and 0x2C0 make 64 the largest power of two dividing both."""
    pe32 = sf.peim(sf.guid(20), sf.fake_pe32(32), alignment=128)
    te = sf.peim(sf.guid(21), sf.fake_te([0x240, 0x2C0], stripped_size=0x98), alignment=16, te=True, depex_size=22)
    return [(pe32, image_offset(pe32), 32), (te, image_offset(te), 64)]


class SyntheticInsertionTest(PlacementChecks):
    CASES = [  # (what, polarity, the image: a plain volume, one with its extended header outside a pad file, or
        # the nested image, its sections' headers plain or extended)
        ("plain volume, erase polarity 1", 1, "plain"),
        ("plain volume, erase polarity 0", 0, "plain"),
        ("plain volume, its extended header outside a pad file", 1, "bare extended header"),
        ("volume in LZMA in FV_IMAGE in an outer volume, polarity 1", 1, "nested"),
        ("volume in LZMA in FV_IMAGE in an outer volume, polarity 0", 0, "nested"),
        ("the same with extended section headers", 1, "nested, extended"),
    ]

    def test_insertion(self) -> None:
        inserted = two_peims()
        for what, polarity, form in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                directory = pathlib.Path(scratch)
                nested = form.startswith("nested")
                layout = "bare" if form == "bare extended header" else "in a pad file"
                image = (sf.nested_image(polarity, extended=form == "nested, extended") if nested else
                         sf.pei_volume(polarity, extended_header=layout))
                source = directory / "in.fd"
                source.write_bytes(image)
                paths = []
                for index, (lone, _, _) in enumerate(inserted):
                    paths += ["--ffs", str(directory / f"{index}.ffs")]
                    (directory / f"{index}.ffs").write_bytes(lone)
                digest = sha256(source)
                result = run_tool("--firmware", str(source), *paths, "--out", str(directory / "out.fd"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(sha256(source), digest, "the input image changed")
                after = (directory / "out.fd").read_bytes()
                self.assertEqual(len(after), len(image))
                if nested:
                    old, new = unpack_nested(image), unpack_nested(after)
                    places = self.check_placement(old["pei"], new["pei"], inserted, polarity)
                    self.check_enclosing(image, after, old, new)
                    self.assertIn("inside the LZMA section of file {9E21FD93-9C72-4C15-8C4B-E77F1DB2D792} of volume "
                                  "{48DB5E17-707C-472D-91CD-1613E7EF51B0} at 0x0 of the image", result.stdout)
                else:
                    places = self.check_placement(image, after, inserted, polarity)
                    self.assertIn("(at 0x0 of the image)", result.stdout)
                self.check_lines(result.stdout, places, inserted, sf.PEI_VOLUME_NAME)
                # --json: the same facts, one object per line, and the same bytes again.
                again = run_tool("--firmware", str(source), *paths, "--out", str(directory / "again.fd"), "--json")
                self.assertEqual((again.returncode, again.stderr), (0, ""))
                self.assertEqual((directory / "again.fd").read_bytes(), after, "a second run wrote other bytes")
                records = [json.loads(line) for line in again.stdout.splitlines()]
                for record, line, (offset, pad), (lone, image_at, alignment) in zip(
                        records, result.stdout.splitlines(), places, inserted, strict=True):
                    self.assertEqual(
                        {key: record[key] for key in ("file_guid", "volume_guid", "volume_offset",
                                                      "image_offset_in_volume", "pad_bytes", "alignment")},
                        {"file_guid": str(uuid.UUID(bytes_le=lone[:16])).upper(),
                         "volume_guid": str(sf.PEI_VOLUME_NAME).upper(), "volume_offset": offset,
                         "image_offset_in_volume": offset + image_at, "pad_bytes": pad, "alignment": alignment})
                    self.assertEqual("inside the " + " of ".join(record["nesting"]) if record["nesting"]
                                     else "at 0x0 of the image", self.line_match(line)["where"])

    def check_enclosing(self, image: bytes, after: bytes, old: dict[str, Any], new: dict[str, Any]) -> None:
        self.assertEqual(new["declared_size"], len(new["plain"]), "the LZMA header's size is not the true size")
        self.assertEqual(new["guided_fields"], old["guided_fields"])
        fv_file = new["fv_file"]
        self.assertEqual(int.from_bytes(fv_file[20:23], "little"), len(fv_file))
        header_sum = (sum(fv_file[:24]) - fv_file[17] - fv_file[23]) & 0xFF
        data_sum = sum(fv_file[17:18] + fv_file[24:]) & 0xFF
        self.assertEqual((header_sum, data_sum), (0, 0), "the FV_IMAGE file's header or data checksum is wrong")
        self.assertEqual(fv_file[:16] + fv_file[18:20] + fv_file[23:24], old["fv_file"][:16] + old["fv_file"][18:20]
                         + old["fv_file"][23:24], "the FV_IMAGE file's name, type, attributes or State changed")
        self.assertEqual(new["header_sizes"], old["header_sizes"], "a section's header form changed")
        # Everything outside the PEI volume in the stream is as found.
        pei_at = old["plain"].index(old["pei"])
        self.assertEqual(new["plain"][:pei_at] + new["plain"][pei_at + len(old["pei"]) :],
                         old["plain"][:pei_at] + old["plain"][pei_at + len(old["pei"]) :])
        # The outer volume: its header and the FV_IMAGE file's place kept, the file after it moved intact, aligned.
        self.assertEqual(after[: new["fv_offset"]], image[: old["fv_offset"]])
        old_rest = [raw for _, raw in old["outer_files"] if raw[18] not in (sf.PAD, sf.FV_IMAGE)]
        new_rest = [(offset, raw) for offset, raw in new["outer_files"] if raw[18] not in (sf.PAD, sf.FV_IMAGE)]
        self.assertEqual([raw for _, raw in new_rest], old_rest)
        self.assertTrue(all((offset + 24) % 128 == 0 for offset, _ in new_rest), new_rest)
        outer_length = struct.unpack_from("<Q", image, 32)[0]
        self.assertEqual(after[outer_length:], image[outer_length:], "the second top-level volume changed")

    def test_volume_ending_in_a_top_file(self) -> None:
        """New files go before the volume top file, which stays at the end, a pad file
        filling the space before it so that a walk of the files reaches it."""
        inserted = two_peims()
        for polarity in (1, 0):
            with self.subTest(polarity=polarity):
                before = sf.pei_volume(polarity, top_file=sf.volume_top_file())
                after, records, _ = insert(before, [(f"{i}.ffs", lone) for i, (lone, _, _) in enumerate(inserted)])
                places = self.check_placement(before, after, inserted, polarity, top_file=True)
                self.assertEqual([(r["volume_offset"], r["pad_bytes"]) for r in records], places)

    def test_the_last_file_in_a_state_the_walk_stops_at(self) -> None:
        """At the end of the files it hides nothing but itself: stored as found, with the warning."""
        lone = sf.peim(sf.guid(32), sf.fake_pe32(32), alignment=128)
        unfinished = lone[:23] + b"\x03" + lone[24:]
        with tempfile.TemporaryDirectory() as scratch:
            directory = pathlib.Path(scratch)
            (directory / "in.fd").write_bytes(sf.pei_volume())
            (directory / "a.ffs").write_bytes(unfinished)
            result = run_tool("--firmware", str(directory / "in.fd"), "--ffs", str(directory / "a.ffs"), "--out",
                              str(directory / "out.fd"))
            self.assertEqual((result.returncode, result.stderr),
                             (0, "insert_peim: warning: a.ffs: State 0x03 is not that of a lone file (0x07); stored "
                                 "as found, inverted per polarity\n"))
            self.check_placement(sf.pei_volume(), (directory / "out.fd").read_bytes(),
                                 [(unfinished, image_offset(unfinished), 32)], 1)

    def test_pad_exactly_when_alignment_asks(self) -> None:
        """Every residue of the free space's start modulo 128: a pad file exactly when needed."""
        lone = sf.peim(sf.guid(30), sf.fake_pe32(32), alignment=128)
        for polarity in (1, 0):
            for filler in range(0, 128, 8):
                with self.subTest(polarity=polarity, filler=filler):
                    files = sf.DEFAULT_PEI_FILES + (sf.ffs(sf.guid(31), sf.RAW, bytes(filler + 1)),)
                    before = sf.pei_volume(polarity, files=files)
                    after, records, warnings = insert(before, [("a.ffs", lone)])
                    self.assertEqual(warnings, [])
                    places = self.check_placement(before, after, [(lone, image_offset(lone), 32)], polarity)
                    self.assertEqual((records[0]["volume_offset"], records[0]["pad_bytes"]), places[0])


class ErrorCasesTest(unittest.TestCase):
    def test_errors(self) -> None:
        peim = sf.peim(sf.guid(40), sf.fake_pe32(32), alignment=128)
        big = sf.peim(sf.guid(41), sf.fake_pe32(32, size=0x3000), alignment=128)
        broken_checksum = bytearray(peim)
        broken_checksum[16] ^= 1
        bad_volume_checksum = bytearray(sf.pei_volume())
        bad_volume_checksum[50] ^= 1
        noise = bytes(hashlib.sha256(bytes([i])).digest()[j] for i in range(200) for j in range(32))
        incompressible = sf.peim(sf.guid(42), sf.fake_pe32(32, size=0x100) + noise, alignment=128)
        fitted = sf.nested_image()
        used = max(o + len(f) for o, f in read_volume(fitted)[1])
        tight_outer = sf.nested_image(outer_length=align8(used) + 8)
        dirty = bytearray(sf.pei_volume())
        free_start = align8(max(o + len(f) for o, f in read_volume(bytes(dirty))[1]))
        dirty[free_start + 30] = 0x5A
        no_peims = sf.volume(sf.VolumeSpec(sf.PEI_VOLUME_NAME, 0x1000), [sf.ffs(sf.guid(43), sf.RAW, bytes(40))])
        large = sf.peim(sf.guid(46), sf.fake_pe32(32), alignment=128,
                        attributes=sf.ATTRIB_CHECKSUM | sf.ATTRIB_LARGE_FILE)
        nested_uncompressed = sf.nested_image(container="no")
        dirty_far = bytearray(sf.pei_volume())
        dirty_far[0x3F00] = 0x5A
        named_like_a_pad = sf.pei_volume(files=sf.DEFAULT_PEI_FILES + (sf.ffs(b"\xff" * 16, sf.RAW, bytes(41)),))
        cases = [  # (what, image, FFS files, exit status, the error line, as a regular expression)
            ("not a firmware image", bytes(range(256)) * 16, [peim], 1,
             r'not a firmware image: no firmware volume \("_FVH" signature\) found'),
            ("bad volume header checksum", bytes(bad_volume_checksum), [peim], 1,
             r"the firmware volume header at 0x0 of the image has a bad checksum"),
            ("truncated image", sf.nested_image()[:0x5000], [peim], 1,
             r"truncated: the firmware volume at 0x0 of the image has FvLength 0x8000 but only 0x5000 bytes follow"),
            ("no volume holds PEIMs", no_peims, [peim], 1,
             r"no firmware volume in the image holds PEIMs \(FFS file type 0x06 or 0x04\)"),
            ("no room in the volume", sf.pei_volume(length=0x2000), [big], 1,
             r"no room: the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} has 0x[0-9a-f]+ bytes free, "
             r"the file \{[0-9A-F-]+\} needs 0x[0-9a-f]+"),
            ("no room in the enclosing volume", tight_outer, [incompressible], 1,
             r"no room: .*\{(9E21FD93-9C72-4C15-8C4B-E77F1DB2D792|48DB5E17-707C-472D-91CD-1613E7EF51B0)\}.*"),
            ("free space not erased", bytes(dirty), [peim], 1,
             rf"the free space of the volume \{{6938079B-B503-4E3D-9D24-B28337A25806\}} holds data at "
             rf"{free_start + 30:#x}"),
            ("not a PEIM", sf.pei_volume(),
             [sf.ffs(sf.guid(44), sf.DRIVER, sf.section(sf.SECTION_PE32, sf.fake_pe32(32)))], 1,
             r"2\.ffs \(\{[0-9A-F-]+\}\) is not a PEIM: FFS file type 0x07, not 0x06"),
            ("a malformed FFS file: bad header checksum", sf.pei_volume(), [bytes(broken_checksum)], 1,
             r"2\.ffs is not a well-formed FFS file: bad header checksum"),
            ("a malformed FFS file: cut short", sf.pei_volume(), [peim[:-10]], 1,
             r"2\.ffs is not a well-formed FFS file: its header gives size 0x[0-9a-f]+ "
             r"but the file has 0x[0-9a-f]+ bytes"),
            ("a malformed FFS file: the large-file header cut short", sf.pei_volume(), [large[:28]], 1,
             r"2\.ffs is not a well-formed FFS file: 28 bytes cannot hold the large-file header "
             r"\(FFS_ATTRIB_LARGE_FILE: 32 bytes with ExtendedSize\)"),
            ("alignment beyond the volume's", sf.pei_volume(alignment_log2=4), [peim], 1,
             r"2\.ffs \(\{[0-9A-F-]+\}\) cannot be aligned: it needs 0x80-byte alignment, the volume "
             r"\{6938079B-B503-4E3D-9D24-B28337A25806\} guarantees 0x10"),
            ("an image offset no 8-byte file place can align", sf.pei_volume(),
             [sf.peim(sf.guid(45), sf.fake_pe32(32), alignment=16, depex_size=10)], 1,
             r"the file \{[0-9A-F-]+\} cannot be aligned: no 8-byte aligned place puts its offset 0x18 at a multiple "
             r"of 0x10, offset 0x2c at a multiple of 0x20"),
            *[(f"an FFS file of State {state:#04x} before another", sf.pei_volume(),
               [peim[:23] + bytes([state]) + peim[24:], big], 1,
               rf"2\.ffs \(\{{[0-9A-F-]+\}}\) has State {state:#04x}: a PEI Foundation's walk of the volume would "
               r"stop at it or read its data as more files, and never reach the 1 files after it "
               r"\(\{12340000-0000-4000-8000-000000000029\}\); give the file as built \(State 0x07\)")
              for state in (0x00, 0x03, 0x21, 0x87)],
            ("a file the volume already holds", sf.pei_volume(), [sf.DEFAULT_PEI_FILES[1]], 1,
             r"2\.ffs: the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} already holds a file \{[0-9A-F-]+\}"),
            *[(f"SectionAlignment {alignment:#x}", sf.pei_volume(), [sf.peim(sf.guid(53), sf.fake_pe32(alignment))], 1,
               rf"2\.ffs \(\{{[0-9A-F-]+\}}\) has a bad image section: SectionAlignment {alignment:#x} is not a power "
               r"of two") for alignment in (0, 0x30)],
            ("one file name given twice", sf.pei_volume(), [peim, peim], 1,
             r"3\.ffs has the name \{[0-9A-F-]+\} of 2\.ffs, given before it"),
            *[(f"LZMA dictionary size {size:#x}", lzma_dictionary(size), [peim], 1,
               rf"the LZMA section's dictionary size {size:#x} is outside what an LZMA encoder takes "
               r"\(0x1000 to 0x60000000\): the section could not be packed again")
              for size in (0xFFFFFFFF, 0x60000001, 0xFFF, 0)],
            ("LZMA lc + lp beyond the encoder's 4", lzma_properties(4 + 9 * 1 + 45 * 2), [peim], 1,
             r"the LZMA section's lc 4 and lp 1 add up to more than an LZMA encoder takes \(4\)"),
            ("2^31 volume alignment, 2^29 image alignment", sf.pei_volume(alignment_log2=31),
             [sf.peim(sf.guid(47), sf.fake_pe32(1 << 29), alignment=128)], 1,
             r"the file \{[0-9A-F-]+\} cannot be aligned: no 8-byte aligned place puts its offset 0x18 at a multiple "
             r"of 0x80, offset 0x58 at a multiple of 0x20000000"),
            ("a large-file PEIM for an FFS2 volume", sf.pei_volume(), [large], 1,
             r"2\.ffs \(\{[0-9A-F-]+\}\) has the large-file header \(FFS_ATTRIB_LARGE_FILE\), which only an FFS3 "
             r"volume holds; the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} is not one"),
            ("a CRC32 section whose CRC32 is wrong", flip_after(sf.nested_image(container="crc32"), sf.CRC32_GUID, 20),
             [peim], 1, r"the CRC32 section at 0x0 of file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\} has CRC32 "
             r"0x[0-9a-f]{8}, its data gives 0x[0-9a-f]{8}"),
            ("a GUID-defined section of another encoding, readable", sf.nested_image(container="other, readable"),
             [peim], 1,
             r"the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} that holds the PEIMs lies inside the GUID-defined "
             r"section \{0F5A3C21-8E4B-4D6A-9C3B-2E8F1A7D5B60\} of file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\}, "
             r"which this tool cannot rebuild \(it rebuilds LZMA and CRC32 sections\)"),
            ("a GUID-defined section of another encoding, not readable",
             sf.nested_image(container="other, processing required"), [peim], 1,
             r"no firmware volume in the image holds PEIMs \(FFS file type 0x06 or 0x04\); not read, in an encoding "
             r"this tool does not know: the GUID-defined section \{0F5A3C21-8E4B-4D6A-9C3B-2E8F1A7D5B60\} of file "
             r"\{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\}"),
            ("a top-level volume with a bad checksum around a volume",
             with_header(nested_uncompressed, checksum_off=True), [peim], 1,
             r"the firmware volume header at 0x0 of the image has a bad checksum"),
            ("a top-level volume of an unknown revision around a volume",
             with_header(nested_uncompressed, revision=3), [peim], 1,
             r"the firmware volume at 0x0 of the image has revision 3, not 2 \(or 1, the volume before PI\)"),
            ("a nested volume of an unknown revision",
             sf.nested_image(container="no", pei=with_header(sf.pei_volume(), revision=0x17)), [peim], 1,
             r"the firmware volume in a volume image section of file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\} has "
             r"revision 23, not 2 \(or 1, the volume before PI\)"),
            ("data in the free space beyond the new file", bytes(dirty_far), [peim], 1,
             r"the free space of the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} holds data at 0x3f00"),
            ("a file named like a pad file", named_like_a_pad, [peim], 1,
             r"the file at 0x348 of the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} is named "
             r"\{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\} like a pad file; a new pad file would share its name"),
            ("a PEIM whose dependency expression does not evaluate", sf.pei_volume(),
             [sf.ffs(sf.guid(48), sf.PEIM, sf.sections(sf.section(sf.SECTION_DEPEX, bytes([0x06, 0x06, 0x08])),
                                                       sf.section(sf.SECTION_PE32, sf.fake_pe32(32))), 16)], 1,
             r"2\.ffs \(\{[0-9A-F-]+\}\) has a dependency expression a PEI Foundation cannot evaluate: 2 values, not "
             r"one, are left at the END"),
            ("a PEIM with a section of no PEIM's type", sf.pei_volume(),
             [sf.ffs(sf.guid(49), sf.PEIM,
                     sf.sections(sf.section(0xFE, bytes(4)), sf.section(sf.SECTION_PE32, sf.fake_pe32(32))), 16)], 1,
             r"2\.ffs \(\{[0-9A-F-]+\}\) holds a section of type 0xfe at data offset 0x0, not one of a PEIM's "
             r"\(PE32, TE, VERSION, USER_INTERFACE, RAW, PEI_DEPEX\)"),
        ]
        for what, image, files, status, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                directory = pathlib.Path(scratch)
                source = directory / "in.fd"
                source.write_bytes(image)
                arguments = ["--firmware", str(source), "--out", str(directory / "out.fd")]
                for index, raw in enumerate(files, start=2):
                    (directory / f"{index}.ffs").write_bytes(raw)
                    arguments += ["--ffs", str(directory / f"{index}.ffs")]
                result = run_tool(*arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                self.assertEqual(result.stdout, "")
                self.assertEqual(sorted(p.name for p in directory.iterdir() if p.suffix == ".fd"), ["in.fd"])
                self.assertEqual(source.read_bytes(), image)

    def test_usage_errors(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            source = pathlib.Path(scratch) / "in.fd"
            source.write_bytes(sf.pei_volume())
            (pathlib.Path(scratch) / "a.ffs").write_bytes(sf.peim(sf.guid(50), sf.fake_pe32(32)))
            cases = [
                ("--out is the input", ["--firmware", str(source), "--ffs", f"{scratch}/a.ffs", "--out", str(source)],
                 r"--out .*in\.fd is the input image; the input is never modified"),
                ("--out the input by another path", ["--firmware", str(source), "--ffs", f"{scratch}/a.ffs",
                                                     "--out", f"{scratch}/../{pathlib.Path(scratch).name}/in.fd"],
                 r"--out .*in\.fd is the input image; the input is never modified"),
                ("no --ffs", ["--firmware", str(source), "--out", f"{scratch}/out.fd"],
                 r"the following arguments are required: --ffs"),
                ("--out is the FFS file",
                 ["--firmware", str(source), "--ffs", f"{scratch}/a.ffs", "--out", f"{scratch}/a.ffs"],
                 r"--out .*a\.ffs is the input FFS file .*a\.ffs; an input is never modified"),
                ("--out a link to the image", ["--firmware", str(source), "--ffs", f"{scratch}/a.ffs",
                                               "--out", f"{scratch}/link-to-image.fd"],
                 r"--out .*link-to-image\.fd is the input image; the input is never modified"),
                ("--out a link to the FFS file", ["--firmware", str(source), "--ffs", f"{scratch}/a.ffs",
                                                  "--out", f"{scratch}/link-to-ffs.fd"],
                 r"--out .*link-to-ffs\.fd is the input FFS file .*a\.ffs; an input is never modified"),
                ("--out a hard link to the FFS file", ["--firmware", str(source), "--ffs", f"{scratch}/a.ffs",
                                                       "--out", f"{scratch}/hard-link-to-ffs.fd"],
                 r"--out .*hard-link-to-ffs\.fd is the input FFS file .*a\.ffs; an input is never modified"),
            ]
            (pathlib.Path(scratch) / "link-to-image.fd").symlink_to(source)
            (pathlib.Path(scratch) / "link-to-ffs.fd").symlink_to("a.ffs")
            os.link(pathlib.Path(scratch) / "a.ffs", pathlib.Path(scratch) / "hard-link-to-ffs.fd")
            ffs_digest = sha256(pathlib.Path(scratch) / "a.ffs")
            digest = sha256(source)
            for what, arguments, message in cases:
                with self.subTest(what):
                    result = run_tool(*arguments)
                    self.assertEqual(result.returncode, 2)
                    self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                    self.assertEqual((sha256(source), sha256(pathlib.Path(scratch) / "a.ffs")), (digest, ffs_digest))
            self.assertFalse((pathlib.Path(scratch) / "out.fd").exists())
            self.assertTrue((pathlib.Path(scratch) / "link-to-image.fd").is_symlink())
            self.assertTrue((pathlib.Path(scratch) / "link-to-ffs.fd").is_symlink())


class CommandLineTest(unittest.TestCase):
    def test_runs_by_its_name_from_any_folder(self) -> None:
        """./insert_peim from another folder, through a link there, with relative paths and
        a firmware/ package of the caller's own that would shadow the project's."""
        with tempfile.TemporaryDirectory() as scratch:
            caller = pathlib.Path(scratch)
            (caller / "in.fd").write_bytes(sf.pei_volume())
            (caller / "a.ffs").write_bytes(sf.peim(sf.guid(52), sf.fake_pe32(32)))
            decoy = caller / "firmware" / "insert_peim"
            decoy.mkdir(parents=True)
            (caller / "firmware" / "__init__.py").write_text("")
            (decoy / "__init__.py").write_text("")
            (decoy / "__main__.py").write_text("raise SystemExit('the caller\\'s own firmware package ran')\n")
            (caller / "bin").mkdir()
            (caller / "bin" / "insert_peim").symlink_to(ROOT / "insert_peim")
            environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
            result = subprocess.run(["bin/insert_peim", "--firmware", "in.fd", "--ffs", "a.ffs", "--out", "out.fd"],
                                    cwd=caller, env=environment, capture_output=True, text=True, check=False)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertRegex(result.stdout, LINE)
            self.assertIn(stored(sf.peim(sf.guid(52), sf.fake_pe32(32)), 1), (caller / "out.fd").read_bytes())

    def test_help_states_the_exit_codes(self) -> None:
        result = run_tool("--help")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout,
                         r"exit status.*:\n  0  every file placed.*\n  1  an input cannot be used as asked.*"
                         r"(\n .*)*\n  2  bad usage")

    def test_out_a_link_elsewhere_is_replaced_not_its_target(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            directory = pathlib.Path(scratch)
            (directory / "in.fd").write_bytes(sf.pei_volume())
            (directory / "a.ffs").write_bytes(sf.peim(sf.guid(51), sf.fake_pe32(32)))
            (directory / "target.fd").write_bytes(b"left alone")
            (directory / "out.fd").symlink_to("target.fd")
            result = run_tool("--firmware", str(directory / "in.fd"), "--ffs", str(directory / "a.ffs"),
                              "--out", str(directory / "out.fd"))
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertFalse((directory / "out.fd").is_symlink())
            self.assertEqual((directory / "target.fd").read_bytes(), b"left alone")
            self.assertEqual(len((directory / "out.fd").read_bytes()), len(sf.pei_volume()))

    def test_a_symlink_loop_is_one_line_or_a_replaced_link(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            directory = pathlib.Path(scratch)
            (directory / "in.fd").write_bytes(sf.pei_volume())
            (directory / "a.ffs").write_bytes(sf.peim(sf.guid(52), sf.fake_pe32(32)))
            (directory / "loop").symlink_to("loop")
            given = {"--firmware": str(directory / "in.fd"), "--ffs": str(directory / "a.ffs")}
            for option, what in (("--firmware", "firmware image"), ("--ffs", "FFS file")):
                with self.subTest(option):
                    result = run_tool(*[part for name, path in given.items()
                                        for part in (name, str(directory / "loop") if name == option else path)],
                                      "--out", str(directory / "out.fd"))
                    self.assertEqual(result.returncode, 2)
                    self.assertRegex(result.stderr, rf"\Ainsert_peim: error: cannot read the {what} .*loop: .*\n\Z")
            with self.subTest("--out"):
                result = run_tool(*[part for item in given.items() for part in item], "--out", str(directory / "loop"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertFalse((directory / "loop").is_symlink())


def with_header(volume: bytes, revision: int | None = None, checksum_off: bool = False) -> bytes:
    """The volume with another Revision (its checksum made right) or a wrong checksum."""
    out = bytearray(volume)
    if revision is not None:
        out[55] = revision
        out[50:52] = b"\0\0"
        out[50:52] = sf._sum16(bytes(out[:0x48])).to_bytes(2, "little")
    if checksum_off:
        out[50] ^= 1
    return bytes(out)


def with_fv_image_checksum(image: bytearray) -> bytes:
    """The outer volume's first file (the FV_IMAGE file) with its data checksum made right again."""
    _, files = read_volume(bytes(image))
    offset, fv_file = files[0]
    image[offset + 17] = -sum(fv_file[24:]) & 0xFF
    return bytes(image)


def lzma_dictionary(size: int) -> bytes:
    image = bytearray(sf.nested_image())
    struct.pack_into("<I", image, image.index(sf.LZMA_GUID) + 20 + 1, size)
    return with_fv_image_checksum(image)


def lzma_properties(properties: int) -> bytes:
    image = bytearray(sf.nested_image())
    image[image.index(sf.LZMA_GUID) + 20] = properties
    return with_fv_image_checksum(image)


def flip_after(image: bytes, marker: bytes, offset: int) -> bytes:
    """A bit of the byte offset bytes after marker flipped, the FV_IMAGE file's checksum right again."""
    out = bytearray(image)
    out[image.index(marker) + offset] ^= 1
    return with_fv_image_checksum(out)


@unittest.skipUnless(OVMF.is_file() and SHIPPED_FFS.is_file(), f"needs {OVMF} (ovmf-ia32) and {SHIPPED_FFS}")
class OvmfInsertionTest(PlacementChecks):
    def test_shipped_file_into_ovmf(self) -> None:
        result, written = shipped_in_ovmf(OVMF)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        assert written is not None
        image, after = OVMF.read_bytes(), written
        old, new = unpack_nested(image), unpack_nested(after)
        self.assertEqual(read_volume(new["pei"])[0]["name"], sf.PEI_VOLUME_NAME)
        self.assertEqual(new["declared_size"], len(new["plain"]))
        lone = SHIPPED_FFS.read_bytes()
        parsed = parse_ffs(lone)
        pe32 = next(s for s in parsed.sections if s.type == sf.SECTION_PE32)
        (pe_offset,) = struct.unpack_from("<I", pe32.body, 0x3C)
        (section_alignment,) = struct.unpack_from("<I", pe32.body, pe_offset + 24 + 0x20)
        places = self.check_placement(old["pei"], new["pei"], [(lone, pe32.offset + 4, section_alignment)], 1)
        self.check_lines(result.stdout, places, [(lone, pe32.offset + 4, section_alignment)], sf.PEI_VOLUME_NAME)
        outer_length = struct.unpack_from("<Q", image, 32)[0]
        self.assertEqual(after[outer_length:], image[outer_length:], "a volume after the main one changed")
        name = str(uuid.UUID(bytes_le=lone[:16])).upper()
        read_ahead([image, after])
        self.assertEqual(complaints(image, after, {name: 1}), [])
        for reader in READERS:
            said = reading(reader, after)
            if not isinstance(said, Reading):
                self.fail(f"{reader.name} read nothing of the new image: {said}")
            self.assertIn(("PEIM", "WakeUpTypePei"), [(reader.file_type(f.kind), f.name) for v in said.volumes
                                                      for f in v.files if f.guid == name],
                          f"{reader.name} does not show the module as a PEIM by its UI name")


if __name__ == "__main__":
    unittest.main()
