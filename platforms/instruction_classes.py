# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The classes of IA-32 instructions the module may execute, and the ones it must
never execute, by opcode: one table for the image checks, which hold every
function's disassembly to it, and for the emulator, whose single-step handler
holds every instruction of the module to it before it runs (the table becomes a
C++ header at the platform's build: --header PATH).

The module is integer code around a few MSR accesses, one SIDT and one byte
store: anything that changes processor state it does not own (interrupts,
caches, control, debug and segment registers, descriptor tables, ports), a
16-bit operand size where it truncates (SIDT, near branches, the stack), 16-bit
addressing, segment overrides and accesses below the stack pointer (which an
interrupt frame may overwrite at any time) are outside.

    python3 -B -m platforms.instruction_classes --header build/emulator/generated/instruction_classes.h
"""

from __future__ import annotations

import dataclasses
import pathlib
import sys

from firmware import command_line


@dataclasses.dataclass(frozen=True)
class InstructionClass:
    key: str  # one word, as a report line carries it
    name: str  # as a sentence names it
    allowed: bool
    operand_size_16: bool = False  # may carry the operand-size prefix 0x66
    repeat: bool = False  # may carry REP or REPNE


OUTSIDE = InstructionClass("outside", "an instruction outside the classes the module may execute", False)
ALU = InstructionClass("alu", "integer arithmetic or logic", True, operand_size_16=True)
MOVE = InstructionClass("move", "a data move", True, operand_size_16=True)
STACK = InstructionClass("stack", "a stack push or pop", True)
BRANCH = InstructionClass("branch", "a near jump, call or return", True)
STRING = InstructionClass("string", "a string move, store, load or compare", True, operand_size_16=True, repeat=True)
FLAGS = InstructionClass("flags", "a carry, direction-clear or flags-to-AH move", True)
NOP = InstructionClass("nop", "a no-op", True, operand_size_16=True)
MSR_ACCESS = InstructionClass("msr", "RDMSR or WRMSR", True)
SIDT = InstructionClass("sidt", "SIDT", True)

PORT_IO = InstructionClass("port-io", "port I/O (IN, OUT, INS, OUTS)", False)
INVD = InstructionClass("invd", "INVD, which throws away every dirty cache line", False)
WBINVD = InstructionClass("wbinvd", "WBINVD, a cache flush", False)
CLI = InstructionClass("cli", "CLI, which disables interrupts", False)
STI = InstructionClass("sti", "STI, which enables interrupts", False)
HLT = InstructionClass("hlt", "HLT", False)
POPF = InstructionClass("popf", "POPF, which can change IF, DF, AC, TF and IOPL", False)
STD = InstructionClass("std", "STD, which sets the direction flag", False)
CONTROL_REGISTER = InstructionClass("control-register", "a move to or from a control register", False)
DEBUG_REGISTER = InstructionClass("debug-register", "a move to or from a debug register", False)
TABLE_LOAD = InstructionClass("table-load", "a descriptor-table or task-register load (LGDT, LIDT, LLDT, LTR)",
                              False)
TABLE_STORE = InstructionClass("table-store", "a descriptor-table store other than SIDT (SGDT, SLDT, STR)", False)
MACHINE_STATUS = InstructionClass("machine-status", "LMSW or SMSW, the low half of CR0", False)
INVLPG = InstructionClass("invlpg", "INVLPG", False)
CLTS = InstructionClass("clts", "CLTS", False)
SEGMENT_LOAD = InstructionClass("segment-load", "a segment register load", False)
SEGMENT_READ = InstructionClass("segment-read", "a segment register push or read", False)
FAR = InstructionClass("far", "a far jump, call or return", False)
IRET = InstructionClass("iret", "IRET", False)
INTERRUPT = InstructionClass("interrupt", "a software interrupt (INT, INT3, INTO, INT1)", False)
CPUID = InstructionClass("cpuid", "CPUID", False)
COUNTERS = InstructionClass("counters", "RDTSC or RDPMC", False)
FAST_SYSTEM_CALL = InstructionClass("sysenter", "SYSENTER or SYSEXIT", False)
RSM = InstructionClass("rsm", "RSM", False)
UD2 = InstructionClass("ud2", "UD2, an undefined instruction", False)
X87 = InstructionClass("x87", "an x87 instruction", False)

CLASSES = (OUTSIDE, ALU, MOVE, STACK, BRANCH, STRING, FLAGS, NOP, MSR_ACCESS, SIDT, PORT_IO, INVD, WBINVD, CLI, STI,
           HLT, POPF, STD, CONTROL_REGISTER, DEBUG_REGISTER, TABLE_LOAD, TABLE_STORE, MACHINE_STATUS, INVLPG, CLTS,
           SEGMENT_LOAD, SEGMENT_READ, FAR, IRET, INTERRUPT, CPUID, COUNTERS, FAST_SYSTEM_CALL, RSM, UD2, X87)
BY_KEY = {c.key: c for c in CLASSES}

# Opcodes by map (one byte, or after 0F), each "XX", "XX-YY" or "XX/r" (the ModRM
# reg field r, or r-s); whether a ModRM byte follows; "mem": register forms are
# other instructions; and the class.
_ONE_BYTE = [
    ("00-03 08-0B 10-13 18-1B 20-23 28-2B 30-33 38-3B 69 6B 80-83 84 85 C0 C1 D0-D3 F6/0-7 F7/0-7 FE/0-1 FF/0-1",
     True, "", ALU),
    ("04 05 0C 0D 14 15 1C 1D 24 25 2C 2D 34 35 3C 3D 40-4F 98 99 A8 A9", False, "", ALU),
    ("86-8B 8D C6/0 C7/0", True, "", MOVE),
    ("91-97 A0-A3 B0-BF", False, "", MOVE),
    ("50-5F 68 6A C8 C9", False, "", STACK),
    ("8F/0 FF/6", True, "", STACK),
    ("70-7F C2 C3 E0-E3 E8 E9 EB", False, "", BRANCH),
    ("FF/2 FF/4", True, "", BRANCH),
    ("A4-A7 AA-AF", False, "", STRING),
    ("9C 9E 9F F5 F8 F9 FC", False, "", FLAGS),
    ("90", False, "", NOP),
    ("6C-6F E4-E7 EC-EF", False, "", PORT_IO),
    ("FA", False, "", CLI),
    ("FB", False, "", STI),
    ("F4", False, "", HLT),
    ("9D", False, "", POPF),
    ("FD", False, "", STD),
    ("07 17 1F", False, "", SEGMENT_LOAD),
    ("8E C4 C5", True, "", SEGMENT_LOAD),
    ("06 0E 16 1E", False, "", SEGMENT_READ),
    ("8C", True, "", SEGMENT_READ),
    ("9A CA CB EA", False, "", FAR),
    ("FF/3 FF/5", True, "", FAR),
    ("CF", False, "", IRET),
    ("CC CD CE F1", False, "", INTERRUPT),
    ("D8-DF", True, "", X87),
    ("9B", False, "", X87),
]
_TWO_BYTE = [
    ("40-4F 90-9F/0-7 A3 A4 A5 AB AC AD AF B3 BB BC BD B6 B7 BE BF BA/4-7", True, "", ALU),
    ("C8-CF", False, "", ALU),
    ("80-8F", False, "", BRANCH),
    ("1F/0", True, "", NOP),
    ("30 32", False, "", MSR_ACCESS),
    ("01/1", True, "mem", SIDT),
    ("08", False, "", INVD),
    ("09", False, "", WBINVD),
    ("20 22", True, "", CONTROL_REGISTER),
    ("21 23", True, "", DEBUG_REGISTER),
    ("00/2-3", True, "", TABLE_LOAD),
    ("01/2-3", True, "mem", TABLE_LOAD),
    ("00/0-1", True, "", TABLE_STORE),
    ("01/0", True, "mem", TABLE_STORE),
    ("01/4 01/6", True, "", MACHINE_STATUS),
    ("01/7", True, "mem", INVLPG),
    ("06", False, "", CLTS),
    ("A1 A9 B2 B4 B5", False, "", SEGMENT_LOAD),
    ("A0 A8", False, "", SEGMENT_READ),
    ("A2", False, "", CPUID),
    ("31 33", False, "", COUNTERS),
    ("34 35", False, "", FAST_SYSTEM_CALL),
    ("AA", False, "", RSM),
    ("0B", False, "", UD2),
]
# B2/B4/B5 (LSS, LFS, LGS) take a ModRM byte; as a forbidden class its layout does not matter.


@dataclasses.dataclass(frozen=True)
class Entry:
    instruction_class: InstructionClass
    modrm: bool
    memory_only: bool


def _expand(rows: list[tuple[str, bool, str, InstructionClass]]) -> dict[tuple[int, int], Entry]:
    """(opcode, ModRM reg) -> entry, for every reg value an opcode's entry covers."""
    table: dict[tuple[int, int], Entry] = {}
    for opcodes, modrm, flags, instruction_class in rows:
        for word in opcodes.split():
            opcode_text, _, reg_text = word.partition("/")
            low, _, high = opcode_text.partition("-")
            regs = range(8)
            if reg_text:
                first, _, last = reg_text.partition("-")
                regs = range(int(first), int(last or first) + 1)
            for opcode in range(int(low, 16), int(high or low, 16) + 1):
                for reg in regs:
                    if (opcode, reg) in table:
                        raise ValueError(f"opcode {opcode:#04x}/{reg} is in the table twice")
                    table[(opcode, reg)] = Entry(instruction_class, modrm, flags == "mem")
    return table


ONE_BYTE = _expand(_ONE_BYTE)
TWO_BYTE = _expand(_TWO_BYTE)

OPERAND_SIZE, ADDRESS_SIZE, LOCK = 0x66, 0x67, 0xF0
REPEATS = (0xF2, 0xF3)
SEGMENT_OVERRIDES = (0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65)
LEGACY_PREFIXES = (OPERAND_SIZE, ADDRESS_SIZE, LOCK) + REPEATS + SEGMENT_OVERRIDES
MAXIMUM_PREFIXES = 4
ESP = 4  # the ModRM and SIB register number of ESP
LEA = 0x8D  # computes an address below the stack pointer without touching it


@dataclasses.dataclass(frozen=True)
class Verdict:
    instruction_class: InstructionClass
    problem: str | None  # None: the module may execute it
    reason: str  # one word: allowed, class, operand-size, address-size, segment, lock, repeat, below-stack


def _stack_displacement(code: bytes, modrm_at: int) -> int | None:
    """The displacement of a memory operand based on ESP, or None for any other operand."""
    if modrm_at >= len(code):
        return None
    modrm = code[modrm_at]
    mod, rm = modrm >> 6, modrm & 7
    if mod == 3 or rm != ESP or modrm_at + 1 >= len(code):
        return None
    sib = code[modrm_at + 1]
    if sib & 7 != ESP or (sib >> 3) & 7 != ESP:  # base ESP, no index
        return None
    at = modrm_at + 2
    if mod == 1 and at < len(code):
        return int.from_bytes(code[at : at + 1], "little", signed=True)
    if mod == 2 and at + 4 <= len(code):
        return int.from_bytes(code[at : at + 4], "little", signed=True)
    return 0


def classify(code: bytes) -> Verdict:
    """The class of the instruction at the start of code and whether the module may execute it."""
    prefixes: list[int] = []
    while len(prefixes) < MAXIMUM_PREFIXES and len(prefixes) < len(code) and code[len(prefixes)] in LEGACY_PREFIXES:
        prefixes.append(code[len(prefixes)])
    at = len(prefixes)
    table = ONE_BYTE
    if at < len(code) and code[at] == 0x0F:
        table, at = TWO_BYTE, at + 1
    if at >= len(code):
        return Verdict(OUTSIDE, OUTSIDE.name, "class")
    opcode = code[at]
    reg = (code[at + 1] >> 3) & 7 if at + 1 < len(code) else 0
    entry = table.get((opcode, reg))
    if entry is None or (entry.memory_only and (at + 1 >= len(code) or code[at + 1] >> 6 == 3)):
        return Verdict(OUTSIDE, OUTSIDE.name, "class")
    found = entry.instruction_class
    if not found.allowed:
        return Verdict(found, found.name, "class")
    if ADDRESS_SIZE in prefixes:
        return Verdict(found, f"{found.name} with 16-bit addressing (address-size prefix)", "address-size")
    if any(prefix in SEGMENT_OVERRIDES for prefix in prefixes):
        return Verdict(found, f"{found.name} through a segment override", "segment")
    if LOCK in prefixes:
        return Verdict(found, f"{found.name} with a LOCK prefix", "lock")
    if any(prefix in REPEATS for prefix in prefixes) and not found.repeat:
        return Verdict(found, f"{found.name} with a REP or REPNE prefix", "repeat")
    if OPERAND_SIZE in prefixes and not found.operand_size_16:
        what = " (it stores only 24 bits of the IDT base)" if found is SIDT else ""
        return Verdict(found, f"{found.name} with a 16-bit operand size{what}", "operand-size")
    below = entry.modrm and not (table is ONE_BYTE and opcode == LEA)
    if below and (displacement := _stack_displacement(code, at + 1)) is not None and displacement < 0:
        return Verdict(found, f"{found.name} at ESP{displacement}, below the stack pointer, where an interrupt "
                       "frame may overwrite it at any time", "below-stack")
    return Verdict(found, None, "allowed")


REASONS = ("allowed", "class", "address-size", "segment", "lock", "repeat", "operand-size", "below-stack")


def header() -> str:
    """The table as a C++ header for the emulator's platform."""
    lines = [
        "// SPDX-License-Identifier: BSD-2-Clause-Patent",
        "// Generated from platforms/instruction_classes.py by the platform's build: do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace platform::instruction_classes {",
        "",
        "struct ClassInfo {",
        "  const char *Key;",
        "  bool Allowed;",
        "  bool OperandSize16;",
        "  bool Repeat;",
        "};",
        "",
        "constexpr ClassInfo kClasses[] = {",
    ]
    lines += [f'    {{"{c.key}", {str(c.allowed).lower()}, {str(c.operand_size_16).lower()}, '
              f'{str(c.repeat).lower()}}},' for c in CLASSES]
    lines += ["};", "", "// Bit 7: a ModRM byte follows; bit 6: memory operands only; bits 5-0: the class.",
              "constexpr std::uint8_t kModRm = 0x80, kMemoryOnly = 0x40, kClassMask = 0x3F;", ""]
    assert len(CLASSES) <= 0x3F
    for name, table in (("kOneByte", ONE_BYTE), ("kTwoByte", TWO_BYTE)):
        lines.append(f"// [opcode][ModRM reg]: 0 is {OUTSIDE.key}.")
        lines.append(f"constexpr std::uint8_t {name}[256][8] = {{")
        for opcode in range(256):
            cells = []
            for reg in range(8):
                entry = table.get((opcode, reg))
                value = 0 if entry is None else (CLASSES.index(entry.instruction_class)
                                                 | (0x80 if entry.modrm else 0) | (0x40 if entry.memory_only else 0))
                cells.append(f"{value:#04x}")
            lines.append(f"    {{{', '.join(cells)}}}, // {opcode:02X}")
        lines += ["};", ""]
    lines += ["// The report's word for each problem, in the order the platform checks them.",
              "constexpr const char *kReasons[] = {" + ", ".join(f'"{r}"' for r in REASONS) + "};",
              "", "} // namespace platform::instruction_classes", ""]
    return "\n".join(lines)


def main() -> int:
    parser = command_line.Parser("platforms.instruction_classes", __doc__)
    parser.add_argument("--header", type=pathlib.Path, required=True, help="where the C++ header goes")
    arguments = parser.parse_args()
    arguments.header.parent.mkdir(parents=True, exist_ok=True)
    arguments.header.write_text(header())
    return 0


if __name__ == "__main__":
    sys.exit(main())
