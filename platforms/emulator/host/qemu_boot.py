# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One boot of the test platform on qemu-system-i386 (TCG, AMD Phenom model),
bounded by a timeout, in a directory of its own."""

from __future__ import annotations

import dataclasses
import pathlib
import shutil
import subprocess
import tempfile

from platforms.real_firmware import processes

QEMU = "qemu-system-i386"
# phenom: an AMD family 10h model. TCG on a 32-bit target offers neither
# SYSCALL nor long mode, so those are switched off instead of warned about.
CPU_MODEL = "phenom,-syscall,-lm,-fxsr-opt"
EXIT_COMPLETED = 0x10 * 2 + 1  # isa-debug-exit: value written * 2 + 1
EXIT_ABNORMAL = 0x11 * 2 + 1
DEFAULT_TIMEOUT = 30.0


class QemuMissing(RuntimeError):
    pass


@dataclasses.dataclass
class BootResult:
    exit_status: int | None  # None when the timeout ended it
    output: str
    errors: str
    timeout: float

    @property
    def timed_out(self) -> bool:
        return self.exit_status is None


# Guest RAM: what memory_map.ld's RamEnd is laid out for.
MEMORY_MIB = 32
# The kernel and the module as QEMU is given them, relative to the boot's
# directory. The multiboot command line starts with the kernel's path, and
# the loader's data after the platform moves with the line's length: a check
# can name the same file by a longer path ("./" repeated) for a longer line.
KERNEL_PATH = "platform.elf"
MODULE_PATH = "module.efi"


def qemu_command(kernel_path: str, module_path: str, command_line: str,
                 memory_mib: int = MEMORY_MIB) -> list[str]:
    return [
        QEMU,
        "-machine", "pc",
        "-accel", "tcg",
        "-cpu", CPU_MODEL,
        "-m", str(memory_mib),
        "-nodefaults",
        "-display", "none",
        "-no-reboot",
        "-debugcon", "stdio",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-kernel", kernel_path,
        "-initrd", module_path,
        "-append", command_line,
    ]  # fmt: skip


def boot(platform_elf: pathlib.Path, image: bytes, command_line: str, timeout: float = DEFAULT_TIMEOUT,
         memory_mib: int = MEMORY_MIB, kernel_path: str = KERNEL_PATH) -> BootResult:
    if shutil.which(QEMU) is None:
        raise QemuMissing(f"{QEMU} not found (scripts/install-deps.sh installs qemu-system-x86)")
    # QEMU splits -initrd at commas, and the multiboot command line starts with
    # the kernel's path as given. Copies under plain names, given relative to
    # QEMU's own folder, keep both the same wherever TMPDIR is.
    with tempfile.TemporaryDirectory(prefix="wake-up-type-") as directory:
        shutil.copyfile(platform_elf, pathlib.Path(directory) / KERNEL_PATH)
        (pathlib.Path(directory) / MODULE_PATH).write_bytes(image)
        # Listed while it runs, so that a stop of the runner ends it by its process id.
        qemu = processes.start(qemu_command(kernel_path, MODULE_PATH, command_line, memory_mib),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=directory)
        try:
            stdout, stderr = qemu.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            return BootResult(None, _text(expired.stdout), _text(expired.stderr), timeout)
        finally:
            processes.end(qemu, grace=0.5)
    return BootResult(qemu.returncode, _text(stdout), _text(stderr), timeout)


def _text(data: bytes | str | None) -> str:
    if data is None:
        return ""
    return data.decode("ascii", "replace") if isinstance(data, bytes) else data
