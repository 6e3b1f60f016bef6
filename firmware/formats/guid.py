# SPDX-License-Identifier: BSD-2-Clause-Patent
"""GUIDs as firmware stores them: registry text in, EFI byte order out."""

import re
import uuid

_REGISTRY_FORM = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


def guid_bytes(text: str) -> bytes:
    """Returns the 16 bytes of EFI_GUID for "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".

    EFI_GUID is {UINT32 Data1; UINT16 Data2; UINT16 Data3; UINT8 Data4[8]} with
    the three integers little-endian and Data4 in text order.
    """
    if not _REGISTRY_FORM.match(text):
        raise ValueError(f"not a GUID in registry form: {text!r}")
    return uuid.UUID(text).bytes_le


# The PPIs the module needs installed before it can run.
EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"
PCD_PPI_GUID = "06E81C58-4AD7-44BC-8390-F10265F72480"
EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID = "F894643D-C449-42D1-8EA8-85BDD8C65BDE"
