#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts PEIM FFS files into an existing firmware image, after the last file of the
volume that holds the PEIMs, as a volume builder would place them.

    python3 -m firmware.tools.insert_peim --firmware IN.fd --ffs A.ffs [--ffs B.ffs ...] --out OUT.fd [--json]

Run from the root of the project's sources (or with PYTHONPATH set to it).

The volume may be nested: in an FV_IMAGE file, in a firmware-volume-image section,
in an LZMA or a CRC32 GUID-defined section. Every level above it is rebuilt (sizes,
checksums, the LZMA data recompressed once with the properties found, the CRC32);
files that must not move (FFS_ATTRIB_FIXED, images prelinked to run in place) stay
where they are, or nothing is written. Prints one line per file placed; on any
error one line "insert_peim: error: ..." on stderr and no output file.
"""

import argparse
import json
import os
import pathlib
import stat
import sys
import tempfile
import textwrap
from typing import NoReturn


from firmware.tools import ffs_file
from firmware.tools.fv_volume import guid_text
from firmware.tools.image_error import ImageError
from firmware.tools.module_forms import both_forms_warnings
from firmware.tools.peim_placement import Peim, read_peim
from firmware.tools.volume_layout import VolumeWriter
from firmware.tools.volume_tree import find_pei_volume

PROGRAM = "insert_peim"
COMMAND = "python3 -m firmware.tools.insert_peim"  # from the root of the sources
EXIT_IMAGE_ERROR = 1
EXIT_USAGE = 2
EXIT_CODES = f"""exit status:
  0  every file placed, the image written to --out
  {EXIT_IMAGE_ERROR}  an input cannot be used as asked (read, checked, placed) or --out
     cannot be written: one line "{PROGRAM}: error: ..." on stderr, nothing written
  {EXIT_USAGE}  bad usage, --out naming an input (by any path or link) among it:
     one line on stderr, nothing read or written"""
HELP_WIDTH = 79
# Larger than any flash part or FFS file: such an input is refused before it is read.
MAX_INPUT_SIZE = 256 << 20


class UsageError(Exception):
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


def _arguments(argv: list[str]) -> argparse.Namespace:
    description = textwrap.fill(" ".join((__doc__ or "").split("\n\n")[0].split()), HELP_WIDTH)
    parser = _Parser(prog=COMMAND, description=description, epilog=EXIT_CODES,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--firmware", type=pathlib.Path, required=True, help="the firmware image to read")
    parser.add_argument("--ffs", type=pathlib.Path, action="append", required=True,
                        help="a PEIM FFS file; repeat to add several, placed in the order given")
    parser.add_argument("--out", type=pathlib.Path, required=True,
                        help="the image to write (a new file, or one replaced whole; a link there is replaced, "
                             "not what it points to)")
    parser.add_argument("--json", action="store_true", help="print one JSON object per file instead")
    arguments = parser.parse_args(argv)
    if _same_file(arguments.out, arguments.firmware):
        raise UsageError(f"--out {arguments.out} is the input image; the input is never modified")
    for ffs in arguments.ffs:
        if _same_file(arguments.out, ffs):
            raise UsageError(f"--out {arguments.out} is the input FFS file {ffs}; an input is never modified")
    return arguments


def _read(path: pathlib.Path, what: str) -> bytes:
    try:
        # Checked before it is opened: a FIFO or a device would block or never end.
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise ImageError(f"{what} {path} is not a regular file")
        with open(path, "rb") as stream:
            data = stream.read(MAX_INPUT_SIZE + 1)
    except OSError as error:
        raise ImageError(f"cannot read {what} {path}: {error.strerror}") from None
    if len(data) > MAX_INPUT_SIZE:
        raise ImageError(f"{what} {path} has more than {MAX_INPUT_SIZE:#x} bytes, more than any flash image")
    return data


def _stored(peim: Peim, erase_polarity: int) -> bytes:
    """The file as the volume stores it: State inverted under erase polarity 1."""
    state = peim.raw[23] ^ 0xFF if erase_polarity else peim.raw[23]
    return peim.raw[:23] + bytes([state]) + peim.raw[24:]


def insert(image: bytes, files: list[tuple[str, bytes]]) -> tuple[bytes, list[dict], list[str]]:
    """The new image, one record per file placed, and warnings."""
    peims = [read_peim(raw, label) for label, raw in files]
    warnings = [
        f"{label}: State {peim.raw[23]:#04x} is not that of a lone file (0x07); stored as found, inverted per polarity"
        for (label, _), peim in zip(files, peims)
        if peim.raw[23] != ffs_file.EFI_FILE_DATA_VALID_STATE
    ]
    found = find_pei_volume(image)
    volume = found.volume
    warnings += both_forms_warnings(files, [entry.raw for entry in volume.files])
    held = {entry.name for entry in volume.files}
    given: dict[bytes, str] = {}
    for (label, _), peim in zip(files, peims):
        title = f"{label} ({guid_text(peim.name)})"
        if peim.name in held:
            raise ImageError(f"{label}: the volume {volume.title} already holds a file {guid_text(peim.name)}")
        if peim.name in given:
            raise ImageError(f"{label} has the name {guid_text(peim.name)} of {given[peim.name]}, given before it")
        given[peim.name] = label
        if peim.large_file and not volume.holds_large_files:
            raise ImageError(f"{title} has the large-file header (FFS_ATTRIB_LARGE_FILE), which only an FFS3 volume "
                             f"holds; the volume {volume.title} is not one")
        if not peim.has_data_checksum and peim.raw[17] != volume.fixed_file_checksum:
            raise ImageError(f"{title} carries the fixed data checksum {peim.raw[17]:#04x}; the revision-"
                             f"{volume.revision} volume {volume.title} takes {volume.fixed_file_checksum:#04x}")
        if peim.alignment_needed > volume.alignment:
            raise ImageError(
                f"{title} cannot be aligned: it needs {peim.alignment_needed:#x}-byte "
                f"alignment, the volume {volume.title} guarantees {volume.alignment:#x}"
            )
    writer = VolumeWriter(volume)
    records = []
    for peim in peims:
        offset, pad = writer.append(_stored(peim, volume.erase_polarity), peim.constraints())
        records.append(
            {
                "file_guid": guid_text(peim.name)[1:-1],
                "file_type": "PEIM",
                "file_size": len(peim.raw),
                "volume_guid": guid_text(volume.name)[1:-1] if volume.name else None,
                "volume_offset": offset,
                "image_offset_in_volume": offset + peim.image_offset,
                "pad_bytes": pad,
                "alignment": peim.image_alignment,
                "data_alignment": peim.data_alignment,
                "nesting": found.nesting,
                "volume_image_offset": found.image_offset,
            }
        )
    new_image = found.rebuild(writer.volume_bytes())
    if len(new_image) != len(image):
        raise ImageError(f"internal: the image changed size from {len(image):#x} to {len(new_image):#x}")
    return new_image, records, warnings


def _hex(value: int) -> str:
    return f"0x{value:X}"


def describe(record: dict) -> str:
    volume = "{" + record["volume_guid"] + "}" if record["volume_guid"] else "(unnamed)"
    if record["nesting"]:
        where = "inside the " + " of ".join(record["nesting"])
    else:
        where = f"at {_hex(record['volume_image_offset'])} of the image"
    return (
        f"placed {{{record['file_guid']}}} (PEIM, {record['file_size']} bytes, pad {record['pad_bytes']}) "
        f"at offset {_hex(record['volume_offset'])} of volume {volume} ({where}); "
        f"image at volume offset {_hex(record['image_offset_in_volume'])}, aligned to {_hex(record['alignment'])}"
    )


def _write_beside(out: pathlib.Path, data: bytes) -> None:
    """Writes a temporary file in out's directory and renames it: no half-written image."""
    handle, temporary = tempfile.mkstemp(prefix=f".{out.name}.", dir=out.parent if str(out.parent) else ".")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        # mkstemp makes the file private; give it the mode a plain new file gets.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, out)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv: list[str]) -> int:
    try:
        arguments = _arguments(argv)
    except UsageError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    try:
        image = _read(arguments.firmware, "the firmware image")
        files = [(path.name, _read(path, "the FFS file")) for path in arguments.ffs]
        new_image, records, warnings = insert(image, files)
        _write_beside(arguments.out, new_image)
    except ImageError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return EXIT_IMAGE_ERROR
    except OSError as error:
        print(f"{PROGRAM}: error: cannot write {arguments.out}: {error.strerror}", file=sys.stderr)
        return EXIT_IMAGE_ERROR
    for warning in warnings:
        print(f"{PROGRAM}: warning: {warning}", file=sys.stderr)
    for record in records:
        print(json.dumps(record) if arguments.json else describe(record))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
