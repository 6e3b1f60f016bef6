# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What an FFS file's Version section says, for the accounts of ./run."""

from __future__ import annotations

import pathlib

from tests.image.ffs_parser import FfsFormatError, parse_ffs
from tests.image.module_facts import EFI_SECTION_VERSION


def ffs_version(path: pathlib.Path) -> str:
    """'<version> build <n>' from the file's EFI_SECTION_VERSION, or why there is none."""
    try:
        ffs = parse_ffs(path.read_bytes())
    except OSError:
        return "no file"
    except FfsFormatError:
        return "not a readable FFS file"
    body = next((section.body for section in ffs.sections if section.type == EFI_SECTION_VERSION), b"")
    if len(body) < 2:
        return "no Version section"
    text = body[2:].decode("utf-16-le", "replace").split("\0", 1)[0]
    return f"{text} build {int.from_bytes(body[:2], 'little')}"
