# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The module run in place from memory that drops writes, on a real S3 resume.

OVMF decompresses its PEI volume into RAM, so no PEIM runs from flash there,
and a write to QEMU's flash is a CFI command, not a dropped write. The legacy
region is the part of q35 whose memory the chipset can make read-only: its PAM
registers send reads of a 16 KiB segment to DRAM and drop writes to it. So the
host builds a small firmware volume holding the module's file and, after it, a
second copy of the test platform PEIM (the probe), each image linked for the
address it will run at there, and leaves it in RAM with the fixed-range MTRR
values to set (the hand-off, platform_peim/read_only_volume.h) while the
machine is suspended. On the resume the platform PEIM copies the volume into
the segment at VOLUME_ADDRESS, makes the segment read-only, sets the MTRRs and
announces the volume; the PEI Foundation runs both files in place there, and
the probe records what the MTRRs hold after the module and whether a write to
its own image landed.

The MTRR values make the module's save slots tell: they hold zeros in the file
and keep them, so a register whose value is 0 reads back as saved and any other
does not. MTRRfix4K_F0000, the first in the module's order, is 0 (the
firmware's own value): its slot passes and the module routes it; then
MTRRfix4K_F8000's does not, with its low half zero (a read-back of half a slot
would pass), and the module must put MTRRfix4K_F0000 back and store nothing."""

from __future__ import annotations

import dataclasses
import struct

from firmware.formats import ffs_file, fv_sections
from firmware.formats.errors import FormatError
from firmware.formats.fv_sections import EFI_SECTION_PE32
from firmware.formats.fv_volume import (EFI_FIRMWARE_FILE_SYSTEM2_GUID, EFI_FIRMWARE_VOLUME_HEADER,
                                        EFI_FV_BLOCK_MAP_ENTRY, EFI_FVB2_ERASE_POLARITY, EFI_FVH_REVISION,
                                        FILE_ALIGNMENT, FV_SIGNATURE, MIN_HEADER_LENGTH, FfsEntry, checksum16,
                                        parse_volume, read_ffs_file)
from firmware.formats.guid import guid_bytes
from firmware.formats.layout import align_up
from firmware.formats.pe_image import PeImage, image_base_field, read_image
from firmware.insert_peim.volume_layout import pad_files
from platforms.real_firmware.loaded_image import highlow_fields, moved

# As platform_peim/read_only_volume.h declares them.
HANDOFF_ADDRESS = 0x200000  # RAM between 1 MiB and 0x807000: the resume leaves it alone
HANDOFF_SIGNATURE = int.from_bytes(b"WUTROFV1", "little")
HANDOFF = struct.Struct("<QII4Q4Q4QII")  # Signature, VolumeAddress, VolumeSize, FixedMtrrs, FirmwareMtrrs,
# ProbedMtrrs, State, WriteDropped; the volume follows
STATE_WRITTEN, STATE_ANNOUNCED, STATE_PROBED, STATE_FAILED = range(4)
VOLUME_ADDRESS = 0xD0000  # the segment 0xD0000-0xD3FFF, PAM3's low field
PAM_SEGMENT_SIZE = 0x4000
FIXED_MTRRS = ("MTRRfix4K_E0000", "MTRRfix4K_E8000", "MTRRfix4K_F0000", "MTRRfix4K_F8000")  # in MSR order
# Set before the module runs, in MSR order: write-through, write-protect, uncacheable (what the firmware
# has there), and write-back in the high half only. None is the routed value.
FIXED_MTRR_VALUES = (0x0404040404040404, 0x0505050505050505, 0x0000000000000000, 0x0606060600000000)
ROUTED = 0x1818181818181818  # every page uncacheable with RdMem and WrMem: the legacy region routed to DRAM
# The probe: the test platform PEIM's image again, under a file name of its own.
PROBE_FILE_GUID = "5D6F0C3A-47B2-4E19-A8D4-2B7C91E063F5"

FV_ATTRIBUTES = 0x0004FEFF | EFI_FVB2_ERASE_POLARITY  # the usual capabilities and states, 1-byte alignment
BLOCK_SIZE = 0x200


@dataclasses.dataclass(frozen=True)
class ReadOnlyCopy:
    handoff: bytes  # what the host writes at HANDOFF_ADDRESS while the machine is suspended
    module_image: int  # where the module's image lies in the copy
    module_size: int
    module_entry: int
    probe_entry: int


@dataclasses.dataclass(frozen=True)
class Probed:
    """The hand-off as read back after the resume."""

    state: int
    firmware_mtrrs: tuple[int, ...]
    probed_mtrrs: tuple[int, ...]
    write_dropped: bool


def _pe32(image: bytes, what: str) -> PeImage:
    """The headers of a PE32 image; FormatError naming what for anything else."""
    try:
        headers = read_image(image)
    except FormatError as error:
        raise FormatError(f"{what}'s PE32 image cannot be read: {error}") from None
    if headers.kind != "PE32":
        raise FormatError(f"{what} holds a {headers.kind} image: the read-only copy takes a PE32 image")
    return headers


def _prelinked(image: bytes, address: int) -> bytes:
    """A PE32 image laid out as it runs (every section at its RVA in the file) linked for address."""
    headers = _pe32(image, "the file")
    if any(section.raw_pointer != section.virtual_address for section in headers.sections):
        raise FormatError("its PE32 image is not laid out as it runs (a section's file offset is not its RVA)")
    fields = highlow_fields(image, headers)  # the file is the image as it runs
    if not fields:
        raise FormatError("its PE32 image has no relocations to link it for the read-only copy")
    linked = moved(bytearray(image), fields, address - headers.image_base)
    image_base, width = image_base_field(image)
    linked[image_base:image_base + width] = address.to_bytes(width, "little")
    return bytes(linked)


@dataclasses.dataclass(frozen=True)
class _Placed:
    raw: bytes
    image: int  # the image's address
    size: int
    entry: int


def _image_section(ffs: bytes, what: str) -> tuple[FfsEntry, fv_sections.Section]:
    """The file and its PE32 section."""
    try:
        entry = read_ffs_file(ffs)
        sections = fv_sections.walk_sections(entry.data, what)
    except FormatError as error:
        raise FormatError(f"{what} is not a readable FFS file: {error}") from None
    section = next((s for s in sections if s.type == EFI_SECTION_PE32), None)
    if section is None:
        raise FormatError(f"{what} holds no PE32 section: the read-only copy takes a PE32 image")
    return entry, section


def _place(ffs: bytes, offset: int, what: str) -> tuple[int, int]:
    """(the file's offset in the volume at or after offset, the image's offset in the file) so that the image keeps
    its section alignment, with room for a pad file in front where one is needed."""
    entry, section = _image_section(ffs, what)
    in_file = entry.header_size + section.offset + section.header_size
    alignment = max(FILE_ALIGNMENT, _pe32(section.body, what).section_alignment or 0)
    start = at = align_up(offset, FILE_ALIGNMENT)
    while (VOLUME_ADDRESS + at + in_file) % alignment or 0 < at - start < ffs_file.FILE_HEADER_SIZE:
        at += FILE_ALIGNMENT
    return at, in_file


def _linked_file(ffs: bytes, file_guid: bytes | None, address_of_file: int, in_file: int, state: int) -> _Placed:
    """The file with its image linked for where it lies, renamed to file_guid if given, stored in state."""
    entry, section = _image_section(ffs, "the file")
    linked = _prelinked(section.body, address_of_file + in_file)
    at = in_file - entry.header_size
    data = entry.data[:at] + linked + entry.data[at + len(linked):]
    name = entry.name if file_guid is None else file_guid
    raw = ffs_file.build_file_header(name, entry.type, entry.attributes, data, state) + data
    headers = read_image(linked)
    return _Placed(raw, address_of_file + in_file, max(len(linked), headers.size_of_image or 0),
                   address_of_file + in_file + headers.entry_point)


def read_only_copy(module_ffs: bytes, platform_peim_ffs: bytes) -> ReadOnlyCopy:
    """The volume at VOLUME_ADDRESS: the module's file, then the probe's; and the hand-off that carries it."""
    header_length = MIN_HEADER_LENGTH
    plan = [(module_ffs, None, "the module's file"), (platform_peim_ffs, guid_bytes(PROBE_FILE_GUID), "the probe")]
    cursor = header_length
    layout = []
    for ffs, name, what in plan:
        at, in_file = _place(ffs, cursor, what)
        layout.append((at, in_file))
        cursor = at + len(ffs)
    length = align_up(cursor, BLOCK_SIZE)
    if length > PAM_SEGMENT_SIZE:
        raise FormatError(f"the read-only copy needs 0x{length:X} bytes, more than the 0x{PAM_SEGMENT_SIZE:X} of a "
                          "PAM segment")
    header = bytearray(EFI_FIRMWARE_VOLUME_HEADER(
        ZeroVector=bytes(16), FileSystemGuid=EFI_FIRMWARE_FILE_SYSTEM2_GUID, FvLength=length, Signature=FV_SIGNATURE,
        Attributes=FV_ATTRIBUTES, HeaderLength=header_length, Checksum=0, ExtHeaderOffset=0, Reserved=0,
        Revision=EFI_FVH_REVISION).pack())
    header += EFI_FV_BLOCK_MAP_ENTRY(NumBlocks=length // BLOCK_SIZE, Length=BLOCK_SIZE).pack()
    header += EFI_FV_BLOCK_MAP_ENTRY(NumBlocks=0, Length=0).pack()
    checksum_at = EFI_FIRMWARE_VOLUME_HEADER.offset_of("Checksum")
    struct.pack_into("<H", header, checksum_at, checksum16(bytes(header)))  # the header sums to 0
    volume = bytearray(header + b"\xff" * (length - header_length))
    empty = parse_volume(bytes(volume), 0, "the read-only copy")
    state = empty.stored_state(ffs_file.EFI_FILE_DATA_VALID_STATE)
    placed = []
    cursor = header_length
    for (ffs, name, _), (at, in_file) in zip(plan, layout):
        start = align_up(cursor, FILE_ALIGNMENT)
        if at > start:
            volume[start:at] = pad_files(empty, at - start)
        file = _linked_file(ffs, name, VOLUME_ADDRESS + at, in_file, state)
        volume[at:at + len(file.raw)] = file.raw
        placed.append(file)
        cursor = at + len(file.raw)
    parse_volume(bytes(volume), 0, "the read-only copy")  # its files walk as a volume's
    module, probe = placed
    handoff = HANDOFF.pack(HANDOFF_SIGNATURE, VOLUME_ADDRESS, length, *FIXED_MTRR_VALUES, *(0,) * 4, *(0,) * 4,
                           STATE_WRITTEN, 0) + bytes(volume)
    return ReadOnlyCopy(handoff, module.image, module.size, module.entry, probe.entry)


def probed(data: bytes) -> Probed:
    """The hand-off's header as read back after the resume."""
    fields = HANDOFF.unpack_from(data)
    return Probed(fields[15], tuple(fields[7:11]), tuple(fields[11:15]), fields[16] == 1)


