// An entry point that clears EFLAGS.TF and never returns: only the
// host-side timeout can end it.
// The base relocation makes the image relocatable, as the loader demands.
    .data
    .long _CheckEntry
    .text
    .globl _CheckEntry
_CheckEntry:
    pushfl
    andl $~0x100, (%esp)
    popfl
1:  jmp 1b
