# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The stack walk of firmware/image_analysis/ (the budget check's and the size
report's), on small hand-written functions whose
depth is known: a miscounted push, a lost branch or a forgotten return address
shows here as a wrong number."""

import unittest

from firmware.image_analysis.stack_depth import Frame, analyse_function, deepest_from
from firmware.image_analysis.disassembly import Instruction


def function(start: int, lines: list[str]) -> tuple[list[Instruction], int, int]:
    """One byte per instruction at start, start+1, ...; "mnemonic operands"."""
    instructions = []
    for index, line in enumerate(lines):
        mnemonic, _, operands = line.partition(" ")
        instructions.append(Instruction(start + index, b"\x90", mnemonic, operands))
    return instructions, start, start + len(lines)


# Each: (what it shows, the code, deepest bytes below the return address, depths at its calls)
FRAMES = [
    ("pushes, locals and arguments of a service call",
     ["pushl %esi", "subl $12, %esp", "pushl %eax", "pushl $0", "calll *32(%edx)", "addl $8, %esp",
      "addl $12, %esp", "popl %esi", "retl"], 24, [24]),
    ("an early return leaves the deeper path counted",
     ["pushl %esi", "testl %eax, %eax", "je 0x7", "pushl %eax", "pushl %eax", "calll *(%eax)", "addl $8, %esp",
      "popl %esi", "retl"], 12, [12]),
    ("a frame pointer and leave",
     ["pushl %ebp", "movl %esp, %ebp", "subl $24, %esp", "calll *4(%eax)", "leave", "retl"], 28, [28]),
    ("a loop does not add up its pushes twice",
     ["pushl %ebx", "pushl %eax", "calll *(%ecx)", "popl %eax", "jne 0x1", "popl %ebx", "retl"], 8, [8]),
    ("esp restored through lea from the frame pointer",
     ["pushl %ebp", "movl %esp, %ebp", "pushl %esi", "subl $40, %esp", "leal -4(%ebp), %esp", "popl %esi",
      "popl %ebp", "retl"], 48, []),
]


class StackWalk(unittest.TestCase):
    def test_frames(self) -> None:
        for title, lines, deepest, call_depths in FRAMES:
            with self.subTest(title):
                frame = analyse_function(*function(0, lines), image_base=0)
                self.assertEqual(frame.deepest, deepest)
                self.assertEqual([c.depth for c in frame.calls], call_depths)
                self.assertEqual(frame.notes, ())

    def _program(self, bodies: dict[int, list[str]],
                 pops: dict[int, int] | None = None) -> tuple[dict[int, Frame], dict[int, str]]:
        frames: dict[int, Frame] = {}
        names: dict[int, str] = {}
        for start, lines in bodies.items():
            frames[start] = analyse_function(*function(start, lines), image_base=0,
                                             pops_of=lambda rva: (pops or {}).get(rva, 0))
            names[start] = f"f{start:x}"
        return frames, names

    def test_call_chain_adds_return_addresses(self) -> None:
        # entry holds 8, calls f100 (+4), which holds 12 and calls a service (+4).
        frames, names = self._program({
            0x0: ["pushl %esi", "pushl %eax", "calll 0x100", "popl %eax", "popl %esi", "retl"],
            0x100: ["pushl %esi", "pushl %eax", "pushl %eax", "calll *12(%eax)", "addl $8, %esp", "popl %esi", "retl"],
        })
        self.assertEqual(deepest_from(0x0, frames, names).depth, 8 + 4 + 12 + 4)

    def test_callee_cleaned_arguments(self) -> None:
        # f100 removes its 8 bytes of arguments: the caller's later pushes start from 0 again.
        frames, _ = self._program({
            0x0: ["pushl %eax", "pushl %eax", "calll 0x100", "pushl %eax", "calll *(%eax)", "popl %eax", "retl"],
            0x100: ["retl $8"],
        }, pops={0x100: 8})
        self.assertEqual([c.depth for c in frames[0x0].calls], [8, 4])

    def test_tail_jump_into_another_function(self) -> None:
        frames, names = self._program({
            0x0: ["pushl %eax", "popl %eax", "jmp 0x100"],
            0x100: ["pushl %eax", "pushl %eax", "calll *(%eax)", "addl $8, %esp", "retl"],
        })
        self.assertEqual(deepest_from(0x0, frames, names).depth, 8 + 4)

    def test_recursion_has_no_bound(self) -> None:
        frames, names = self._program({0x0: ["pushl %eax", "calll 0x0", "popl %eax", "retl"]})
        with self.assertRaises(ValueError):
            deepest_from(0x0, frames, names)


if __name__ == "__main__":
    unittest.main()
