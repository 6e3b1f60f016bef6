# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Prints how big the firmware image is and how deep its stack goes, against
the goals: the PE32 file at most 1024 bytes, the stack at most 64 bytes.

    python3 scripts/size_report/size_report.py build/ia32

A report, not a test: it exits non-zero only when it cannot read its inputs.
"""

import pathlib
import sys

# Leave no __pycache__ in the source tree.
sys.dont_write_bytecode = True

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "image"))
import pe32  # noqa: E402
from disassembly import DisassemblyError, disassemble  # noqa: E402
from linker_map import MapFormatError, parse_map  # noqa: E402
from stack_depth import analyse_functions, deepest_from  # noqa: E402
from second_compiler import report_second_compiler  # noqa: E402

FILE_GOAL = 1024
STACK_GOAL = 64
ENTRY_POINT = "WakeUpTypeEntryPoint"


def _verdict(value: int, goal: int) -> str:
    return f"goal <= {goal}: met, {goal - value} to spare" if value <= goal else f"goal <= {goal}: OVER by {value - goal}"


def _flags(section: pe32.Section) -> str:
    return "".join(letter if section.has(flag) else "-" for letter, flag in
                   (("R", pe32.IMAGE_SCN_MEM_READ), ("W", pe32.IMAGE_SCN_MEM_WRITE), ("X", pe32.IMAGE_SCN_MEM_EXECUTE)))


def report(build_dir: pathlib.Path) -> None:
    image_path = build_dir / "wake_up_type.efi"
    image = pe32.parse_pe32(image_path.read_bytes())
    linker_map = parse_map((build_dir / "wake_up_type.map").read_text(errors="replace"), image)
    functions = linker_map.functions(image)
    code = {f.start: disassemble(str(image_path), image.image_base, f) for f in functions}

    print(f"Image {image_path}")
    print(f"  file      {len(image.data):5} bytes   {_verdict(len(image.data), FILE_GOAL)}")
    print(f"  headers   {image.size_of_headers:5} bytes   (DOS header and stub, PE headers, {len(image.sections)} section headers)")
    print(f"  in memory {image.size_of_image:5} bytes   (SizeOfImage)")
    print()
    print("Sections       in memory   in file   flags")
    for section in image.sections:
        print(f"  {section.name:<10} {section.virtual_size:9} {section.raw_size:9}   {_flags(section)}")
    print()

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
    in_code_sections = sum(s.virtual_size for s in image.sections if s.has(pe32.IMAGE_SCN_MEM_EXECUTE))
    print(f"  code {code_bytes} bytes; {in_code_sections - code_bytes} bytes of constants and padding share the code sections")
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


def main() -> int:
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/ia32")
    try:
        report(build_dir)
        report_second_compiler(build_dir.parent / "ia32-gcc", build_dir)
    except (OSError, ValueError, MapFormatError, DisassemblyError) as error:
        print(f"size_report: cannot read the build in {build_dir}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
