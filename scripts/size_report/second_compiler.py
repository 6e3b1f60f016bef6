# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The image the same sources make through GCC and GNU ld (build/ia32-gcc), set
beside the shipped clang image: file size, sections and deepest stack. A check
image, not shipped; it has no goals of its own."""

import dataclasses
import pathlib

from firmware.image_analysis.budgets import ENTRY_POINT
from firmware.image_analysis.disassembly import disassemble
from firmware.image_analysis.linker_map import parse_map
from firmware.image_analysis.stack_depth import analyse_functions, deepest_from
from scripts.size_report import images

IMAGE = images.IMAGE_NAME


@dataclasses.dataclass(frozen=True)
class Measure:
    image: images.Image
    code_bytes: int
    deepest: int | None  # None when the stack walk could not follow the code
    path: tuple[str, ...]
    note: str


def measure(build_dir: pathlib.Path) -> Measure:
    image_path = build_dir / IMAGE
    image = images.read(image_path)
    functions = parse_map((build_dir / images.MAP_NAME).read_text(errors="replace"), image).functions(image)
    code = {f.start: disassemble(str(image_path), image.image_base, f) for f in functions}
    frames = analyse_functions(functions, code, image.image_base)
    names = {f.start: f.symbol.identifier for f in functions}
    entry = next((f.start for f in functions if f.symbol.identifier == ENTRY_POINT), None)
    notes = [note for frame in frames.values() for note in frame.notes]
    if entry is None or notes:
        return Measure(image, sum(f.size for f in functions), None, (),
                       notes[0] if notes else f"no {ENTRY_POINT} in the map")
    deepest = deepest_from(entry, frames, names)
    return Measure(image, sum(f.size for f in functions), deepest.depth, deepest.path, "")


def report_second_compiler(gcc_dir: pathlib.Path, clang_dir: pathlib.Path) -> None:
    """Prints the GCC image beside the clang one; one line when it is not built."""
    print()
    if not (gcc_dir / IMAGE).is_file():
        print(f"Second compiler: no image in {gcc_dir} (build it: cmake --workflow --preset ia32-gcc)")
        return
    gcc, clang = measure(gcc_dir), measure(clang_dir)
    print(f"Second compiler: {gcc_dir / IMAGE} (GCC and GNU ld; a check image, not shipped)")
    print("                    GCC     clang")
    rows = [("file", len(gcc.image.data), len(clang.image.data)),
            ("headers", gcc.image.headers.size_of_headers, clang.image.headers.size_of_headers),
            ("in memory", gcc.image.size_of_image, clang.image.size_of_image),
            ("code", gcc.code_bytes, clang.code_bytes)]
    for label, one, other in rows:
        print(f"  {label:<12} {one:9} {other:9}   bytes")

    def stack(m: Measure) -> str:
        return f"{m.deepest:9}" if m.deepest is not None else "        ?"

    print(f"  {'stack':<12} {stack(gcc)} {stack(clang)}   bytes, deepest from {ENTRY_POINT}")
    for label, m in (("GCC", gcc), ("clang", clang)):
        if m.note:
            print(f"  {label} stack not measured: {m.note}")
    print("  (code: GCC's functions with the padding GNU as puts between them)")
    for step in gcc.path:
        print(f"  GCC: {step}")
    print("  GCC sections   in memory   in file")
    for section in gcc.image.sections:
        print(f"    {section.name:<10} {section.virtual_size:9} {section.raw_size:9}")
