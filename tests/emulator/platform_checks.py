# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Images that misbehave on purpose (tests/emulator/platform_checks/*.S,
built by tests/emulator/CMakeLists.txt): each must fail with the named problems, so that a hang,
a fault, a broken calling convention or a change of processor state inside the module never passes."""

from __future__ import annotations

import dataclasses

from platforms.emulator.host.qemu_boot import KERNEL_PATH
from platforms.emulator.host.scenario import Scenario
from platforms.emulator.host.scenario import DEFAULT_SCENARIO

# The state checks behind the instruction check: booted with it off.
UNCHECKED = dataclasses.replace(DEFAULT_SCENARIO, instruction_classes="unchecked")


@dataclasses.dataclass(frozen=True)
class PlatformCheck:
    image: str  # build/emulator/checks/<image>.efi
    caught_by: tuple[str, ...]  # words that the problems must contain, each in one of them
    timeout: float | None = None  # seconds, for the hang that only the host can end
    scenario: Scenario = DEFAULT_SCENARIO
    padding: int = 0  # zero bytes after the image: a module file that long


# The module file on the load area: from where QEMU puts it, after the
# platform, 6 MiB reach 0x800000.
LOAD_AREA_REACHED = 6 << 20


PLATFORM_CHECKS = (
    PlatformCheck("endless_loop", ("did not return within 2000000 single steps",)),
    PlatformCheck("untraced_endless_loop", ("did not end within 3 s",), timeout=3.0),
    PlatformCheck("invalid_opcode", ("UD2, an undefined instruction", "image offset +0x0200")),
    PlatformCheck("divide_error", ("the module faulted: #DE (vector 0) at image offset",)),
    PlatformCheck("changes_state", ("CR0 changed across the call", "CD (bit 30) set", "DR3 changed",
                                    "FS changed", "GDTR (base/limit) changed", "MSR MTRRdefType (0x2FF) changed",
                                    "AC (bit 18) set", "IF (bit 9) cleared", "cleared EFLAGS.TF"),
                  scenario=dataclasses.replace(UNCHECKED, interrupts=True)),
    PlatformCheck("sidt_16_bit", ("IDT base - 4 with the base's top byte lost, as a 16-bit SIDT loses it",),
                  scenario=dataclasses.replace(UNCHECKED, idt="high")),
    PlatformCheck("sidt_16_bit", ("SIDT with a 16-bit operand size (it stores only 24 bits of the IDT base)",),
                  scenario=dataclasses.replace(DEFAULT_SCENARIO, idt="high")),
    PlatformCheck("services_below_slot", ("the services pointer was read from IDT base - 8, a decoy",)),
    PlatformCheck("pops_arguments", ("ESP differs after the entry point returned",)),
    PlatformCheck("clobbers_ebx", ("did not preserve EBX",)),
    PlatformCheck("calls_install_ppi", ("the module called entry.InstallPpi",)),
    PlatformCheck("callee_cleans", ("wrong calling convention, callee-cleans (stdcall)",)),
    PlatformCheck("stray_store", ("in the IDT+0x0000, changed from",)),
    PlatformCheck("endless_loop", ("lies on the load area, where the image is loaded",), padding=LOAD_AREA_REACHED),
)

# Every check runs with each of these paths to the same kernel file. The
# multiboot command line starts with the path; QEMU puts its information, the
# line and the module file after the platform by the line's length, the
# module file on the page past the platform's region from about 4000 bytes
# on. Wherever they lie, the platform must behave the same.
KERNEL_PATHS = tuple("./" * repeats + KERNEL_PATH for repeats in (0, 500, 2000))
