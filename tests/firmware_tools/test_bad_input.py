# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The insertion tool's command line on what a user gets wrong: an image where an FFS
file belongs and the other way round, an LZMA section that does not decompress, an
--out that cannot be written (told before any work), the new options misused, a stop
by Ctrl-C, SIGTERM or SIGHUP halfway; and --version."""

import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from firmware.packer.module_identity import read_identity
from tests.firmware_tools import synthetic_firmware as sf
from tests.firmware_tools.test_insert_peim import ROOT, flip_after, run_tool

OVMF = pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
BUILD = ROOT / "build" / "ia32"
PEIM = sf.peim(sf.guid(95), sf.fake_pe32(32), alignment=128)
# How long a stopped run may take to end: the LZMA encoder is not interrupted mid-call.
STOP_TIMEOUT = 30.0


def in_scratch(files: dict[str, bytes], *arguments: str) -> tuple[subprocess.CompletedProcess, list[str]]:
    """The tool run on files written to a scratch directory ({name} in arguments is its path
    there); the names of the files in it afterwards."""
    with tempfile.TemporaryDirectory() as scratch:
        for name, data in files.items():
            (pathlib.Path(scratch) / name).write_bytes(data)
        result = run_tool(*[argument.format(scratch=scratch) for argument in arguments])
        return result, sorted(os.listdir(scratch))


class WrongFilesTest(unittest.TestCase):
    def test_wrong_kinds_of_file(self) -> None:
        cases = [  # (what, the image, the FFS file, the error after "insert_peim: error: ")
            ("a PE32 image given as the FFS file", sf.pei_volume(), ("wake_up_type.efi", sf.fake_pe32(32)),
             r"wake_up_type\.efi is a PE32 image, not an FFS file: give the FFS file that carries it "
             r"\(wake_up_type\.ffs, which the packer writes beside the image\)"),
            ("a TE image given as the FFS file", sf.pei_volume(),
             ("wake_up_type.te", sf.fake_te([0x240, 0x2C0], stripped_size=0x98)),
             r"wake_up_type\.te is a TE image, not an FFS file: give the FFS file that carries it "
             r"\(wake_up_type_te\.ffs, which the packer writes beside the image\)"),
            ("a volume given as the FFS file", sf.pei_volume(), ("volume.fd", sf.pei_volume()),
             r"volume\.fd is a firmware volume, not an FFS file: give it with --firmware, and the FFS file with "
             r"--ffs"),
            ("an FFS file given as the image", PEIM, ("a.ffs", PEIM),
             r"in\.fd is an FFS file, not a firmware image \(no \"_FVH\" signature\): give it with --ffs, and the "
             r"firmware image with --firmware"),
            ("an FV_IMAGE file given as the image: its volume is not the image",
             sf.ffs(sf.guid(96), sf.FV_IMAGE, sf.section(sf.SECTION_FV, sf.pei_volume())), ("a.ffs", PEIM),
             r"in\.fd is an FFS file, not a firmware image \(no \"_FVH\" signature\): give it with --ffs, and the "
             r"firmware image with --firmware"),
            ("a PE32 image given as the image", sf.fake_pe32(32), ("a.ffs", PEIM),
             r"in\.fd is a PE32 image, not a firmware image \(no \"_FVH\" signature\): give the firmware image with "
             r"--firmware, and the FFS file that carries this image with --ffs"),
            ("an LZMA section that does not decompress", flip_after(sf.nested_image(), sf.LZMA_GUID, 20 + 13 + 40),
             ("a.ffs", PEIM),
             r"the LZMA section at 0x0 of file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\} of volume "
             r"\{48DB5E17-707C-472D-91CD-1613E7EF51B0\} \(at 0x0 of the image\), 0x90 in the image, does not "
             r"decompress: .+"),
            ("an LZMA section in a volume in an FV_IMAGE file that does not decompress",
             sf.nested_image(container="no", pei=flip_after(sf.nested_image(), sf.LZMA_GUID, 20 + 13 + 40)[:0x8000],
                             outer_length=0x10000),
             ("a.ffs", PEIM),
             r"the LZMA section at 0x0 of file \{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\} of volume "
             r"\{48DB5E17-707C-472D-91CD-1613E7EF51B0\} \(in a volume image section of file "
             r"\{9E21FD93-9C72-4C15-8C4B-E77F1DB2D792\}\), 0x[0-9A-F]+ in the image, does not decompress: .+"),
        ]
        for what, image, (name, ffs), message in cases:
            for mode in ("--ffs", "--list"):
                if mode == "--list" and "LZMA" not in what and "as the image" not in what:
                    continue
                with self.subTest(what, mode=mode):
                    arguments = (["--ffs", f"{{scratch}}/{name}", "--out", "{scratch}/out.fd"] if mode == "--ffs"
                                 else ["--list"])
                    result, left = in_scratch({"in.fd": image, name: ffs}, "--firmware", "{scratch}/in.fd",
                                              *arguments)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                    self.assertEqual((result.stdout, left), ("", sorted(["in.fd", name])))

    def test_an_output_that_cannot_be_written_is_told_first(self) -> None:
        """Before the image is read: the error is the output's even for an image that would fail."""
        cases = [  # (what, --out, the error)
            ("in a directory that does not exist", "{scratch}/missing/out.fd",
             r"cannot write .*/missing/out\.fd: No such file or directory"),
            ("a directory", "{scratch}/folder", r"cannot write .*/folder: Is a directory"),
        ]
        for what, out, message in cases:
            with self.subTest(what):
                with tempfile.TemporaryDirectory() as scratch:
                    (pathlib.Path(scratch) / "folder").mkdir()
                    # An input refused as soon as it is read.
                    (pathlib.Path(scratch) / "in.fd").write_bytes(sf.fake_pe32(32))
                    (pathlib.Path(scratch) / "a.ffs").write_bytes(PEIM)
                    result = run_tool("--firmware", f"{scratch}/in.fd", "--ffs", f"{scratch}/a.ffs",
                                      "--out", out.format(scratch=scratch))
                    left = sorted(os.listdir(scratch))
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                    self.assertEqual(left, ["a.ffs", "folder", "in.fd"])
                    self.assertEqual(os.listdir(pathlib.Path(scratch) / "folder"), [])

    def test_usage(self) -> None:
        cases = [  # (what, arguments after --firmware, the error)
            ("--list with --out", ["--list", "--out", "{scratch}/out.fd"],
             r"--list writes nothing and takes no --out"),
            ("--list with --ffs and --remove", ["--list", "--ffs", "{scratch}/a.ffs", "--remove",
                                                "7E77E220-0DC1-4C96-950E-DC59B17EE7B3"],
             r"--list writes nothing and takes no --ffs or --remove"),
            ("--replace without --ffs", ["--replace", "--remove", "7E77E220-0DC1-4C96-950E-DC59B17EE7B3", "--out",
                                         "{scratch}/out.fd"], r"--replace takes the files to put in with --ffs"),
            ("no --out", ["--ffs", "{scratch}/a.ffs"], r"the following arguments are required: --out"),
            ("a --remove that is no GUID", ["--remove", "7E77E220", "--out", "{scratch}/out.fd"],
             r"argument --remove: not a GUID \(XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\): '7E77E220'"),
            ("two volume choices", ["--list", "--volume-number", "1", "--volume-offset", "0"],
             r"argument --volume-offset: not allowed with argument --volume-number"),
            ("a negative offset", ["--list", "--volume-offset", "-8"],
             r"argument --volume-offset: a negative offset: '-8'"),
            ("a volume number that is no number", ["--list", "--volume-number", "one"],
             r"argument --volume-number: not a volume number \(0, 1, \.\.\. as --list shows them\): 'one'"),
        ]
        for what, arguments, message in cases:
            with self.subTest(what):
                result, left = in_scratch({"in.fd": sf.pei_volume(), "a.ffs": PEIM}, "--firmware", "{scratch}/in.fd",
                                          *arguments)
                self.assertEqual(result.returncode, 2)
                self.assertRegex(result.stderr, rf"\Ainsert_peim: error: {message}\n\Z")
                self.assertEqual((result.stdout, left), ("", ["a.ffs", "in.fd"]))

    def test_version(self) -> None:
        identity = read_identity(ROOT / "firmware" / "module_identity.txt")
        result = run_tool("--version")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, f"insert_peim ({identity['BASE_NAME']} {identity['VERSION_STRING']})\n")


