# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a file given to the insertion tool is when it is not what was asked for: a PE32
or TE image, an FFS file, a firmware volume. Told by what each starts with and
confirmed by reading its headers."""

import pathlib

from firmware.formats.errors import FormatError
from firmware.formats.ffs_file import file_problems
from firmware.formats.fv_volume import FV_SIGNATURE, FV_SIGNATURE_OFFSET, parse_volume
from firmware.formats.pe_image import EFI_TE_IMAGE_HEADER_SIGNATURE, IMAGE_DOS_SIGNATURE, read_pe, read_te
from firmware.packer.package import ffs_file_names


def kind_of(raw: bytes) -> str | None:
    """"a PE32 image", "a TE image", "an FFS file" or "a firmware volume", or None for none of them."""
    readers = ((IMAGE_DOS_SIGNATURE, 0, read_pe, "a PE32 image"), (EFI_TE_IMAGE_HEADER_SIGNATURE, 0, read_te,
                                                                   "a TE image"))
    for signature, at, reader, kind in readers:
        if raw[at : at + len(signature)] == signature:
            try:
                reader(raw)
            except FormatError:
                continue
            return kind
    if raw[FV_SIGNATURE_OFFSET : FV_SIGNATURE_OFFSET + len(FV_SIGNATURE)] == FV_SIGNATURE:
        try:
            parse_volume(raw, 0, "given")
        except FormatError:
            return None
        return "a firmware volume"
    if not file_problems(raw):
        return "an FFS file"
    return None


def not_an_ffs_file(raw: bytes, label: str) -> str | None:
    """What to tell the user who gave raw (named label) as an FFS file, when it is an image or a volume."""
    kind = kind_of(raw)
    if kind in ("a PE32 image", "a TE image"):
        pe32_ffs, te_ffs = ffs_file_names(pathlib.PurePath(label).stem)
        wanted = pe32_ffs if kind == "a PE32 image" else te_ffs
        return (f"{label} is {kind}, not an FFS file: give the FFS file that carries it ({wanted}, which the packer "
                "writes beside the image)")
    if kind == "a firmware volume":
        return f"{label} is a firmware volume, not an FFS file: give it with --firmware, and the FFS file with --ffs"
    return None


def not_a_firmware_image(raw: bytes, label: str) -> str | None:
    """What to tell the user who gave raw as the firmware image, when it is an image or an FFS file."""
    kind = kind_of(raw)
    if kind == "an FFS file":
        return (f"{label} is an FFS file, not a firmware image (no \"_FVH\" signature): give it with --ffs, and the "
                "firmware image with --firmware")
    if kind in ("a PE32 image", "a TE image"):
        return (f"{label} is {kind}, not a firmware image (no \"_FVH\" signature): give the firmware image with "
                "--firmware, and the FFS file that carries this image with --ffs")
    return None
