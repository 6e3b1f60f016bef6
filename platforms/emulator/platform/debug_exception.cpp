// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "debug_exception.h"

#include "call_state.h"
#include "call_tracker.h"
#include "debug_console.h"
#include "debug_registers.h"
#include "entry_call.h"
#include "event_report.h"
#include "interrupt_frames.h"
#include "msr_tracer.h"
#include "run_end.h"
#include "store_watch.h"

extern "C" {
void DebugStub();
void DebugStubEnd();
}

namespace platform {

namespace {

// Far more than the module and the services it calls need.
constexpr std::uint32_t kStepLimit = 2000000;

PLATFORM_CALL_STATE StepCounts Steps;
PLATFORM_CALL_STATE std::uint32_t PendingDr6;
PLATFORM_CALL_STATE bool ReturnStepped;

bool InDebugStub(std::uint32_t Eip) {
  return Eip >= reinterpret_cast<std::uint32_t>(&DebugStub) &&
         Eip < reinterpret_cast<std::uint32_t>(&DebugStubEnd);
}

void OnSingleStep(DebugFrame &Frame) {
  if (Frame.Eip == EntryPointReturnAddress()) {
    Frame.Eflags &= ~EFLAGS_TF; // the module has returned: stop stepping
    ReturnStepped = true;
    return;
  }
  ++Steps.All;
  if (InImage(Frame.Eip)) {
    ++Steps.Module;
  }
  if (Steps.All > kStepLimit) {
    DisarmStoreWatch();
    Print("hang:");
    EventDecimal("steps", kStepLimit);
    EventCodeAddress("eip", Frame.Eip);
    EndEvent();
    EndRun(RunEnd::Abnormal, "hang");
  }
  TraceNextInstruction(Frame);
  TraceCallsAndReturns(Frame);
}

} // namespace

StepCounts SingleSteps() {
  return Steps;
}

void StartStepping() {
  Steps = {};
  PendingDr6 = 0;
  ReturnStepped = false;
  StartCallTrace();
}

bool ReturnWasStepped() {
  return ReturnStepped;
}

extern "C" void DebugExceptionHandler(DebugFrame *Frame) {
  const std::uint32_t Dr6 = ReadDr6();
  WriteDr6(0);
  PendingDr6 |= Dr6 & (DR6_B0 | DR6_BS);
  // On QEMU a watchpoint hit under TF arrives as a second #DB before the
  // first handler has run an instruction: keep its bits for that handler.
  if (InDebugStub(Frame->Eip)) {
    return;
  }
  const std::uint32_t Events = PendingDr6;
  PendingDr6 = 0;
  if ((Events & DR6_BS) != 0) {
    CompleteMsrRead(*Frame);
  }
  if ((Events & DR6_B0) != 0) {
    ReportStore(*Frame);
  }
  if ((Events & DR6_BS) != 0) {
    OnSingleStep(*Frame);
  }
}

} // namespace platform
