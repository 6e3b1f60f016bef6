# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EFI_GUID as firmware stores it, {UINT32 Data1; UINT16 Data2; UINT16 Data3;
UINT8 Data4[8]} with the three integers little-endian and Data4 in text order,
and its registry text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"."""

import re
import uuid

from firmware.formats.errors import FormatError

GUID_SIZE = 16
_REGISTRY_FORM = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


def guid_bytes(text: str) -> bytes:
    """The 16 bytes of the GUID written in registry form."""
    if not _REGISTRY_FORM.match(text):
        raise FormatError(f"not a GUID in registry form: {text!r}")
    return uuid.UUID(text).bytes_le


def registry_text(raw: bytes) -> str:
    """The GUID's registry form, upper case, as listings and JSON records give it."""
    return str(uuid.UUID(bytes_le=raw)).upper()


def guid_text(raw: bytes) -> str:
    """The GUID in braces, as messages name it."""
    return "{" + registry_text(raw) + "}"
