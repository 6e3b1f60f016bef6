// An entry point that never returns: the step limit must call it a hang.
// The base relocation makes the image relocatable, as the loader demands.
    .data
    .long _CheckEntry
    .text
    .globl _CheckEntry
_CheckEntry:
1:  jmp 1b
