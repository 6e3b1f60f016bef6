# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The test platform: Debian's IA-32 OVMF build run by qemu-system-i386, and
the host tools a real-firmware run needs."""

from __future__ import annotations

import pathlib
import shutil
import subprocess

PACKAGE = "ovmf-ia32"
CODE = pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
VARS_TEMPLATE = pathlib.Path("/usr/share/OVMF/OVMF32_VARS_4M.fd")
QEMU = "qemu-system-i386"
HOST_TOOLS = (QEMU, "mformat", "mcopy", "clang++", "lld-link")


class ToolMissing(RuntimeError):
    pass


def check_tools() -> None:
    """Raises ToolMissing naming everything that is not installed."""
    missing = [tool for tool in HOST_TOOLS if shutil.which(tool) is None]
    missing += [str(path) for path in (CODE, VARS_TEMPLATE) if not path.is_file()]
    if missing:
        raise ToolMissing(f"missing {', '.join(missing)} (scripts/install-deps.sh installs them)")


def package_version() -> str:
    """'ovmf-ia32 <version>' as dpkg knows it."""
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", PACKAGE], capture_output=True, text=True,
                              check=False)
    except OSError:
        return f"{PACKAGE} (version unknown: no dpkg-query)"
    version = done.stdout.strip() if done.returncode == 0 else "not installed"
    return f"{PACKAGE} {version}"
