# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Damaged copies of the image, each of which the platform's loader must
refuse. PE32 variants apply to a PE32 image, TE variants to a TE image."""

from __future__ import annotations

import dataclasses
from typing import Any

from firmware.formats.layout import Header
from firmware.formats.pe_image import (EFI_TE_IMAGE_HEADER, EFI_TE_IMAGE_HEADER_SIGNATURE, IMAGE_DATA_DIRECTORY,
                                       IMAGE_DOS_HEADER, IMAGE_FILE_HEADER, IMAGE_NT_OPTIONAL_HDR64_MAGIC,
                                       IMAGE_NT_SIGNATURE, IMAGE_OPTIONAL_HEADER32, IMAGE_SECTION_HEADER)

# variant -> the words the refusal must contain
REFUSALS = {
    "no-mz": "not a PE image: no MZ signature",
    "machine-x64": "not an i386 image",
    "pe32-plus": "not a PE32 image",
    "relocations-stripped": "not relocatable",
    "te-no-vz": "nor a TE image: no VZ signature",
    "te-cut-short": "the TE header is cut short",
    "te-machine-x64": "not an i386 image: TE Machine is not 0x014C",
    "te-stripped-size-too-large": "a section overlaps the TE headers as StrippedSize places them",
    "te-stripped-size-below-header": "StrippedSize is smaller than the TE header itself",
    "te-no-relocations": "not relocatable",
    "te-section-outside-file": "a section's raw data lies outside the file",
}

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_MACHINE_AMD64 = 0x8664


def image_format(image: bytes) -> str:
    """"te" for a Terse Executable, "pe32" for anything else."""
    return "te" if image[:2] == EFI_TE_IMAGE_HEADER_SIGNATURE else "pe32"


def variant_format(variant: str) -> str:
    return "te" if variant.startswith("te-") else "pe32"


def _replaced(data: bytes, header: Header, offset: int, **fields: Any) -> bytes:
    """The bytes with the header at offset written again with the fields changed."""
    changed = dataclasses.replace(header, **fields).pack()
    return data[:offset] + changed + data[offset + len(changed) :]


def _damaged_te(data: bytes, variant: str) -> bytes:
    header = EFI_TE_IMAGE_HEADER.read(data)
    if variant == "te-no-vz":
        return _replaced(data, header, 0, Signature=b"XX")
    if variant == "te-cut-short":
        return data[: EFI_TE_IMAGE_HEADER.SIZE - 8]
    if variant == "te-machine-x64":
        return _replaced(data, header, 0, Machine=IMAGE_FILE_MACHINE_AMD64)
    if variant == "te-stripped-size-too-large":
        return _replaced(data, header, 0, StrippedSize=header.StrippedSize + 0x40)
    if variant == "te-stripped-size-below-header":
        return _replaced(data, header, 0, StrippedSize=EFI_TE_IMAGE_HEADER.SIZE - 8)
    if variant == "te-no-relocations":
        empty = IMAGE_DATA_DIRECTORY(VirtualAddress=0, Size=0)
        return _replaced(data, header, 0, DataDirectory=(empty, *header.DataDirectory[1:]))
    if variant == "te-section-outside-file":
        first = IMAGE_SECTION_HEADER.read(data, EFI_TE_IMAGE_HEADER.SIZE)
        return _replaced(data, first, EFI_TE_IMAGE_HEADER.SIZE, PointerToRawData=first.PointerToRawData + 0x10000)
    raise ValueError(f"unknown TE image variant {variant!r}")


def damaged_image(image: bytes, variant: str) -> bytes:
    if variant_format(variant) == "te":
        return _damaged_te(image, variant)
    coff = IMAGE_DOS_HEADER.read(image).e_lfanew + len(IMAGE_NT_SIGNATURE)
    file_header = IMAGE_FILE_HEADER.read(image, coff)
    optional = coff + IMAGE_FILE_HEADER.SIZE
    if variant == "no-mz":
        return _replaced(image, IMAGE_DOS_HEADER.read(image), 0, e_magic=b"XX")
    if variant == "machine-x64":
        return _replaced(image, file_header, coff, Machine=IMAGE_FILE_MACHINE_AMD64)
    if variant == "pe32-plus":
        return _replaced(image, IMAGE_OPTIONAL_HEADER32.read(image, optional), optional,
                         Magic=IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    if variant == "relocations-stripped":
        return _replaced(image, file_header, coff,
                         Characteristics=file_header.Characteristics | IMAGE_FILE_RELOCS_STRIPPED)
    raise ValueError(f"unknown image variant {variant!r}")
