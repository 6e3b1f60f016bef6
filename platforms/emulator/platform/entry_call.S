// SPDX-License-Identifier: BSD-2-Clause-Patent
// uint32_t CallEntryPointStepped(EntryPoint, FileHandle, PeiServices)
//
// Takes the memory snapshot and the processor state, sets EFLAGS.TF, so that
// the first single-step trap arrives at the entry point's first instruction,
// and calls it. The #DB handler clears TF when the trap reaches
// EntryPointReturn. The
// registers are kept in memory on both sides, so a module that breaks the
// calling convention is reported rather than crashing the platform, and the
// memory is compared before anything of the platform's frames can change.

#define EFLAGS_TF 0x100
#define ARGUMENTS_SIZE 8

    .section .bss.call_state, "aw", @nobits
    .balign 4
    .globl EntryRegistersBefore
    .globl EntryRegistersAfter
EntryRegistersBefore:
    .skip 24                                 // EBX, ESI, EDI, EBP, ESP, EFLAGS
EntryRegistersAfter:
    .skip 24
CallerFramePointer:
    .skip 4

    .text
    .globl CallEntryPointStepped
    .globl EntryPointReturn
CallEntryPointStepped:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %ebp, CallerFramePointer
    pushl 16(%ebp)                           // PeiServices
    pushl 12(%ebp)                           // FileHandle
    movl %esp, %eax
    pushl $ARGUMENTS_SIZE
    pushl %eax
    call SnapshotMemory                      // cdecl: EBX, ESI, EDI, EBP kept
    addl $8, %esp
    call CaptureStateBefore                  // segment, control, debug registers, MSRs
    movl 8(%ebp), %ecx                       // EntryPoint
    movl %ebx, EntryRegistersBefore + 0
    movl %esi, EntryRegistersBefore + 4
    movl %edi, EntryRegistersBefore + 8
    movl %ebp, EntryRegistersBefore + 12
    movl %esp, EntryRegistersBefore + 16
    pushfl
    popl EntryRegistersBefore + 20
    pushfl
    orl $EFLAGS_TF, (%esp)
    popfl
    call *%ecx
EntryPointReturn:
    movl %ebx, EntryRegistersAfter + 0
    movl %esi, EntryRegistersAfter + 4
    movl %edi, EntryRegistersAfter + 8
    movl %ebp, EntryRegistersAfter + 12
    movl %esp, EntryRegistersAfter + 16
    pushfl
    popl EntryRegistersAfter + 20
    pushfl
    andl $~EFLAGS_TF, (%esp)
    popfl
    cld
    movl CallerFramePointer, %ebp
    leal -(12 + ARGUMENTS_SIZE)(%ebp), %esp  // back at the arguments
    pushl %eax                               // the entry point's status
    call CaptureStateAfter
    call CompareMemory
    popl %eax
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret                                      // EAX: the entry point's status
