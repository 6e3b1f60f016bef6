# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test platform's memory map, read from platform/memory_map.ld, the file
the platform's link includes: the host refuses an address for the same reason
the platform would, before anything is built or booted, and ./run --help
states the limits from the same figures."""

from __future__ import annotations

import dataclasses
import functools
import pathlib
import re

from platforms.emulator.host.expectation import WINDOW_REACH

MAP_FILE = pathlib.Path(__file__).resolve().parent.parent / "platform" / "memory_map.ld"
ADDRESS_SPACE_END = 1 << 32
FIGURES = ("LowPageEnd", "DecoyAtBaseStart", "DecoyAtBaseEnd", "VgaHoleStart", "VgaHoleEnd", "InPlaceAreaStart",
           "InPlaceAreaEnd", "PlatformRegionStart", "PlatformRegionEnd", "LoadAreaStart", "LoadAreaEnd",
           "HighIdtAreaStart", "HighIdtAreaEnd", "RamEnd")
_ASSIGNMENT = re.compile(r"^\s*([A-Za-z_]\w*)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;", re.MULTILINE)


class MemoryMapError(RuntimeError):
    pass


@dataclasses.dataclass(frozen=True)
class KeptApart:
    """A range the watched bytes must not touch: [start, end)."""

    name: str  # as the platform names it when it refuses an address
    start: int
    end: int
    reason: str


@dataclasses.dataclass(frozen=True)
class MemoryMap:
    figures: dict[str, int]

    @property
    def kept_apart(self) -> tuple[KeptApart, ...]:
        """In address order, as the platform checks them (platform_main.cpp)."""
        f = self.figures
        return (
            KeptApart("low-page", 0, f["LowPageEnd"], "the real-mode interrupt vectors and the BIOS data area"),
            KeptApart("decoy-at-base", f["DecoyAtBaseStart"], f["DecoyAtBaseEnd"],
                      "the decoy for a services pointer read at IDT base + 0"),
            KeptApart("vga-hole", f["VgaHoleStart"], f["VgaHoleEnd"], "the VGA hole: no RAM there"),
            KeptApart("in-place-area", f["InPlaceAreaStart"], f["InPlaceAreaEnd"],
                      "where an image runs in place from memory that drops writes"),
            KeptApart("platform", f["PlatformRegionStart"], f["PlatformRegionEnd"],
                      "the test platform's code, data and stack"),
            KeptApart("load-area", f["LoadAreaStart"], f["LoadAreaEnd"], "the load area the image is relocated into"),
            KeptApart("high-idt-area", f["HighIdtAreaStart"], f["HighIdtAreaEnd"],
                      "where the IDT goes when a scenario puts it above 16 MiB"),
            KeptApart("past-ram", f["RamEnd"], ADDRESS_SPACE_END,
                      "past the end of the RAM QEMU's multiboot loader reports"),
        )

    def refusal(self, address: int) -> KeptApart | None:
        """The first range the 17 bytes from address - 8 to address + 8 touch, or None."""
        start, end = max(0, address - WINDOW_REACH), address + WINDOW_REACH + 1
        return next((kept for kept in self.kept_apart if start < kept.end and kept.start < end), None)

    def accepted_ranges(self) -> list[tuple[int, int]]:
        """The addresses accepted, as inclusive (first, last) pairs."""
        ranges = []
        first = 0
        for kept in self.kept_apart:
            last = kept.start - WINDOW_REACH - 1
            if first <= last:
                ranges.append((first, last))
            first = max(first, kept.end + WINDOW_REACH)
        return ranges


def parse_map(text: str, where: str = "memory_map.ld") -> MemoryMap:
    found = {name: int(value, 0) for name, value in _ASSIGNMENT.findall(text)}
    missing = [name for name in FIGURES if name not in found]
    if missing:
        raise MemoryMapError(f"{where} does not define {', '.join(missing)}")
    return MemoryMap({name: found[name] for name in FIGURES})


@functools.cache
def memory_map() -> MemoryMap:
    try:
        text = MAP_FILE.read_text()
    except OSError as error:
        raise MemoryMapError(f"cannot read the platform's memory map {MAP_FILE}: {error.strerror}") from None
    return parse_map(text, str(MAP_FILE))
