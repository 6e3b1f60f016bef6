# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a DEBUG firmware's own log (I/O port 0x402) says of a resume: the PEI
Foundation logs each PEIM it loads ("Loading PEIM <file GUID>", then "Loading
PEIM at <image> EntryPoint=<entry>"), and a failed assertion stops the resume
with "ASSERT [<module>] <file>(<line>): <condition>"."""

from __future__ import annotations

import re

LOADING = re.compile(r"^Loading PEIM ([0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27})\s*$")
LOADED_AT = re.compile(r"^Loading PEIM at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+)")
ASSERT = re.compile(r"ASSERT")
# A source path as the build wrote it into the image: shown from its package on.
SOURCE_PATH = re.compile(r"/\S*?/(?=[A-Z]\w*Pkg/)")


def lines(text: str) -> list[str]:
    return [line.strip() for line in text.replace("\r", "\n").split("\n") if line.strip()]


def loads(text: str, file_guid: str) -> list[tuple[int, int | None]]:
    """(image address, entry point) of every load of the file the log shows, the entry None if not logged."""
    found = []
    shown = lines(text)
    for index, line in enumerate(shown):
        match = LOADING.match(line)
        if match and match.group(1).upper() == file_guid.strip("{}").upper():
            at = LOADED_AT.match(shown[index + 1]) if index + 1 < len(shown) else None
            found.append((int(at.group(1), 16), int(at.group(2), 16)) if at else (0, None))
    return found


def resume_problems(after_wake: str, file_guid: str | None, entry_point: int | None) -> tuple[list[str], list[str]]:
    """(found, problems) in the log written since the wake-up: no ASSERT, and the module's file loaded once, at
    the entry point the run watched (file_guid None: the control, nothing to load)."""
    found, problems = [], []
    asserts = [line for line in lines(after_wake) if ASSERT.search(line)]
    if asserts:
        problems.append(f"the firmware's log shows an ASSERT after the wake-up: {SOURCE_PATH.sub('', asserts[0])!r}")
    if file_guid is not None:
        loaded = loads(after_wake, file_guid)
        if not loaded:
            problems.append(f"the firmware's log shows no 'Loading PEIM {file_guid}' after the wake-up: the PEI "
                            "Foundation did not load the module on this resume")
        else:
            image, entry = loaded[0]
            found.append(f"log: 'Loading PEIM {file_guid}' on the resume, at 0x{image:X}, entry point "
                         f"{'not logged' if entry is None else f'0x{entry:X}'}")
            if len(loaded) > 1:
                problems.append(f"the firmware's log shows the module loaded {len(loaded)} times on one resume")
            if entry_point is not None and entry is not None and entry != entry_point:
                problems.append(f"the firmware's log puts the module's entry point at 0x{entry:X}, the run watched "
                                f"0x{entry_point:X}")
    found.append(f"log: {len(lines(after_wake))} lines since the wake-up, "
                 f"{'an ASSERT among them' if asserts else 'no ASSERT'}")
    return found, problems
