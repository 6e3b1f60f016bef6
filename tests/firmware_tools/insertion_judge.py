# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Whether an image the insertion tool wrote is right, by two readers: the tool's
own (the PEI volume found again, every file it held where it was, the new files
where the tool says, aligned, all else as it was) and UEFIExtract (nothing it
says of the new image that it did not say of the old, the new files listed)."""

import json
import pathlib
import shutil
import struct
import subprocess
import uuid

from firmware.tools.fv_volume import FfsEntry, find_volumes
from firmware.tools.image_error import ImageError
from firmware.tools.volume_tree import FileInVolume, VolumeInImage, find_pei_volume

UEFIEXTRACT_TIMEOUT = 120
# What UEFIExtract says where its reading falls short, set aside only once checked here:
# in a volume of erase polarity 0 it takes the zeros of free space and pad files for
# data (it says so of an empty polarity-0 volume as well);
POLARITY_0_PAD = "parsePadFileBody: non-UEFI data found in padding file"
# in a flash image ending in a volume top file it expects every TE image prelinked at
# its flash address, and the tool stores the PEIMs as built.
TE_NOT_PRELINKED = "checkTeImageBase: TE image base is neither zero, nor original, nor adjusted, nor top-swapped"
PAD_FILE = 0xF0
SECTIONED_FILE_TYPES = range(0x02, 0x10)
FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_FIXED = 0x01, 0x04
EFI_FIRMWARE_FILE_SYSTEM3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A").bytes_le


def uefiextract(image: pathlib.Path) -> tuple[set[str], str] | str:
    """(its messages, its report) for an image, or why it gave none."""
    try:
        done = subprocess.run(["UEFIExtract", image.name, "report"], cwd=image.parent, capture_output=True, text=True,
                              errors="replace", check=False, timeout=UEFIEXTRACT_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"UEFIExtract ran longer than {UEFIEXTRACT_TIMEOUT} s"
    report = image.parent / f"{image.name}.report.txt"
    if done.returncode < 0 or not report.is_file():
        return f"UEFIExtract ended with status {done.returncode} and no report"
    text = report.read_text(errors="replace")
    report.unlink()
    return {line.strip() for line in (done.stdout + done.stderr).splitlines() if line.strip()}, text


def _stored(lone: bytes, polarity: int) -> bytes:
    return lone[:23] + bytes([lone[23] ^ 0xFF if polarity else lone[23]]) + lone[24:]


def _fixed_or_prelinked(image: bytes) -> dict[int, FfsEntry]:
    """{offset in the image: file} of the files of the top-level volumes that must not
    move: FFS_ATTRIB_FIXED, or a file of sections starting with a PE32 section whose
    ImageBase is its own address in flash."""
    flash = (1 << 32) - len(image)
    pinned = {}
    for offset, volume in find_volumes(image):
        for entry in volume.files:
            at = offset + entry.offset
            if entry.attributes & FFS_ATTRIB_FIXED:
                pinned[at] = entry
                continue
            data = entry.data
            if entry.type in SECTIONED_FILE_TYPES and len(data) > 0x44 and data[3] == 0x10 and data[4:6] == b"MZ":
                pe = 4 + struct.unpack_from("<I", data, 4 + 0x3C)[0]
                if pe + 24 + 32 > len(data):
                    continue
                # ImageBase: 64 bits at 24 in a PE32+ optional header, 32 at 28 in a PE32 one.
                wide = struct.unpack_from("<H", data, pe + 24)[0] == 0x20B
                (base,) = struct.unpack_from("<Q", data, pe + 48) if wide else struct.unpack_from("<I", data, pe + 52)
                if base == flash + at + entry.header_size + 4:
                    pinned[at] = entry
    return pinned


def judge_success(scratch: pathlib.Path, image: bytes, ffs: list[bytes], out: bytes, stdout: str) -> list[str]:
    """What is wrong with out, the image the tool wrote from image and the files ffs."""
    try:
        records = [json.loads(line) for line in stdout.splitlines()]
    except ValueError:
        return [f"--json printed lines that are not JSON: {stdout[:200]!r}"]
    if len(records) != len(ffs):
        return [f"{len(records)} placements reported for {len(ffs)} files"]
    if len(out) != len(image):
        return [f"the image changed size from {len(image):#x} to {len(out):#x}"]
    try:
        before, after = find_pei_volume(image), find_pei_volume(out)
    except ImageError as error:
        return [f"the tool's reader does not take the new image: {error}"]
    problems = []
    old, new = before.volume, after.volume
    if (old.name, old.length, old.raw[:old.header_length]) != (new.name, new.length, new.raw[:new.header_length]):
        problems.append("the PEI volume found in the new image is not the old one")
    placed = {entry.offset: entry.raw for entry in new.files}
    for entry in old.files:
        if entry.type != PAD_FILE and placed.get(entry.offset) != entry.raw:
            problems.append(f"the file at {entry.offset:#x} of the PEI volume moved or changed")
    for lone, record in zip(ffs, records):
        offset = record["volume_offset"]
        if placed.get(offset) != _stored(lone, new.erase_polarity):
            problems.append(f"the new file is not at {offset:#x} as stored, as the tool says")
        large = lone[19] & FFS_ATTRIB_LARGE_FILE
        if large and new.file_system != EFI_FIRMWARE_FILE_SYSTEM3_GUID:
            problems.append(f"the new file at {offset:#x} has the large-file header, which a PEI Foundation skips "
                            "outside an FFS3 volume")
        header = 32 if large else 24
        if (offset + header) % record["data_alignment"] or record["image_offset_in_volume"] % record["alignment"]:
            problems.append(f"the new file at {offset:#x} is not aligned as it asks")
    first = before.steps[0]
    if not isinstance(first, VolumeInImage):
        return problems + ["the PEI volume is not reached from a volume of the image"]
    start, length = first.offset, first.volume.length
    if out[:start] != image[:start] or out[start + length :] != image[start + length :]:
        problems.append("bytes outside the volume that holds the PEI volume changed")
    # The file that holds the PEI volume keeps its place; its data changed.
    container = before.steps[1] if len(before.steps) > 1 else None
    rebuilt = start + container.volume.files[container.index].offset if isinstance(container, FileInVolume) else None
    pinned_after = _fixed_or_prelinked(out)
    for at, entry in _fixed_or_prelinked(image).items():
        kept = pinned_after.get(at)
        if kept is None or (kept.raw != entry.raw if at != rebuilt else kept.name != entry.name):
            problems.append(f"the file at {at:#x} of the image, fixed or prelinked to run there, moved or changed")
    problems += _uefiextract_problems(scratch, image, out, ffs, _explained(out, ffs))
    return problems


def _explained(out: bytes, ffs: list[bytes]) -> set[str]:
    """The UEFIExtract messages its own limits account for in this image."""
    explained = set()
    volumes = [volume for _, volume in find_volumes(out)] + [find_pei_volume(out).volume]
    zeroed = [volume for volume in volumes if not volume.erase_polarity]
    pads = [entry for volume in zeroed for entry in volume.files if entry.type == PAD_FILE]
    if zeroed and all(not any(entry.data) for entry in pads):
        explained.add(POLARITY_0_PAD)
    if any(b"\x12VZ" in lone for lone in ffs):
        explained.add(TE_NOT_PRELINKED)
    return explained


def _uefiextract_problems(scratch: pathlib.Path, image: bytes, out: bytes, ffs: list[bytes],
                          explained: set[str]) -> list[str]:
    if not shutil.which("UEFIExtract"):
        return []
    verdicts = []
    for name, data in (("old", image), ("new", out)):
        directory = scratch / f"uefiextract-{name}"
        directory.mkdir(exist_ok=True)
        (directory / "image.fd").write_bytes(data)
        verdicts.append(uefiextract(directory / "image.fd"))
    old, new = verdicts
    if isinstance(new, str):
        return [] if isinstance(old, str) else [f"UEFIExtract takes the old image but not the new: {new}"]
    messages, report = new
    problems = [f"UEFIExtract says of the new image only: {message}"
                for message in sorted(messages - (old[0] if not isinstance(old, str) else set()) - explained)]
    for lone in ffs:
        name = str(uuid.UUID(bytes_le=lone[:16])).upper()
        if name not in report:
            problems.append(f"UEFIExtract does not list the new file {name}")
    return problems
