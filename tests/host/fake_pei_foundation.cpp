// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "fake_pei_foundation.h"

#include "wake_up_type/wake_up_type.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Plays the PEI Foundation for one simulated boot: it hands the module services tables and PPIs,
// answers as the scenario says, and records the calls in the simulated processor's trace. The
// services are plain C functions without a context argument, so they find their object through
// this pointer, which the constructor sets and the destructor clears. Three services tables exist,
// one for the entry point and two that the IDT can publish, so the trace shows which one a call
// went through. Calls the module should not make are recorded or fail the test.
FakePeiFoundation *Installed = nullptr;

constexpr UINT32 PCD_WAKE_UP_TYPE_TOKEN = 2;

// The GUIDs as the PEI Foundation and the PPI producers hold them, byte for
// byte in EFI order, written out here rather than taken from the module's
// header, so that a wrong byte in the module finds nothing.
using GuidBytes = std::array<std::uint8_t, 16>;
// The first three GUID fields are little-endian, so 0x2AB86EF5 opens this array as F5 6E B8 2A.
constexpr GuidBytes READ_ONLY_VARIABLE2_PPI_GUID_BYTES = {
    0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41, 0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4};
constexpr GuidBytes PCD_PPI_GUID_BYTES = {0x58, 0x1C, 0xE8, 0x06, 0xD7, 0x4A, 0xBC, 0x44,
                                          0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80};
constexpr GuidBytes WAKE_UP_TYPE_VARIABLE_GUID_BYTES = {
    0xA3, 0x82, 0x30, 0x4B, 0xC6, 0x80, 0x7E, 0x4D, 0x9C, 0xD0, 0x58, 0x39, 0x17, 0x26, 0x5D, 0xF1};

bool SameGuid(const EFI_GUID *A, const GuidBytes &B) {
  // A null GUID counts as no match, so LocatePpi reports it as unknown instead of reading through
  // it.
  return A != nullptr && std::memcmp(A, B.data(), B.size()) == 0;
}

// Registry form, {01234567-89AB-CDEF-0123-456789ABCDEF}, of the bytes the module passed.
std::string GuidText(const EFI_GUID *Guid) {
  if (Guid == nullptr) {
    return "(null)";
  }
  // The text takes 32 digits, four hyphens and two braces, 38 characters plus the terminator.
  char Text[40];
  std::snprintf(Text, sizeof Text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                Guid->Data1, Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1],
                Guid->Data4[2], Guid->Data4[3], Guid->Data4[4], Guid->Data4[5], Guid->Data4[6],
                Guid->Data4[7]);
  return Text;
}

bool IsWakeUpTypeName(const CHAR16 *Name) {
  const std::u16string_view Expected = u"WakeUpType";
  // The bound includes the terminator, so a longer name that begins with WakeUpType is refused at
  // index 10. A shorter name differs at its own terminator, and nothing past it is read.
  for (std::size_t I = 0; I <= Expected.size(); ++I) {
    const CHAR16 Want = I < Expected.size() ? Expected[I] : u'\0';
    if (Name[I] != Want) {
      return false;
    }
  }
  return true;
}

EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  FakePeiFoundation &Pei = FakePeiFoundation::Current();
  Pei.Cpu.Record(Event::GetBootMode(Pei.TableOf(PeiServices)));
  *BootMode = Pei.Script.BootMode;
  // The mode has been stored whatever this status is, so a caller that ignores an error sees a
  // plausible mode.
  return Pei.Script.BootModeStatus;
}

