# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Proof that the firmware loaded the module on the boot a run looks at. The
PE/COFF loader rewrites the image's HIGHLOW fields (and a PE32 header's
ImageBase) for the address it runs the image at; the file itself is linked
for another one. On an S3 resume the firmware runs the module in place in its
RAM copy of the PEI volume, which SEC decompresses afresh on every boot and
resume: the relocated bytes there are this resume's work. On a normal boot
the module runs from a copy in allocated memory (shadowed), found here by
searching all of RAM for the image relocated to where it lies."""

from __future__ import annotations

import dataclasses
import pathlib
import struct
import uuid

from tests.image.ffs_parser import FfsFormatError, parse_ffs
from tests.image.module_facts import EFI_SECTION_PE32, EFI_SECTION_TE
from tests.image.pe32 import IMAGE_REL_BASED_HIGHLOW, PeFormatError, base_relocations, load_at, parse_pe32
from tests.image.te import TE_HEADER_SIZE, TeFormatError, load_te_at, parse_te, relocations as te_relocations

TE_IMAGE_BASE_FIELD = 16  # offset of ImageBase in EFI_TE_IMAGE_HEADER
IMAGE_SCN_MEM_WRITE = 0x80000000


class ModuleFileError(ValueError):
    pass


def size_in_memory(form: str, image: bytes) -> int:
    """Bytes from where the loader puts a PE32 or TE image (the TE header for TE) to its end;
    PeFormatError or TeFormatError for an image whose headers cannot be read."""
    if form == "PE32":
        return max(len(image), parse_pe32(image).size_of_image)
    te = parse_te(image)
    return max(len(image), te.size_in_memory - te.stripped_size + TE_HEADER_SIZE)


@dataclasses.dataclass(frozen=True)
class ModuleFile:
    """The module's image as its FFS file carries it."""

    form: str  # "PE32" | "TE"
    image: bytes
    file_guid: str

    @staticmethod
    def read(path: pathlib.Path) -> "ModuleFile":
        try:
            ffs = parse_ffs(path.read_bytes())
        except FfsFormatError as error:
            raise ModuleFileError(f"{path} is not a readable FFS file: {error}") from None
        file_guid = str(uuid.UUID(bytes_le=ffs.name)).upper()
        for form, kind in (("PE32", EFI_SECTION_PE32), ("TE", EFI_SECTION_TE)):
            image = next((section.body for section in ffs.sections if section.type == kind), None)
            if image is None:
                continue
            try:
                if form == "PE32":
                    base_relocations(parse_pe32(image))
                else:
                    te_relocations(parse_te(image))
            except (PeFormatError, TeFormatError) as error:
                raise ModuleFileError(f"{path}: its {form} image cannot be read: {error}") from None
            return ModuleFile(form, image, file_guid)
        raise ModuleFileError(f"{path} holds no PE32 or TE section")

    @property
    def image_base_offset(self) -> int:
        """Where RVA 0 lies from the start of the image's section data: 0 for PE32; for TE, whose
        section data starts with the TE header in place of the StrippedSize bytes, 40 - StrippedSize."""
        return 0 if self.form == "PE32" else TE_HEADER_SIZE - parse_te(self.image).stripped_size

    @property
    def size_in_memory(self) -> int:
        return size_in_memory(self.form, self.image)

    @property
    def entry_offset(self) -> int:
        """Where the entry point lies from the start of the image's section data, run in place."""
        if self.form == "PE32":
            return parse_pe32(self.image).entry_rva
        return self.image_base_offset + parse_te(self.image).entry_rva


def _differing(found: bytes, expected: bytes, skipped: list[tuple[int, int]]) -> list[int]:
    return [offset for offset in range(len(expected))
            if offset >= len(found) or found[offset] != expected[offset]
            if not any(low <= offset < high for low, high in skipped)]


def check_in_place(module: ModuleFile, address: int, snapshot: bytes, base: int) -> tuple[str, list[str]]:
    """On S3 the image at address (the module's offset in the PEI volume's RAM copy) must be the
    file's bytes relocated there: what it found, or the problems."""
    if module.form == "TE":
        return _check_te_in_place(module.image, address, snapshot, base)
    return _check_pe32_in_place(module.image, address, snapshot, base)


def _check_pe32_in_place(image: bytes, address: int, snapshot: bytes, base: int) -> tuple[str, list[str]]:
    """ImageBase rewritten, every HIGHLOW entry moved; writable sections aside (the module's save
    slots live there). In place means the file's own bytes (its layout is its memory layout)."""
    try:
        parsed = parse_pe32(image)
        highlow = [rva for kind, rva in base_relocations(parsed) if kind == IMAGE_REL_BASED_HIGHLOW]
    except PeFormatError as error:
        return "", [f"the module's PE32 image cannot be read: {error}"]
    if address == parsed.image_base:
        return "", [f"the module's image lies at its own ImageBase 0x{address:X}: a loaded image cannot be told "
                    "from the file there"]
    expected = bytearray(image)
    delta = address - parsed.image_base
    for rva in highlow:
        (value,) = struct.unpack_from("<I", expected, rva)
        struct.pack_into("<I", expected, rva, (value + delta) & 0xFFFFFFFF)
    struct.pack_into("<I", expected, parsed.optional_header_offset + 28, address)
    start = address - base
    if start < 0 or start + len(image) > len(snapshot):
        return "", [f"the module's image at 0x{address:X} lies outside the memory dump "
                    f"(0x{base:X}-0x{base + len(snapshot) - 1:X})"]
    found = snapshot[start:start + len(image)]
    writable = [(section.virtual_address, section.virtual_address + section.virtual_size)
                for section in parsed.sections if section.characteristics & IMAGE_SCN_MEM_WRITE]
    differing = _differing(found, expected, writable)
    if differing:
        base_found = int.from_bytes(found[parsed.optional_header_offset + 28:parsed.optional_header_offset + 32],
                                    "little")
        if not _differing(found, image, writable):
            return "", [f"the module's image at 0x{address:X} in the RAM copy of the PEI volume is the file's own "
                        f"bytes, ImageBase 0x{base_found:X}: the firmware did not load it on this resume"]
        return "", [f"the module's image at 0x{address:X} in the RAM copy of the PEI volume is not the image "
                    f"relocated there: {len(differing)} bytes differ, the first at +0x{differing[0]:X} "
                    f"(ImageBase there 0x{base_found:X})"]
    return (f"loaded in place: the image at 0x{address:X} in the RAM copy of the PEI volume is the PE32 file "
            f"relocated there (ImageBase 0x{address:X}, its {len(highlow)} HIGHLOW relocations applied)"), []


