# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Images that misbehave on purpose (tests/platforms/emulator/platform_checks/*.S,
built by tests/platforms/emulator/build.sh): each must fail with the named problem, so that a hang,
a fault or a broken calling convention inside the module never passes."""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class PlatformCheck:
    image: str  # build/emulator/checks/<image>.efi
    caught_by: str  # words one of the problems must contain
    timeout: float | None = None  # seconds, for the hang that only the host can end


PLATFORM_CHECKS = (
    PlatformCheck("endless_loop", "did not return within 2000000 single steps"),
    PlatformCheck("untraced_endless_loop", "did not end within 3 s", timeout=3.0),
    PlatformCheck("invalid_opcode", "the module faulted: #UD (vector 6) at image offset"),
    PlatformCheck("pops_arguments", "ESP differs after the entry point returned"),
    PlatformCheck("clobbers_ebx", "did not preserve EBX"),
    PlatformCheck("calls_install_ppi", "the module called entry.InstallPpi"),
    PlatformCheck("callee_cleans", "wrong calling convention, callee-cleans (stdcall)"),
    PlatformCheck("stray_store", "in the IDT+0x0000, changed from"),
)