// Recognises two GUIDs and records the lookup before answering, so failed lookups show in the
// trace too. The failing roads still store a PPI whose main function fails the test when called,
// which catches a caller that ignores the status.
EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                            UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, void **Ppi) {
  FakePeiFoundation &Pei = FakePeiFoundation::Current();
  EXPECT_EQ(Instance, 0U) << "LocatePpi asked for a later instance";
  EXPECT_EQ(PpiDescriptor, nullptr) << "LocatePpi asked for the descriptor";
  const Scenario &S = Pei.Script;
  if (SameGuid(Guid, READ_ONLY_VARIABLE2_PPI_GUID_BYTES)) {
    Pei.Cpu.Record(Event::LocatePpi(Pei.TableOf(PeiServices), PpiName::ReadOnlyVariable));
    if (S.Variable == VariableRoad::PpiMissing) {
      *Ppi = const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(&Pei.LeftoverVariablePpi);
      return EFI_NOT_FOUND;
    }
    *Ppi = const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(&Pei.VariablePpi);
    return EFI_SUCCESS;
  }
  if (SameGuid(Guid, PCD_PPI_GUID_BYTES)) {
    Pei.Cpu.Record(Event::LocatePpi(Pei.TableOf(PeiServices), PpiName::Pcd));
    switch (S.Pcd) {
    case PcdRoad::Installed:
      *Ppi = const_cast<PCD_PPI *>(&Pei.PcdPpi);
      return EFI_SUCCESS;
    case PcdRoad::NotFound:
      *Ppi = const_cast<PCD_PPI *>(&Pei.LeftoverPcdPpi);
      return EFI_NOT_FOUND;
    case PcdRoad::NullPointer:
      *Ppi = nullptr;
      // Success with a null PPI, the case that LocatePcdPpi passes on as nullptr.
      return EFI_SUCCESS;
    }
  }
  // Reached for a null or unrecognised GUID. The failure text prints the GUID so that a wrong byte
  // can be found.
  Pei.Cpu.Record(Event::LocatePpi(Pei.TableOf(PeiServices), PpiName::Unknown));
  ADD_FAILURE() << "LocatePpi asked for " << GuidText(Guid)
                << ", a GUID that no PPI here is installed under";
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                              const CHAR16 *VariableName, const EFI_GUID *VariableGuid,
                              UINT32 *Attributes, UINTN *DataSize, void *Data) {
  FakePeiFoundation &Pei = FakePeiFoundation::Current();
  // Recorded first, because *DataSize is overwritten below and the trace should hold the size the
  // caller offered.
  Pei.Cpu.Record(Event::GetVariable(*DataSize));
  EXPECT_EQ(This, &Pei.VariablePpi) << "GetVariable called without its own PPI";
  EXPECT_EQ(Attributes, nullptr) << "GetVariable asked for the attributes";
  if (!IsWakeUpTypeName(VariableName) ||
      !SameGuid(VariableGuid, WAKE_UP_TYPE_VARIABLE_GUID_BYTES)) {
    ADD_FAILURE() << "GetVariable asked for another variable than WakeUpType under "
                     "{4B3082A3-80C6-4D7E-9CD0-583917265DF1}: vendor GUID "
                  << GuidText(VariableGuid);
    return EFI_NOT_FOUND;
  }

  const Scenario &S = Pei.Script;
  // The address fills the first four bytes and the rest stay zero: 0x000F1234 is stored as 34 12
  // 0F 00 00 00 00 00. The eight-byte road returns the whole buffer.
  UINT8 Stored[8] = {};
  std::memcpy(Stored, &S.Address, sizeof S.Address);
  std::size_t StoredSize = sizeof S.Address;
  switch (S.Variable) {
  case VariableRoad::Address:
    break;
  // LocatePpi never hands out this table on the missing-PPI road, so that case just shares the
  // answer of a missing variable.
  case VariableRoad::PpiMissing:
  case VariableRoad::Missing:
    return EFI_NOT_FOUND;
  case VariableRoad::DeviceError:
    return EFI_DEVICE_ERROR;
  case VariableRoad::EightBytes:
    StoredSize = sizeof Stored;
    break;
  case VariableRoad::Short:
    // ShortSize must not exceed the eight bytes of Stored, since it sets the length of the copy
    // below.
    StoredSize = S.ShortSize;
    break;
  }
  // A four-byte buffer on the eight-byte road gets the error, *DataSize becomes 8 and Data stays
  // untouched.
  if (*DataSize < StoredSize) {
    *DataSize = StoredSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, Stored, StoredSize);
  *DataSize = StoredSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI * /*This*/,
                                   UINTN * /*VariableNameSize*/, CHAR16 * /*VariableName*/,
                                   EFI_GUID * /*VariableGuid*/) {
  ADD_FAILURE() << "NextVariableName called";
  return EFI_NOT_FOUND;
}

void EFIAPI SetSku(UINTN /*SkuId*/) {
  ADD_FAILURE() << "PCD SetSku called";
}

