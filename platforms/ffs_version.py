# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What an FFS file's Version section says, for the accounts of ./run."""

from __future__ import annotations

import pathlib

from firmware.formats import fv_sections
from firmware.formats.errors import FormatError
from firmware.formats.fv_sections import EFI_SECTION_VERSION
from firmware.formats.fv_volume import read_ffs_file


def ffs_version(path: pathlib.Path) -> str:
    """'<version> build <n>' from the file's EFI_SECTION_VERSION, or why there is none."""
    try:
        data = path.read_bytes()
    except OSError:
        return "no file"
    try:
        sections = fv_sections.walk_sections(read_ffs_file(data).data, str(path))
    except FormatError:
        return "not a readable FFS file"
    version = next((fv_sections.version_of(section.body) for section in sections
                    if section.type == EFI_SECTION_VERSION), None)
    if version is None:
        return "no Version section"
    build_number, text = version
    return f"{text} build {build_number}"
