// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "trace.h"

#include "amd_msrs.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

namespace {

// Registers by AMD's numbers, as the simulated processor has them: a number
// the module got wrong prints as a number.
const char *MsrName(UINT32 Number) {
  switch (Number) {
  case amd::SYSCFG:
    return "SYSCFG";
  case amd::MTRRfix4K_E0000:
    return "MTRRfix4K_E0000";
  case amd::MTRRfix4K_E8000:
    return "MTRRfix4K_E8000";
  case amd::MTRRfix4K_F0000:
    return "MTRRfix4K_F0000";
  case amd::MTRRfix4K_F8000:
    return "MTRRfix4K_F8000";
  default:
    return nullptr;
  }
}

void PrintMsr(std::ostream &O, UINT32 Number) {
  const char *const Name = MsrName(Number);
  if (Name != nullptr) {
    O << Name;
  } else {
    O << "MSR " << Number;
  }
}

const char *TableName(UINT32 Table) {
  // Anything other than Idt prints as the entry table.
  return static_cast<ServicesTable>(Table) == ServicesTable::Idt ? "IDT table" : "entry table";
}

const char *PpiText(UINT64 Ppi) {
  switch (static_cast<PpiName>(Ppi)) {
  case PpiName::ReadOnlyVariable:
    return "read-only variable PPI";
  case PpiName::Pcd:
    return "PCD PPI";
  case PpiName::Unknown:
    break;
  }
  return "unknown PPI";
}

} // namespace

void PrintTo(const Event &E, std::ostream *Out) {
  std::ostream &O = *Out;
  O << std::hex << std::showbase;
  switch (E.Kind) {
  case Access::MsrRead:
    O << "rdmsr ";
    PrintMsr(O, E.Target);
    O << " -> " << E.Value;
    break;
  case Access::MsrWrite:
    O << "wrmsr ";
    PrintMsr(O, E.Target);
    O << " <- " << E.Value;
    break;
  case Access::Store:
    O << "store byte " << E.Value << " at " << E.Target;
    break;
  case Access::ReadIdtr:
    O << "sidt";
    break;
  case Access::GetBootMode:
    O << "GetBootMode via " << TableName(E.Target);
    break;
  case Access::LocatePpi:
    O << "LocatePpi " << PpiText(E.Value) << " via " << TableName(E.Target);
    break;
  case Access::GetVariable:
    O << "GetVariable with data size " << std::dec << E.Value;
    break;
  case Access::PcdGet32:
    O << "PCD Get32 token " << std::dec << E.Value;
    break;
  case Access::Unexpected:
    O << "unexpected service in slot " << std::dec << E.Target;
    break;
  }
  O << std::dec << std::noshowbase;
}

// Keeps the stores in their original order, so the first element is the first store made.
Trace StoresOf(const Trace &All) {
  Trace Stores;
  std::copy_if(All.begin(), All.end(), std::back_inserter(Stores),
               [](const Event &E) { return E.Kind == Access::Store; });
  return Stores;
}

// Copies the parts in the order given and leaves them unchanged, so one sequence can be passed
// twice; an empty part adds nothing.
Trace Concatenated(std::initializer_list<Trace> Parts) {
  Trace All;
  for (const Trace &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}
