# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The module's rules as both platforms judge a run by them: the variable the
address comes from and the size it must have, the threshold of the legacy
path, the byte a PCD value becomes. Written out here, never taken from the
module's sources; the image checks take the variable's name and GUID from here."""

WAKE_UP_TYPE_VARIABLE = "WakeUpType"
WAKE_UP_TYPE_GUID = "4B3082A3-80C6-4D7E-9CD0-583917265DF1"  # the variable's vendor GUID
ADDRESS_SIZE = 4  # the variable's data: a 32-bit address; any other size is never stored through
LEGACY_STORE_LIMIT = 0xF0000  # at or below: stored with 0xE0000-0xFFFFF routed to DRAM
WAKE_UP_TYPE_TOKEN = 2  # the PCD token number of the wake-up type
SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 9
SMBIOS_WAKE_UP_TYPE_OTHER = 1


def wake_up_type_byte(pcd: int) -> int:
    """Get32's value read as signed 32-bit: 9 or more becomes 1 (Other), anything else keeps its low byte."""
    value = pcd & 0xFFFFFFFF
    signed = value - (1 << 32) if value & 0x80000000 else value
    return SMBIOS_WAKE_UP_TYPE_OTHER if signed >= SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED else value & 0xFF
