// An entry point that returns stdcall-style, popping its two arguments.
// The base relocation makes the image relocatable, as the loader demands.
    .data
    .long _CheckEntry
    .text
    .globl _CheckEntry
_CheckEntry:
    xorl %eax, %eax
    ret $8