def _check_te_in_place(te_file: bytes, header: int, snapshot: bytes, base: int) -> tuple[str, list[str]]:
    """From its TE header on: the file's bytes with every HIGHLOW entry moved by image base - ImageBase
    (image base = header + 40 - StrippedSize); the header's ImageBase field, which a loader may
    rewrite, and the writable sections aside."""
    try:
        image = parse_te(te_file)
        entries = te_relocations(image)
    except TeFormatError as error:
        return "", [f"the module's TE image cannot be read: {error}"]
    image_base = header + TE_HEADER_SIZE - image.stripped_size
    if image_base == image.image_base:
        return "", [f"the module's TE image lies at its own ImageBase 0x{image_base:X}: a loaded image cannot be "
                    "told from the file there"]
    expected = bytearray(te_file)
    delta = image_base - image.image_base
    highlow = 0
    for kind, rva in entries:
        if kind == IMAGE_REL_BASED_HIGHLOW:
            (value,) = struct.unpack_from("<I", expected, image.file_offset(rva))
            struct.pack_into("<I", expected, image.file_offset(rva), (value + delta) & 0xFFFFFFFF)
            highlow += 1
    start = header - base
    if start < 0 or start + len(te_file) > len(snapshot):
        return "", [f"the module's TE image at 0x{header:X} lies outside the memory dump "
                    f"(0x{base:X}-0x{base + len(snapshot) - 1:X})"]
    found = snapshot[start:start + len(te_file)]
    skipped = [(TE_IMAGE_BASE_FIELD, TE_IMAGE_BASE_FIELD + 8)] + [
        (image.file_offset(s.virtual_address), image.file_offset(s.virtual_address + s.virtual_size))
        for s in image.sections if s.characteristics & IMAGE_SCN_MEM_WRITE]
    differing = _differing(found, expected, skipped)
    if differing:
        if not _differing(found, te_file, skipped):
            return "", [f"the module's TE image at 0x{header:X} in the RAM copy of the PEI volume is the file's own "
                        "bytes: the firmware did not load it on this resume"]
        return "", [f"the module's TE image at 0x{header:X} in the RAM copy of the PEI volume is not the image "
                    f"relocated there: {len(differing)} bytes differ, the first at +0x{differing[0]:X}"]
    return (f"loaded in place: the TE image at 0x{header:X} (image base 0x{image_base:X}) in the RAM copy of the "
            f"PEI volume is the file relocated there (its {highlow} HIGHLOW relocations applied)"), []


def loaded_copies(module: ModuleFile, ram: bytes) -> list[int]:
    """Where RAM (a dump from address 0) holds a copy of the image loaded there by a PE/COFF loader:
    headers and sections at their RVAs, relocated to that address; writable sections aside."""
    if module.form == "TE":
        return _te_copies(module.image, ram)
    return _pe32_copies(module.image, ram)


def _pe32_copies(image: bytes, ram: bytes) -> list[int]:
    parsed = parse_pe32(image)
    image_base_field = parsed.optional_header_offset + 28
    probe = image[:image_base_field]  # the headers up to ImageBase, which no loader changes
    writable = [(s.virtual_address, s.virtual_address + s.virtual_size)
                for s in parsed.sections if s.characteristics & IMAGE_SCN_MEM_WRITE]
    copies = []
    at = ram.find(probe)
    while at >= 0:
        if at != parsed.image_base:
            expected = load_at(parsed, at)
            struct.pack_into("<I", expected, image_base_field, at)
            if not _differing(ram[at:at + len(expected)], bytes(expected), writable):
                copies.append(at)
        at = ram.find(probe, at + 1)
    return copies


def _te_copies(te_file: bytes, ram: bytes) -> list[int]:
    image = parse_te(te_file)
    header_rva = image.stripped_size - TE_HEADER_SIZE
    probe = te_file[:TE_IMAGE_BASE_FIELD]
    skipped = [(TE_IMAGE_BASE_FIELD, TE_IMAGE_BASE_FIELD + 8)] + [
        (s.virtual_address - header_rva, s.virtual_address + s.virtual_size - header_rva)
        for s in image.sections if s.characteristics & IMAGE_SCN_MEM_WRITE]
    copies = []
    at = ram.find(probe)
    while at >= 0:
        image_base, memory = load_te_at(image, at)
        if image_base != image.image_base:
            expected = bytes(memory[header_rva:])
            if not _differing(ram[at:at + len(expected)], expected, skipped):
                copies.append(at)
        at = ram.find(probe, at + 1)
    return copies
