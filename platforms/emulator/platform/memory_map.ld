/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The test platform's memory map, one figure a line. link.ld includes it and
   the platform reads the symbols (memory_map.h); the host reads this file too
   (emulator/host/memory_map.py), so ./run checks an address, and its --help
   states the limits, from the same figures before anything is built. Ranges
   run from a Start to the first address past them (End). */

/* The real-mode interrupt vectors and the BIOS data area. */
LowPageEnd = 0x1000;

/* A services pointer read at IDT base + 0 is the first gate's low four bytes,
   the #DE stub's offset (its low half) and the code selector: link.ld places
   the stub so that they are this address, where the platform leaves a decoy. */
CodeSelector = 0x08;
DecoyAtBaseStart = 0x80100;
DecoyAtBaseEnd = 0x80104;

/* The VGA hole: no RAM. */
VgaHoleStart = 0xA0000;
VgaHoleEnd = 0xC0000;

/* Where an image runs in place from memory that drops writes, as flash does:
   one 16 KiB segment of the legacy region, which the i440FX's PAM3 makes
   read-only after the image is loaded. */
InPlaceAreaStart = 0xD0000;
InPlaceAreaEnd = 0xD4000;

/* The platform's code, data and stack, from where link.ld places it. The link
   fails when the platform outgrows it. QEMU's TCG aborts when a watched byte
   shares a page with the stack the #DB frames go to, so it ends on a page. */
PlatformRegionStart = 0x200000;
PlatformRegionEnd = 0x240000;

/* Where the platform relocates the image, away from its preferred base. */
LoadAreaStart = 0x800000;
LoadAreaEnd = 0xC00000;

/* Where the IDT goes when a scenario puts it above 16 MiB. Its base less
   16 MiB lies in the load area, where the platform leaves a decoy for a
   services pointer read with the base's top byte dropped (a 16-bit SIDT). */
HighIdtAreaStart = 0x18F0000;
HighIdtAreaEnd = 0x18F1000;

/* The end of RAM that QEMU's multiboot loader reports for the guest's 32 MiB
   (emulator/host/qemu_boot.py): the platform refuses to run with less. */
RamEnd = 0x1FE0000;
