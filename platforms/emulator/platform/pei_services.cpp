// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "pei_services.h"

#include "crc32.h"
#include "debug_console.h"
#include "event_report.h"
#include "firmware_calls.h"
#include "memory_check.h"
#include "pcd_ppi.h"
#include "trap_slots.h"
#include "variable_ppi.h"

namespace platform {

namespace {

// Builds six PEI services tables and answers the calls that arrive through them as the scenario
// prescribes. The two served functions are templates on TableId, so a call knows at compile time
// which table it came through and puts that table's name in its event. Callers are given the
// address of an element of TablePointers rather than of a table, and EventServicesPointer
// recognises a pointer by that address. OfferPeiServices has to run first: it sets Offer, which
// the handlers read, and fills the tables.
struct TableHeaderImage {
  std::uint64_t Signature;
  std::uint32_t Revision;
  std::uint32_t HeaderSize;
  std::uint32_t Crc32;
  std::uint32_t Reserved;
};
static_assert(sizeof(TableHeaderImage) == sizeof(EFI_TABLE_HEADER));

// Lays the function members out as an array, so that traps and served functions can be placed by
// slot number; 28 slots of 4 bytes after the header make 24 + 112 = 136 bytes.
struct ServicesTableImage {
  TableHeaderImage Hdr;
  const void *Slots[kPeiServicesSlots];
};
static_assert(sizeof(ServicesTableImage) == sizeof(EFI_PEI_SERVICES));

constexpr std::uint64_t kPeiServicesSignature = 0x5652455320494550; // "PEI SERV"
constexpr std::uint32_t kPeiServicesRevision = (1u << 16) | 70;     // PI 1.70

// The values index Tables, TablePointers and kTableNames alike, so all three share this order. The
// decoys start at 2 and follow the order of DecoySlot, which DecoyServices relies on.
enum class TableId : std::uint8_t {
  EntryPoint,
  Idt,
  DecoyBelowSlot,
  DecoyAtBase,
  DecoyTopByteLost,
  DecoyNull
};
constexpr unsigned kTables = 6;
constexpr const char *kTableNames[kTables] = {
    "entry", "idt", "decoy-below-slot", "decoy-at-base", "decoy-top-byte-lost", "decoy-null"};
constexpr bool IsDecoy(TableId Table) {
  return Table != TableId::EntryPoint && Table != TableId::Idt;
}

// Points at the caller's scenario, not at a copy, so that object must outlive the calls made
// through the tables.
const Scenario *Offer;
ServicesTableImage Tables[kTables];
const ServicesTableImage *TablePointers[kTables] = {&Tables[0], &Tables[1], &Tables[2],
                                                    &Tables[3], &Tables[4], &Tables[5]};
void *UnusedPpiDescriptor; // what a caller asking for the descriptor gets

constexpr const char *TableName(TableId Table) {
  return kTableNames[static_cast<unsigned>(Table)];
}

void BeginCall(TableId Table, const char *Function, const void *Services) {
  BeginEvent("call");
  EventText("function", TableName(Table));
  PrintChar('.');
  Print(Function);
  EventServicesPointer("services", Services);
}

void EventGuid(const void *Guid) {
  if (Guid == nullptr) {
    EventText("guid", "null");
  } else if (GuidIs(Guid, kReadOnlyVariable2PpiGuid)) {
    EventText("guid", "ReadOnlyVariable2");
  } else if (GuidIs(Guid, kPcdPpiGuid)) {
    EventText("guid", "Pcd");
  } else {
    // The bytes go out in memory order, so a first field of 0x11223344 reads 44332211.
    const auto *Bytes = static_cast<const std::uint8_t *>(Guid);
    EventText("guid", "");
    for (unsigned Index = 0; Index < 16; ++Index) {
      PrintHex(Bytes[Index], 2);
    }
  }
}

// The table affects only the name in the event: the decoys give the same mode and status as the
// other two.
template <TableId Table>
FirmwareStatus FIRMWARE_CALL GetBootMode(const void *Services, std::uint32_t *BootMode) {
  BeginCall(Table, "GetBootMode", Services);
  EventPresence("mode", BootMode);
  EndEvent();
  // Written even when the call reports a failure: a caller must not
  // act on the mode then.
  if (BootMode != nullptr) {
    *BootMode = Offer->BootMode;
  }
  return Offer->BootModeStatus;
}

template <TableId Table> const void *FindPcdPpi(FirmwareStatus &Status) {
  // The entry-point table has a PPI of its own and ignores the scenario's PcdPpi setting.
  if (Table == TableId::EntryPoint) {
    Status = kSuccess;
    return EntryTablePcdPpi();
  }
  switch (Offer->PcdPpi) {
  case PcdPpiOffer::Present:
    Status = kSuccess;
    return PlatformPcdPpi();
  // LocatePpi then stores null in *Ppi and still returns kSuccess.
  case PcdPpiOffer::Null:
    Status = kSuccess;
    return nullptr;
  case PcdPpiOffer::Absent:
    break;
  }
  Status = kNotFound;
  return nullptr;
}

template <TableId Table>
FirmwareStatus FIRMWARE_CALL LocatePpi(const void *Services, const void *Guid,
                                       FirmwareUintn Instance, void **PpiDescriptor, void **Ppi) {
  BeginCall(Table, "LocatePpi", Services);
  EventGuid(Guid);
  EventDecimal("instance", Instance);
  EventPresence("descriptor", PpiDescriptor);
  EventPresence("ppi", Ppi);
  EndEvent();
  // Tested before the decoy check, so a null Ppi gives kInvalidParameter through a decoy table
  // too.
  if (Ppi == nullptr) {
    return kInvalidParameter;
  }
  // Stays in force for an unknown or null GUID, an Instance other than 0 and an absent PPI, so
  // these need no branch of their own.
  FirmwareStatus Status = kNotFound;
  const void *Found = nullptr;
  if (IsDecoy(Table)) {
    return kNotFound; // its call has named the wrong slot
  }
  if (Instance == 0 && GuidIs(Guid, kReadOnlyVariable2PpiGuid)) {
    switch (Offer->VariablePpi) {
    case VariablePpiOffer::Present:
      Status = kSuccess;
      Found = PlatformVariablePpi();
      break;
    case VariablePpiOffer::Decoy:
      // A failed lookup that leaves a pointer behind: it must not be used.
      *Ppi = const_cast<void *>(DecoyVariablePpi());
      return kNotFound;
    case VariablePpiOffer::Absent:
      break;
    }
  } else if (Instance == 0 && GuidIs(Guid, kPcdPpiGuid)) {
    Found = FindPcdPpi<Table>(Status);
  }
  if (Status != kSuccess) {
    return Status; // the pointer is left as the caller had it
  }
  *Ppi = const_cast<void *>(Found);
  if (PpiDescriptor != nullptr) {
    *PpiDescriptor = &UnusedPpiDescriptor;
  }
  return kSuccess;
}

template <TableId Table, TrapTable Traps>
void FillTable(const char *LocateName, const char *BootModeName) {
  ServicesTableImage &Image = Tables[static_cast<unsigned>(Table)];
  // The traps go in first and the two served slots are written over them; the other way round, the
  // traps would replace the handlers.
  FillWithTraps<Traps>(Image.Slots);
  constexpr LocatePpiFunction Locate = &LocatePpi<Table>;
  constexpr GetBootModeFunction BootMode = &GetBootMode<Table>;
  Image.Slots[kLocatePpiSlot] = reinterpret_cast<const void *>(Locate);
  Image.Slots[kGetBootModeSlot] = reinterpret_cast<const void *>(BootMode);
  Serve(Locate, LocateName);
  Serve(BootMode, BootModeName);
  // The checksum covers the whole table, its own field included, so that field is 0 while the sum
  // is taken and receives the result afterwards. A slot changed after this point would leave the
  // checksum stale.
  Image.Hdr = {kPeiServicesSignature, kPeiServicesRevision, sizeof(ServicesTableImage), 0, 0};
  Image.Hdr.Crc32 = Crc32(reinterpret_cast<const std::uint8_t *>(&Image), sizeof(Image));
}

} // namespace

void OfferPeiServices(const Scenario &Offered) {
  Offer = &Offered;
  OfferVariablePpi(Offered);
  OfferPcdPpis(Offered);
  FillTable<TableId::EntryPoint, TrapTable::EntryServices>("entry.LocatePpi", "entry.GetBootMode");
  FillTable<TableId::Idt, TrapTable::IdtServices>("idt.LocatePpi", "idt.GetBootMode");
  FillTable<TableId::DecoyBelowSlot, TrapTable::DecoyServices>("decoy-below-slot.LocatePpi",
                                                               "decoy-below-slot.GetBootMode");
  FillTable<TableId::DecoyAtBase, TrapTable::DecoyServices>("decoy-at-base.LocatePpi",
                                                            "decoy-at-base.GetBootMode");
  FillTable<TableId::DecoyTopByteLost, TrapTable::DecoyServices>("decoy-top-byte-lost.LocatePpi",
                                                                 "decoy-top-byte-lost.GetBootMode");
  FillTable<TableId::DecoyNull, TrapTable::DecoyServices>("decoy-null.LocatePpi",
                                                          "decoy-null.GetBootMode");
  NameMemory(reinterpret_cast<std::uint32_t>(&Tables[0]), sizeof Tables[0],
             "the entry-point services table");
  NameMemory(reinterpret_cast<std::uint32_t>(&Tables[1]), sizeof Tables[1],
             "the services table at IDT base - 4");
  NameMemory(reinterpret_cast<std::uint32_t>(&Tables[2]), sizeof Tables[2] * 4,
             "the decoy services tables");
  NameMemory(reinterpret_cast<std::uint32_t>(&TablePointers), sizeof TablePointers,
             "the services table pointers");
}

const EFI_PEI_SERVICES **EntryPointServices() {
  return reinterpret_cast<const EFI_PEI_SERVICES **>(&TablePointers[0]);
}

const EFI_PEI_SERVICES **IdtServices() {
  return reinterpret_cast<const EFI_PEI_SERVICES **>(&TablePointers[1]);
}

// Skips the entry and IDT tables: BelowSlot (0) selects element 2 and Null (3) element 5.
const EFI_PEI_SERVICES **DecoyServices(DecoySlot Slot) {
  return reinterpret_cast<const EFI_PEI_SERVICES **>(
      &TablePointers[2 + static_cast<unsigned>(Slot)]);
}

// Compares with the address of a TablePointers element, not with what it holds; a pointer straight
// to a table, or null, is therefore reported as a number.
void EventServicesPointer(const char *Key, const void *Pointer) {
  for (unsigned Table = 0; Table < kTables; ++Table) {
    if (Pointer == &TablePointers[Table]) {
      EventText(Key, kTableNames[Table]);
      return;
    }
  }
  EventHex32(Key, reinterpret_cast<std::uint32_t>(Pointer));
}

} // namespace platform
