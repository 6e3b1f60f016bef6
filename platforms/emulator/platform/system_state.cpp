// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "system_state.h"

#include <cstdint>

#include "call_state.h"
#include "debug_console.h"
#include "event_report.h"
#include "msr.h"

namespace platform {

namespace {

// Samples processor registers and a fixed list of MSRs twice and prints each sample as one line.
// CaptureStateBefore and CaptureStateAfter each fill their own static SystemState through Capture
// and print nothing. ReportSystemState later passes both to Report, so the two lines carry the
// same keys in the same order and can be compared key by key. The reading and the printing both
// walk kSampledMsrs, whose index ties a key to its value.
struct __attribute__((packed)) TableRegister {
  std::uint16_t Limit;
  // Packing puts Base at offset 2: SGDT and SIDT store six bytes, the limit first. With natural
  // alignment the base would be read from offset 4 and come out wrong.
  std::uint32_t Base;
};

// MSRs of this processor model the module must leave alone, by their keys.
struct SampledMsr {
  std::uint32_t Msr;
  const char *Key;
};
// An entry must exist on the processor, because RDMSR raises #GP for an MSR that is not
// implemented. Adding one here is enough: kSampled sizes the array and bounds both loops.
constexpr SampledMsr kSampledMsrs[] = {
    {0x0000001B, "apic_base"},         {0x00000174, "sysenter_cs"},
    {0x00000175, "sysenter_esp"},      {0x00000176, "sysenter_eip"},
    {0x00000200, "mtrr_phys_base0"},   {0x00000201, "mtrr_phys_mask0"},
    {0x00000202, "mtrr_phys_base1"},   {0x00000203, "mtrr_phys_mask1"},
    {0x00000250, "mtrr_fix64k_00000"}, {0x00000258, "mtrr_fix16k_80000"},
    {0x00000259, "mtrr_fix16k_a0000"}, {0x00000268, "mtrr_fix4k_c0000"},
    {0x00000269, "mtrr_fix4k_c8000"},  {0x0000026A, "mtrr_fix4k_d0000"},
    {0x0000026B, "mtrr_fix4k_d8000"},  {0x00000277, "pat"},
    {0x000002FF, "mtrr_def_type"},
};
constexpr unsigned kSampled = sizeof kSampledMsrs / sizeof kSampledMsrs[0];

struct SystemState {
  std::uint32_t Cs, Ds, Es, Fs, Gs, Ss;
  std::uint32_t Cr0, Cr3, Cr4;
  std::uint32_t Dr0, Dr1, Dr2, Dr3, Dr7;
  TableRegister Gdtr, Idtr;
  std::uint16_t Ldtr, Tr;
  std::uint64_t Msrs[kSampled];
};

PLATFORM_CALL_STATE SystemState Before;
PLATFORM_CALL_STATE SystemState After;

#define READ_REGISTER(Name, Target) __asm__ volatile("mov %%" Name ", %0" : "=r"(Target))

void Capture(SystemState &State) {
  READ_REGISTER("cs", State.Cs);
  READ_REGISTER("ds", State.Ds);
  READ_REGISTER("es", State.Es);
  READ_REGISTER("fs", State.Fs);
  READ_REGISTER("gs", State.Gs);
  READ_REGISTER("ss", State.Ss);
  READ_REGISTER("cr0", State.Cr0);
  READ_REGISTER("cr3", State.Cr3);
  READ_REGISTER("cr4", State.Cr4);
  READ_REGISTER("db0", State.Dr0);
  READ_REGISTER("db1", State.Dr1);
  READ_REGISTER("db2", State.Dr2);
  READ_REGISTER("db3", State.Dr3);
  READ_REGISTER("db7", State.Dr7);
  __asm__ volatile("sgdt %0" : "=m"(State.Gdtr));
  __asm__ volatile("sidt %0" : "=m"(State.Idtr));
  __asm__ volatile("sldt %0" : "=m"(State.Ldtr));
  __asm__ volatile("str %0" : "=m"(State.Tr));
  for (unsigned Index = 0; Index < kSampled; ++Index) {
    State.Msrs[Index] = ReadMsr(kSampledMsrs[Index].Msr);
  }
}

#undef READ_REGISTER

// Shows both parts under one key: the base, a slash, then the limit as four hex digits.
void EventTable(const char *Key, const TableRegister &Table) {
  EventHex32(Key, Table.Base);
  PrintChar('/');
  PrintHex(Table.Limit, 4);
}

void Report(const char *When, const SystemState &State) {
  Print("system:");
  EventText("when", When);
  // A selector has 16 bits, and older processors leave the upper half of the 32-bit destination
  // undefined, so the mask keeps stray bits from looking like a change.
  EventHex32("cs", State.Cs & 0xFFFF);
  EventHex32("ds", State.Ds & 0xFFFF);
  EventHex32("es", State.Es & 0xFFFF);
  EventHex32("fs", State.Fs & 0xFFFF);
  EventHex32("gs", State.Gs & 0xFFFF);
  EventHex32("ss", State.Ss & 0xFFFF);
  EventHex32("cr0", State.Cr0);
  EventHex32("cr3", State.Cr3);
  EventHex32("cr4", State.Cr4);
  EventHex32("dr0", State.Dr0);
  EventHex32("dr1", State.Dr1);
  EventHex32("dr2", State.Dr2);
  EventHex32("dr3", State.Dr3);
  EventHex32("dr7", State.Dr7);
  EventTable("gdtr", State.Gdtr);
  EventTable("idtr", State.Idtr);
  EventHex32("ldtr", State.Ldtr);
  EventHex32("tr", State.Tr);
  for (unsigned Index = 0; Index < kSampled; ++Index) {
    EventHex64(kSampledMsrs[Index].Key, State.Msrs[Index]);
  }
  EndEvent();
}

} // namespace

extern "C" void CaptureStateBefore() {
  Capture(Before);
}

extern "C" void CaptureStateAfter() {
  Capture(After);
}

void ReportSystemState() {
  Report("before", Before);
  Report("after", After);
}

} // namespace platform
