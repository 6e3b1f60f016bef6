# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What ./run --real-firmware takes: the RAM a target address may lie in and
the defaults. real_s3.py checks its options against them and ./run --help
states them, so the two cannot differ."""

from __future__ import annotations

from platforms.real_firmware.real_firmware import DEFAULT_TIMEOUT
from platforms.real_firmware.scenario import ABOVE, BELOW, LEGACY_RAM

# RAM that startup.nsh may write and the S3 resume leaves alone (measured on both firmwares),
# as [start, end) ranges; the target's neighbours must lie in it too.
USABLE_RAM = ((0x10000, 0x9F000), (0x100000, 0x807000))
DEFAULT_ADDRESS = LEGACY_RAM
DEFAULT_PCD = 3
RUN_TIMEOUT = DEFAULT_TIMEOUT


def accepted_ranges() -> list[tuple[int, int]]:
    """The target addresses accepted, as inclusive (first, last) pairs."""
    return [(start + len(BELOW), end - len(ABOVE) - 1) for start, end in USABLE_RAM]


def address_accepted(address: int) -> bool:
    return any(first <= address <= last for first, last in accepted_ranges())
