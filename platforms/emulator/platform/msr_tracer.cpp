// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "msr_tracer.h"

#include "call_state.h"
#include "event_report.h"
#include "instruction_check.h"
#include "instruction_prefixes.h"
#include "msr.h"

namespace platform {

namespace {

constexpr std::uint8_t kTwoByteOpcode = 0x0F;
constexpr std::uint8_t kWrmsrOpcode = 0x30; // 0F 30
constexpr std::uint8_t kRdmsrOpcode = 0x32; // 0F 32

struct PendingRead {
  bool Active;
  std::uint32_t Msr;
  std::uint32_t Eip;
};

PLATFORM_CALL_STATE std::uint64_t Syscfg;
PLATFORM_CALL_STATE PendingRead Pending;

// Length of the RDMSR/WRMSR at Code, or 0 for any other instruction.
unsigned MsrInstructionLength(const std::uint8_t *Code, bool &IsWrite) {
  auto Length = static_cast<unsigned>(SkipPrefixes(Code) - Code);
  if (Code[Length] != kTwoByteOpcode) {
    return 0;
  }
  if (Code[Length + 1] != kWrmsrOpcode && Code[Length + 1] != kRdmsrOpcode) {
    return 0;
  }
  IsWrite = Code[Length + 1] == kWrmsrOpcode;
  return Length + 2;
}

std::uint64_t EdxEax(const DebugFrame &Frame) {
  return (static_cast<std::uint64_t>(Frame.Registers.Edx) << 32) | Frame.Registers.Eax;
}

void ReportMsrAccess(const char *Kind, std::uint32_t Msr, std::uint64_t Value, std::uint32_t Eip) {
  BeginEvent(Kind);
  EventHex32("msr", Msr);
  EventHex64("value", Value);
  EventCodeAddress("at", Eip);
  EndEvent();
}

} // namespace

void StartMsrTrace(std::uint64_t InitialSyscfg) {
  Syscfg = InitialSyscfg;
  Pending = {};
}

std::uint64_t EmulatedSyscfg() {
  return Syscfg;
}

void CompleteMsrRead(const DebugFrame &Frame) {
  if (!Pending.Active) {
    return;
  }
  ReportMsrAccess("rdmsr", Pending.Msr, EdxEax(Frame), Pending.Eip);
  Pending.Active = false;
}

void TraceNextInstruction(DebugFrame &Frame) {
  for (;;) {
    // Every instruction about to run, the ones after a stepped-over MSR access too.
    CheckModuleInstruction(Frame.Eip);
    bool IsWrite = false;
    const unsigned Length =
        MsrInstructionLength(reinterpret_cast<const std::uint8_t *>(Frame.Eip), IsWrite);
    if (Length == 0) {
      return;
    }
    const std::uint32_t Msr = Frame.Registers.Ecx;
    if (Msr != MSR_SYSCFG) {
      if (IsWrite) {
        ReportMsrAccess("wrmsr", Msr, EdxEax(Frame), Frame.Eip);
      } else {
        Pending = {true, Msr, Frame.Eip};
      }
      return; // the processor runs it; a read is reported at the next trap
    }
    if (IsWrite) {
      Syscfg = EdxEax(Frame);
      ReportMsrAccess("wrmsr", Msr, Syscfg, Frame.Eip);
    } else {
      Frame.Registers.Eax = static_cast<std::uint32_t>(Syscfg);
      Frame.Registers.Edx = static_cast<std::uint32_t>(Syscfg >> 32);
      ReportMsrAccess("rdmsr", Msr, Syscfg, Frame.Eip);
    }
    // Stepped over, so the instruction after it has not been seen yet.
    Frame.Eip += Length;
  }
}

} // namespace platform
