// SPDX-License-Identifier: BSD-2-Clause-Patent
// One ordered record of everything the module does to the processor, to
// physical memory and to the PEI Foundation, so that a test states the exact
// conversation.
#pragma once

#include "processor/processor_access.h"

#include <initializer_list>
#include <iosfwd>
#include <vector>

// Which services table a call went through.
enum class ServicesTable : UINT32 { EntryPoint, Idt };

enum class PpiName : UINT32 { ReadOnlyVariable, Pcd, Unknown };

enum class Access : UINT32 {
  MsrRead,     // Target: MSR index, Value: value read
  MsrWrite,    // Target: MSR index, Value: value written
  Store,       // Target: physical address, Value: byte
  ReadIdtr,    // SIDT
  GetBootMode, // Target: table
  LocatePpi,   // Target: table, Value: PPI
  GetVariable, // Value: data size on entry
  PcdGet32,    // Value: token number
  Unexpected,  // Target: slot of the services table that was called
};

struct Event {
  Access Kind;
  UINT32 Target = 0;
  UINT64 Value = 0;

  bool operator==(const Event &) const = default;

  static Event MsrRead(MSR Msr, MSR_VALUE Value) {
    return {Access::MsrRead, static_cast<UINT32>(Msr), Value};
  }
  static Event MsrWrite(MSR Msr, MSR_VALUE Value) {
    return {Access::MsrWrite, static_cast<UINT32>(Msr), Value};
  }
  static Event Store(WAKE_UP_TYPE_ADDRESS Address, UINT8 Byte) {
    return {Access::Store, Address, Byte};
  }
  static Event ReadIdtr() { return {Access::ReadIdtr}; }
  static Event GetBootMode(ServicesTable Table) {
    return {Access::GetBootMode, static_cast<UINT32>(Table)};
  }
  static Event LocatePpi(ServicesTable Table, PpiName Ppi) {
    return {Access::LocatePpi, static_cast<UINT32>(Table), static_cast<UINT64>(Ppi)};
  }
  static Event GetVariable(UINTN DataSize) { return {Access::GetVariable, 0, DataSize}; }
  static Event PcdGet32(UINTN TokenNumber) { return {Access::PcdGet32, 0, TokenNumber}; }
  static Event Unexpected(UINT32 Slot) { return {Access::Unexpected, Slot}; }
};

using Trace = std::vector<Event>;

// GoogleTest prints events with this, so a failing comparison reads as a log.
void PrintTo(const Event &E, std::ostream *Out);

Trace Concatenated(std::initializer_list<Trace> Parts);
Trace StoresOf(const Trace &All);