def findings(data: bytes | None, module_returned: bool) -> tuple[list[str], list[str], list[str]]:
    """(found, problems, set-up errors) from the hand-off read back after the resume: the copy made read-only
    and announced, a write there dropped, and the MTRRs after the module as set before it."""
    if data is None or len(data) < HANDOFF.size:
        return [], [], ["the hand-off of the read-only copy could not be read back after the resume"]
    after = probed(data)
    if after.state == STATE_WRITTEN:
        return [], [], ["the test platform PEIM did not take the hand-off of the read-only copy"]
    if after.state == STATE_FAILED:
        failed = f"the test platform PEIM could not make the read-only copy at 0x{VOLUME_ADDRESS:X} or announce it"
        return [], [], [failed]
    if after.state != STATE_PROBED:
        if module_returned:
            return [], [], ["the probe after the module in the read-only copy never ran"]
        return [], [], []  # the module did not return: that is its failure, said elsewhere
    if not after.write_dropped:
        landed = f"a write to the probe's own image in the copy at 0x{VOLUME_ADDRESS:X} landed: it is not read-only"
        return [], [], [landed]
    problems = []
    for name, now, before in zip(FIXED_MTRRS, after.probed_mtrrs, FIXED_MTRR_VALUES):
        if now != before:
            what = "left routed to DRAM" if now == ROUTED else "not put back"
            problems.append(f"after the module {name} held 0x{now:016X}, 0x{before:016X} before it: {what}")
    found = [f"read-only copy: the volume at 0x{VOLUME_ADDRESS:X} in a PAM segment that drops writes (a write to "
             "the probe's own image there did not land)"]
    if not problems:
        found.append("read-only copy: after the module the four fixed-range MTRRs held what they held before it")
    return found, problems, []
