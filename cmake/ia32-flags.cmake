# SPDX-License-Identifier: BSD-2-Clause-Patent
# The compile flags every IA-32 build shares: the PEIM through clang and
# through GCC, the real-firmware tests' platform PEIM and the emulator's
# bare-metal platform. Flags only one compiler or one build understands stay
# with that build.

# Firmware runs before anyone has set up x87, MMX or SSE state: an i686-class
# integer instruction set and nothing else.
set(IA32_INSTRUCTION_SET -march=i686 -mno-mmx -mno-sse -mno-80387)

set(IA32_COMPILE_OPTIONS
    ${IA32_INSTRUCTION_SET}
    # Code with nothing under it: no C or C++ runtime, so no exceptions, RTTI,
    # stack-protector canary or unwind tables.
    -ffreestanding
    -fno-exceptions
    -fno-rtti
    -fno-stack-protector
    -fno-asynchronous-unwind-tables
    -fno-unwind-tables
    -Wall -Wextra -Werror)

# A PEIM's PE32 image, which may run in place from flash, where no loader
# clears a .bss: zero-initialized data gets file bytes.
set(IA32_PEIM_OPTIONS
    ${IA32_COMPILE_OPTIONS}
    -mno-stack-arg-probe           # no __chkstk: the PE targets' stack probe is a runtime routine
    -fno-zero-initialized-in-bss)

# lld-link's flags for a PE32 image a PEI Foundation loads: a boot-service
# driver's subsystem, nothing linked in but the objects, sections and file
# aligned to 32 bytes so that the image lies in the file as in memory.
set(IA32_PE_LINK_FLAGS
    /subsystem:efi_boot_service_driver
    /nodefaultlib
    /driver
    /align:32
    /filealign:32
    /timestamp:0)                  # reproducible bytes, without a debug directory
