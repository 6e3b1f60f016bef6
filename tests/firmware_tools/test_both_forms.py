# SPDX-License-Identifier: BSD-2-Clause-Patent
"""insert_peim warns when one volume gets both forms of one module, a PE32 and a TE
FFS file of it (given together, or one already in the volume), and places them still;
it stays silent for two different modules and for two files of the same form."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

from firmware.formats import fv_sections
from firmware.formats.fv_sections import EFI_SECTION_USER_INTERFACE
from firmware.insert_peim.insert_peim import insert
from firmware.formats.pe_image import read_image
from tests.firmware_tools import synthetic_firmware as sf

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "ia32"
SHIPPED = {name: BUILD / name for name in ("wake_up_type.ffs", "wake_up_type_te.ffs")}
WARNING_END = "both forms of one module, which the volume would dispatch twice; put in one"


def variant(shipped: bytes, number: int, name: str | None, flip: int | None = None) -> bytes:
    """The shipped PEIM under file GUID number, its USER_INTERFACE section replaced by one of
    name (none without), and with flip, that byte of its .text inverted: another build."""
    kept = []
    for section in fv_sections.walk_sections(shipped[24:], "the shipped file"):
        raw = section.raw
        if section.type in (sf.SECTION_PE32, sf.SECTION_TE) and flip is not None:
            image = read_image(section.body)
            text = next(header for header in image.sections if header.name == ".text")
            at = 4 + text.raw_pointer + image.base_offset + flip
            raw = raw[:at] + bytes([raw[at] ^ 0xFF]) + raw[at + 1:]
        if section.type != EFI_SECTION_USER_INTERFACE:
            kept.append(raw)
    if name is not None:
        kept.append(sf.section(EFI_SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le")))
    return sf.ffs(sf.guid(number), sf.PEIM, sf.sections(*kept), alignment=128)


@unittest.skipUnless(all(path.is_file() for path in SHIPPED.values()), f"needs {', '.join(map(str, SHIPPED.values()))}")
class BothFormsTest(unittest.TestCase):
    def test_both_forms_of_one_module(self) -> None:
        pe32_ffs, te_ffs = SHIPPED["wake_up_type.ffs"].read_bytes(), SHIPPED["wake_up_type_te.ffs"].read_bytes()
        # (what, files already in the volume, files given, words of the one warning or None)
        cases: list[tuple[str, list[bytes], list[tuple[str, bytes]], str | None]] = [
            ("the shipped PE32 and TE FFS files given together", [], [("a.ffs", pe32_ffs), ("b.ffs", te_ffs)],
             'a.ffs (PE32) and b.ffs (TE) carry the same name "WakeUpTypePei"'),
            ("the TE FFS file given, the PE32 one in the volume", [pe32_ffs], [("b.ffs", te_ffs)],
             "b.ffs (TE) and the volume's file {7E77E220-0DC1-4C96-950E-DC59B17EE7B3} (PE32) carry the same name"),
            ("the PE32 and the TE form without names", [],
             [("a.ffs", variant(pe32_ffs, 70, None)), ("b.ffs", variant(te_ffs, 71, None))],
             "a.ffs (PE32) and b.ffs (TE) carry the same code"),
            ("the same code under two names", [variant(te_ffs, 72, "Renamed")],
             [("a.ffs", variant(pe32_ffs, 73, "WakeUpTypePei"))],
             "a.ffs (PE32) and the volume's file {12340000-0000-4000-8000-000000000048} (TE) carry the same code"),
            ("a PE32 and a TE image one code byte apart, no names", [],
             [("a.ffs", variant(pe32_ffs, 74, None, flip=0x10)), ("b.ffs", variant(te_ffs, 75, None))], None),
            ("two modules of other names and code", [variant(te_ffs, 76, "WakeUpTypePei", flip=0x10)],
             [("a.ffs", variant(pe32_ffs, 77, "OtherPei"))], None),
            ("two PE32 files of one name: not two forms", [variant(pe32_ffs, 78, "WakeUpTypePei")],
             [("a.ffs", variant(pe32_ffs, 79, "WakeUpTypePei"))], None),
        ]
        for what, present, given, words in cases:
            with self.subTest(what):
                volume = sf.pei_volume(1, length=0x8000, files=sf.DEFAULT_PEI_FILES + tuple(present))
                _, records, warnings = insert(volume, given)
                self.assertEqual(len(records), len(given), "every file must still be placed")
                if words is None:
                    self.assertEqual(warnings, [])
                else:
                    self.assertEqual(len(warnings), 1, warnings)
                    self.assertIn(words, warnings[0])
                    self.assertTrue(warnings[0].endswith(WARNING_END), warnings[0])

    def test_one_warning_line_and_exit_status_0(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            directory = pathlib.Path(scratch)
            (directory / "in.fd").write_bytes(sf.pei_volume(1, length=0x8000))
            result = subprocess.run(
                [sys.executable, "-B", "-m", "firmware.insert_peim", "--firmware", str(directory / "in.fd"),
                 "--ffs", str(SHIPPED["wake_up_type.ffs"]), "--ffs", str(SHIPPED["wake_up_type_te.ffs"]),
                 "--out", str(directory / "out.fd")], capture_output=True, text=True, check=False, cwd=ROOT)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertRegex(result.stderr, r"^insert_peim: warning: wake_up_type\.ffs \(PE32\) and "
                                            r"wake_up_type_te\.ffs \(TE\) carry the same name .*put in one\n$")
            self.assertEqual(len(result.stdout.splitlines()), 2, "both files must be placed")
            self.assertTrue((directory / "out.fd").is_file())


if __name__ == "__main__":
    unittest.main()
