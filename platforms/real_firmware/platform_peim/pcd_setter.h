// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PCD PPI as far as the test platform PEIM uses it: the table up to its
// 64-bit setter. The module reads the table only up to Get32, so its header
// stops there; these slots belong to the tests alone.
#pragma once

#include "pei_access/pei_interfaces.h"

using TEST_PCD_GET_SIZE = UINTN(EFIAPI *)(IN UINTN TokenNumber);
using TEST_PCD_SET32 = EFI_STATUS(EFIAPI *)(IN UINTN TokenNumber, IN UINT32 Value);
// A plain 64-bit integer for the by-value argument: passed on the stack at
// 4-byte alignment, as IA-32 firmware passes it.
using TEST_PCD_SET64 = EFI_STATUS(EFIAPI *)(IN UINTN TokenNumber, IN unsigned long long Value);
using TEST_PCD_UNUSED = void(EFIAPI *)();

struct TEST_PCD_PPI {
  TEST_PCD_UNUSED SetSku;
  TEST_PCD_UNUSED Get8;
  TEST_PCD_UNUSED Get16;
  TEST_PCD_UNUSED Get32;
  TEST_PCD_UNUSED Get64;
  TEST_PCD_UNUSED GetPtr;
  TEST_PCD_UNUSED GetBool;
  TEST_PCD_GET_SIZE GetSize;
  TEST_PCD_UNUSED Get8Ex;
  TEST_PCD_UNUSED Get16Ex;
  TEST_PCD_UNUSED Get32Ex;
  TEST_PCD_UNUSED Get64Ex;
  TEST_PCD_UNUSED GetPtrEx;
  TEST_PCD_UNUSED GetBoolEx;
  TEST_PCD_UNUSED GetSizeEx;
  TEST_PCD_UNUSED Set8;
  TEST_PCD_UNUSED Set16;
  TEST_PCD_SET32 Set32;
  TEST_PCD_SET64 Set64;
};
static_assert(offsetof(TEST_PCD_PPI, Get32) == offsetof(PCD_PPI, Get32));
static_assert(offsetof(TEST_PCD_PPI, GetSize) == 28);
static_assert(offsetof(TEST_PCD_PPI, Set8) == 60);
static_assert(offsetof(TEST_PCD_PPI, Set32) == 68);
static_assert(offsetof(TEST_PCD_PPI, Set64) == 72);
