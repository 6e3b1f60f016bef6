# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads the linker map into symbols with RVAs and the code ranges: lld-link's
/map file (laid out as MSVC's link.exe writes it) for the shipped image, GNU
ld's -Map file for the image built with GCC."""

import dataclasses
import re
from collections.abc import Sequence
from typing import Protocol

INT3 = 0xCC  # the linker's padding between functions


class _Section(Protocol):
    @property
    def virtual_address(self) -> int: ...


class LinkedImage(Protocol):
    """What reading the map takes of the image it describes, from whichever reader
    read it: its sections' addresses, where it was linked, its size in memory, and
    its bytes at an address as a loader places them."""

    @property
    def sections(self) -> Sequence[_Section]: ...

    @property
    def image_base(self) -> int: ...

    @property
    def size_of_image(self) -> int: ...

    def read_rva(self, rva: int, size: int) -> bytes: ...


@dataclasses.dataclass(frozen=True)
class Symbol:
    name: str        # as the map writes it, mangled or not
    identifier: str  # the bare source name: "SetLegacyRegionDramAccess"
    rva: int
    origin: str      # object file (or library member) that defined it
    in_code: bool


@dataclasses.dataclass(frozen=True)
class Function:
    symbol: Symbol
    start: int  # RVA
    end: int    # RVA past the last byte, linker padding left out

    @property
    def size(self) -> int:
        return self.end - self.start


@dataclasses.dataclass(frozen=True)
class LinkerMap:
    symbols: tuple[Symbol, ...]
    code_ranges: tuple[tuple[int, int], ...]  # [start, end) RVAs of code contributions
    contributions: tuple[str, ...]            # input section names, e.g. ".text", ".CRT$XCU"
    entry_rva: int | None                     # when the map states it

    def find(self, identifier: str) -> list[Symbol]:
        return [s for s in self.symbols if s.identifier == identifier]

    def functions(self, image: LinkedImage) -> list[Function]:
        """Each code symbol up to the next one or the end of its code range."""
        code = sorted({s.rva: s for s in self.symbols if s.in_code}.values(), key=lambda s: s.rva)
        functions = []
        for index, symbol in enumerate(code):
            range_end = next(end for start, end in self.code_ranges if start <= symbol.rva < end)
            end = min([range_end] + [s.rva for s in code[index + 1 :] if s.rva > symbol.rva])
            body = image.read_rva(symbol.rva, end - symbol.rva)
            end -= len(body) - len(body.rstrip(bytes([INT3])))
            functions.append(Function(symbol, symbol.rva, end))
        return functions


class MapFormatError(ValueError):
    """The text is not a map this reader understands."""


def _itanium_identifier(name: str) -> str | None:
    """The innermost name of an Itanium C++ name (GCC's): _Z25SetLegacyRegionDramAccessh,
    __Z12LocatePcdPpiv (with COFF's underscore), _ZN12_GLOBAL__N_115StoreWakeUpTypeEj;
    None when the name is not of that form."""
    head = re.match(r"_{1,2}Z(N?)", name)
    if head is None:
        return None
    rest, parts = name[head.end() :], []
    while component := re.match(r"L?(\d+)", rest):
        start, length = component.end(), int(component[1])
        if length == 0 or start + length > len(rest):
            return None
        parts.append(rest[start : start + length])
        rest = rest[start + length :]
        if not head[1]:
            break
    if not parts or (head[1] and not rest.startswith("E")):
        return None
    return parts[-1]


def identifier_of(name: str) -> str:
    """The source name inside a decorated or mangled symbol name."""
    if name.startswith("?"):                    # MSVC C++: ?Name@Scope@@type
        return name[1:].split("@", 1)[0]
    if (itanium := _itanium_identifier(name)) is not None:
        return itanium
    if re.fullmatch(r"[_@][A-Za-z_]\w*(@\d+)?", name):  # C: _Name, _Name@8, @Name@8
        return re.sub(r"@\d+$", "", name[1:])
    return name


def _in(address: int, ranges: list[tuple[int, int]]) -> bool:
    return any(start <= address < end for start, end in ranges)


def _section_rvas(image: LinkedImage) -> dict[int, int]:
    return {index + 1: section.virtual_address for index, section in enumerate(image.sections)}


def _parse_msvc_form(text: str, image: LinkedImage) -> LinkerMap:
    bases = _section_rvas(image)
    segment = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+)\s+\S+\s*$")
    public = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+[0-9a-fA-F]{8,16}\s+"
                        r"(?:f\s+)?(?:i\s+)?(\S+)\s*$")
    entry = re.search(r"entry point at\s+([0-9a-fA-F]{4}):([0-9a-fA-F]{8})", text)
    code_ranges, names, symbols = [], [], []

    def rva(section: str, offset: str) -> int:
        index = int(section, 16)
        if index not in bases:
            raise MapFormatError(f"map names section {index}, the image has {len(bases)}")
        return bases[index] + int(offset, 16)

    for line in text.splitlines():
        if match := segment.match(line):
            start, size, name = rva(match[1], match[2]), int(match[3], 16), match[4]
            names.append(name)
            if name == ".text" or name.startswith(".text$"):
                code_ranges.append((start, start + size))
        elif match := public.match(line):
            symbols.append((match[3], rva(match[1], match[2]), match[4]))
    return LinkerMap(
        tuple(Symbol(name, identifier_of(name), address, origin, _in(address, code_ranges))
              for name, address, origin in symbols),
        tuple(code_ranges), tuple(names), rva(entry[1], entry[2]) if entry else None)


