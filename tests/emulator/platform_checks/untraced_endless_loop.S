// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that points the platform's #DB gate at an endless loop of
// its own and so leaves single-stepping at the next trap: every instruction
// is of a class the module may execute, yet only the host-side timeout can
// end it.
#include "check_entry.h"

CHECK_ENTRY
    subl $8, %esp
    sidtl 2(%esp)
    movl 4(%esp), %eax                      // the IDT base
    movl $1f, %ecx
    movw %cx, 8(%eax)                       // gate 1 (#DB): offset 15:0
    shrl $16, %ecx
    movw %cx, 14(%eax)                      //               offset 31:16
1:  jmp 1b