UINT8 EFIAPI Get8(UINTN /*TokenNumber*/) {
  ADD_FAILURE() << "PCD Get8 called";
  return 0;
}

UINT16 EFIAPI Get16(UINTN /*TokenNumber*/) {
  ADD_FAILURE() << "PCD Get16 called";
  return 0;
}

UINT32 EFIAPI Get32(UINTN TokenNumber) {
  FakePeiFoundation &Pei = FakePeiFoundation::Current();
  Pei.Cpu.Record(Event::PcdGet32(TokenNumber));
  EXPECT_EQ(TokenNumber, PCD_WAKE_UP_TYPE_TOKEN) << "PCD read of another token";
  // A wrong token gets the value as well; the expectation above has already marked the test as
  // failed.
  return Pei.Script.PcdValue;
}

// A failed lookup may leave anything behind in the PPI pointer; these stand
// for such leftovers and must never be used.
EFI_STATUS EFIAPI LeftoverGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI * /*This*/,
                                      const CHAR16 * /*VariableName*/,
                                      const EFI_GUID * /*VariableGuid*/, UINT32 * /*Attributes*/,
                                      UINTN * /*DataSize*/, void * /*Data*/) {
  ADD_FAILURE() << "GetVariable called on the leftover of a failed lookup";
  return EFI_DEVICE_ERROR;
}

UINT32 EFIAPI LeftoverGet32(UINTN /*TokenNumber*/) {
  ADD_FAILURE() << "PCD Get32 called on the leftover of a failed lookup";
  return 0xEEEEEEEE;
}

// Every slot the module has no business calling.
template <UINT32 Slot> void EFIAPI UnexpectedService() {
  // Each instantiation carries its slot number, so the trace names the service: slot 0 is
  // InstallPpi and slot 3 is NotifyPpi. Under cdecl the caller removes the arguments, so one
  // function without parameters fits every signature.
  FakePeiFoundation::Current().Cpu.Record(Event::Unexpected(Slot));
}

template <UINT32... Slot>
void FillWithTraps(EFI_PEI_SERVICES &Table, std::integer_sequence<UINT32, Slot...> /*Slots*/) {
  // Slot numbers count from the first member after the header, not from the start of the table.
  constexpr std::size_t FIRST_SLOT = offsetof(EFI_PEI_SERVICES, InstallPpi);
  auto *Slots =
      reinterpret_cast<EFI_PEI_UNUSED_SERVICE *>(reinterpret_cast<UINT8 *>(&Table) + FIRST_SLOT);
  ((Slots[Slot] = &UnexpectedService<Slot>), ...);
}

EFI_PEI_SERVICES MakeServicesTable() {
  // (136 - 24) / 4 gives 28 slots, the two data pointers included.
  constexpr UINT32 SLOT_COUNT =
      (sizeof(EFI_PEI_SERVICES) - offsetof(EFI_PEI_SERVICES, InstallPpi)) / sizeof(void *);
  EFI_PEI_SERVICES Table{};
  Table.Hdr.Signature = 0x5652455320494550ULL; // "PEI SERV"
  Table.Hdr.HeaderSize = sizeof Table;
  FillWithTraps(Table, std::make_integer_sequence<UINT32, SLOT_COUNT>{});
  // These two are data pointers, so the trap addresses that the fill left in them are taken out
  // again. This and the assignments below have to follow the fill.
  Table.CpuIo = nullptr;
  Table.PciCfg = nullptr;
  Table.LocatePpi = &LocatePpi;
  Table.GetBootMode = &GetBootMode;
  return Table;
}

const char *RoadName(VariableRoad Road) {
  switch (Road) {
  case VariableRoad::Address:
    return "address";
  case VariableRoad::PpiMissing:
    return "PPI missing";
  case VariableRoad::Missing:
    return "variable missing";
  case VariableRoad::EightBytes:
    return "8 bytes";
  case VariableRoad::Short:
    return "short";
  case VariableRoad::DeviceError:
    return "device error";
  }
  // Reached only by a value outside the enumeration. Without a default label the compiler can warn
  // when a new road is not handled.
  return "?";
}

