# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The TE converter's command line: a correct TE image, or one clear line and a
non-zero exit with nothing written and the input left as it was."""

import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest

from firmware.formats.errors import FormatError
from firmware.packer.te_image import te_from_pe32
from tests.firmware_tools.fuzz_pe_tools import TE_CHECKS, output_problems
from tests.firmware_tools.pe32_mutations import pe32_fields, with_directories
from tests.image import module_facts

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "ia32"


def convert(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-B", "-m", "firmware.packer.te_image", *arguments],
                          capture_output=True, text=True, check=False, cwd=ROOT)


@unittest.skipUnless((BUILD / "wake_up_type.efi").is_file(), "needs build/ia32/wake_up_type.efi")
class TeImageCommandTest(unittest.TestCase):
    def test_the_shipped_te_image(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            target = pathlib.Path(scratch) / "out.te"
            result = convert(str(BUILD / "wake_up_type.efi"), str(target))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(target.read_bytes(), (BUILD / "wake_up_type.te").read_bytes())

    def test_refusals(self) -> None:
        pe32 = (BUILD / "wake_up_type.efi").read_bytes()
        cases = [  # (what, the source's bytes or None for no file, target is the source, status, words)
            ("no such file", None, False, 2, "no file"),
            ("not an image", b"hello\n", False, 1, "no DOS header (MZ)"),
            ("the TE image would overwrite its PE32 image", pe32, True, 2, "would overwrite the PE32 image"),
        ]
        for what, content, onto_source, status, words in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                source = pathlib.Path(scratch) / "in.efi"
                if content is not None:
                    source.write_bytes(content)
                target = source if onto_source else pathlib.Path(scratch) / "out.te"
                result = convert(str(source), str(target))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(words, result.stderr.splitlines()[-1])
                if content is not None:
                    self.assertEqual(source.read_bytes(), content, "the input must stay as it was")
                if not onto_source:
                    self.assertFalse(target.exists(), "nothing may be written")


def _with(image: bytes, **values: int) -> bytes:
    """The image with header fields (by pe32_mutations' names, spaces as underscores) set."""
    out = bytearray(image)
    fields = {field.name.replace(" ", "_"): field for field in pe32_fields(image)}
    for name, value in values.items():
        field = fields[name]
        out[field.offset : field.offset + field.size] = value.to_bytes(field.size, "little")
    return bytes(out)


def _relocation_entry(image: bytes, entry: int) -> bytes:
    """The image with the first entry of its first base relocation block replaced."""
    fields = {field.name: field for field in pe32_fields(image)}
    (rva,) = struct.unpack_from("<I", image, fields["directory 5 VirtualAddress"].offset)
    out = bytearray(image)
    struct.pack_into("<H", out, rva + 8, entry)  # the image runs in place: RVA = file offset
    return bytes(out)


@unittest.skipUnless((BUILD / "wake_up_type.efi").is_file(), "needs build/ia32/wake_up_type.efi")
class TeConversionTest(unittest.TestCase):
    """Every PE32 is converted, faithfully, or refused with the reason."""

    def test_fewer_data_directories_convert(self) -> None:
        pe32 = (BUILD / "wake_up_type.efi").read_bytes()
        # 0 and 5 leave out the base relocations, 6 the debug directory.
        for count in (0, 5, 6, 7, 16):
            with self.subTest(directories=count), tempfile.TemporaryDirectory() as scratch:
                image = with_directories(pe32, count)
                directory = pathlib.Path(scratch)
                (directory / module_facts.IMAGE_NAME).write_bytes(image)
                (directory / module_facts.TE_NAME).write_bytes(te_from_pe32(image))
                self.assertEqual(output_problems(directory, TE_CHECKS), [])

    def test_refusals(self) -> None:
        pe32 = (BUILD / "wake_up_type.efi").read_bytes()
        fields = {field.name: field for field in pe32_fields(pe32)}
        data_rva = struct.unpack_from("<I", pe32, fields["section 1 VirtualAddress"].offset)[0]
        cases = [  # (what, image, words of the refusal)
            ("an x64 machine", _with(pe32, Machine=0x8664), "not i386"),
            ("a section away from its RVA in the file", _with(pe32, section_1_PointerToRawData=data_rva + 0x20),
             "cannot run in place"),
            ("a section with memory beyond its file bytes", _with(pe32, section_1_VirtualSize=0x21),
             "cannot run in place"),
            ("SizeOfImage short of the sections", _with(pe32, SizeOfImage=0x400), "SizeOfImage 0x400"),
            ("SizeOfImage far past the sections", _with(pe32, SizeOfImage=0x7FFFF000), "SizeOfImage 0x7ffff000"),
            ("the relocation directory outside the sections", _with(pe32, directory_5_VirtualAddress=0x7FFF0000),
             "lies outside the image's sections"),
            ("an x64 relocation type", _relocation_entry(pe32, 0xA000), "type 10"),
            ("a relocated field outside the image", _relocation_entry(pe32, 0x3FFE), "lies outside"),
        ]
        for what, image, words in cases:
            with self.subTest(what), self.assertRaises(FormatError) as refused:
                te_from_pe32(image)
            self.assertIn(words, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
