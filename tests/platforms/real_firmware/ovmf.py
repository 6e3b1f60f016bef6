# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test platforms: two of Debian's OVMF builds, each with the QEMU that
runs it, and the host tools a real-firmware run needs."""

from __future__ import annotations

import dataclasses
import functools
import pathlib
import shutil
import subprocess

# Test-platform tools besides QEMU: the FAT disk, the platform PEIM's build,
# the parent-death signal each QEMU gets.
HOST_TOOLS = ("mformat", "mcopy", "clang++", "lld-link", "setpriv")


@dataclasses.dataclass(frozen=True)
class Firmware:
    key: str  # what --firmware names it
    package: str  # the Debian package that ships it
    code: pathlib.Path
    variables: pathlib.Path  # the variable store template
    qemu: str
    phases: str  # the processor modes of its PEI and DXE phases

    @property
    def title(self) -> str:
        """Package, version and image: how every result line names the firmware."""
        return f"{self.package} {package_version(self.package)} {self.code.name}"


FIRMWARES = {
    "ia32": Firmware("ia32", "ovmf-ia32", pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
                     pathlib.Path("/usr/share/OVMF/OVMF32_VARS_4M.fd"), "qemu-system-i386", "IA-32 PEI and DXE"),
    # The SMM build of the 4 MiB image: the only one with the variable PEIM in PEI.
    "x64": Firmware("x64", "ovmf", pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"),
                    pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.fd"), "qemu-system-x86_64", "IA-32 PEI, X64 DXE"),
}
DEFAULT_FIRMWARE = "ia32"


class ToolMissing(RuntimeError):
    pass


def check_tools(firmwares: list[Firmware]) -> None:
    """Raises ToolMissing naming everything that is not installed."""
    tools = [*dict.fromkeys(firmware.qemu for firmware in firmwares), *HOST_TOOLS]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    missing += [str(path) for firmware in firmwares for path in (firmware.code, firmware.variables)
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
