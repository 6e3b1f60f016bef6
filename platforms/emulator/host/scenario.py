# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One scenario: what the platform around the module holds for one boot."""

from __future__ import annotations

import dataclasses

from platforms.module_rules import ADDRESS_SIZE

BOOT_ON_S3_RESUME = 0x11
EFI_DEVICE_ERROR = 0x80000007

# The fixed-range MTRRs of 0xE0000-0xFFFFF in address order, with the
# report's keys for them.
FIXED_MTRRS = (
    (0x26C, "MTRRfix4K_E0000", "mtrr_26c"),
    (0x26D, "MTRRfix4K_E8000", "mtrr_26d"),
    (0x26E, "MTRRfix4K_F0000", "mtrr_26e"),
    (0x26F, "MTRRfix4K_F8000", "mtrr_26f"),
)
MSR_SYSCFG = 0xC0010010
MSR_NAMES = {msr: name for msr, name, _ in FIXED_MTRRS} | {MSR_SYSCFG: "SYSCFG"}

# Distinct earlier values, none equal to the routed 0x1818181818181818.
DEFAULT_FIXED_MTRRS = (
    0x0505050505050505,
    0x1515151505050505,
    0x1515151515151515,
    0x0505050515151515,
)
# MtrrFixDramEn (bit 18) set, MtrrFixDramModEn (bit 19) clear, as firmware
# leaves it after setting up the legacy region.
DEFAULT_SYSCFG = 0x0000000000740000


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    boot_mode: int = BOOT_ON_S3_RESUME
    boot_mode_status: int = 0
    variable_ppi: str = "present"  # present | absent | decoy (the failed lookup leaves a pointer behind)
    variable: bool = True
    variable_size: int = ADDRESS_SIZE
    variable_status: int = 0
    address: int = 0x000E9A25
    pcd_ppi: str = "present"  # present | absent | null
    pcd: int = 3
    syscfg: int = DEFAULT_SYSCFG
    fixed_mtrrs: tuple[int, int, int, int] = DEFAULT_FIXED_MTRRS
    # A damaged copy of the image, for the loader's refusals (see image_variants).
    image_variant: str | None = None
    interrupts: bool = False  # EFLAGS.IF set at the entry, the interrupt controller masked
    idt: str = "low"  # low | high: above 16 MiB, where a 16-bit SIDT loses the base's top byte
    services_below_idt: str = "table"  # table | null: what IDT base - 4 holds
    entries: int = 1  # S3 entries in one boot, the PCD PPI moved before the second
    image_memory: str = "ram"  # ram | read-only: run in place from memory that drops writes
    instruction_classes: str = "checked"  # checked | unchecked (the platform's own checks only)

    def command_line(self) -> str:
        """The multiboot command line the platform parses."""
        words = [
            f"boot_mode=0x{self.boot_mode:08X}",
            f"boot_mode_status=0x{self.boot_mode_status:08X}",
            f"variable_ppi={self.variable_ppi}",
            f"variable={'present' if self.variable else 'absent'}",
            f"variable_size={self.variable_size}",
            f"variable_status=0x{self.variable_status:08X}",
            f"address=0x{self.address:08X}",
            f"pcd_ppi={self.pcd_ppi}",
            f"pcd=0x{self.pcd:08X}",
            f"syscfg=0x{self.syscfg:016X}",
        ]
        words += [f"{key}=0x{value:016X}" for (_, _, key), value in zip(FIXED_MTRRS, self.fixed_mtrrs)]
        words += [
            f"interrupts={'enabled' if self.interrupts else 'disabled'}",
            f"idt={self.idt}",
            f"services_below_idt={self.services_below_idt}",
            f"entries={self.entries}",
            f"image_memory={self.image_memory}",
            f"instruction_classes={self.instruction_classes}",
        ]
        return " ".join(words)


# What ./run boots when no option changes it.
DEFAULT_SCENARIO = Scenario("one S3 resume, legacy path")
