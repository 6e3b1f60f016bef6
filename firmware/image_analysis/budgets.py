# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The budgets the built image must meet, in bytes: the PE32 and TE files, and the
deepest stack below the return address into the PEI Foundation, counted from the
entry point. The image checks fail on an overrun; the size report shows each."""

PE32_FILE_BUDGET = 1056
TE_FILE_BUDGET = 736
# Both were 32 bytes lower until the save slots were read back before the
# routing: what that costs each file, measured, and no more.
BUDGET_RAISE = 32
BUDGET_RAISED_FOR = "the read-back of the save slots"
STACK_BUDGET = 64
# The function the stack is counted from: the module's entry point.
ENTRY_POINT = "WakeUpTypeEntryPoint"
