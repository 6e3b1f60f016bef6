// SPDX-License-Identifier: BSD-2-Clause-Patent
// Interrupt entry stubs. #DB returns to the interrupted code (single-step
// and watchpoint tracing); every other vector ends the run with a report.

    .text

// Vectors 0-31 except #DB: push a zero error code where the processor
// pushes none, then the vector.
.macro FAULT_STUB vector, has_error_code
    .globl FaultStub\vector
FaultStub\vector:
    .if \has_error_code == 0
    pushl $0
    .endif
    pushl $\vector
    jmp FaultCommon
.endm

// #DE's stub where link.ld puts it: the first gate's low four bytes (this
// offset's low half and the code selector) are an address the platform
// keeps a decoy at, for a services pointer read at IDT base + 0.
    .section .text.divide_error_stub, "ax"
FAULT_STUB 0, 0
    .text
FAULT_STUB 2, 0
FAULT_STUB 3, 0
FAULT_STUB 4, 0
FAULT_STUB 5, 0
FAULT_STUB 6, 0
FAULT_STUB 7, 0
FAULT_STUB 8, 1
FAULT_STUB 9, 0
FAULT_STUB 10, 1
FAULT_STUB 11, 1
FAULT_STUB 12, 1
FAULT_STUB 13, 1
FAULT_STUB 14, 1
FAULT_STUB 15, 0
FAULT_STUB 16, 0
FAULT_STUB 17, 1
FAULT_STUB 18, 0
FAULT_STUB 19, 0
FAULT_STUB 20, 0
FAULT_STUB 21, 1
FAULT_STUB 22, 0
FAULT_STUB 23, 0
FAULT_STUB 24, 0
FAULT_STUB 25, 0
FAULT_STUB 26, 0
FAULT_STUB 27, 0
FAULT_STUB 28, 0
FAULT_STUB 29, 1
FAULT_STUB 30, 1
FAULT_STUB 31, 0

    .globl UnexpectedInterruptStub
UnexpectedInterruptStub:
    pushl $0
    pushl $0xFF
    jmp FaultCommon

FaultCommon:
    pushal
    cld
    pushl %esp                               // FaultFrame*
    call FaultHandler                        // does not return

// #DB. On QEMU a watchpoint hit during single-stepping arrives as a second
// #DB at this stub's first instruction; DebugExceptionHandler knows the
// stub's extent (DebugStub..DebugStubEnd) to tell that case apart.
    .globl DebugStub
    .globl DebugStubEnd
DebugStub:
    pushal
    cld
    pushl %esp                               // DebugFrame*
    call DebugExceptionHandler
    addl $4, %esp
    popal
    iretl
DebugStubEnd:
