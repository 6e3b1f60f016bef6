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

// Builds two services tables in static storage, fills each with traps, then puts working LocatePpi
// and GetBootMode handlers over two of the slots. The handlers are templates instantiated once per
// table, so the table a call came through is fixed at compile time and goes into the event line.
// OfferPeiServices must run before a handler is called, because the handlers read the scenario
// through the pointer it stores. Callers receive the address of a table pointer, and that same
// address later identifies a services argument in the report.
struct TableHeaderImage {
  std::uint64_t Signature;
  std::uint32_t Revision;
  std::uint32_t HeaderSize;
  std::uint32_t Crc32;
  std::uint32_t Reserved;
};
static_assert(sizeof(TableHeaderImage) == sizeof(EFI_TABLE_HEADER));

struct ServicesTableImage {
  TableHeaderImage Hdr;
  const void *Slots[kPeiServicesSlots];
};
// The image is handed out under the header's type, so both must be 24 + 4 * 28 = 136 bytes.
static_assert(sizeof(ServicesTableImage) == sizeof(EFI_PEI_SERVICES));

constexpr std::uint64_t kPeiServicesSignature = 0x5652455320494550; // "PEI SERV"
// Major version in the upper 16 bits, minor in the lower: 0x00010046.
constexpr std::uint32_t kPeiServicesRevision = (1u << 16) | 70;     // PI 1.70

enum class TableId : std::uint8_t { EntryPoint, Idt };

// Borrowed, not copied: the scenario passed to OfferPeiServices must outlive every service call.
// Null until then.
const Scenario *Offer;
ServicesTableImage EntryTable;
ServicesTableImage IdtTable;
// The pointers need static storage of their own, since callers get their addresses and not the
// tables'.
const ServicesTableImage *EntryTablePointer = &EntryTable;
const ServicesTableImage *IdtTablePointer = &IdtTable;
void *UnusedPpiDescriptor; // what a caller asking for the descriptor gets

constexpr const char *TableName(TableId Table) {
  return Table == TableId::EntryPoint ? "entry" : "idt";
}

// Leaves the event open: the handler adds its own arguments and then calls EndEvent. Print
// continues the value that EventText began, giving for example "entry.LocatePpi".
void BeginCall(TableId Table, const char *Function, const void *Services) {
  BeginEvent("call");
  EventText("function", Table == TableId::EntryPoint ? "entry." : "idt.");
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
    // An unknown GUID is printed byte by byte in memory order, so its first three fields look
    // reversed next to the usual text form.
    const auto *Bytes = static_cast<const std::uint8_t *>(Guid);
    EventText("guid", "");
    for (unsigned Index = 0; Index < 16; ++Index) {
      PrintHex(Bytes[Index], 2);
    }
  }
}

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

// The scenario's PcdPpi choice affects the IDT table alone; the entry table succeeds with its own
// PPI whatever the choice. The Null offer is success with a null pointer, which differs from
// Absent, where the status is kNotFound.
template <TableId Table> const void *FindPcdPpi(FirmwareStatus &Status) {
  if (Table == TableId::EntryPoint) {
    Status = kSuccess;
    return EntryTablePcdPpi();
  }
  switch (Offer->PcdPpi) {
  case PcdPpiOffer::Present:
    Status = kSuccess;
    return PlatformPcdPpi();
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
  // Checked after EndEvent, so that a refused call is still reported in full.
  if (Ppi == nullptr) {
    return kInvalidParameter;
  }
  FirmwareStatus Status = kNotFound;
  const void *Found = nullptr;
  // One instance of each PPI exists, so an Instance above 0 is not found. GuidIs is false for a
  // null GUID, which therefore ends as kNotFound too.
  if (Instance == 0 && GuidIs(Guid, kReadOnlyVariable2PpiGuid) && Offer->VariablePpiPresent) {
    Status = kSuccess;
    Found = PlatformVariablePpi();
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

// The order matters: traps go into all slots first, the two handlers replace theirs, and the
// checksum comes last because it covers header and slots. A slot changed afterwards would leave
// the checksum stale.
template <TableId Table, TrapTable Traps> void FillTable(ServicesTableImage &Image) {
  FillWithTraps<Traps>(Image.Slots);
  // The typed constants select the template instance and let the compiler check its signature,
  // which the casts to a plain pointer below would not do.
  constexpr LocatePpiFunction Locate = &LocatePpi<Table>;
  constexpr GetBootModeFunction BootMode = &GetBootMode<Table>;
  Image.Slots[kLocatePpiSlot] = reinterpret_cast<const void *>(Locate);
  Image.Slots[kGetBootModeSlot] = reinterpret_cast<const void *>(BootMode);
  Serve(Locate, Table == TableId::EntryPoint ? "entry.LocatePpi" : "idt.LocatePpi");
  Serve(BootMode, Table == TableId::EntryPoint ? "entry.GetBootMode" : "idt.GetBootMode");
  // The checksum field has to be zero while the CRC over the whole table is computed.
  Image.Hdr = {kPeiServicesSignature, kPeiServicesRevision, sizeof(ServicesTableImage), 0, 0};
  Image.Hdr.Crc32 = Crc32(reinterpret_cast<const std::uint8_t *>(&Image), sizeof(Image));
}

} // namespace

void OfferPeiServices(const Scenario &Offered) {
  Offer = &Offered;
  OfferVariablePpi(Offered);
  OfferPcdPpis(Offered);
  FillTable<TableId::EntryPoint, TrapTable::EntryServices>(EntryTable);
  FillTable<TableId::Idt, TrapTable::IdtServices>(IdtTable);
  NameMemory(reinterpret_cast<std::uint32_t>(&EntryTable), sizeof EntryTable,
             "the entry-point services table");
  NameMemory(reinterpret_cast<std::uint32_t>(&IdtTable), sizeof IdtTable,
             "the services table at IDT base - 4");
  NameMemory(reinterpret_cast<std::uint32_t>(&EntryTablePointer), sizeof EntryTablePointer,
             "the entry-point services pointer");
  NameMemory(reinterpret_cast<std::uint32_t>(&IdtTablePointer), sizeof IdtTablePointer,
             "the services pointer of the table at IDT base - 4");
}

const EFI_PEI_SERVICES **EntryPointServices() {
  return reinterpret_cast<const EFI_PEI_SERVICES **>(&EntryTablePointer);
}

const EFI_PEI_SERVICES **IdtServices() {
  return reinterpret_cast<const EFI_PEI_SERVICES **>(&IdtTablePointer);
}

// Compares the address of the table pointer, not the table it leads to. A copy of the pointer kept
// elsewhere is therefore reported as a hex value, as is null.
void EventServicesPointer(const char *Key, const void *Pointer) {
  if (Pointer == EntryPointServices()) {
    EventText(Key, TableName(TableId::EntryPoint));
  } else if (Pointer == IdtServices()) {
    EventText(Key, TableName(TableId::Idt));
  } else {
    EventHex32(Key, reinterpret_cast<std::uint32_t>(Pointer));
  }
}

} // namespace platform
