// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "call_tracker.h"

#include "call_state.h"
#include "debug_console.h"
#include "event_report.h"
#include "firmware_calls.h"
#include "instruction_prefixes.h"
#include "run_end.h"
#include "store_watch.h"

namespace platform {

namespace {

constexpr unsigned kMaximumServed = 24;
constexpr unsigned kMaximumFrames = 32;
constexpr unsigned kNamedCalls = 4; // served calls named per frame in the report

struct ServedFunction {
  std::uint32_t Address;
  std::uint32_t ArgumentBytes;
  const char *Name;
};

struct CallFrame {
  std::uint32_t ReturnSlot;  // where the call put the return address
  std::uint32_t ServedBytes; // argument bytes of the served functions it called
  unsigned ServedCalls;
  const char *Served[kNamedCalls];
};

ServedFunction Served[kMaximumServed];
unsigned ServedCount;

PLATFORM_CALL_STATE CallFrame Frames[kMaximumFrames];
PLATFORM_CALL_STATE unsigned FrameCount;
PLATFORM_CALL_STATE std::uint32_t Previous; // EIP of the instruction that ran last
PLATFORM_CALL_STATE bool Started;

// ESP of the interrupted code: #DB from ring 0 pushes no stack pointer, so
// it is just above the processor's frame.
std::uint32_t InterruptedEsp(const DebugFrame &Frame) {
  return reinterpret_cast<std::uint32_t>(&Frame.Eflags) + 4;
}

const std::uint8_t *OpcodeAt(std::uint32_t Eip) {
  return SkipPrefixes(reinterpret_cast<const std::uint8_t *>(Eip));
}

// CALL rel32 (E8) or CALL r/m32 (FF /2).
bool IsCall(std::uint32_t Eip) {
  const std::uint8_t *Code = OpcodeAt(Eip);
  return Code[0] == 0xE8 || (Code[0] == 0xFF && ((Code[1] >> 3) & 7) == 2);
}

// RET (C3) or RET imm16 (C2).
bool IsReturn(std::uint32_t Eip) {
  const std::uint8_t *Code = OpcodeAt(Eip);
  return Code[0] == 0xC3 || Code[0] == 0xC2;
}

const ServedFunction *FindServed(std::uint32_t Address) {
  for (unsigned Index = 0; Index < ServedCount; ++Index) {
    if (Served[Index].Address == Address) {
      return &Served[Index];
    }
  }
  return nullptr;
}

void PushFrame(std::uint32_t ReturnSlot) {
  if (FrameCount == kMaximumFrames) {
    EndRun(RunEnd::Abnormal, "convention the module's calls nest deeper than the platform follows");
  }
  Frames[FrameCount++] = {ReturnSlot, 0, 0, {}};
}

[[noreturn]] void EndWithConvention(const char *Kind, const CallFrame &Frame, std::uint32_t Esp,
                                    std::uint32_t Eip) {
  DisarmStoreWatch();
  Print("convention:");
  EventText("kind", Kind);
  EventDecimal("short", Frame.ReturnSlot - Esp);
  EventDecimal("served-bytes", Frame.ServedBytes);
  EventCodeAddress("at", Eip);
  EventText("calls", Frame.ServedCalls == 0 ? "none" : "");
  for (unsigned Index = 0; Index < Frame.ServedCalls && Index < kNamedCalls; ++Index) {
    if (Index > 0) {
      PrintChar(',');
    }
    Print(Frame.Served[Index]);
  }
  EndEvent();
  EndRun(RunEnd::Abnormal, "convention");
}

void OnCall(std::uint32_t Target, std::uint32_t Esp) {
  if (InImage(Target)) {
    PushFrame(Esp);
    return;
  }
  const ServedFunction *Function = FindServed(Target);
  if (Function == nullptr || FrameCount == 0) {
    return; // a trap slot or a stray call: reported by what happens there
  }
  CallFrame &Caller = Frames[FrameCount - 1];
  Caller.ServedBytes += Function->ArgumentBytes;
  if (Caller.ServedCalls < kNamedCalls) {
    Caller.Served[Caller.ServedCalls] = Function->Name;
  }
  ++Caller.ServedCalls;
}

void OnReturn(std::uint32_t Esp, std::uint32_t Eip) {
  // Frames below the stack pointer were left without a RET of their own
  // (a tail call into a served function, a CALL used to read EIP).
  while (FrameCount > 1 && Frames[FrameCount - 1].ReturnSlot < Esp) {
    --FrameCount;
  }
  if (FrameCount == 0) {
    return;
  }
  const CallFrame &Frame = Frames[FrameCount - 1];
  if (Esp == Frame.ReturnSlot) {
    --FrameCount;
    return;
  }
  if (Esp < Frame.ReturnSlot && Frame.ReturnSlot - Esp == Frame.ServedBytes) {
    EndWithConvention("callee-cleans", Frame, Esp, Eip);
  }
  EndWithConvention("unbalanced", Frame, Esp, Eip);
}

} // namespace

void RegisterServedFunction(const void *Function, std::uint32_t ArgumentBytes, const char *Name) {
  const auto Address = reinterpret_cast<std::uint32_t>(Function);
  if (FindServed(Address) != nullptr) {
    return;
  }
  if (ServedCount < kMaximumServed) {
    Served[ServedCount++] = {Address, ArgumentBytes, Name};
  }
}

void StartCallTrace() {
  FrameCount = 0;
  Previous = 0;
  Started = false;
}

std::uint32_t PreviousInstruction() {
  return Previous;
}

void TraceCallsAndReturns(const DebugFrame &Frame) {
  const std::uint32_t Esp = InterruptedEsp(Frame);
  if (!Started) {
    Started = true;
    PushFrame(Esp); // the entry point's own return slot
  } else if (InImage(Previous) && IsCall(Previous)) {
    OnCall(Frame.Eip, Esp);
  }
  if (InImage(Frame.Eip) && IsReturn(Frame.Eip)) {
    OnReturn(Esp, Frame.Eip);
  }
  Previous = Frame.Eip;
}

} // namespace platform
