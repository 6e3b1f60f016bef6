# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How the accounts of ./run and ./run --real-firmware write what they show:
numbers, byte counts, bytes, GUIDs, times and the verdict, each in one form."""

from __future__ import annotations

from firmware.formats.guid import guid_bytes, guid_text


from firmware.command_line import Status

# What each verdict means, and the exit status ./run ends with for it.
VERDICTS = {
    "PASS": "the module behaved",
    "FAIL": "the module did not behave",
    "ERROR": "the platform or the set-up failed before the module could be judged",
}
EXIT_STATUS = {"PASS": Status.DONE, "FAIL": Status.FAILED, "ERROR": Status.ERROR}
EXIT_USAGE = Status.USAGE
LABEL = 14  # the width of a line's label, in both accounts


def number(value: int, bits: int | None = None) -> str:
    """0x and upper-case digits. A value of a field of fixed width (a byte, a 32-bit variable or PCD,
    a 64-bit MSR) gets bits and as many digits as the field has; an address or an offset none."""
    return f"0x{value:0{bits // 4}X}" if bits else f"0x{value:X}"


def byte_count(count: int) -> str:
    return f"{count:,} byte" + ("" if count == 1 else "s")


def hex_bytes(data: bytes) -> str:
    return data.hex(" ").upper()


def guid(value: str | bytes) -> str:
    """{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, from its text (braces or none) or its bytes as stored."""
    return guid_text(value if isinstance(value, bytes) else guid_bytes(value.strip("{}")))


def seconds(value: float) -> str:
    return f"{value:.1f} s"


def line(label: str, text: str) -> str:
    """One line of an account's Set up, Expected or Observed part."""
    return f"  {label:{LABEL}}{text}"


def verdict(name: str) -> str:
    """The account's last line."""
    return f"Verdict  {name}: {VERDICTS[name]}"
