// SPDX-License-Identifier: BSD-2-Clause-Patent
// The entry point of every check image, CheckEntry. The data word holding its
// address gets a base relocation, which makes the image relocatable, as the
// platform's loader demands.
#define CHECK_ENTRY                                                                                \
  .data;                                                                                           \
  .long _CheckEntry;                                                                               \
  .text;                                                                                           \
  .globl _CheckEntry;                                                                              \
  _CheckEntry:
