// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "interrupt_table.h"

#include <cstddef>

#include "memory_check.h"
#include "memory_map.h"
#include "pei_services.h"
#include "run_end.h"

namespace platform {

namespace {

// Builds a 256-gate IDT with the services pointer just below it and decoys around that slot, then
// loads IDTR. The gates are filled first, because the place of one decoy is read back from gate 0;
// the slots follow, and LIDT comes last. Each area written is also marked in the memory
// comparison, so BeginMemoryPlan must have run before, as it resets that plan. The two readers at
// the end ask SIDT for the base instead of remembering it, and so show what the processor holds at
// that moment.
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

// Packed because LIDT and SIDT use a 6-byte operand with the base at offset 2; natural alignment
// would move Base to offset 4.
struct __attribute__((packed)) IDTR_IMAGE {
  std::uint16_t Limit;
  std::uint32_t Base;
};
static_assert(sizeof(IDTR_IMAGE) == 6);

// The services pointer sits immediately below the first gate, a decoy below it.
struct alignas(8) InterruptTableArea {
  const void *DecoyBelowSlot;
  const void *ServicesPointer;
  INTERRUPT_GATE Gates[kVectors];
};
static_assert(offsetof(InterruptTableArea, Gates) - offsetof(InterruptTableArea, ServicesPointer) ==
              4);
static_assert(offsetof(InterruptTableArea, Gates) - offsetof(InterruptTableArea, DecoyBelowSlot) ==
              8);
static_assert(offsetof(InterruptTableArea, Gates) % 8 == 0);
// Two 4-byte pointers and 256 gates of 8 bytes make 8 + 2048 = 2056 bytes.
static_assert(sizeof(InterruptTableArea) <= 0x1000, "the IDT above 16 MiB has one page");

InterruptTableArea LowTable;

// A 16-bit SIDT stores 24 bits of the base: bit 24 and above read as zero.
constexpr std::uint32_t kTopByteLost = 0x00FFFFFF;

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

// Indexed by vector. Entry 1 is DebugStub, since the #DB frame carries neither vector nor error
// code, unlike the frame of the other exceptions.
constexpr Stub kExceptionStubs[32] = {
    FaultStub0,  DebugStub,   FaultStub2,  FaultStub3,  FaultStub4,  FaultStub5,  FaultStub6,
    FaultStub7,  FaultStub8,  FaultStub9,  FaultStub10, FaultStub11, FaultStub12, FaultStub13,
    FaultStub14, FaultStub15, FaultStub16, FaultStub17, FaultStub18, FaultStub19, FaultStub20,
    FaultStub21, FaultStub22, FaultStub23, FaultStub24, FaultStub25, FaultStub26, FaultStub27,
    FaultStub28, FaultStub29, FaultStub30, FaultStub31,
};

// A gate holds the handler's address in two halves: 0x00123456 is stored as OffsetLow 0x3456 and
// OffsetHigh 0x0012.
void SetGate(InterruptTableArea &Table, unsigned Vector, Stub Handler) {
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

void InstallInterruptTable(const Scenario &Offered) {
  auto *const Table = Offered.HighIdt
                          ? reinterpret_cast<InterruptTableArea *>(MapFigure(HighIdtAreaStart))
                          : &LowTable;
  for (unsigned Vector = 0; Vector < kVectors; ++Vector) {
    // Vectors 0 to 31 are the processor's exceptions; the other 224 share one stub.
    SetGate(*Table, Vector, Vector < 32 ? kExceptionStubs[Vector] : UnexpectedInterruptStub);
  }
  // The first gate's low four bytes, read as the services pointer, point
  // where the platform puts a decoy's table pointer.
  const std::uint32_t AtBase =
      Table->Gates[0].OffsetLow | (static_cast<std::uint32_t>(Table->Gates[0].Selector) << 16);
  // The selector 0x08 forms the upper half, so the address is 0x0008xxxx, with xxxx the low half
  // of FaultStub0's address. Changing the selector or moving that stub moves the address too, and
  // the run must end here before the store below hits memory not set aside for it.
  if (AtBase != MapFigure(DecoyAtBaseStart)) {
    EndRun(RunEnd::Abnormal,
           "refused the first gate does not lead to the decoy at DecoyAtBaseStart");
  }
  // Volatile: the address is a linker figure's, which the compiler takes for a constant object.
  *reinterpret_cast<const void *volatile *>(AtBase) = *DecoyServices(DecoySlot::AtBase);
  MarkMemory(AtBase, MapFigure(DecoyAtBaseEnd), RegionKind::Copied, "the decoy at IDT base + 0");
  // A slot below the base holds a pointer to the table pointer, so the result is stored as it is.
  // At IDT base + 0 and at address 0 the location itself plays the table pointer, which is why
  // those stores dereference the result first.
  Table->DecoyBelowSlot = DecoyServices(DecoySlot::BelowSlot);
  Table->ServicesPointer = Offered.ServicesBelowIdt ? IdtServices() : nullptr;
  if (!Offered.ServicesBelowIdt) {
    // Where that null pointer leads, a decoy's table pointer: using it is
    // named, not a fault.
    *reinterpret_cast<const void *volatile *>(std::uintptr_t{0}) = *DecoyServices(DecoySlot::Null);
    MarkMemory(0, 4, RegionKind::Copied, "the decoy at address 0");
  }
  const auto Base = reinterpret_cast<std::uint32_t>(Table->Gates);
  const auto Area = reinterpret_cast<std::uint32_t>(Table);
  MarkMemory(Area, Area + sizeof *Table, RegionKind::Copied, "the IDT and its slots");
  NameMemory(Base - 8, 4, "the decoy at IDT base - 8");
  NameMemory(Base - 4, 4, "the services pointer at IDT base - 4");
  NameMemory(Base, sizeof Table->Gates, "the IDT");
  // True only for a base at or above 16 MiB. A base of 0x01200008, for example, is cut to
  // 0x00200008, and the slot read by mistake is then 0x00200004.
  if ((Base & kTopByteLost) != Base) {
    const std::uint32_t Slot = (Base & kTopByteLost) - 4;
    if (Slot < MapFigure(LoadAreaStart) + 0x10000 || Slot + 4 > MapFigure(LoadAreaEnd)) {
      EndRun(RunEnd::Abnormal,
             "refused the IDT base less 16 MiB must lie in the load area, past the image");
    }
    *reinterpret_cast<const void *volatile *>(Slot) = DecoyServices(DecoySlot::TopByteLost);
    MarkMemory(Slot, Slot + 4, RegionKind::Copied,
               "the decoy at IDT base - 4 with the top byte lost");
  }
  // The limit is the offset of the last valid byte, not the size: 256 * 8 - 1 = 2047.
  const IDTR_IMAGE Idtr = {sizeof(Table->Gates) - 1, Base};
  __asm__ volatile("lidt %0" : : "m"(Idtr));
}

std::uint32_t InterruptTableBase() {
  return StoreIdtr().Base;
}

// Follows the base loaded in IDTR, so it finds the platform's slot only after
// InstallInterruptTable; the result is 0 when the scenario leaves the slot null.
std::uint32_t ServicesPointerBelowInterruptTable() {
  return *reinterpret_cast<const std::uint32_t *>(StoreIdtr().Base - 4);
}

} // namespace platform
