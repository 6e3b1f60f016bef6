# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How an on-disk header is declared: a frozen dataclass whose fields, in the
order they are stored, carry their little-endian width; @declare makes its reader
and writer from that one declaration, once it has seen that the fields add up to
the size the PI or PE/COFF rules give the header.

    @declare(size=4)
    @dataclasses.dataclass(frozen=True)
    class EFI_COMMON_SECTION_HEADER(Header):
        Size: int = u24()
        Type: int = u8()

    header = EFI_COMMON_SECTION_HEADER.read(data, offset)   # FormatError when cut short
    raw = dataclasses.replace(header, Type=0x19).pack()
"""

import dataclasses
import struct
from collections.abc import Callable, Iterator
from typing import Any, ClassVar, TypeVar

from firmware.formats.errors import FormatError

_H = TypeVar("_H", bound="Header")


def _field(code: str, **kind: Any) -> Any:
    return dataclasses.field(metadata={"code": code, **kind})


def u8() -> Any:
    return _field("B")


def u16() -> Any:
    return _field("H")


def u24() -> Any:
    """Three bytes, as the FFS file and section headers store their sizes."""
    return _field("3s", u24=True)


def u32() -> Any:
    return _field("I")


def u64() -> Any:
    return _field("Q")


def raw(size: int) -> Any:
    """Bytes taken as they are: a GUID, a signature, a name."""
    return _field(f"{size}s", raw=size)


def array(layout: "type[Header]", count: int) -> Any:
    """count headers of layout one after the other, read as a tuple of them."""
    return dataclasses.field(metadata={"array": (layout, count)})


class Header:
    """An on-disk layout; SIZE is its size in bytes."""

    SIZE: ClassVar[int]
    _struct: ClassVar[struct.Struct]
    # Per field: (name, how it is stored: "value" as struct packs it, "u24" three bytes,
    # "raw" bytes of a fixed size, "array" headers of a type), and the size or (type, count).
    _plan: ClassVar[tuple[tuple[str, str, Any], ...]]
    # No array among the fields: struct's values are the fields, in order.
    _flat: ClassVar[bool]
    _names: ClassVar[tuple[str, ...]]
    _u24_names: ClassVar[tuple[str, ...]]

    @classmethod
    def read(cls: type[_H], data: bytes, offset: int = 0) -> _H:
        """The header stored at offset; FormatError where the data ends before it."""
        if offset < 0 or offset + cls.SIZE > len(data):
            raise FormatError(f"the {cls.__name__} at {offset:#x} runs past the end of the {len(data):#x} bytes "
                              "it lies in")
        values = cls._struct.unpack_from(data, offset)
        if cls._flat:
            # Most headers are plain fields in struct's order: made without a loop over
            # them, and without the frozen dataclass's __init__ setting them one by one.
            header = object.__new__(cls)
            header.__dict__.update(zip(cls._names, values))
            for name in cls._u24_names:
                header.__dict__[name] = int.from_bytes(header.__dict__[name], "little")
            return header
        return cls._from(iter(values))

    @classmethod
    def _from(cls: type[_H], values: Iterator[Any]) -> _H:
        fields: list[Any] = []
        for _, kind, detail in cls._plan:
            if kind == "u24":
                fields.append(int.from_bytes(next(values), "little"))
            elif kind == "array":
                layout, count = detail
                fields.append(tuple(layout._from(values) for _ in range(count)))
            else:
                fields.append(next(values))
        return cls(*fields)

    def _values(self) -> list[Any]:
        values = []
        for name, kind, detail in self._plan:
            value = getattr(self, name)
            if kind == "u24":
                if not 0 <= value <= 0xFFFFFF:
                    raise FormatError(f"{value} does not fit the 24-bit {name} of {type(self).__name__}")
                values.append(value.to_bytes(3, "little"))
            elif kind == "raw" and len(value) != detail:
                raise FormatError(f"{len(value)} bytes do not fill the {detail}-byte {name} of {type(self).__name__}")
            elif kind == "array":
                if len(value) != detail[1]:
                    raise FormatError(f"{len(value)} entries do not fill the {detail[1]} of {name} of "
                                      f"{type(self).__name__}")
                for item in value:
                    values += item._values()
            else:
                values.append(value)
        return values

    def pack(self) -> bytes:
        """The header's bytes, as stored."""
        try:
            return self._struct.pack(*self._values())
        except struct.error as error:
            raise FormatError(f"{type(self).__name__} cannot be written: {error}") from None

    @classmethod
    def offset_of(cls, name: str) -> int:
        """Where the field name lies from the header's first byte."""
        offset = 0
        for field in dataclasses.fields(cls):
            if field.name == name:
                return offset
            if "array" in field.metadata:
                layout, count = field.metadata["array"]
                offset += layout.SIZE * count
            else:
                offset += struct.calcsize("<" + field.metadata["code"])
        raise KeyError(f"{cls.__name__} has no field {name}")


def align_up(value: int, alignment: int) -> int:
    """The first multiple of alignment at or above value."""
    return -(-value // alignment) * alignment


def _codes(layout: type[Header]) -> str:
    codes = ""
    for field in dataclasses.fields(layout):
        if "array" in field.metadata:
            inner, count = field.metadata["array"]
            codes += _codes(inner) * count
        else:
            codes += field.metadata["code"]
    return codes


def declare(size: int) -> Callable[[type[_H]], type[_H]]:
    """Makes the reader and writer of a header declared as a dataclass of u8() ... fields,
    whose fields must add up to size bytes."""

    def made(layout: type[_H]) -> type[_H]:
        plan = []
        for field in dataclasses.fields(layout):
            if "array" in field.metadata:
                plan.append((field.name, "array", field.metadata["array"]))
            elif "raw" in field.metadata:
                plan.append((field.name, "raw", field.metadata["raw"]))
            else:
                plan.append((field.name, "u24" if field.metadata.get("u24") else "value", None))
        layout._plan = tuple(plan)
        layout._flat = all(kind != "array" for _, kind, _ in plan)
        layout._names = tuple(name for name, _, _ in plan)
        layout._u24_names = tuple(name for name, kind, _ in plan if kind == "u24")
        layout._struct = struct.Struct("<" + _codes(layout))
        layout.SIZE = layout._struct.size
        if layout.SIZE != size:
            raise TypeError(f"{layout.__name__} is {size} bytes, but its fields add up to {layout.SIZE}")
        return layout

    return made
