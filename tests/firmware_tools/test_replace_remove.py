# SPDX-License-Identifier: BSD-2-Clause-Patent
"""--replace, --remove and the volume choice on the tests' small volumes (both
polarities, plain and in LZMA) and on Debian's two OVMF images. What the tool wrote is
read back with the readers of tests/image and the tests' own, and by the other
firmware tools of image_readers; never with the tool's code."""

import concurrent.futures
import dataclasses
import json
import pathlib
import subprocess
import tempfile
import unittest
import uuid

from firmware.insert_peim.peim_edit import Request, edit
from tests.firmware_tools import synthetic_firmware as sf
from tests.firmware_tools.image_readers import complaints, read_ahead, unread
from tests.firmware_tools.insertion_judge import POLARITY_0_PAD
from tests.firmware_tools.test_insert_peim import (LINE, SHIPPED_FFS, align8, image_offset, run_tool, shipped_in_ovmf,
                                                   stored, unpack_nested)
from tests.image.firmware_volume import read_volume

OVMF_IMAGES = [pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
               pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")]
PEIM_NAME = sf.guid(2)
FIXED = sf.ATTRIB_CHECKSUM | sf.ATTRIB_FIXED
# The PEI core and a PEIM whose image a PEI Foundation can run in place (its base 32-aligned).
PEI_FILES = (sf.DEFAULT_PEI_FILES[0], sf.peim(PEIM_NAME, sf.fake_pe32(32), alignment=128))


def text(name: bytes) -> str:
    return str(uuid.UUID(bytes_le=name)).upper()


def tool(image: bytes, *options: str, ffs: tuple[bytes, ...] = ()) -> tuple[subprocess.CompletedProcess, bytes | None]:
    """The tool's run on image with the FFS files given, --json; what it wrote, if anything."""
    with tempfile.TemporaryDirectory() as scratch:
        directory = pathlib.Path(scratch)
        (directory / "in.fd").write_bytes(image)
        arguments = ["--firmware", str(directory / "in.fd"), "--out", str(directory / "out.fd"), "--json", *options]
        for index, raw in enumerate(ffs):
            (directory / f"{index}.ffs").write_bytes(raw)
            arguments += ["--ffs", str(directory / f"{index}.ffs")]
        result = run_tool(*arguments)
        out = directory / "out.fd"
        left = sorted(path.name for path in directory.iterdir() if path.name not in ("in.fd", "out.fd")
                      and not path.name.endswith(".ffs"))
        if left:
            raise AssertionError(f"the tool left {left} behind")
        if (directory / "in.fd").read_bytes() != image:
            raise AssertionError("the input image changed")
        return result, out.read_bytes() if out.is_file() else None


def edited(image: bytes, request: Request) -> tuple[bytes, list[dict]]:
    """The tool's edit in this process (its command line is the same code; see tool())."""
    out, records, _ = edit(image, request)
    return out, records


def pei_volume_of(image: bytes, nested: bool) -> bytes:
    return unpack_nested(image)["pei"] if nested else image


def files_by_name(volume: bytes) -> dict[bytes, tuple[int, bytes]]:
    return {raw[:16]: (offset, raw) for offset, raw in read_volume(volume)[1] if raw[18] != sf.PAD}


def before_pads(volume: bytes, name: bytes) -> int:
    """Where the pad files right in front of the file of that name begin (its offset without any)."""
    files = read_volume(volume)[1]
    at = next(index for index, (_, raw) in enumerate(files) if raw[:16] == name)
    while at and files[at - 1][1][18] == sf.PAD:
        at -= 1
    return files[at][0]


def explained(image: bytes) -> set[str]:
    """UEFIExtract takes a polarity-0 volume's erased pad files for data (see insertion_judge)."""
    return set() if int.from_bytes(image[44:48], "little") & 0x800 else {POLARITY_0_PAD}


class EditChecks(unittest.TestCase):
    def check_clean(self, before: bytes, after: bytes, counts: dict[bytes, int]) -> None:
        """Every reader read both images; nothing it says of after it did not say of before, the file counts
        as expected."""
        self.assertEqual(unread(before, after), [])
        self.assertEqual(complaints(before, after, {text(name): change for name, change in counts.items()},
                                    explained(before)), [])

    def check_kept(self, old: bytes, new: bytes, changed: set[bytes], moved: dict[bytes, int]) -> None:
        """Every file of old but those changed in new as it was, where it was or where moved says."""
        before, after = files_by_name(old), files_by_name(new)
        for name, (offset, raw) in before.items():
            if name in changed:
                continue
            self.assertIn(name, after, f"the file {text(name)} is gone")
            self.assertEqual(after[name][1], raw, f"the file {text(name)} changed")
            self.assertEqual(after[name][0], moved.get(name, offset), f"the file {text(name)} is not where it belongs")
            alignment = [1, 16, 128, 512, 1024, 4096, 32768, 65536][(raw[19] >> 3) & 7]
            self.assertEqual((after[name][0] + 24) % alignment, 0, f"the moved file {text(name)} lost its alignment")


class ReplaceTest(EditChecks):
    def test_replacements(self) -> None:
        same_size = sf.peim(PEIM_NAME, sf.fake_pe32(32)[:-4] + b"\x5a" * 4, alignment=128)
        smaller = sf.peim(PEIM_NAME, sf.fake_pe32(32, size=0x138), alignment=128)
        larger = sf.peim(PEIM_NAME, sf.fake_pe32(32, size=0x600), alignment=128)
        movable = sf.ffs(sf.guid(75), sf.RAW, bytes(range(100)), alignment=16)
        fixed_far = sf.ffs(sf.guid(76), sf.RAW, bytes(range(100)), alignment=4096, attributes=FIXED)
        default = PEI_FILES
        te_form = sf.peim(PEIM_NAME, sf.fake_te([0x240, 0x2C0], stripped_size=0x98), alignment=16, te=True,
                          depex_size=22)
        cases = [  # (what, files of the volume, the replacement, names that move)
            ("the same size: only its bytes change", default, same_size, set()),
            ("smaller: a pad file behind it, nothing moves", default + (movable,), smaller, set()),
            ("larger, the last file: it takes free space", default, larger, set()),
            ("larger: the file after it moves, aligned", default + (movable,), larger, {sf.guid(75)}),
            ("larger: a fixed file further on stays", default + (movable, fixed_far), larger, {sf.guid(75)}),
            ("a TE form: in the old place or its pad files' where its image is aligned", default + (movable,),
             te_form, set()),
        ]
        for what, files, new, movers in cases:
            for polarity in (1, 0):
                for nested in (False, True):
                    with self.subTest(what, polarity=polarity, nested=nested):
                        pei = sf.pei_volume(polarity, files=files)
                        image = sf.nested_image(polarity, pei=pei) if nested else pei
                        out, (record,) = edited(image, Request([("new.ffs", new)], replace=True))
                        new_pei = pei_volume_of(out, nested)
                        placed = files_by_name(new_pei)[PEIM_NAME]
                        self.assertEqual(placed, (record["volume_offset"], stored(new, polarity)),
                                         "the new file is not where the tool says, as the volume stores it")
                        data_alignment = [1, 16, 128, 512, 1024, 4096, 32768, 65536][(new[19] >> 3) & 7]
                        self.assertEqual(((placed[0] + 24) % data_alignment, (placed[0] + image_offset(new)) % 32),
                                         (0, 0), "the new file's data or image is not aligned")
                        old_at = files_by_name(pei)[PEIM_NAME][0]
                        self.assertEqual(record["replaced"], {"volume_offset": old_at, "file_size": len(files[1])})
                        moved = {uuid.UUID(move["file_guid"]).bytes_le: move["to"] for move in record["moved"]}
                        self.assertEqual(set(moved), movers)
                        self.check_kept(pei, new_pei, {PEIM_NAME}, moved)
                        if not movers:
                            # Nothing changed before the pad files in front of the old file, or from the first
                            # file after it.
                            after_it = [offset for offset, raw in read_volume(pei)[1] if offset > old_at
                                        and raw[18] != sf.PAD]
                            end = after_it[0] if after_it else len(pei)
                            start = before_pads(pei, PEIM_NAME)
                            self.assertEqual(new_pei[:start], pei[:start], "a byte before the old file's place changed")
                            self.assertEqual(new_pei[end:], pei[end:], "a byte after the old file's place changed")
                        if nested:
                            outer = int.from_bytes(image[32:40], "little")
                            self.assertEqual(out[outer:], image[outer:], "the volume after the outer one changed")
                        self.check_clean(image, out, {PEIM_NAME: 0})

    def test_refusals(self) -> None:
        larger = sf.peim(PEIM_NAME, sf.fake_pe32(32, size=0x600), alignment=128)
        fixed_next = sf.ffs(sf.guid(77), sf.RAW, bytes(range(100)), alignment=16, attributes=FIXED)
        twice = sf.pei_volume(files=PEI_FILES + (PEI_FILES[1],))
        core = sf.peim(sf.guid(1), sf.fake_pe32(32), alignment=16, depex_size=10)
        named_top = sf.peim(sf.VOLUME_TOP_FILE_NAME, sf.fake_pe32(32), alignment=16)
        movable = sf.ffs(sf.guid(75), sf.RAW, bytes(range(100)), alignment=16)
        unfinished = PEI_FILES[1][:23] + b"\x03" + PEI_FILES[1][24:]  # EFI_FILE_HEADER_VALID: data not written
        cases = [  # (what, image, replacement, the error after "insert_peim: error: ")
            ("in a State a PEI Foundation's walk stops at, before another file",
             sf.pei_volume(files=PEI_FILES + (movable,)), unfinished,
             r"0\.ffs \(\{12340000-0000-4000-8000-000000000002\}\) has State 0x03: a PEI Foundation's walk of the "
             r"volume would stop at it or read its data as more files, and never reach the 1 files after it "
             r"\(\{12340000-0000-4000-8000-00000000004B\}\); give the file as built \(State 0x07\)"),
            ("a fixed file right after it", sf.pei_volume(files=PEI_FILES + (fixed_next,)), larger,
             r"no room: the file \{12340000-0000-4000-8000-000000000002\} of the volume "
             r"\{6938079B-B503-4E3D-9D24-B28337A25806\} is replaced by one of 0x[0-9a-f]+ bytes, which would move "
             r"the file \{12340000-0000-4000-8000-00000000004D\} at 0x[0-9a-f]+; it must stay where it is "
             r"\(FFS_ATTRIB_FIXED\)"),
            ("larger than the room from its place to the end", sf.pei_volume(files=PEI_FILES),
             sf.peim(PEIM_NAME, sf.fake_pe32(32, size=0x5000), alignment=128),
             r"no room: the file \{12340000-0000-4000-8000-000000000002\} of the volume "
             r"\{6938079B-B503-4E3D-9D24-B28337A25806\} is replaced by one of 0x5058 bytes, more than the 0x[0-9a-f]+ "
             r"there are from its place to the volume's end"),
            ("no file of its name", sf.pei_volume(), sf.peim(sf.guid(78), sf.fake_pe32(32)),
             r"0\.ffs: the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} holds no file "
             r"\{12340000-0000-4000-8000-00000000004E\} to replace; without --replace it is added"),
            ("two files of its name", twice, larger,
             r"the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} holds 2 files named "
             r"\{12340000-0000-4000-8000-000000000002\} \(at 0x[0-9a-f]+, 0x[0-9a-f]+\); which one is to replace "
             r"cannot be told"),
            ("a file of its name that is no PEIM", sf.pei_volume(), core,
             r"0\.ffs: the file \{12340000-0000-4000-8000-000000000001\} of the volume "
             r"\{6938079B-B503-4E3D-9D24-B28337A25806\} is of type PEI_CORE, not a PEIM; a PEIM replaces only a PEIM"),
            ("the volume top file", sf.pei_volume(top_file=sf.volume_top_file()), named_top,
             r"the file \{1BA0062E-C779-4582-8566-336AE8F78F09\} is the volume top file of "
             r"\{6938079B-B503-4E3D-9D24-B28337A25806\}, which holds the reset vector at the volume's end; this tool "
             r"neither replaces nor removes it"),
        ]
        for what, image, new, message in cases:
            with self.subTest(what):
                result, out = tool(image, "--replace", ffs=(new,))
                self.assertEqual(result.returncode, 1, f"not refused: {result.stdout}")
                self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                self.assertIsNone(out)


class RemoveTest(EditChecks):
    def test_removals(self) -> None:
        extra = sf.peim(sf.guid(79), sf.fake_pe32(32), alignment=128)
        movable = sf.ffs(sf.guid(75), sf.RAW, bytes(range(100)), alignment=16)
        cases = [  # (what, files of the volume, top file, the name removed, left as)
            ("a file between two", PEI_FILES + (movable,), None, PEIM_NAME, "a pad file"),
            ("the last file", PEI_FILES + (extra,), None, sf.guid(79), "free space"),
            ("the last file before a top file", PEI_FILES + (extra,), sf.volume_top_file(), sf.guid(79),
             "free space"),
        ]
        for what, files, top_file, name, left in cases:
            for polarity in (1, 0):
                for nested in (False, True):
                    with self.subTest(what, polarity=polarity, nested=nested):
                        pei = sf.pei_volume(polarity, files=files, top_file=top_file)
                        image = sf.nested_image(polarity, pei=pei) if nested else pei
                        out, (record,) = edited(image, Request(removals=[name]))
                        self.assertEqual((record["removed_guid"], record["left_as"]), (text(name), left))
                        new_pei = pei_volume_of(out, nested)
                        self.assertFalse(name in files_by_name(new_pei), f"the removed {text(name)} is still there")
                        self.check_kept(pei, new_pei, {name}, {})
                        start = before_pads(pei, name)
                        self.assertEqual(new_pei[:start], pei[:start], "a byte before the removed file's place changed")
                        old_at = files_by_name(pei)[name][0]
                        if left == "free space":
                            # As the volume was built without the file: the same bytes.
                            without = sf.pei_volume(polarity, files=files[:-1], top_file=top_file)
                            self.assertEqual(new_pei, without)
                        else:
                            pad_at = max(offset for offset, raw in read_volume(new_pei)[1] if offset <= old_at)
                            pad = dict(read_volume(new_pei)[1])[pad_at]
                            self.assertEqual(pad[18], sf.PAD)
                            self.assertEqual(align8(pad_at + len(pad)), files_by_name(new_pei)[sf.guid(75)][0])
                        self.check_clean(image, out, {name: -1})

    def test_refusals(self) -> None:
        twice = sf.pei_volume(files=PEI_FILES + (PEI_FILES[1],))
        cases = [  # (what, image, options, the error)
            ("no file of that name", sf.pei_volume(), ["--remove", text(sf.guid(78))],
             r"the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} holds no file "
             r"\{12340000-0000-4000-8000-00000000004E\} to remove"),
            ("two files of that name", twice, ["--remove", text(PEIM_NAME)],
             r"the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} holds 2 files named "
             r"\{12340000-0000-4000-8000-000000000002\} \(at 0x[0-9a-f]+, 0x[0-9a-f]+\); which one is to remove "
             r"cannot be told"),
            ("the volume top file", sf.pei_volume(top_file=sf.volume_top_file()),
             ["--remove", text(sf.VOLUME_TOP_FILE_NAME)],
             r"the file \{1BA0062E-C779-4582-8566-336AE8F78F09\} is the volume top file of "
             r"\{6938079B-B503-4E3D-9D24-B28337A25806\}, which holds the reset vector at the volume's end; this tool "
             r"neither replaces nor removes it"),
            ("the pad files' name", sf.pei_volume(), ["--remove", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"],
             r"\{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\} is the name of the pad files of the volume "
             r"\{6938079B-B503-4E3D-9D24-B28337A25806\}, not of a file to remove"),
            ("one name twice", sf.pei_volume(), ["--remove", text(PEIM_NAME), "--remove", text(PEIM_NAME)],
             r"--remove names \{12340000-0000-4000-8000-000000000002\} twice"),
        ]
        for what, image, options, message in cases:
            with self.subTest(what):
                result, out = tool(image, *options)
                self.assertEqual(result.returncode, 1, f"not refused: {result.stdout}")
                self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                self.assertIsNone(out)

    def test_remove_then_add_in_one_run(self) -> None:
        """The PE32 form swapped for another file in one run: the removed place is free space again."""
        other = sf.peim(sf.guid(74), sf.fake_pe32(32), alignment=128)
        pei = sf.pei_volume(files=PEI_FILES)
        result, out = tool(pei, "--remove", text(PEIM_NAME), ffs=(other,))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        assert out is not None
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([("removed_guid" in record, "file_guid" in record) for record in records],
                         [(True, False), (False, True)])
        without = sf.pei_volume(files=PEI_FILES[:1] + (other,))
        self.assertEqual(out, without, "not the volume built with the other file in the removed one's place")


class VolumeChoiceTest(EditChecks):
    def test_choosing(self) -> None:
        """A PEIM into the second top-level volume of the nested image (it holds a SEC core)."""
        image = sf.nested_image()
        peim = sf.peim(sf.guid(73), sf.fake_pe32(32), alignment=16)
        for option, value in (("--volume-number", "2"), ("--volume-offset", "0x8000"),
                              ("--volume-guid", "{" + str(sf.SEC_VOLUME_NAME) + "}")):
            with self.subTest(option):
                result, out = tool(image, option, value, ffs=(peim,))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stderr, r"\Ainsert_peim: warning: the volume "
                                 r"\{763BED0D-DE9F-48F5-81F1-3E90E1B1A015\} \(.*\) holds no PEIM and no PEI core: "
                                 r"a PEI Foundation dispatches PEIMs only from the volumes it is given\n\Z")
                assert out is not None
                self.assertEqual(out[:0x8000], image[:0x8000], "a volume other than the chosen one changed")
                (record,) = [json.loads(line) for line in result.stdout.splitlines()]
                self.assertEqual((record["volume_guid"], record["volume_image_offset"]),
                                 (str(sf.SEC_VOLUME_NAME).upper(), 0x8000))
                self.assertEqual(files_by_name(out[0x8000:])[sf.guid(73)], (record["volume_offset"], stored(peim, 1)))
                self.check_clean(image, out, {sf.guid(73): 1})

    def test_refusals(self) -> None:
        peim = sf.peim(sf.guid(73), sf.fake_pe32(32), alignment=16)
        nv = bytearray(sf.pei_volume(length=0x1000, files=()))
        nv[16:32] = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50").bytes_le
        nv[50:52] = b"\0\0"
        nv[50:52] = sf._sum16(bytes(nv[:0x48])).to_bytes(2, "little")
        two = sf.pei_volume() + sf.pei_volume()
        volumes = (r"the image's volumes, by number: 0 \{48DB5E17-707C-472D-91CD-1613E7EF51B0\} at 0x0 of the image; "
                   r"1 \{6938079B-B503-4E3D-9D24-B28337A25806\} in volume 0; "
                   r"2 \{763BED0D-DE9F-48F5-81F1-3E90E1B1A015\} at 0x8000 of the image")
        cases = [  # (what, image, options, the error)
            ("a variable store", bytes(nv) + sf.pei_volume(), ["--volume-number", "0"],
             r"the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} \(number 0\) is not an FFS2 or FFS3 volume but NV "
             r"data: it cannot hold PEIMs"),
            ("a number past the last volume", sf.nested_image(), ["--volume-number", "3"],
             rf"no volume of the image is number 3; {volumes}"),
            ("an offset where no volume starts", sf.nested_image(), ["--volume-offset", "0x100"],
             rf"no volume of the image is at 0x100 of the image; {volumes}"),
            ("a name no volume has", sf.nested_image(), ["--volume-guid", text(sf.guid(5))],
             rf"no volume of the image is named \{{12340000-0000-4000-8000-000000000005\}}; {volumes}"),
            ("a name two volumes have", two, ["--volume-guid", str(sf.PEI_VOLUME_NAME)],
             r"2 volumes of the image are named \{6938079B-B503-4E3D-9D24-B28337A25806\} \(numbers 0, 1\); choose one "
             r"by --volume-number or --volume-offset"),
            ("inside a section the tool cannot rebuild", sf.nested_image(container="other, readable"),
             ["--volume-number", "1"],
             r"the volume \{6938079B-B503-4E3D-9D24-B28337A25806\} \(number 1\) lies inside the GUID-defined section "
             r"\{0F5A3C21-8E4B-4D6A-9C3B-2E8F1A7D5B60\} of file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\}, which this "
             r"tool cannot rebuild \(it rebuilds LZMA and CRC32 sections\)"),
        ]
        for what, image, options, message in cases:
            with self.subTest(what):
                result, out = tool(image, *options, ffs=(peim,))
                self.assertEqual(result.returncode, 1, f"not refused: {result.stdout}")
                self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                self.assertIsNone(out)


def older_build(raw: bytes) -> bytes:
    """The FFS file as an earlier build of it would be: another build number in its Version
    section (the file's last section), the checksums made right."""
    out = bytearray(raw)
    at = raw.rindex(b"\x14", 0, len(raw) - 2) + 1  # the VERSION section's type byte, then BuildNumber
    out[at : at + 2] = (int.from_bytes(raw[at : at + 2], "little") ^ 0x7).to_bytes(2, "little")
    header = bytearray(out[:24])
    header[16] = header[17] = header[23] = 0
    out[16] = -sum(header) & 0xFF
    out[17] = -sum(out[24:]) & 0xFF
    return bytes(out)


@dataclasses.dataclass
class OvmfRuns:
    """The runs on one OVMF image, made together: each recompresses its LZMA section (seconds)."""

    pristine: bytes
    shipped_in: tuple[subprocess.CompletedProcess, bytes | None]
    replaced: tuple[subprocess.CompletedProcess, bytes | None]
    removed: tuple[subprocess.CompletedProcess, bytes | None]
    sec_refused: tuple[subprocess.CompletedProcess, bytes | None]
    dxe_driver: str | None = None
    dxe_removed: tuple[subprocess.CompletedProcess, bytes | None] | None = None


def ovmf_runs(path: pathlib.Path, pool: concurrent.futures.Executor, dxe: bool) -> OvmfRuns:
    """The integrator's loop: the shipped build in (the run the insertion checks read), replaced by an
    older one (the PEI volume chosen by its number), and removed (chosen by its name). The SEC volume
    chosen by offset. With dxe, the DXE volume chosen by number and its last driver removed."""
    current = SHIPPED_FFS.read_bytes()
    pristine = path.read_bytes()
    sec_refused = pool.submit(tool, pristine, "--volume-offset", "0x348000", ffs=(current,))
    driver = dxe_removed = None
    if dxe:
        with tempfile.TemporaryDirectory() as scratch:
            (pathlib.Path(scratch) / "in.fd").write_bytes(pristine)
            listed = run_tool("--firmware", f"{scratch}/in.fd", "--list", "--json")
        files = json.loads(listed.stdout)["volumes"][2]["files"]
        driver = [entry for entry in files if entry["type"] == "DRIVER"][-1]["guid"]
        dxe_removed = pool.submit(tool, pristine, "--volume-number", "2", "--remove", driver)
    shipped_in = shipped_in_ovmf(path)
    replaced = tool(shipped_in[1] or b"", "--volume-number", "1", "--replace", ffs=(older_build(current),))
    removed = tool(replaced[1] or b"", "--volume-guid", str(sf.PEI_VOLUME_NAME), "--remove", text(current[:16]))
    return OvmfRuns(pristine, shipped_in, replaced, removed, sec_refused.result(), driver,
                    dxe_removed.result() if dxe_removed else None)


@unittest.skipUnless(all(path.is_file() for path in OVMF_IMAGES) and SHIPPED_FFS.is_file(),
                     f"needs Debian's ovmf-ia32 and ovmf, and {SHIPPED_FFS}")
class OvmfEditTest(EditChecks):
    runs: dict[str, OvmfRuns] = {}

    @classmethod
    def setUpClass(cls) -> None:
        with concurrent.futures.ThreadPoolExecutor(max_workers=2 * len(OVMF_IMAGES)) as pool:
            # The DXE volume of one of them: one more recompression is seconds more of the test.
            chains = {path.name: pool.submit(ovmf_runs, path, pool, path == OVMF_IMAGES[0]) for path in OVMF_IMAGES}
            cls.runs = {name: chain.result() for name, chain in chains.items()}
        read_ahead([image for runs in cls.runs.values() for image in (
            runs.pristine, runs.shipped_in[1], runs.replaced[1], runs.removed[1],
            runs.dxe_removed[1] if runs.dxe_removed else None) if image is not None])

    def test_the_integrators_loop(self) -> None:
        """The shipped build in, replaced by an older one in its place: the PEI volume as it was with the
        shipped build but for the file's bytes. Then removed: the PEI volume as it came. The PEI volume
        chosen by number and by name, as the default would."""
        current = SHIPPED_FFS.read_bytes()
        older = older_build(current)
        for name, runs in self.runs.items():
            with self.subTest(name):
                for result, out in (runs.shipped_in, runs.replaced, runs.removed):
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    assert out is not None
                shipped_in, replaced, removed = runs.shipped_in[1] or b"", runs.replaced[1] or b"", \
                    runs.removed[1] or b""
                (placed,) = [LINE.match(line) for line in runs.shipped_in[0].stdout.splitlines()]
                assert placed is not None, runs.shipped_in[0].stdout
                at = int(placed["offset"], 16)
                before, after = unpack_nested(shipped_in)["pei"], unpack_nested(replaced)["pei"]
                self.assertEqual(after, before[:at] + stored(older, 1) + before[at + len(older):],
                                 "the older build is not in the shipped one's place, or more changed")
                self.check_clean(shipped_in, replaced, {current[:16]: 0})
                self.assertEqual(unpack_nested(removed)["pei"], unpack_nested(runs.pristine)["pei"])
                self.check_clean(replaced, removed, {current[:16]: -1})

    def test_choosing_the_volumes(self) -> None:
        """A file removed from the DXE volume chosen by its number; the SEC volume at 0x348000, which lies
        in the image as it is, refused for a file needing more alignment than it guarantees."""
        for name, runs in self.runs.items():
            if runs.dxe_removed is not None and runs.dxe_driver is not None:
                with self.subTest(name, volume="DXE, a file removed"):
                    result, removed = runs.dxe_removed
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    assert removed is not None
                    self.check_clean(runs.pristine, removed, {uuid.UUID(runs.dxe_driver).bytes_le: -1})
            with self.subTest(name, volume="SEC, by offset"):
                result, refused = runs.sec_refused
                self.assertEqual((result.returncode, refused), (1, None))
                self.assertEqual(result.stderr, "insert_peim: error: 0.ffs ({7E77E220-0DC1-4C96-950E-DC59B17EE7B3}) "
                                 "cannot be aligned: it needs 0x80-byte alignment, the volume "
                                 "{763BED0D-DE9F-48F5-81F1-3E90E1B1A015} guarantees 0x10\n")


if __name__ == "__main__":
    unittest.main()
