// SPDX-License-Identifier: BSD-2-Clause-Patent
// The processor state the module does not own, sampled on both sides of its
// call and reported by name, so that whatever it changed shows: segment,
// control and debug registers, the descriptor-table registers, and the MSRs
// it has no business writing (every one but SYSCFG and the four fixed-range
// MTRRs of the legacy region).
#pragma once

namespace platform {

extern "C" {
// Called by entry_call.S just before the call and just after the return.
void CaptureStateBefore();
void CaptureStateAfter();
}

// "system: when=before|after key=value ...", one line each.
void ReportSystemState();

} // namespace platform
