# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The image's code as llvm-objdump decodes it, one function at a time."""

import dataclasses
import re
import shutil
import subprocess

from firmware.image_analysis.linker_map import Function

OBJDUMP = "llvm-objdump"
_LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)\s*(.*?)\s*$")


@dataclasses.dataclass(frozen=True)
class Instruction:
    rva: int
    raw: bytes
    mnemonic: str  # AT&T form, e.g. "calll", "rdmsr"
    operands: str  # e.g. "*32(%edx)", with objdump's "# imm = ..." note removed

    @property
    def end(self) -> int:
        return self.rva + len(self.raw)


class DisassemblyError(RuntimeError):
    """llvm-objdump is missing or failed."""


def disassemble(image_path: str, image_base: int, function: Function) -> list[Instruction]:
    """The instructions from the function's first byte to its last."""
    if shutil.which(OBJDUMP) is None:
        raise DisassemblyError(f"{OBJDUMP} not found (Debian package llvm)")
    result = subprocess.run(
        [OBJDUMP, "-d", "--no-print-imm-hex", f"--start-address={image_base + function.start:#x}",
         f"--stop-address={image_base + function.end:#x}", image_path],
        capture_output=True, text=True, check=False)
    if result.returncode:
        raise DisassemblyError(f"{OBJDUMP} failed on {image_path}: {result.stderr.strip()}")
    instructions = []
    for line in result.stdout.splitlines():
        if match := _LINE.match(line):
            operands = match[4].split("#", 1)[0].strip()
            raw = bytes.fromhex(match[2].replace(" ", ""))
            instructions.append(Instruction(int(match[1], 16) - image_base, raw, match[3], operands))
    covered = sum(len(i.raw) for i in instructions)
    if covered != function.size:
        raise DisassemblyError(
            f"{function.symbol.identifier}: decoded {covered} of {function.size} bytes")
    return instructions


def direct_target(instruction: Instruction, image_base: int) -> int | None:
    """The RVA a direct call or jump goes to; None for an indirect one."""
    if instruction.operands.startswith("*"):
        return None
    match = re.match(r"^(?:0x)?([0-9a-f]+)\b", instruction.operands)
    return int(match[1], 16) - image_base if match else None
