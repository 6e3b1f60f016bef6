// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every exception other than #DB ends the run with a report of where it
// happened: a fault inside the module is a failure, never a pass.
#include "debug_console.h"
#include "event_report.h"
#include "interrupt_frames.h"
#include "run_end.h"
#include "store_watch.h"

namespace platform {

namespace {

constexpr const char *kExceptionNames[32] = {
    "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "CSO", "#TS",
    "#SS", "#NP", "#GP", "#PF", "15",  "#MF", "#AC", "#MC", "#XM", "#VE", "#CP",
    "22",  "23",  "24",  "25",  "26",  "27",  "28",  "29",  "#SX", "31",
};

} // namespace

extern "C" [[noreturn]] void FaultHandler(FaultFrame *Frame) {
  DisarmStoreWatch();
  Print("fault:");
  if (Frame->Vector == kUnexpectedInterruptVector) {
    EventText("name", "interrupt");
  } else {
    EventText("name", kExceptionNames[Frame->Vector & 31]);
  }
  EventDecimal("vector", Frame->Vector);
  EventHex32("error", Frame->ErrorCode);
  EventCodeAddress("eip", Frame->Eip);
  EventHex32("eax", Frame->Registers.Eax);
  EventHex32("ecx", Frame->Registers.Ecx);
  EventHex32("edx", Frame->Registers.Edx);
  EndEvent();
  EndRun(RunEnd::Abnormal, "fault");
}

} // namespace platform