def _catches(pid: int, number: int) -> bool:
    """Whether the process has its own handler for signal number (its SigCgt mask in /proc)."""
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False
    mask = next((int(line.split()[1], 16) for line in status.splitlines() if line.startswith("SigCgt:")), 0)
    return bool(mask & (1 << (number - 1)))


@unittest.skipUnless(OVMF.is_file() and (BUILD / "wake_up_type.ffs").is_file(),
                     f"needs {OVMF} (ovmf-ia32) and {BUILD}/wake_up_type.ffs")
class StopTest(unittest.TestCase):
    def test_a_stop_halfway(self) -> None:
        """Sent once the tool handles it: at once (while it reads the image), or 0.3 s later, into the
        seconds the OVMF image's LZMA section takes to pack (the stop acts once the encoder returns)."""
        for number, delay in ((signal.SIGINT, 0.0), (signal.SIGTERM, 0.3), (signal.SIGHUP, 0.0), (signal.SIGQUIT, 0.0)):
            with self.subTest(signal.Signals(number).name), tempfile.TemporaryDirectory() as scratch:
                process = subprocess.Popen(
                    [sys.executable, "-B", "-m", "firmware.insert_peim", "--firmware", str(OVMF),
                     "--ffs", str(BUILD / "wake_up_type.ffs"), "--out", f"{scratch}/out.fd"],
                    cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    started = time.monotonic()
                    while not _catches(process.pid, signal.SIGTERM):
                        if process.poll() is not None:
                            self.fail(f"the tool ended (exit {process.returncode}) without handling SIGTERM")
                        if time.monotonic() - started > STOP_TIMEOUT:
                            self.fail("the tool never came to handle SIGTERM")
                        time.sleep(0.005)
                    time.sleep(delay)
                    os.kill(process.pid, number)
                    stdout, stderr = process.communicate(timeout=STOP_TIMEOUT)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual(process.returncode, 128 + number, stderr)
                self.assertEqual(stderr, f"insert_peim: stopped by {signal.Signals(number).name}; nothing written\n")
                self.assertEqual((stdout, os.listdir(scratch)), ("", []))


if __name__ == "__main__":
    unittest.main()
