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
import functools
import pathlib
import struct

from firmware.formats import fv_sections
from firmware.formats.errors import FormatError
from firmware.formats.fv_sections import EFI_SECTION_PE32, EFI_SECTION_TE
from firmware.formats.fv_volume import read_ffs_file
from firmware.formats.guid import registry_text
from firmware.formats.pe_image import (IMAGE_REL_BASED_HIGHLOW, IMAGE_SCN_MEM_WRITE, PeImage, base_relocations,
                                       image_base_field, read_image)

IMAGE_SECTIONS = {EFI_SECTION_PE32: "PE32", EFI_SECTION_TE: "TE"}


class ModuleFileError(ValueError):
    pass


def size_in_memory(image: bytes) -> int:
    """Bytes from where the loader puts a PE32 or TE image (the TE header for TE) to its end;
    FormatError for an image whose headers cannot be read."""
    headers = read_image(image)
    if headers.size_of_image is not None:
        return max(len(image), headers.size_of_image)
    return max(len(image), headers.sections_end + headers.base_offset)


def _laid_out(data: bytes, headers: PeImage) -> bytearray:
    """The image as a PE/COFF loader lays it out, indexed by RVA: its headers (a TE header at RVA
    StrippedSize - 40), each section at its RVA, zeros elsewhere."""
    header_rva = -headers.base_offset
    if header_rva < 0:
        raise FormatError(f"StrippedSize {headers.stripped_size:#x} is smaller than the TE header")
    header_bytes = headers.size_of_headers if headers.size_of_headers is not None else headers.headers_end
    memory = bytearray(max(headers.size_of_image or 0, headers.sections_end, header_rva + header_bytes))
    memory[header_rva : header_rva + header_bytes] = data[:header_bytes]
    for section in headers.sections:
        start, length = section.raw_pointer + headers.base_offset, min(section.raw_size, section.virtual_size)
        if start < 0 or start + length > len(data):
            raise FormatError(f"section {section.name}'s raw data, at file offset {start:#x}, lies outside the file")
        memory[section.virtual_address : section.virtual_address + length] = data[start : start + length]
    return memory


def highlow_fields(memory: bytes, headers: PeImage) -> list[int]:
    """The RVA of every HIGHLOW field the base relocations name, read from where a loader reads them."""
    rva, size = headers.relocation_directory
    if rva + size > len(memory):
        raise FormatError(f"the base relocations ({rva:#x}, {size} bytes) lie outside the image")
    fields = [field for kind, field in base_relocations(bytes(memory[rva : rva + size]), rva)
              if kind == IMAGE_REL_BASED_HIGHLOW]
    if any(field + 4 > len(memory) for field in fields):
        raise FormatError("a base relocation lies outside the image")
    return fields


def moved(memory: bytearray, fields: list[int], delta: int, at: int = 0) -> bytearray:
    """Every HIGHLOW field (its RVA + at in memory) moved by delta."""
    for field in fields:
        (value,) = struct.unpack_from("<I", memory, field + at)
        struct.pack_into("<I", memory, field + at, (value + delta) & 0xFFFFFFFF)
    return memory


def _writable(headers: PeImage, at: int = 0) -> list[tuple[int, int]]:
    """The writable sections' bytes (RVA + at), where the module keeps its save slots."""
    return [(section.virtual_address + at, section.virtual_address + section.virtual_size + at)
            for section in headers.sections if section.has(IMAGE_SCN_MEM_WRITE)]


@dataclasses.dataclass(frozen=True)
class ModuleFile:
    """The module's image as its FFS file carries it."""

    form: str  # "PE32" | "TE"
    image: bytes
    file_guid: str

    @staticmethod
    def read(path: pathlib.Path) -> "ModuleFile":
        data = path.read_bytes()
        try:
            entry = read_ffs_file(data)
            sections = fv_sections.walk_sections(entry.data, "the file")
        except FormatError as error:
            raise ModuleFileError(f"{path} is not a readable FFS file: {error}") from None
        section = next((section for section in sections if section.type in IMAGE_SECTIONS), None)
        if section is None:
            raise ModuleFileError(f"{path} holds no PE32 or TE section")
        module = ModuleFile(IMAGE_SECTIONS[section.type], section.body, registry_text(entry.name))
        try:
            if module.headers.kind != module.form:
                raise FormatError(f"it is a {module.headers.kind} image")
            highlow_fields(_laid_out(module.image, module.headers), module.headers)
        except FormatError as error:
            raise ModuleFileError(f"{path}: its {module.form} image cannot be read: {error}") from None
        return module

    @functools.cached_property
    def headers(self) -> PeImage:
        return read_image(self.image)

    @property
    def image_base_offset(self) -> int:
        """Where RVA 0 lies from the start of the image's section data: 0 for PE32; for TE, whose
        section data starts with the TE header in place of the StrippedSize bytes, 40 - StrippedSize."""
        return self.headers.base_offset

    @property
    def size_in_memory(self) -> int:
        return size_in_memory(self.image)

    @property
    def entry_offset(self) -> int:
        """Where the entry point lies from the start of the image's section data, run in place."""
        return self.image_base_offset + self.headers.entry_point


def _differing(found: bytes, expected: bytes, skipped: list[tuple[int, int]]) -> list[int]:
    return [offset for offset in range(len(expected))
            if offset >= len(found) or found[offset] != expected[offset]
            if not any(low <= offset < high for low, high in skipped)]


