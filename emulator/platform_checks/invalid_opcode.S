// An entry point that executes an undefined opcode: a fault, never a pass.
// The base relocation makes the image relocatable, as the loader demands.
    .data
    .long _CheckEntry
    .text
    .globl _CheckEntry
_CheckEntry:
    ud2
