// An entry point that returns with EBX, callee-saved in cdecl, changed.
// The base relocation makes the image relocatable, as the loader demands.
    .data
    .long _CheckEntry
    .text
    .globl _CheckEntry
_CheckEntry:
    xorl %ebx, %ebx
    notl %ebx
    xorl %eax, %eax
    ret
