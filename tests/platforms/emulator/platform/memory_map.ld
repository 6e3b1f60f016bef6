/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The test platform's memory map, one figure a line. link.ld includes it and
   the platform reads the symbols (memory_map.h); the host reads this file too
   (emulator/host/memory_map.py), so ./run checks an address, and its --help
   states the limits, from the same figures before anything is built. Ranges
   run from a Start to the first address past them (End). */

/* The real-mode interrupt vectors and the BIOS data area. */
LowPageEnd = 0x1000;

/* The VGA hole: no RAM. */
VgaHoleStart = 0xA0000;
VgaHoleEnd = 0xC0000;

/* The platform's code, data and stack, from where link.ld places it. The link
   fails when the platform outgrows it. QEMU's TCG aborts when a watched byte
   shares a page with the stack the #DB frames go to, so it ends on a page. */
PlatformRegionStart = 0x200000;
PlatformRegionEnd = 0x240000;

/* Where the platform relocates the image, away from its preferred base. */
LoadAreaStart = 0x800000;
LoadAreaEnd = 0xC00000;

/* The end of RAM that QEMU's multiboot loader reports for the guest's 32 MiB
   (emulator/host/qemu_boot.py): the platform refuses to run with less. */
RamEnd = 0x1FE0000;
