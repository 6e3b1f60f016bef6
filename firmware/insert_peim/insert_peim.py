#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts PEIM FFS files into an existing firmware image, after the last file of the
volume that holds the PEIMs, as a volume builder would place them; replaces or
removes files there, and lists the image's volumes and files.

    ./insert_peim --firmware IN.fd --ffs A.ffs [--ffs B.ffs ...] --out OUT.fd [--json]
    ./insert_peim --firmware IN.fd --replace --ffs A.ffs [...] --out OUT.fd
    ./insert_peim --firmware IN.fd --remove GUID [--remove GUID ...] --out OUT.fd
    ./insert_peim --firmware IN.fd --list [--json]

./insert_peim, in the root of the project's sources, runs from any folder and
takes paths as the caller gives them; python3 -m firmware.insert_peim runs it
from the root of the sources (or with PYTHONPATH set to it). Any of them takes
--volume-guid, --volume-offset or --volume-number to work on another volume than
the first one holding PEIMs.

The volume may be nested: in an FV_IMAGE file, in a firmware-volume-image section,
in an LZMA or a CRC32 GUID-defined section. Every level above it is rebuilt (sizes,
checksums, the LZMA data recompressed once with the properties found, the CRC32);
files that must not move (FFS_ATTRIB_FIXED, images prelinked to run in place) stay
where they are, or nothing is written. Prints one line per file placed, replaced or
removed; on any error one line "insert_peim: error: ..." on stderr and no output file.
"""

import argparse
import dataclasses
import errno
import json
import os
import pathlib
import signal
import stat
import sys
import tempfile
import textwrap
from collections.abc import Iterator
from contextlib import contextmanager
from typing import NoReturn


from firmware import command_line
from firmware.command_line import STOP_SIGNALS, BadInput, Status, Stopped
from firmware.formats.guid import guid_bytes
from firmware.formats.errors import FormatError
from firmware.insert_peim.image_listing import describe as describe_listing, list_image
from firmware.insert_peim.input_kinds import not_a_firmware_image
from firmware.insert_peim.peim_edit import Request, edit
from firmware.insert_peim.volume_choice import VolumeChoice

PROGRAM = "insert_peim"
COMMAND = "python3 -m firmware.insert_peim"  # from the root of the sources
EXIT_IMAGE_ERROR = Status.FAILED
EXIT_USAGE = Status.USAGE
EXIT_WRITE_FAILED = Status.ERROR
EXIT_CODES = f"""exit status (the same in every command of the project):
  0  every file placed, replaced or removed, --out written; or the image listed
  {EXIT_IMAGE_ERROR}  an input cannot be used as asked (checked, placed): one line
     "{PROGRAM}: error: ..." on stderr, nothing written
  {EXIT_USAGE}  bad usage, an input file that is missing or cannot be read, an --out
     that cannot be written or names an input (by any path or link): one line
     on stderr, nothing written
  {EXIT_WRITE_FAILED}  writing --out failed once the work was done: one line on stderr,
     nothing written
  128+N  stopped by signal N (SIGHUP 129, Ctrl-C 130, SIGQUIT 131, SIGTERM 143):
     one line on stderr, nothing written"""
HELP_WIDTH = 79
# Larger than any flash part or FFS file: such an input is refused before it is read.
MAX_INPUT_SIZE = 256 << 20


class UsageError(Exception):
    pass


class _WriteFailed(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, exit status 2
        raise UsageError(message)


def _same_file(first: pathlib.Path, second: pathlib.Path) -> bool:
    """Any spelling, symlink or hard link of one file; a path that cannot be followed is no input."""
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def _guid(text: str) -> bytes:
    try:
        return guid_bytes(text.strip().removeprefix("{").removesuffix("}"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX): {text!r}") from None


def _offset(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an offset (0x... or decimal): {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a negative offset: {text!r}")
    return value


def _number(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"not a volume number (0, 1, ... as --list shows them): {text!r}")
    return int(text)


def _arguments(argv: list[str]) -> argparse.Namespace:
    description = textwrap.fill(" ".join((__doc__ or "").split("\n\n")[0].split()), HELP_WIDTH)
    parser = _Parser(prog=PROGRAM, description=description, epilog=EXIT_CODES,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--firmware", type=pathlib.Path, required=True, help="the firmware image to read")
    parser.add_argument("--ffs", type=pathlib.Path, action="append", default=[],
                        help="a PEIM FFS file; repeat to add several, placed in the order given")
    parser.add_argument("--replace", action="store_true",
                        help="each --ffs file replaces the file of its name in the volume, where it lies")
    parser.add_argument("--remove", type=_guid, action="append", default=[], metavar="GUID",
                        help="remove the file of this name GUID from the volume (before any --ffs file goes in); "
                             "repeatable")
    parser.add_argument("--out", type=pathlib.Path,
                        help="the image to write (a new file, or one replaced whole; a link there is replaced, "
                             "not what it points to)")
    parser.add_argument("--list", action="store_true",
                        help="list the image's volumes and their files, the volume new files go to marked; "
                             "writes nothing")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--volume-guid", type=_guid, metavar="GUID", help="work on the volume of this name GUID")
    choice.add_argument("--volume-offset", type=_offset, metavar="OFFSET",
                        help="work on the volume at this offset of the image (as --list shows it)")
    choice.add_argument("--volume-number", type=_number, metavar="N",
                        help="work on volume N of --list (depth first, in image order, from 0)")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object per file instead (with --list: one for the image)")
    command_line.add_version(parser, PROGRAM)
    arguments = parser.parse_args(argv)
    if arguments.list:
        given = [option for option, value in (("--ffs", arguments.ffs), ("--out", arguments.out),
                                              ("--replace", arguments.replace), ("--remove", arguments.remove))
                 if value]
        if given:
            raise UsageError(f"--list writes nothing and takes no {' or '.join(given)}")
        return arguments
    if not arguments.ffs and not arguments.remove:
        raise UsageError("the following arguments are required: --ffs")
    if arguments.replace and not arguments.ffs:
        raise UsageError("--replace takes the files to put in with --ffs")
    if arguments.out is None:
        raise UsageError("the following arguments are required: --out")
    if _same_file(arguments.out, arguments.firmware):
        raise UsageError(f"--out {arguments.out} is the input image; the input is never modified")
    for ffs in arguments.ffs:
        if _same_file(arguments.out, ffs):
            raise UsageError(f"--out {arguments.out} is the input FFS file {ffs}; an input is never modified")
    return arguments


def _choice(arguments: argparse.Namespace) -> VolumeChoice | None:
    if arguments.volume_guid is not None:
        return VolumeChoice(name=arguments.volume_guid)
    if arguments.volume_offset is not None:
        return VolumeChoice(offset=arguments.volume_offset)
    if arguments.volume_number is not None:
        return VolumeChoice(number=arguments.volume_number)
    return None


def _read(path: pathlib.Path, what: str) -> bytes:
    try:
        # Checked before it is opened: a FIFO or a device would block or never end.
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise BadInput(f"{what} {path} is not a regular file")
        with open(path, "rb") as stream:
            data = stream.read(MAX_INPUT_SIZE + 1)
    except OSError as error:
        raise BadInput(f"cannot read {what} {path}: {error.strerror}") from None
    if len(data) > MAX_INPUT_SIZE:
        raise FormatError(f"{what} {path} has more than {MAX_INPUT_SIZE:#x} bytes, more than any flash image")
    return data


def insert(image: bytes, files: list[tuple[str, bytes]],
           choice: VolumeChoice | None = None) -> tuple[bytes, list[dict], list[str]]:
    """The new image with files added, one record per file placed, and warnings."""
    return edit(image, Request(files=files, choice=choice))


def _hex(value: int) -> str:
    return f"0x{value:X}"


def _volume_and_place(record: dict) -> str:
    volume = "{" + record["volume_guid"] + "}" if record["volume_guid"] else "(unnamed)"
    if record["nesting"]:
        where = "inside the " + " of ".join(record["nesting"])
    else:
        where = f"at {_hex(record['volume_image_offset'])} of the image"
    return f"of volume {volume} ({where})"


def describe(record: dict) -> str:
    if "removed_guid" in record:
        return (f"removed {{{record['removed_guid']}}} ({record['file_type']}, {record['file_size']} bytes) "
                f"at offset {_hex(record['volume_offset'])} {_volume_and_place(record)}; its place left as "
                f"{record['left_as']}")
    replaced = record.get("replaced")
    verb = "replaced" if replaced else "placed"
    was = f", was {replaced['file_size']} bytes at {_hex(replaced['volume_offset'])}" if replaced else ""
    moved = "".join(f"; moved {{{move['file_guid']}}} from {_hex(move['from'])} to {_hex(move['to'])}"
                    for move in record.get("moved", []))
    return (
        f"{verb} {{{record['file_guid']}}} (PEIM, {record['file_size']} bytes, pad {record['pad_bytes']}{was}) "
        f"at offset {_hex(record['volume_offset'])} {_volume_and_place(record)}; "
        f"image at volume offset {_hex(record['image_offset_in_volume'])}, aligned to {_hex(record['alignment'])}"
        f"{moved}"
    )


@contextmanager
def _signals_held() -> Iterator[None]:
    """The stop signals wait while the block runs (they are delivered after it)."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class _Output:
    """The image to write: a temporary file beside --out, made before the work starts
    (so that an --out that cannot be written is told at once) and renamed over --out
    once the work is done: never a half-written image."""

    def __init__(self, out: pathlib.Path):
        self.out = out
        self.handle = -1
        self.temporary: str | None = None

    def open(self) -> None:
        if os.path.isdir(self.out) and not os.path.islink(self.out):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR))  # as a rename over it would fail
        # Held until the file's name is kept: a stop delivered once they are let through
        # finds it, and discard() takes it away.
        with _signals_held():
            self.handle, self.temporary = tempfile.mkstemp(prefix=f".{self.out.name}.",
                                                           dir=self.out.parent if str(self.out.parent) else ".")

    def commit(self, data: bytes) -> None:
        if self.temporary is None:
            raise FormatError("internal: the output is committed before it was opened")
        handle, self.handle = self.handle, -1
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        # mkstemp makes the file private; give it the mode a plain new file gets.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(self.temporary, 0o666 & ~umask)
        with _signals_held():
            os.replace(self.temporary, self.out)
            # Written: a stop from now on ends nothing (a pending one is dropped).
            for number in STOP_SIGNALS:
                signal.signal(number, signal.SIG_IGN)

    def discard(self) -> None:
        with _signals_held():
            if self.handle >= 0:
                os.close(self.handle)
                self.handle = -1
            if self.temporary is None:
                return
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass  # renamed over --out already


