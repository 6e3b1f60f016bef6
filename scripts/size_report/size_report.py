# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Prints how big the firmware images are and how deep the stack goes, against
the budgets: the PE32 file at most 1056 bytes, the TE file at most 736 bytes
(each raised by 32 bytes for the read-back of the save slots), the stack at
most 64 bytes.

    python3 -B -m scripts.size_report.size_report build/ia32

A report: it exits non-zero (2) only when it cannot read its inputs. The image
checks (tests.image.run_image_checks, check_budgets) fail on a budget overrun.
"""

import pathlib
import sys
from collections.abc import Iterable

from firmware import command_line
from firmware.command_line import Status
from firmware.formats.pe_image import (EFI_TE_IMAGE_HEADER, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ,
                                       IMAGE_SCN_MEM_WRITE, SectionHeader)
from firmware.image_analysis import budgets
from firmware.image_analysis.disassembly import DisassemblyError, disassemble
from firmware.image_analysis.linker_map import MapFormatError, parse_map
from firmware.image_analysis.stack_depth import analyse_functions, deepest_from
from scripts.size_report import images
from scripts.size_report.second_compiler import report_second_compiler

# The same budgets the image checks enforce.
PE32_FILE_GOAL = budgets.PE32_FILE_BUDGET
TE_FILE_GOAL = budgets.TE_FILE_BUDGET
STACK_GOAL = budgets.STACK_BUDGET
ENTRY_POINT = budgets.ENTRY_POINT


def _verdict(value: int, goal: int | None) -> str:
    if goal is None:
        return ""
    if value <= goal:
        return f"goal <= {goal}: met, {goal - value} to spare"
    return f"goal <= {goal}: OVER by {value - goal}"


def _raised(goal: int | None) -> None:
    """The note under a file budget that was raised."""
    if goal in (PE32_FILE_GOAL, TE_FILE_GOAL):
        print(f"             (the goal was {goal - budgets.BUDGET_RAISE} until {budgets.BUDGET_RAISED_FOR}, "
              f"which costs the file {budgets.BUDGET_RAISE} bytes)")


def _flags(section: SectionHeader) -> str:
    return "".join(letter if section.has(flag) else "-" for letter, flag in
                   (("R", IMAGE_SCN_MEM_READ), ("W", IMAGE_SCN_MEM_WRITE), ("X", IMAGE_SCN_MEM_EXECUTE)))


def _sections(sections: Iterable[SectionHeader]) -> None:
    print("Sections       in memory   in file   flags")
    for section in sections:
        print(f"  {section.name:<10} {section.virtual_size:9} {section.raw_size:9}   {_flags(section)}")
    print()


def report_image(image_path: pathlib.Path, file_goal: int | None = None, map_path: pathlib.Path | None = None) -> None:
    """One image, PE32 or TE (told by its first bytes): file size against the
    goal, headers, sections; for a PE32 with a linker map, its functions and
    the deepest stack as well. A further image of the build is one more call."""
    image = images.read(image_path)
    data, headers = image.data, image.headers
    if headers.kind == "TE":
        print(f"TE image {image_path}")
        print(f"  file      {len(data):5} bytes   {_verdict(len(data), file_goal)}")
        _raised(file_goal)
        print(f"  headers   {headers.headers_end:5} bytes   "
              f"(EFI_TE_IMAGE_HEADER, {len(headers.sections)} section headers)")
        print(f"  stripped  {headers.stripped_size:5} bytes   (StrippedSize: the PE32 bytes before its section table)")
        print(f"  in memory {headers.sections_end - headers.stripped_size + EFI_TE_IMAGE_HEADER.SIZE:5} bytes   "
              "(TE header to the end of the last section)")
        print()
        _sections(headers.sections)
        return
    print(f"PE32 image {image_path}")
    print(f"  file      {len(data):5} bytes   {_verdict(len(data), file_goal)}")
    _raised(file_goal)
    print(f"  headers   {headers.size_of_headers:5} bytes   "
          f"(DOS header and stub, PE headers, {len(headers.sections)} section headers)")
    print(f"  in memory {headers.size_of_image:5} bytes   (SizeOfImage)")
    print()
    _sections(headers.sections)
    if map_path is not None:
        report_code(image_path, image, map_path)


def report_code(image_path: pathlib.Path, image: images.Image, map_path: pathlib.Path) -> None:
    """Functions of a PE32 image by its linker map, and the deepest stack from the entry point."""
    linker_map = parse_map(map_path.read_text(errors="replace"), image)
    functions = linker_map.functions(image)
    code = {f.start: disassemble(str(image_path), image.image_base, f) for f in functions}
    frames = analyse_functions(functions, code, image.image_base)
    names = {f.start: f.symbol.identifier for f in functions}

    print("Functions (linker padding left out)")
    print("  rva      bytes  instr  stack  name")
    for function in functions:
        frame = frames[function.start]
        print(f"  {function.start:#06x} {function.size:7} {len(code[function.start]):6} {frame.deepest:6}  "
              f"{function.symbol.identifier}")
        for note in frame.notes:
            print(f"           note: {note}")
    code_bytes = sum(f.size for f in functions)
    in_code_sections = sum(s.virtual_size for s in image.sections if s.has(IMAGE_SCN_MEM_EXECUTE))
    print(f"  code {code_bytes} bytes; {in_code_sections - code_bytes} bytes of constants and padding share "
          "the code sections")
    print("  stack: the most bytes a function holds below its return address, arguments it pushes included")
    print("  (from the disassembly: with LTO the code is generated at link time, so clang writes no .su files)")
    print()

    entries = [f for f in functions if f.symbol.identifier == ENTRY_POINT]
    if not entries:
        raise ValueError(f"no function {ENTRY_POINT} in the map")
    deepest = deepest_from(entries[0].start, frames, names)
    print(f"Deepest stack from {ENTRY_POINT}: {deepest.depth} bytes   {_verdict(deepest.depth, STACK_GOAL)}")
    print("  counted below the return address into the PEI Foundation; a platform service's own stack is its own")
    for step in deepest.path:
        print(f"  {step}")


def report(build_dir: pathlib.Path) -> None:
    """Every image of the build, one report_image call each."""
    pe32_path, te_path = build_dir / images.IMAGE_NAME, build_dir / images.TE_NAME
    report_image(pe32_path, PE32_FILE_GOAL, build_dir / images.MAP_NAME)
    print()
    report_image(te_path, TE_FILE_GOAL)
    saved = pe32_path.stat().st_size - te_path.stat().st_size
    print(f"The TE file is {saved} bytes smaller than the PE32 file: the same sections and relocations.")


def main() -> int:
    parser = command_line.Parser("scripts.size_report.size_report", __doc__)
    parser.add_argument("build_dir", nargs="?", type=command_line.input_folder, default="build/ia32",
                        help="the firmware build (default build/ia32); its GCC check build is read beside it")
    build_dir = parser.parse_args().build_dir
    try:
        report(build_dir)
        report_second_compiler(build_dir.parent / "ia32-gcc", build_dir)
    except (OSError, ValueError, MapFormatError, DisassemblyError) as error:
        print(f"size_report: error: cannot read the build in {build_dir}: {error}", file=sys.stderr)
        return Status.USAGE
    return Status.DONE


if __name__ == "__main__":
    sys.exit(main())
