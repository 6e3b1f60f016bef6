# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The scenarios every test run boots, one fresh QEMU each."""

from __future__ import annotations

from platforms.emulator.host.scenario import EFI_DEVICE_ERROR, Scenario

S = Scenario

SCENARIOS: tuple[Scenario, ...] = (
    # Boot modes other than S3 resume: only GetBootMode is called.
    S("boot mode 0x00 (full configuration)", boot_mode=0x00),
    S("boot mode 0x05", boot_mode=0x05),
    S("boot mode 0x12 (S4 resume)", boot_mode=0x12),
    S("boot mode 0x111 (0x11 in the low byte only)", boot_mode=0x111),
    S("GetBootMode fails although it wrote 0x11", boot_mode_status=EFI_DEVICE_ERROR),
    # S3 resume, the update ending early.
    S("variable PPI missing", variable_ppi="absent"),
    S("variable PPI lookup fails, leaving a decoy pointer behind", variable_ppi="decoy"),
    S("variable missing", variable=False),
    S("variable of 8 bytes", variable_size=8),
    S("variable of 3 bytes", variable_size=3),
    S("variable of 0 bytes", variable_size=0),
    S("GetVariable fails although it filled the buffer", variable_status=EFI_DEVICE_ERROR),
    # Legacy path: address at or below 0xF0000.
    S("legacy path, low address in the first MiB", address=0x00045A5B),
    S("legacy path, 0xE0000", address=0x000E0000),
    S("legacy path, 0xE9A25", address=0x000E9A25),
    S("legacy path, 0xF0000 (the threshold itself)", address=0x000F0000),
    # Direct path: above 0xF0000.
    S("direct path, 0xF0001", address=0x000F0001),
    S("direct path, 0xFFFFF", address=0x000FFFFF),
    S("direct path, 0x100000 (first byte above 1 MiB)", address=0x00100000),
    S("direct path, above 1 MiB", address=0x01234567),
    # The value rule, on both paths.
    S("PCD 0", pcd=0),
    S("PCD 8", pcd=8),
    S("PCD 9 becomes 1", pcd=9),
    S("PCD 255 becomes 1", pcd=255),
    S("PCD 256 becomes 1", pcd=256),
    S("PCD with the top bit set keeps its low byte", pcd=0x80000005),
    S("PCD 0xFFFFFFF7 (negative) keeps its low byte", pcd=0xFFFFFFF7, address=0x000F0000),
    S("PCD 9 on the direct path", pcd=9, address=0x000F0001),
    S("PCD 8 on the direct path", pcd=8, address=0x01234567),
    # The PCD PPI cannot be had: nothing stored, routing still closed.
    S("PCD PPI missing, legacy path", pcd_ppi="absent"),
    S("PCD PPI handed back as null, legacy path", pcd_ppi="null"),
    S("PCD PPI missing, direct path", pcd_ppi="absent", address=0x000F0001),
    # SYSCFG as found, whatever bits 18 and 19 hold; the upper half kept.
    S("SYSCFG with MtrrFixDramEn and MtrrFixDramModEn set", syscfg=0x00000003000C0601),
    S("SYSCFG with MtrrFixDramEn and MtrrFixDramModEn clear", syscfg=0x0000000100300000),
    S("SYSCFG zero", syscfg=0),
    S(
        "other earlier fixed-range MTRR values",
        fixed_mtrrs=(0x1E1E1E1E1E1E1E1E, 0x0606060606060606, 0x0404040404040404, 0x0000000000000000),
    ),
    # EFLAGS.IF set at the entry, the interrupt controller masked: it must stay set.
    S("EFLAGS.IF set at the entry, legacy path", interrupts=True),
    S("EFLAGS.IF set at the entry, direct path", interrupts=True, address=0x00100000),
    S("EFLAGS.IF set at the entry, boot mode 0x00", interrupts=True, boot_mode=0x00),
    # The IDT above 16 MiB: the slot below it read through all 32 bits of the base.
    S("IDT above 16 MiB, legacy path", idt="high"),
    S("IDT above 16 MiB, direct path, EFLAGS.IF set", idt="high", address=0x01234567, interrupts=True),
    # IDT base - 4 holds null: no services table, so no PCD PPI and nothing stored.
    S("IDT base - 4 holds null, legacy path", services_below_idt="null"),
    S("IDT base - 4 holds null, direct path", services_below_idt="null", address=0x000F0001),
    # Two S3 entries in one boot, the PCD PPI moved before the second.
    S("two S3 entries, the PCD PPI moved between them, legacy path", entries=2),
    S("two S3 entries, the PCD PPI moved between them, direct path", entries=2, address=0x00100000),
    # Run in place from memory that drops writes, as from flash: the save slots
    # keep the image's zeros, so a register is routed only where that is its value.
    S("run in place from read-only memory, legacy path: nothing routed, nothing stored", image_memory="read-only"),
    S("run in place from read-only memory, direct path", image_memory="read-only", address=0x000F0001),
    S("run in place from read-only memory, MTRRfix4K_F0000 zero like its slot: routed, then put back",
      image_memory="read-only", fixed_mtrrs=(0x0505050505050505, 0x1515151505050505, 0, 0x0505050515151515)),
    S("run in place from read-only memory, MTRRfix4K_F0000 with a zero low half: its slot holds only that",
      image_memory="read-only", fixed_mtrrs=(0x0505050505050505, 0x1515151505050505, 0x1515151500000000,
                                             0x0505050515151515)),
    S("run in place from read-only memory, every fixed-range MTRR zero like its slot: stored",
      image_memory="read-only", fixed_mtrrs=(0, 0, 0, 0)),
    # The loader refuses what is not a relocatable PE32 i386 image.
    S("loader refuses a file without MZ", image_variant="no-mz"),
    S("loader refuses an x64 image", image_variant="machine-x64"),
    S("loader refuses a PE32+ optional header", image_variant="pe32-plus"),
    S("loader refuses an image without relocations", image_variant="relocations-stripped"),
    # The same for a TE image (booted only when the image is one).
    S("loader refuses a TE image without VZ", image_variant="te-no-vz"),
    S("loader refuses a TE image cut inside its header", image_variant="te-cut-short"),
    S("loader refuses an x64 TE image", image_variant="te-machine-x64"),
    S("loader refuses a TE StrippedSize that puts the headers over a section",
      image_variant="te-stripped-size-too-large"),
    S("loader refuses a TE StrippedSize smaller than the TE header", image_variant="te-stripped-size-below-header"),
    S("loader refuses a TE image without relocations", image_variant="te-no-relocations"),
    S("loader refuses a TE section whose raw data is outside the file", image_variant="te-section-outside-file"),
)