_CODE_SECTION = re.compile(r"^\.text(?:[$.](.*))?$")


def _parse_gnu_ld_form(text: str, image: LinkedImage) -> LinkerMap:
    """GNU ld's map: output sections at column 0, input sections (a long name
    on a line of its own, then address, size and object) at column 1, and the
    global symbols of each input section below it. Addresses are linked ones.
    An input section without a symbol at its start (a function or object of
    internal linkage) is named after its section, which -ffunction-sections and
    -fdata-sections give the function's or object's own name."""
    body = text.split("Linker script and memory map", 1)[1]
    output_line = re.compile(r"^(\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))?\s*$")
    input_line = re.compile(r"^ (\.\S+|COMMON)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.+?))?\s*$")
    input_rest = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.+?)\s*$")
    symbol_line = re.compile(r"^\s+0x([0-9a-f]+)\s+([^\s=]+)\s*$")
    code_ranges, names, symbols, unnamed = [], [], [], []
    discarding, pending, origin = False, None, ""

    def rva(address: str) -> int:
        value = int(address, 16) - image.image_base
        if not 0 <= value < image.size_of_image:
            raise MapFormatError(f"map address {address} lies outside the image")
        return value

    def contribution(name: str, address: str, size: str, source: str) -> None:
        nonlocal origin
        origin = source
        if discarding:
            return
        names.append(name)
        if int(size, 16):
            start, code = rva(address), _CODE_SECTION.match(name)
            if code:
                code_ranges.append((start, start + int(size, 16)))
            if code or "$" in name:
                unnamed.append((start, name, source))

    for line in body.splitlines():
        if pending is not None:
            if match := input_rest.match(line):
                contribution(pending, match[1], match[2], match[3])
                pending = None
                continue
            pending = None
        if line[:1] not in ("", " ") and (match := output_line.match(line)):
            discarding = match[1] == "/DISCARD/"
        elif match := input_line.match(line):
            if match[2] is None:
                pending = match[1]
            else:
                contribution(match[1], match[2], match[3], match[4])
        elif (match := symbol_line.match(line)) and not discarding:
            symbols.append((match[2], rva(match[1]), origin))
    named = {address for _, address, _ in symbols}
    for start, section, source in unnamed:
        if start not in named:
            code_section = _CODE_SECTION.match(section)
            suffix = section.split("$", 1)[1] if "$" in section else code_section[1] if code_section else ""
            symbols.append((suffix or f"{section} of {source.rsplit('/', 1)[-1]}", start, source))
    return LinkerMap(
        tuple(Symbol(name, identifier_of(name), address, source, _in(address, code_ranges))
              for name, address, source in symbols),
        tuple(code_ranges), tuple(names), None)


def parse_map(text: str, image: LinkedImage) -> LinkerMap:
    if "Publics by Value" in text:
        return _parse_msvc_form(text, image)
    if "Linker script and memory map" in text:
        return _parse_gnu_ld_form(text, image)
    raise MapFormatError("neither an lld-link /map file nor a GNU ld -Map file")
