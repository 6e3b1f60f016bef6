# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the serial console says: the shell's read-back of the set-up
(dmpstore, dmem) and what the firmware printed after the wake-up."""

from __future__ import annotations

import dataclasses
import re

ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
# dmpstore: "Variable NV+BS 'GUID:Name' DataSize = 0x04", then "  00000000: 00 00 06 00  *....*" lines.
VARIABLE = re.compile(r"^Variable (\S+) '([0-9A-Fa-f-]{36}):([^']*)' DataSize = 0x([0-9A-Fa-f]+)$")
NO_VARIABLE = re.compile(r"^dmpstore: No matching variables found\. Guid ([0-9A-Fa-f-]{36}), Name (\S+)$")
# dmem: "Memory Address 000000000005FFFD 7 Bytes", then the same hex lines.
MEMORY = re.compile(r"^Memory Address ([0-9A-Fa-f]+) (\d+) Bytes$")
HEX_LINE = re.compile(r"^\s*[0-9A-Fa-f]{8}: (.*)$")
HEX_BYTE = re.compile(r"\b[0-9A-Fa-f]{2}(?=[ -]|$)")
# Lines a firmware prints when a module faults, and texts of a boot through BDS to the shell.
EXCEPTION = re.compile(r"^!!!! .*Exception")
ASSERT = re.compile(r"ASSERT")
NORMAL_BOOT = ("BdsDxe", "UEFI Interactive Shell", "Shell>", "startup.nsh")


def plain_lines(text: str) -> list[str]:
    """The console's lines without terminal escapes."""
    return [line.rstrip() for line in ESCAPE.sub("", text).replace("\r", "\n").split("\n") if line.strip()]


@dataclasses.dataclass(frozen=True)
class ReadBack:
    variables: dict[tuple[str, str], tuple[str, bytes] | None]  # (GUID, name) -> (attributes, data) | missing
    memory: dict[int, bytes]  # address -> bytes dmem printed


def _hex_bytes(lines: list[str], start: int, count: int) -> bytes:
    data = bytearray()
    index = start
    while len(data) < count and index < len(lines) and (match := HEX_LINE.match(lines[index])):
        data += bytes(int(value, 16) for value in HEX_BYTE.findall(match.group(1).split("*", 1)[0]))
        index += 1
    return bytes(data[:count])


def read_back(text: str) -> ReadBack:
    lines = plain_lines(text)
    variables: dict[tuple[str, str], tuple[str, bytes] | None] = {}
    memory: dict[int, bytes] = {}
    for index, line in enumerate(lines):
        if match := VARIABLE.match(line):
            attributes, guid, name, size = match.groups()
            variables[(guid.upper(), name)] = (attributes, _hex_bytes(lines, index + 1, int(size, 16)))
        elif match := NO_VARIABLE.match(line):
            variables[(match.group(1).upper(), match.group(2))] = None
        elif match := MEMORY.match(line):
            memory[int(match.group(1), 16)] = _hex_bytes(lines, index + 1, int(match.group(2)))
    return ReadBack(variables, memory)


def reports_exception(text: str) -> bool:
    return any(EXCEPTION.search(line) for line in plain_lines(text))


def booted(text: str) -> bool:
    """The console shows a line of a boot through BDS to the shell: the machine booted (again)."""
    return any(boot in line for line in plain_lines(text) for boot in NORMAL_BOOT)


def after_wake_problems(text: str) -> list[str]:
    """What a resume's console must not show, quoted: an exception banner, an ASSERT, a line of a
    normal boot, or anything else printed since the wake-up (a resume here prints nothing)."""
    lines = plain_lines(text)
    if not lines:
        return []
    exceptions = [index for index, line in enumerate(lines) if EXCEPTION.search(line)]
    if exceptions:
        first = exceptions[0]
        # The banner, the faulting address and, where the handler found it, the image.
        quoted = [lines[first]] + [line for line in lines[first + 1:] if line.startswith(("EIP ", "RIP ", "!!!! Find"))]
        return [f"the firmware reported an exception after the wake-up: {' | '.join(repr(q) for q in quoted[:3])}"]
    asserts = [line for line in lines if ASSERT.search(line)]
    if asserts:
        return [f"the firmware printed an ASSERT after the wake-up: {asserts[0]!r}"]
    booted = [line for line in lines if any(text in line for text in NORMAL_BOOT)]
    if booted:
        return [f"the machine booted instead of resuming: the console showed {booted[0]!r}"]
    more = f" (and {len(lines) - 1} more lines)" if len(lines) > 1 else ""
    return [f"the console printed after the wake-up, where a resume prints nothing: {lines[0]!r}{more}"]


def summary(text: str) -> str:
    """One line on the console since the wake-up, for an account."""
    lines = plain_lines(text)
    if not lines:
        return f"nothing since the wake-up ({len(text)} bytes)"
    return f"{len(lines)} lines since the wake-up, the first {lines[0]!r}"
