# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The budgets of the built image: the PE32 and TE files' sizes and the
deepest stack the entry point reaches, each against its limit."""

import pathlib

from firmware.image_analysis import budgets
from firmware.image_analysis.stack_depth import DeepestPath, analyse_functions, deepest_from
from tests.image.artifacts import Artifacts


def deepest_stack(a: Artifacts) -> DeepestPath:
    """The deepest stack below the return address into the PEI Foundation, with its path."""
    code = {f.start: a.code[f.symbol.name] for f in a.functions}
    frames = analyse_functions(a.functions, code, a.pe.image_base)
    names = {f.start: f.symbol.identifier for f in a.functions}
    entries = [f for f in a.functions if f.symbol.identifier == budgets.ENTRY_POINT]
    if len(entries) != 1:
        raise ValueError(f"the map has {len(entries)} functions named {budgets.ENTRY_POINT}")
    return deepest_from(entries[0].start, frames, names)


def _over(what: str, value: int, budget: int) -> list[str]:
    if value <= budget:
        return []
    return [f"{what} is {value} bytes, over its budget of {budget} by {value - budget}"]


def check_budgets(a: Artifacts) -> list[str]:
    """PE32 file <= 1056 bytes, TE file <= 736 bytes, deepest stack <= 64 bytes."""
    deepest = deepest_stack(a)
    problems = _over(f"the PE32 file {pathlib.Path(a.image_path).name}", len(a.image), budgets.PE32_FILE_BUDGET)
    problems += _over(f"the TE file {pathlib.Path(a.te_path).name}", len(a.te), budgets.TE_FILE_BUDGET)
    stack = _over(f"the deepest stack from {budgets.ENTRY_POINT}", deepest.depth, budgets.STACK_BUDGET)
    return problems + [line + f" ({'; '.join(deepest.path)})" for line in stack]