const char *RoadName(PcdRoad Road) {
  switch (Road) {
  case PcdRoad::Installed:
    return "installed";
  case PcdRoad::NotFound:
    return "not found";
  case PcdRoad::NullPointer:
    return "null pointer";
  }
  return "?";
}

} // namespace

std::ostream &operator<<(std::ostream &Out, const Scenario &S) {
  // Numbers print in hexadecimal with a prefix except the short size, which is a byte count. The
  // closing manipulators put the stream back to decimal without a prefix for whatever is printed
  // next.
  return Out << std::hex << std::showbase << "{boot mode " << S.BootMode << " status "
             << S.BootModeStatus << ", variable " << RoadName(S.Variable) << " (short size "
             << std::dec << S.ShortSize << std::hex << "), address " << S.Address << ", PCD "
             << RoadName(S.Pcd) << " value " << S.PcdValue << "}" << std::dec << std::noshowbase;
}

// Several members hold addresses of other members, so a copied or moved object would still point
// into the original. Taking the address of EntryTable ahead of its own initialiser is fine, as
// nothing reads through it yet. Publish runs here so that the IDT base is set before the first
// dispatch.
FakePeiFoundation::FakePeiFoundation(SimulatedProcessor &Processor, const Scenario &Given)
    : Cpu(Processor), Script(Given), EntryTablePointer(&EntryTable),
      VariablePpi{&GetVariable, &NextVariableName}, PcdPpi{&SetSku, &Get8, &Get16, &Get32},
      LeftoverVariablePpi{&LeftoverGetVariable, &NextVariableName}, LeftoverPcdPpi{&SetSku, &Get8,
                                                                                   &Get16,
                                                                                   &LeftoverGet32},
      EntryTable(MakeServicesTable()), IdtTables{MakeServicesTable(), MakeServicesTable()},
      IdtTablePointers{&IdtTables[0], &IdtTables[1]}, Idts{} {
  Publish(0);
  Installed = this;
}

FakePeiFoundation::~FakePeiFoundation() {
  // Clears the pointer even if another object has replaced this one, so only one should exist at a
  // time.
  Installed = nullptr;
}

FakePeiFoundation &FakePeiFoundation::Current() {
  if (Installed == nullptr) {
    std::cerr << "a PEI service was called with no FakePeiFoundation in place\n";
    // There is no object to return a reference to, so the process stops here.
    std::abort();
  }
  return *Installed;
}

void FakePeiFoundation::Publish(int Index) {
  PublishedIndex = Index;
  // GetPeiServicesFromIdt reads the four bytes below the IDT base, so PeiServices has to lie
  // directly before Descriptors.
  Idts[Index].PeiServices = &IdtTablePointers[Index];
  Cpu.SetIdtBase(static_cast<UINT32>(reinterpret_cast<UINTN>(Idts[Index].Descriptors)));
}

void FakePeiFoundation::RepublishIdtTable() {
  // Switches between indexes 0 and 1. A pointer fetched earlier then no longer matches in TableOf,
  // which exposes a caller that kept it.
  Publish(1 - PublishedIndex);
}

void FakePeiFoundation::PublishNoIdtTable() {
  Idts[PublishedIndex].PeiServices = nullptr;
}

// Compares the address of the table pointer, not the table it leads to, because that address is
// what a service receives. The IDT table that is not currently published counts as an error.
ServicesTable FakePeiFoundation::TableOf(const EFI_PEI_SERVICES **PeiServices) const {
  if (PeiServices == &EntryTablePointer) {
    return ServicesTable::EntryPoint;
  }
  if (PeiServices == &IdtTablePointers[PublishedIndex]) {
    return ServicesTable::Idt;
  }
  ADD_FAILURE() << "a service was called with a services table that is not published";
  // Any enumerator would do here; the failure is already noted and the test can run on.
  return ServicesTable::EntryPoint;
}

EFI_STATUS FakePeiFoundation::Dispatch() {
  // An arbitrary non-null handle; none of the fake services takes one.
  EFI_PEI_FILE_HANDLE FileHandle = reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x5EED);
  // The entry point gets its own table, not a published one, so the trace can tell the two sources
  // apart.
  return WakeUpTypeEntryPoint(FileHandle, &EntryTablePointer);
}
