// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "interrupt_table.h"

#include <cstddef>

#include "memory_check.h"

namespace platform {

namespace {

struct INTERRUPT_GATE {
  std::uint16_t OffsetLow;
  std::uint16_t Selector;
  std::uint8_t Reserved;
  std::uint8_t TypeAttributes;
  std::uint16_t OffsetHigh;
};
static_assert(sizeof(INTERRUPT_GATE) == 8);

constexpr std::uint16_t kCodeSelector = 0x08;
constexpr std::uint8_t kPresentRing0InterruptGate32 =
    0x8E; // P=1, DPL=0, type 0xE (clears IF and TF)
constexpr unsigned kVectors = 256;

struct __attribute__((packed)) IDTR_IMAGE {
  std::uint16_t Limit;
  std::uint32_t Base;
};
static_assert(sizeof(IDTR_IMAGE) == 6);

// The services pointer sits immediately below the first gate.
struct alignas(8) InterruptTableArea {
  std::uint32_t Padding;
  const void *ServicesPointer;
  INTERRUPT_GATE Gates[kVectors];
};
static_assert(offsetof(InterruptTableArea, Gates) - offsetof(InterruptTableArea, ServicesPointer) ==
              4);
static_assert(offsetof(InterruptTableArea, Gates) % 8 == 0);

InterruptTableArea Table;

} // namespace

extern "C" {
void DebugStub();
void UnexpectedInterruptStub();
#define DECLARE_FAULT_STUB(Vector) void FaultStub##Vector()
DECLARE_FAULT_STUB(0);
DECLARE_FAULT_STUB(2);
DECLARE_FAULT_STUB(3);
DECLARE_FAULT_STUB(4);
DECLARE_FAULT_STUB(5);
DECLARE_FAULT_STUB(6);
DECLARE_FAULT_STUB(7);
DECLARE_FAULT_STUB(8);
DECLARE_FAULT_STUB(9);
DECLARE_FAULT_STUB(10);
DECLARE_FAULT_STUB(11);
DECLARE_FAULT_STUB(12);
DECLARE_FAULT_STUB(13);
DECLARE_FAULT_STUB(14);
DECLARE_FAULT_STUB(15);
DECLARE_FAULT_STUB(16);
DECLARE_FAULT_STUB(17);
DECLARE_FAULT_STUB(18);
DECLARE_FAULT_STUB(19);
DECLARE_FAULT_STUB(20);
DECLARE_FAULT_STUB(21);
DECLARE_FAULT_STUB(22);
DECLARE_FAULT_STUB(23);
DECLARE_FAULT_STUB(24);
DECLARE_FAULT_STUB(25);
DECLARE_FAULT_STUB(26);
DECLARE_FAULT_STUB(27);
DECLARE_FAULT_STUB(28);
DECLARE_FAULT_STUB(29);
DECLARE_FAULT_STUB(30);
DECLARE_FAULT_STUB(31);
#undef DECLARE_FAULT_STUB
}

namespace {

using Stub = void (*)();

constexpr Stub kExceptionStubs[32] = {
    FaultStub0,  DebugStub,   FaultStub2,  FaultStub3,  FaultStub4,  FaultStub5,  FaultStub6,
    FaultStub7,  FaultStub8,  FaultStub9,  FaultStub10, FaultStub11, FaultStub12, FaultStub13,
    FaultStub14, FaultStub15, FaultStub16, FaultStub17, FaultStub18, FaultStub19, FaultStub20,
    FaultStub21, FaultStub22, FaultStub23, FaultStub24, FaultStub25, FaultStub26, FaultStub27,
    FaultStub28, FaultStub29, FaultStub30, FaultStub31,
};

void SetGate(unsigned Vector, Stub Handler) {
  const auto Offset = reinterpret_cast<std::uint32_t>(Handler);
  Table.Gates[Vector] = {static_cast<std::uint16_t>(Offset), kCodeSelector, 0,
                         kPresentRing0InterruptGate32, static_cast<std::uint16_t>(Offset >> 16)};
}

IDTR_IMAGE StoreIdtr() {
  IDTR_IMAGE Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return Idtr;
}

} // namespace

void InstallInterruptTable(const void *ServicesPointer) {
  for (unsigned Vector = 0; Vector < kVectors; ++Vector) {
    SetGate(Vector, Vector < 32 ? kExceptionStubs[Vector] : UnexpectedInterruptStub);
  }
  Table.ServicesPointer = ServicesPointer;
  NameMemory(reinterpret_cast<std::uint32_t>(&Table.ServicesPointer), 4,
             "the services pointer at IDT base - 4");
  NameMemory(reinterpret_cast<std::uint32_t>(Table.Gates), sizeof Table.Gates, "the IDT");
  const IDTR_IMAGE Idtr = {sizeof(Table.Gates) - 1, reinterpret_cast<std::uint32_t>(Table.Gates)};
  __asm__ volatile("lidt %0" : : "m"(Idtr));
}

std::uint32_t InterruptTableBase() {
  return StoreIdtr().Base;
}

std::uint32_t ServicesPointerBelowInterruptTable() {
  return *reinterpret_cast<const std::uint32_t *>(StoreIdtr().Base - 4);
}

} // namespace platform
