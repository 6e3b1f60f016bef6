# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the code as llvm-objdump decodes it: where calls go, and that the
processor seam left bare instructions in the module's functions."""

import re

from tests.image import module_facts
from tests.image.artifacts import Artifacts
from platforms import instruction_classes
from firmware.image_analysis.disassembly import direct_target
from firmware.image_analysis.linker_map import Function

# An indirect target read through a register: "*%eax", "*12(%eax)", "*(%eax,%ecx,4)".
_THROUGH_REGISTER = re.compile(r"^\*(%e[a-z]{2}|-?\d*\(%e[a-z]{2}.*\))$")


def _from_library(origin: str) -> bool:
    return ".lib" in origin.lower() or ".a(" in origin.lower()


def check_no_helper_calls(a: Artifacts) -> list[str]:
    """Every call and jump lands in the image's own functions, or goes through a
    pointer held in a register (a service or PPI table handed to the module)."""
    problems = []
    starts = {f.start: f for f in a.functions}
    for symbol in a.linker_map.symbols:
        if symbol.identifier in module_facts.RUNTIME_HELPERS:
            problems.append(f"runtime helper {symbol.name} linked in (from {symbol.origin})")
    for function in a.functions:
        name = function.symbol.identifier
        if _from_library(function.symbol.origin):
            problems.append(f"{name} comes from a library ({function.symbol.origin})")
        for instruction in a.code[function.symbol.name]:
            mnemonic = instruction.mnemonic
            is_call = mnemonic.startswith("call")
            if mnemonic.startswith(("lcall", "ljmp")):
                problems.append(f"{name}+{instruction.rva - function.start:#x}: far {mnemonic}")
                continue
            if not (is_call or mnemonic.startswith("j")):
                continue
            where = f"{name}+{instruction.rva - function.start:#x}: {mnemonic} {instruction.operands}"
            target = direct_target(instruction, a.pe.image_base)
            if target is None:
                if not _THROUGH_REGISTER.match(instruction.operands):
                    problems.append(f"{where} goes through a fixed address, as an import would")
            elif is_call or not function.start <= target < function.end:
                callee = starts.get(target)
                if callee is None:
                    problems.append(f"{where} targets {target:#x}, which is no function of the image")
                elif callee.symbol.identifier in module_facts.RUNTIME_HELPERS:
                    problems.append(f"{where} calls the runtime helper {callee.symbol.name}")
    return problems


def check_seam_inline(a: Artifacts) -> list[str]:
    """RDMSR, WRMSR and SIDT sit in the module's functions; no seam function survives."""
    problems: list[str] = []
    hosts: dict[str, set[Function]] = {name: set() for name in set(module_facts.SEAM_INSTRUCTIONS.values())}
    for symbol in a.linker_map.symbols:
        if symbol.identifier in module_facts.SEAM_FUNCTIONS:
            problems.append(f"seam function {symbol.name} exists out of line")
    for function in a.functions:
        for instruction in a.code[function.symbol.name]:
            if instruction.mnemonic in module_facts.SEAM_INSTRUCTIONS:
                hosts[module_facts.SEAM_INSTRUCTIONS[instruction.mnemonic]].add(function)
    for mnemonic, functions in sorted(hosts.items()):
        if not functions:
            problems.append(f"no {mnemonic} in any function of the image")
        for function in functions:
            if function.symbol.identifier in module_facts.SEAM_FUNCTIONS or _from_library(function.symbol.origin):
                problems.append(f"{mnemonic} sits in {function.symbol.name}, a wrapper, not a module function")
    return problems


# PEI code runs before anyone has set up x87, MMX or SSE state, on any i686-class
# processor: none of their registers, and no instruction the i686 lacks.
_STATE_REGISTERS = [
    (re.compile(r"%xmm\d+"), "SSE"), (re.compile(r"%ymm\d+"), "AVX"), (re.compile(r"%(?:zmm\d+|k[0-7]\b)"), "AVX-512"),
    (re.compile(r"%mm\d\b"), "MMX"), (re.compile(r"%st\b"), "x87"),
]
_STATE_INSTRUCTIONS = {
    # MMX and 3DNow! state, SSE control and ordering, AVX upper state.
    "emms": "MMX", "femms": "3DNow!", "ldmxcsr": "SSE", "stmxcsr": "SSE", "vldmxcsr": "AVX", "vstmxcsr": "AVX",
    "sfence": "SSE", "lfence": "SSE2", "mfence": "SSE2", "clflush": "SSE2", "movnti": "SSE2", "maskmovq": "SSE",
    "prefetchnta": "SSE", "prefetcht0": "SSE", "prefetcht1": "SSE", "prefetcht2": "SSE", "prefetchw": "3DNow!",
    "prefetch": "3DNow!", "vzeroupper": "AVX", "vzeroall": "AVX",
}
_BEYOND_I686 = {
    "cmpxchg16b", "movbe", "popcnt", "lzcnt", "tzcnt", "crc32", "rdrand", "rdseed", "adcx", "adox", "andn",
    "bextr", "blsi", "blsmsk", "blsr", "bzhi", "mulx", "pdep", "pext", "rorx", "sarx", "shlx", "shrx",
    "xsave", "xsaveopt", "xsavec", "xsaves", "xrstor", "xrstors", "xgetbv", "xsetbv", "rdtscp", "rdpid",
    "syscall", "sysret", "sysretl", "monitor", "mwait", "clflushopt", "clwb", "clzero",
}
_SIZE_SUFFIXES = "bwlq"


def _instruction_set_problem(mnemonic: str, operands: str) -> str | None:
    bare = mnemonic[:-1] if mnemonic[-1:] in _SIZE_SUFFIXES else mnemonic
    if mnemonic in _STATE_INSTRUCTIONS:
        return f"an {_STATE_INSTRUCTIONS[mnemonic]} instruction"
    if mnemonic.startswith("f") or mnemonic == "wait":  # fld, fnstcw, fxsave, fxrstor, ...
        return "an x87 instruction"
    for register, extension in _STATE_REGISTERS:
        if match := register.search(operands):
            return f"an {extension} instruction (register {match[0]})"
    if mnemonic in _BEYOND_I686 or bare in _BEYOND_I686:
        return "beyond the i686 instruction set"
    return None


def check_instruction_set(a: Artifacts) -> list[str]:
    """No SSE, AVX, MMX or x87 instruction, and none beyond the i686, in any function."""
    problems = []
    for function in a.functions:
        for instruction in a.code[function.symbol.name]:
            what = _instruction_set_problem(instruction.mnemonic, instruction.operands)
            if what:
                problems.append(f"{function.symbol.identifier}+{instruction.rva - function.start:#x} (RVA "
                                f"{instruction.rva:#x}): {instruction.mnemonic} {instruction.operands}".rstrip()
                                + f" is {what}")
    return problems


def check_instruction_classes(a: Artifacts) -> list[str]:
    """Every instruction of every function is of a class the module may execute,
    with the operand size and addressing the class allows: the same table the
    emulator holds each executed instruction to."""
    problems = []
    for function in a.functions:
        for instruction in a.code[function.symbol.name]:
            verdict = instruction_classes.classify(instruction.raw)
            if verdict.problem is not None:
                problems.append(f"{function.symbol.identifier}+{instruction.rva - function.start:#x} (RVA "
                                f"{instruction.rva:#x}): {instruction.mnemonic} {instruction.operands}".rstrip()
                                + f" is {verdict.problem}")
    return problems
