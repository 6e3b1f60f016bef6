// SPDX-License-Identifier: BSD-2-Clause-Patent
// The IA-32 firmware calling convention, as the platform implements it for
// every service and PPI function it serves: the C convention (cdecl),
// arguments pushed right to left, the caller removes them; EAX (EDX:EAX for
// 64 bits) returns; EBX, ESI, EDI, EBP are kept. The platform's own
// definition, never the module's: a module built with another convention
// must meet this one, not agree with itself.
#pragma once

#include <cstdint>

#define FIRMWARE_CALL __attribute__((cdecl))

namespace platform {

using FirmwareStatus = std::uint32_t;
using FirmwareUintn = std::uint32_t;

// The platform's function types of what it serves.
using GetBootModeFunction = FirmwareStatus(FIRMWARE_CALL *)(const void *Services,
                                                            std::uint32_t *BootMode);
using LocatePpiFunction = FirmwareStatus(FIRMWARE_CALL *)(const void *Services, const void *Guid,
                                                          FirmwareUintn Instance,
                                                          void **PpiDescriptor, void **Ppi);
using GetVariableFunction = FirmwareStatus(FIRMWARE_CALL *)(const void *This,
                                                            const char16_t *VariableName,
                                                            const void *VariableGuid,
                                                            std::uint32_t *Attributes,
                                                            FirmwareUintn *DataSize, void *Data);
using PcdGet32Function = std::uint32_t(FIRMWARE_CALL *)(FirmwareUintn TokenNumber);

// Bytes of arguments a caller pushes for a function of this type: each
// argument takes a multiple of four bytes.
template <typename Result, typename... Arguments>
constexpr std::uint32_t ArgumentBytes(Result(FIRMWARE_CALL *)(Arguments...)) {
  return (0u + ... + static_cast<std::uint32_t>((sizeof(Arguments) + 3) & ~3u));
}
static_assert(ArgumentBytes(GetBootModeFunction{}) == 8);
static_assert(ArgumentBytes(LocatePpiFunction{}) == 20);
static_assert(ArgumentBytes(GetVariableFunction{}) == 24);
static_assert(ArgumentBytes(PcdGet32Function{}) == 4);

// Makes the tracer know a served function: its address, name and the bytes
// of arguments its caller has to remove after it returns.
void RegisterServedFunction(const void *Function, std::uint32_t ArgumentBytes, const char *Name);

template <typename Function> void Serve(Function Served, const char *Name) {
  RegisterServedFunction(reinterpret_cast<const void *>(Served), ArgumentBytes(Served), Name);
}

} // namespace platform
