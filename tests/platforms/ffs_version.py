# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What an FFS file's Version section says, for the accounts of ./run."""

from __future__ import annotations

import pathlib

FILE_HEADER_SIZE = 24
SECTION_HEADER_SIZE = 4
EFI_SECTION_VERSION = 0x14


def ffs_version(path: pathlib.Path) -> str:
    """'<version> build <n>' from the file's EFI_SECTION_VERSION, or why there is none."""
    try:
        raw = path.read_bytes()
    except OSError:
        return "no file"
    if len(raw) < FILE_HEADER_SIZE:
        return "not an FFS file"
    end = min(len(raw), int.from_bytes(raw[20:23], "little"))
    offset = FILE_HEADER_SIZE
    while offset + SECTION_HEADER_SIZE <= end:
        size = int.from_bytes(raw[offset : offset + 3], "little")
        if size < SECTION_HEADER_SIZE or offset + size > end:
            return "no readable Version section"
        if raw[offset + 3] == EFI_SECTION_VERSION and size >= SECTION_HEADER_SIZE + 2:
            body = raw[offset + SECTION_HEADER_SIZE : offset + size]
            text = body[2:].decode("utf-16-le", "replace").split("\0", 1)[0]
            return f"{text} build {int.from_bytes(body[:2], 'little')}"
        offset += size + (-size % 4)
    return "no Version section"