def check_in_place(module: ModuleFile, address: int, snapshot: bytes, base: int) -> tuple[str, list[str]]:
    """On S3 the image at address (the module's offset in the PEI volume's RAM copy) must be the
    file's bytes relocated there: what it found, or the problems."""
    if module.form == "TE":
        return _check_te_in_place(module, address, snapshot, base)
    return _check_pe32_in_place(module, address, snapshot, base)


def _check_pe32_in_place(module: ModuleFile, address: int, snapshot: bytes, base: int) -> tuple[str, list[str]]:
    """ImageBase rewritten, every HIGHLOW entry moved; writable sections aside (the module's save
    slots live there). In place means the file's own bytes (its layout is its memory layout)."""
    image, headers = module.image, module.headers
    highlow = highlow_fields(_laid_out(image, headers), headers)
    if address == headers.image_base:
        return "", [f"the module's image lies at its own ImageBase 0x{address:X}: a loaded image cannot be told "
                    "from the file there"]
    field, width = image_base_field(image)
    expected = moved(bytearray(image), highlow, address - headers.image_base)
    expected[field : field + width] = address.to_bytes(width, "little")
    start = address - base
    if start < 0 or start + len(image) > len(snapshot):
        return "", [f"the module's image at 0x{address:X} lies outside the memory dump "
                    f"(0x{base:X}-0x{base + len(snapshot) - 1:X})"]
    found = snapshot[start:start + len(image)]
    writable = _writable(headers)
    differing = _differing(found, expected, writable)
    if differing:
        base_found = int.from_bytes(found[field : field + width], "little")
        if not _differing(found, image, writable):
            return "", [f"the module's image at 0x{address:X} in the RAM copy of the PEI volume is the file's own "
                        f"bytes, ImageBase 0x{base_found:X}: the firmware did not load it on this resume"]
        return "", [f"the module's image at 0x{address:X} in the RAM copy of the PEI volume is not the image "
                    f"relocated there: {len(differing)} bytes differ, the first at +0x{differing[0]:X} "
                    f"(ImageBase there 0x{base_found:X})"]
    return (f"loaded in place: the image at 0x{address:X} in the RAM copy of the PEI volume is the PE32 file "
            f"relocated there (ImageBase 0x{address:X}, its {len(highlow)} HIGHLOW relocations applied)"), []


def _check_te_in_place(module: ModuleFile, header: int, snapshot: bytes, base: int) -> tuple[str, list[str]]:
    """From its TE header on: the file's bytes with every HIGHLOW entry moved by image base - ImageBase
    (image base = header + 40 - StrippedSize); the header's ImageBase field, which a loader may
    rewrite, and the writable sections aside."""
    te_file, headers = module.image, module.headers
    highlow = highlow_fields(_laid_out(te_file, headers), headers)
    image_base = header + headers.base_offset
    if image_base == headers.image_base:
        return "", [f"the module's TE image lies at its own ImageBase 0x{image_base:X}: a loaded image cannot be "
                    "told from the file there"]
    # Run in place, an RVA lies at RVA + base_offset from the TE header, as in the file.
    expected = moved(bytearray(te_file), highlow, image_base - headers.image_base, headers.base_offset)
    start = header - base
    if start < 0 or start + len(te_file) > len(snapshot):
        return "", [f"the module's TE image at 0x{header:X} lies outside the memory dump "
                    f"(0x{base:X}-0x{base + len(snapshot) - 1:X})"]
    found = snapshot[start:start + len(te_file)]
    field, width = image_base_field(te_file)
    skipped = [(field, field + width)] + _writable(headers, headers.base_offset)
    differing = _differing(found, expected, skipped)
    if differing:
        if not _differing(found, te_file, skipped):
            return "", [f"the module's TE image at 0x{header:X} in the RAM copy of the PEI volume is the file's own "
                        "bytes: the firmware did not load it on this resume"]
        return "", [f"the module's TE image at 0x{header:X} in the RAM copy of the PEI volume is not the image "
                    f"relocated there: {len(differing)} bytes differ, the first at +0x{differing[0]:X}"]
    return (f"loaded in place: the TE image at 0x{header:X} (image base 0x{image_base:X}) in the RAM copy of the "
            f"PEI volume is the file relocated there (its {len(highlow)} HIGHLOW relocations applied)"), []


def loaded_copies(module: ModuleFile, ram: bytes) -> list[int]:
    """Where RAM (a dump from address 0) holds a copy of the image loaded there by a PE/COFF loader:
    headers and sections at their RVAs, relocated to that address; writable sections aside. A copy
    of a TE image starts at its TE header, RVA StrippedSize - 40."""
    image, headers = module.image, module.headers
    laid_out = _laid_out(image, headers)
    highlow = highlow_fields(laid_out, headers)
    field, width = image_base_field(image)
    header_rva = -headers.base_offset
    probe = image[:field]  # the headers up to ImageBase, which no loader changes
    # A PE32 loader writes where it put the image into ImageBase; a TE header's may be rewritten or not.
    te = headers.kind == "TE"
    skipped = ([(field, field + width)] if te else []) + _writable(headers, headers.base_offset)
    copies = []
    at = ram.find(probe)
    while at >= 0:
        image_base = (at + headers.base_offset) & 0xFFFFFFFF
        if image_base != headers.image_base:
            expected = moved(bytearray(laid_out), highlow, image_base - headers.image_base)[header_rva:]
            if not te:
                expected[field : field + width] = image_base.to_bytes(width, "little")
            if not _differing(ram[at:at + len(expected)], bytes(expected), skipped):
                copies.append(at)
        at = ram.find(probe, at + 1)
    return copies
