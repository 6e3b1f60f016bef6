// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "instruction_check.h"

#include "call_state.h"
#include "debug_console.h"
#include "event_report.h"
#include "instruction_classify.h"
#include "run_end.h"
#include "store_watch.h"

namespace platform {

namespace {

namespace ic = instruction_classes;

// Passes an instruction that is about to run to the classifier and ends the run if the verdict is
// anything but allowed, after printing its class, reason, place and bytes. One shared flag, on
// from the start, turns the check off and on.
constexpr unsigned kShownBytes = 8;

bool Checking = true;

} // namespace

void CheckInstructions(bool Checked) {
  Checking = Checked;
}

void CheckModuleInstruction(std::uint32_t Eip) {
  if (!Checking || !InImage(Eip)) {
    return;
  }
  const auto *const Code = reinterpret_cast<const std::uint8_t *>(Eip);
  const ic::Verdict Found = ic::Classify(Code);
  if (Found.Why == ic::Allowed) {
    return;
  }
  DisarmStoreWatch();
  Print("forbidden:");
  EventText("class", ic::kClasses[Found.ClassIndex].Key);
  EventText("reason", ic::kReasons[Found.Why]);
  EventCodeAddress("at", Eip);
  EventText("bytes", "");
  // Prints eight bytes whatever the instruction's length, so the last ones may belong to what
  // follows it.
  for (unsigned Index = 0; Index < kShownBytes; ++Index) {
    PrintChar("0123456789abcdef"[Code[Index] >> 4]);
    PrintChar("0123456789abcdef"[Code[Index] & 0xF]);
  }
  EndEvent();
  EndRun(RunEnd::Abnormal, "forbidden");
}

} // namespace platform
