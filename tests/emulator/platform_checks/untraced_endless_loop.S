// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that points the platform's #DB gate at an endless loop of
// its own and so leaves single-stepping at the next trap: every instruction
// is of a class the module may execute, yet only the host-side timeout can
// end it. The single-step trap follows every instruction, the stores to the
// gate too: written half by half, the gate would send the trap between them
// to a half-changed offset, into the platform's own code. So the gate keeps
// its low half and changes in one store of its high half, to the 64 KiB
// block past the image's, where that low half leads to the loop written first.
#include "check_entry.h"

CHECK_ENTRY
    subl $8, %esp
    sidtl 2(%esp)
    movl 4(%esp), %eax                      // the IDT base
    movzwl 8(%eax), %edx                    // gate 1 (#DB): offset 15:0, kept
    movl $_CheckEntry + 0x10000, %ecx
    andl $0xFFFF0000, %ecx
    orl %edx, %ecx                          // the loop's address
    movw $0xFEEB, (%ecx)                    // jmp . (EB FE)
    shrl $16, %ecx
    movw %cx, 14(%eax)                      // gate 1: offset 31:16, the next trap enters the loop
1:  jmp 1b                                  // reached only if the trap did not take the new gate
