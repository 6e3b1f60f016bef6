# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platform's decoding of the instruction classes (platform/instruction_classify.h,
built for the host) against platforms/instruction_classes.py, over every
opcode of both maps with every ModRM reg field, register and memory forms,
ESP-based displacements and each prefix: the emulator and the image checks
hold the module to one allow-list only if the two readings agree."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import tempfile

from firmware import command_line
from firmware.command_line import Status
from platforms import instruction_classes

HERE = pathlib.Path(__file__).resolve().parent
PLATFORM = HERE.parents[1] / "platforms" / "emulator" / "platform"
PREFIXES = (b"", b"\x66", b"\x67", b"\xf0", b"\xf3", b"\xf2", b"\x3e", b"\x64", b"\x66\xf3")
# ModRM forms: a register, (%eax), -8(%esp), 8(%esp), -0x100(%esp) with disp32, (%esp).
OPERANDS = (b"\xc0", b"\x00", b"\x44\x24\xf8", b"\x44\x24\x08", b"\x84\x24\x00\xff\xff\xff", b"\x04\x24")


def instructions() -> list[bytes]:
    codes = []
    for prefix in PREFIXES:
        for escape in (b"", b"\x0f"):
            for opcode in range(256):
                for reg in range(8):
                    for operand in OPERANDS:
                        modrm = bytes([operand[0] | (reg << 3)]) + operand[1:]
                        codes.append(prefix + escape + bytes([opcode]) + modrm + bytes(8))
    return codes


def disagreements() -> list[str]:
    """Every instruction the two readings class or judge differently (the first few)."""
    codes = instructions()
    with tempfile.TemporaryDirectory(prefix="classifier-") as scratch:
        header = pathlib.Path(scratch) / "instruction_classes.h"
        header.write_text(instruction_classes.header())
        driver = pathlib.Path(scratch) / "driver"
        built = subprocess.run(["clang++", "-std=c++20", "-O1", f"-I{PLATFORM}", f"-I{scratch}",
                                str(HERE / "classifier_driver.cpp"), "-o", str(driver)],
                               capture_output=True, text=True, check=False)
        if built.returncode:
            return [f"the classifier driver does not build: {built.stderr.strip()[-600:]}"]
        ran = subprocess.run([str(driver)], input="".join(code.hex() + "\n" for code in codes),
                             capture_output=True, text=True, check=False)
    answers = ran.stdout.splitlines()
    if ran.returncode or len(answers) != len(codes):
        return [f"the classifier driver answered {len(answers)} of {len(codes)} instructions (exit {ran.returncode})"]
    problems = []
    for code, answer in zip(codes, answers):
        verdict = instruction_classes.classify(code)
        if answer != f"{verdict.instruction_class.key} {verdict.reason}":
            problems.append(f"{code[:8].hex()}: the platform says {answer}, the table "
                            f"{verdict.instruction_class.key} {verdict.reason}")
    return problems[:8] + ([f"... {len(problems) - 8} more"] if len(problems) > 8 else [])


def main() -> int:
    command_line.Parser("tests.emulator.classifier_agreement", __doc__).parse_args()
    found = disagreements()
    print("\n".join(found) or f"the platform and the table agree on {len(instructions())} instructions")
    return Status.FAILED if found else Status.DONE


if __name__ == "__main__":
    sys.exit(command_line.run("classifier_agreement", main))
