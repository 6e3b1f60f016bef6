# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The TE converter's command line: a correct TE image, or one clear line and a
non-zero exit with nothing written and the input left as it was."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "ia32"


def convert(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-B", "-m", "firmware.tools.te_image", *arguments],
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
            ("no such file", None, False, 1, "No such file"),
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
                self.assertEqual(len(result.stderr.splitlines()), 1 if status == 1 else 2, result.stderr)
                self.assertIn(words, result.stderr.splitlines()[-1])
                if content is not None:
                    self.assertEqual(source.read_bytes(), content, "the input must stay as it was")
                if not onto_source:
                    self.assertFalse(target.exists(), "nothing may be written")


if __name__ == "__main__":
    unittest.main()
