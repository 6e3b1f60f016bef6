# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The variable store each run starts from: a copy of the package's template
that has been through one boot of the firmware as Debian ships it, up to the
shell. The first boot of a fresh template writes the boot options, consoles,
language and memory-type variables (1.0-1.6 s of TCG time, measured); a store
that holds them spares every run that work, and holds nothing of ours: the
shell's read-back shows "WakeUpType" and the test variable missing until a
run sets them. Made once per firmware and kept in build/real_firmware/vars."""

from __future__ import annotations

import hashlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

from platforms.real_firmware import processes
from platforms.real_firmware.ovmf import Firmware
from platforms.real_firmware.s3_session import (COUNTDOWN_TEXT, Monitor, Serial, SessionError, make_disk,
                                                qemu_command)

ROOT = pathlib.Path(__file__).resolve().parents[2]
CACHE = ROOT / "build" / "real_firmware" / "vars"
HERE = pathlib.Path(__file__).resolve().parent


def seeded_variables(firmware: Firmware, timeout: float) -> pathlib.Path:
    """The seeded store for this firmware: from the cache, or made by one boot to the shell."""
    key = hashlib.sha256()
    for part in (firmware.code, firmware.variables, HERE / "variable_store.py", HERE / "s3_session.py"):
        key.update(hashlib.sha256(part.read_bytes()).digest())
    key.update(firmware.qemu.encode())
    seeded = CACHE / f"{firmware.key}-{key.hexdigest()[:24]}.fd"
    if seeded.is_file():
        return seeded
    CACHE.mkdir(parents=True, exist_ok=True)
    directory = pathlib.Path(tempfile.mkdtemp(prefix="wut-rf-vars-"))
    deadline = time.monotonic() + timeout
    process = None
    monitor = None
    try:
        disk = make_disk(directory, "echo seeded\n", deadline)
        variables = directory / "vars.fd"
        shutil.copyfile(firmware.variables, variables)
        monitor_path = directory / "monitor.sock"
        process = processes.start(qemu_command(firmware, firmware.code, variables, disk, monitor_path),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        serial = Serial(process.stdout)
        try:
            monitor = Monitor(monitor_path, deadline, process)
            while serial.count(COUNTDOWN_TEXT) < 1:
                processes.check_stop()
                if process.poll() is not None:
                    raise SessionError(f"QEMU exited ({process.returncode}) before the shell's countdown")
                if time.monotonic() > deadline:
                    raise SessionError(f"the boot did not reach the shell's countdown in {timeout:g} s")
                time.sleep(0.05)
        except SessionError as error:
            processes.end(process)
            complaints = [line.strip() for line in process.stderr.read().decode("ascii", "replace").splitlines()
                          if line.strip()] if process.stderr else []
            said = f" (QEMU said: {complaints[-1]})" if complaints else ""
            raise SessionError(f"seeding the variable store of {firmware.code.name}: {error}{said}") from None
        # The store is complete when the shell counts down; stop before startup.nsh runs.
        monitor.command("stop")
        monitor.send("quit")  # QEMU closes the store file and exits
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            raise SessionError(f"seeding the variable store of {firmware.code.name}: QEMU did not quit") from None
        partial = seeded.with_suffix(f".{os.getpid()}.partial")
        shutil.copyfile(variables, partial)
        partial.replace(seeded)
        return seeded
    finally:
        if monitor is not None:
            monitor.close()
        if process is not None:
            processes.end(process)
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        shutil.rmtree(directory, ignore_errors=True)
