# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test platforms: two of Debian's OVMF builds, each with the QEMU that
runs it, two OVMF IA-32 builds made here from EDK II's sources with the
bundle taken in by its INF (RELEASE and DEBUG, platforms/edk2/), and
the host tools a real-firmware run needs."""

from __future__ import annotations

import dataclasses
import functools
import pathlib
import shutil
import subprocess

# Test-platform tools besides QEMU: the FAT disk, the platform PEIM's build,
# the parent-death signal each QEMU gets.
HOST_TOOLS = ("mformat", "mcopy", "clang++", "lld-link", "setpriv")
# What building OVMF from EDK II's sources needs besides.
EDK2_BUILD_TOOLS = ("make", "gcc", "g++", "nasm", "iasl", "tar", "xz")


@dataclasses.dataclass(frozen=True)
class Firmware:
    key: str  # what --firmware names it
    package: str  # the Debian package that ships it
    code: pathlib.Path
    variables: pathlib.Path  # the variable store template
    qemu: str
    phases: str  # the processor modes of its PEI and DXE phases
    built: str = ""  # for a firmware built here from EDK II's sources: what it is, else ""
    debug_log: bool = False  # it writes a debug log on I/O port 0x402 (a DEBUG build)
    counted_clock: bool = False  # its S3 runs count the guest's clock in instructions (s3_session.COUNTED_CLOCK)

    @property
    def title(self) -> str:
        """Package, version and image (or what was built): how every result line names the firmware."""
        if self.built:
            return self.built
        return f"{self.package} {package_version(self.package)} {self.code.name}"


# Debian's builds wait out TPM timeouts on the clock, quick when counted; the builds made here have no TPM PEIM.
FIRMWARES = {
    "ia32": Firmware("ia32", "ovmf-ia32", pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
                     pathlib.Path("/usr/share/OVMF/OVMF32_VARS_4M.fd"), "qemu-system-i386", "IA-32 PEI and DXE",
                     counted_clock=True),
    # The SMM build of the 4 MiB image: the only one with the variable PEIM in PEI.
    "x64": Firmware("x64", "ovmf", pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"),
                    pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.fd"), "qemu-system-x86_64", "IA-32 PEI, X64 DXE",
                    counted_clock=True),
}
# The OVMF IA-32 builds made from EDK II's sources (platforms/edk2/ovmf_board.py), by their EDK II
# build target; the IA-32 QEMU runs both.
BUILT_FIRMWARES = {"edk2-release": "RELEASE", "edk2-debug": "DEBUG"}
BUILT_QEMU = "qemu-system-i386"
FIRMWARE_KEYS = (*FIRMWARES, *BUILT_FIRMWARES)
DEFAULT_FIRMWARE = "ia32"


class ToolMissing(RuntimeError):
    pass


def check_tools(keys: list[str]) -> None:
    """Raises ToolMissing naming everything the firmwares of these keys need that is not installed."""
    debian = [FIRMWARES[key] for key in keys if key in FIRMWARES]
    built = [key for key in keys if key in BUILT_FIRMWARES]
    tools = [*dict.fromkeys([firmware.qemu for firmware in debian] + ([BUILT_QEMU] if built else [])), *HOST_TOOLS]
    tools += list(EDK2_BUILD_TOOLS) if built else []
    missing = [tool for tool in tools if shutil.which(tool) is None]
    missing += [str(path) for firmware in debian for path in (firmware.code, firmware.variables)
                if not path.is_file()]
    if missing:
        raise ToolMissing(f"missing {', '.join(missing)} (scripts/install-deps.sh installs them)")


@functools.cache
def package_version(package: str) -> str:
    """The version dpkg knows, or why there is none."""
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True,
                              check=False)
    except OSError:
        return "(version unknown: no dpkg-query)"
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "(not installed)"