def _image(path: pathlib.Path) -> bytes:
    """The firmware image, once it is seen not to be an FFS file or a PE32 or TE image."""
    image = _read(path, "the firmware image")
    told = not_a_firmware_image(image, path.name)
    if told:
        raise FormatError(told)
    return image


def _listing(arguments: argparse.Namespace) -> list[str]:
    image = _image(arguments.firmware)
    listing = list_image(image, _choice(arguments))
    return [json.dumps(dataclasses.asdict(listing)) if arguments.json else describe_listing(listing)]


def _edited(arguments: argparse.Namespace) -> tuple[list[str], list[str]]:
    """Output lines and warnings of a run that writes an image."""
    output = _Output(arguments.out)
    try:
        try:
            output.open()
        except OSError as error:
            raise BadInput(f"cannot write {arguments.out}: {error.strerror}") from None
        image = _image(arguments.firmware)
        files = [(path.name, _read(path, "the FFS file")) for path in arguments.ffs]
        request = Request(files, arguments.remove, arguments.replace, _choice(arguments))
        new_image, records, warnings = edit(image, request)
        try:
            output.commit(new_image)
        except OSError as error:
            raise _WriteFailed(f"cannot write {arguments.out}: {error.strerror}") from None
    except BaseException:
        output.discard()
        raise
    return [json.dumps(record) if arguments.json else describe(record) for record in records], warnings


def main(argv: list[str]) -> int:
    # Installed for the rest of the process: a stop is one line and 128 + N, never a traceback.
    command_line.stop_on_signals()
    try:
        try:
            arguments = _arguments(argv)
        except UsageError as error:
            print(f"{PROGRAM}: error: {error}", file=sys.stderr)
            return EXIT_USAGE
        try:
            lines, warnings = (_listing(arguments), []) if arguments.list else _edited(arguments)
        except FormatError as error:
            print(f"{PROGRAM}: error: {error}", file=sys.stderr)
            return EXIT_IMAGE_ERROR
        except BadInput as error:
            print(f"{PROGRAM}: error: {error}", file=sys.stderr)
            return EXIT_USAGE
        except _WriteFailed as error:
            print(f"{PROGRAM}: error: {error}", file=sys.stderr)
            return EXIT_WRITE_FAILED
        for warning in warnings:
            print(f"{PROGRAM}: warning: {warning}", file=sys.stderr)
        for line in lines:
            print(line)
    except Stopped as stop:
        print(f"{PROGRAM}: {stop}; nothing written", file=sys.stderr)
        return stop.exit_status
    return Status.DONE


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
