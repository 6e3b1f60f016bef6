# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How deep the stack goes, from the disassembly: every push, pop and esp
adjustment along every path of a function, the return address of each call,
and the deepest callee, added up along the call graph."""

import dataclasses
import re
from collections.abc import Callable, Iterable

from firmware.image_analysis.disassembly import Instruction, direct_target
from firmware.image_analysis.linker_map import Function

# Instructions of these shapes move esp by a known amount.
_PUSH = re.compile(r"^push(l|w|al|aw|fl|fw)?$")
_POP = re.compile(r"^pop(l|w|al|aw|fl|fw)?$")
_ESP_ADJUST = re.compile(r"^\$(-?\d+), %esp$")
_LEA_ESP = re.compile(r"^(-?\d*)\(%(esp|ebp)\), %esp$")
RETURN_ADDRESS = 4


@dataclasses.dataclass(frozen=True)
class CallSite:
    rva: int
    depth: int             # bytes below the function's return address, arguments included
    target: int | None     # RVA of a function of the image; None through a pointer
    tail: bool = False     # a jump: no return address of its own


@dataclasses.dataclass(frozen=True)
class Frame:
    """One function's own use of the stack."""
    deepest: int              # the most bytes it holds below its return address
    calls: tuple[CallSite, ...]
    pops_on_return: int       # bytes "ret $n" removes: the callee-cleaned arguments
    notes: tuple[str, ...]    # what the walk could not follow exactly


def analyse_function(instructions: list[Instruction], start: int, end: int, image_base: int,
                     pops_of: Callable[[int], int] = lambda rva: 0) -> Frame:
    """Walks every path from the first instruction; depth is measured in bytes
    below the return address (0 at entry). pops_of(rva) tells how many bytes a
    callee's own return removes."""
    at = {i.rva: i for i in instructions}
    seen: dict[int, int] = {}
    calls: dict[int, CallSite] = {}
    notes: list[str] = []
    returns: set[int] = set()
    deepest = 0
    work: list[tuple[int, int, int | None]] = [(start, 0, None)]  # (rva, depth, depth held in ebp)
    while work:
        rva, depth, ebp = work.pop()
        while rva in at:
            if rva in seen:
                if seen[rva] != depth:
                    notes.append(f"paths meet at {rva:#x} with {seen[rva]} and {depth} bytes")
                break
            seen[rva] = depth
            instruction = at[rva]
            mnemonic, operands = instruction.mnemonic, instruction.operands
            nxt = instruction.end
            if _PUSH.match(mnemonic):
                depth += 32 if mnemonic.startswith("pusha") else 2 if mnemonic.endswith("w") else 4
            elif _POP.match(mnemonic):
                depth -= 32 if mnemonic.startswith("popa") else 2 if mnemonic.endswith("w") else 4
            elif mnemonic in ("subl", "addl") and (match := _ESP_ADJUST.match(operands)):
                depth += int(match[1]) if mnemonic == "subl" else -int(match[1])
            elif mnemonic == "leal" and (match := _LEA_ESP.match(operands)):
                base = depth if match[2] == "esp" else ebp
                if base is None:
                    notes.append(f"esp from an unknown ebp at {rva:#x}")
                    base = depth
                depth = base - int(match[1] or 0)
            elif mnemonic == "movl" and operands == "%esp, %ebp":
                ebp = depth
            elif mnemonic == "movl" and operands == "%ebp, %esp" and ebp is not None:
                depth = ebp
            elif mnemonic == "leave" and ebp is not None:
                depth = ebp - 4
            elif operands.endswith("%esp") and not mnemonic.startswith(("cmp", "test")):
                notes.append(f"{mnemonic} {operands} at {rva:#x} not followed")
            deepest = max(deepest, depth)

            if mnemonic.startswith("call"):
                target = direct_target(instruction, image_base)
                calls[rva] = CallSite(rva, depth, target)
                depth -= pops_of(target) if target is not None else 0
            elif mnemonic.startswith("ret"):
                match = re.match(r"^\$(\d+)$", operands)
                returns.add(int(match[1]) if match else 0)
                break
            elif mnemonic.startswith("j"):
                target = direct_target(instruction, image_base)
                if target is None:
                    notes.append(f"indirect jump at {rva:#x} not followed")
                    break
                if not start <= target < end:
                    calls[rva] = CallSite(rva, depth, target, tail=True)
                    break
                if mnemonic == "jmp":
                    nxt = target
                else:
                    work.append((target, depth, ebp))
            elif mnemonic in ("int3", "ud2", "hlt"):
                break
            rva = nxt
    if len(returns) > 1:
        notes.append(f"returns pop different amounts: {sorted(returns)}")
    return Frame(deepest, tuple(sorted(calls.values(), key=lambda c: c.rva)), max(returns, default=0), tuple(notes))


def analyse_functions(functions: Iterable[Function], code: dict[int, list[Instruction]],
                      image_base: int) -> dict[int, Frame]:
    """Frames of all functions, by start RVA. A callee that removes its own
    arguments on return ("ret $n") changes its callers' depth after the call,
    so the returns are read first."""
    pops = {f.start: analyse_function(code[f.start], f.start, f.end, image_base).pops_on_return for f in functions}
    return {f.start: analyse_function(code[f.start], f.start, f.end, image_base, lambda rva: pops.get(rva, 0))
            for f in functions}


@dataclasses.dataclass(frozen=True)
class DeepestPath:
    depth: int
    path: tuple[str, ...]  # one line per function on the way down, the last where it is deepest


def deepest_from(entry: int, frames: dict[int, Frame], names: dict[int, str]) -> DeepestPath:
    """The deepest stack reachable from the entry, through the module's own calls;
    a call through a pointer (a platform service) costs its arguments and return address."""
    memo: dict[int, DeepestPath] = {}

    def visit(rva: int, active: tuple[int, ...]) -> DeepestPath:
        if rva in active:
            raise ValueError(f"recursion through {names.get(rva, hex(rva))}: no bound")
        if rva in memo:
            return memo[rva]
        frame = frames[rva]
        best = DeepestPath(frame.deepest, (f"{names[rva]}: {frame.deepest} at its deepest, calling nothing there",))
        for call in frame.calls:
            extra = 0 if call.tail else RETURN_ADDRESS
            if call.target is None:
                candidate = DeepestPath(call.depth + extra, (
                    f"{names[rva]}: {call.depth} at a call through a pointer, a platform service "
                    f"(+{extra} return address)",))
            elif call.target in frames:
                inner = visit(call.target, active + (rva,))
                how = "a jump to" if call.tail else "the call of"
                step = f"{names[rva]}: {call.depth} at {how} {names[call.target]} (+{extra} return address)"
                candidate = DeepestPath(call.depth + extra + inner.depth, (step,) + inner.path)
            else:
                raise ValueError(f"{names[rva]} calls {call.target:#x}, which is no function of the image")
            if candidate.depth > best.depth:
                best = candidate
        memo[rva] = best
        return best

    return visit(entry, ())
