# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One boot of the real firmware on qemu-system-i386 (q35, SMM, TCG), driven
from the host: a fresh copy of the variable store, a FAT disk whose
startup.nsh the shell runs, the shell's countdown skipped, the suspend seen
and the wake-up sent on the HMP monitor, the end of the resume detected,
guest memory read. Every wait is bounded by one deadline; QEMU is ended by
its own process id."""

from __future__ import annotations

import dataclasses
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from ovmf import QEMU, VARS_TEMPLATE

# The shell's countdown before it runs startup.nsh; any key but ESC skips it.
COUNTDOWN_TEXT = b"any other key to continue"
# What the console shows on a boot through BDS to the shell, never on an S3 resume.
NORMAL_BOOT_TEXTS = (COUNTDOWN_TEXT, b"BdsDxe", b"UEFI Interactive Shell")
DISK_SECTORS = 32768  # 16 MiB
# Guest RAM saved after the resume: where the firmware keeps its RAM copy of the PEI volume.
SNAPSHOT_BASE = 0x800000
SNAPSHOT_SIZE = 0x800000
# The resume has ended when EIP stays within this many bytes for this long:
# with no waking vector the firmware's S3 resume code ends in a dead loop.
LOOP_BYTES = 64
LOOP_SECONDS = 1.0
SAMPLE_SECONDS = 0.1


@dataclasses.dataclass
class SessionResult:
    before: bytes | None = None  # the bytes read while suspended (S3)
    after: bytes | None = None  # the bytes read once the resume (or the second boot) has ended
    phases: dict[str, float] = dataclasses.field(default_factory=dict)  # phase -> seconds
    error: str | None = None  # what went wrong, with the phase it happened in
    loop_eip: int | None = None  # where the resume ended
    console_after_wake: str = ""  # what the serial console printed after the wake-up
    serial: str = ""
    snapshot: bytes = b""  # guest RAM from SNAPSHOT_BASE after the resume


class SessionError(RuntimeError):
    pass


class Monitor:
    """HMP on a unix socket: one command at a time, answered up to the next prompt."""

    PROMPT = b"(qemu) "

    def __init__(self, path: pathlib.Path, deadline: float, process: subprocess.Popen):
        self.deadline = deadline
        self.socket = socket.socket(socket.AF_UNIX)
        while True:
            try:
                self.socket.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if process.poll() is not None:
                    raise SessionError(f"QEMU exited ({process.returncode}) before its monitor answered") from None
                self._check_time("connecting to the monitor")
                time.sleep(0.02)
        self._read_to_prompt()

    def _check_time(self, doing: str) -> None:
        if time.monotonic() > self.deadline:
            raise SessionError(f"timed out {doing}")

    def _read_to_prompt(self) -> bytes:
        data = b""
        while not data.endswith(self.PROMPT):
            self._check_time("waiting for the monitor")
            self.socket.settimeout(max(0.05, self.deadline - time.monotonic()))
            try:
                chunk = self.socket.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise SessionError("the monitor closed")
            data += chunk
        return data

    def command(self, text: str) -> str:
        self.socket.sendall(text.encode() + b"\n")
        # HMP echoes the line with terminal escapes; the answer follows it.
        return self._read_to_prompt().decode("ascii", "replace")

    def close(self) -> None:
        self.socket.close()


def read_bytes(monitor: Monitor, address: int, count: int) -> bytes:
    reply = monitor.command(f"xp /{count}xb {address:#x}")
    values = re.findall(r"^[0-9a-f]+:((?: 0x[0-9a-f]{2})+)", reply.replace("\r", ""), re.M)
    data = bytes(int(value, 16) for line in values for value in line.split())
    if len(data) != count:
        raise SessionError(f"xp answered {reply!r}")
    return data


def status(monitor: Monitor) -> str:
    match = re.search(r"VM status: ([a-z ()-]+)", monitor.command("info status"))
    return match.group(1).strip() if match else "unknown"


def eip(monitor: Monitor) -> int:
    match = re.search(r"EIP=([0-9a-f]{8})", monitor.command("info registers"))
    if match is None:
        raise SessionError("info registers showed no EIP")
    return int(match.group(1), 16)


def make_disk(directory: pathlib.Path, startup_nsh: str) -> pathlib.Path:
    """A 16 MiB FAT disk without a partition table holding startup.nsh."""
    disk = directory / "disk.img"
    script = directory / "startup.nsh"
    script.write_text(startup_nsh.replace("\n", "\r\n"))
    for command in (["mformat", "-C", "-i", str(disk), "-T", str(DISK_SECTORS), "-h", "2", "-s", "32", "::"],
                    ["mcopy", "-i", str(disk), str(script), "::/"]):
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise SessionError(f"{command[0]} failed: {done.stderr.strip()}")
    return disk


def qemu_command(firmware: pathlib.Path, variables: pathlib.Path, disk: pathlib.Path,
                 monitor: pathlib.Path) -> list[str]:
    return [
        QEMU,
        "-machine", "q35,smm=on,accel=tcg",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={firmware}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
        "-drive", f"file={disk},format=raw,if=ide",
        "-m", "256",
        "-nodefaults",
        "-display", "none",
        "-serial", "stdio",
        "-monitor", f"unix:{monitor},server,nowait",
    ]  # fmt: skip


class Serial:
    """The console on the serial port, collected by a thread."""

    def __init__(self, stream):
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._collect, args=(stream,), daemon=True)
        self.thread.start()

    def _collect(self, stream) -> None:
        while chunk := stream.read1(65536):
            with self.lock:
                self.data.extend(chunk)

    def size(self) -> int:
        with self.lock:
            return len(self.data)

    def count(self, text: bytes) -> int:
        with self.lock:
            return self.data.count(text)

    def text(self) -> str:
        with self.lock:
            return self.data.decode("ascii", "replace")


def end_process(process: subprocess.Popen) -> None:
    """SIGTERM, then SIGKILL, to this process only (after a warm reset QEMU may ignore SIGTERM)."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(2)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


def run_session(firmware: pathlib.Path, startup_nsh: str, read_at: int, read_count: int, action: str,
                timeout: float) -> SessionResult:
    """action "s3": the script suspends, the host wakes the guest and reads after the resume.
    action "warm-reset": the script resets, the host reads at the second countdown."""
    result = SessionResult()
    deadline = time.monotonic() + timeout
    directory = pathlib.Path(tempfile.mkdtemp(prefix="wut-rf-"))
    process = None
    serial = None
    monitor = None
    phase = "setting up"
    try:
        disk = make_disk(directory, startup_nsh)
        variables = directory / "vars.fd"
        shutil.copyfile(VARS_TEMPLATE, variables)
        monitor_path = directory / "monitor.sock"
        started = time.monotonic()
        process = subprocess.Popen(qemu_command(firmware, variables, disk, monitor_path), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        serial = Serial(process.stdout)
        monitor = Monitor(monitor_path, deadline, process)

        def wait_for(what: str, done) -> None:
            while not done():
                if process.poll() is not None:
                    raise SessionError(f"QEMU exited ({process.returncode}) {what}")
                if time.monotonic() > deadline:
                    raise SessionError(f"timed out {what}")
                time.sleep(SAMPLE_SECONDS / 2)

        phase = "boot to shell"
        wait_for("waiting for the shell's countdown", lambda: serial.count(COUNTDOWN_TEXT) >= 1)
        monitor.command("sendkey spc")
        mark = time.monotonic()
        result.phases[phase] = mark - started
        if action == "warm-reset":
            phase = "warm reset to the second countdown"
            wait_for("waiting for the shell after the warm reset", lambda: serial.count(COUNTDOWN_TEXT) >= 2)
            # Stop the guest before the second startup.nsh could run: the
            # byte is read from a machine at rest.
            monitor.command("stop")
            now = time.monotonic()
            result.phases[phase] = now - mark
            phase, mark = "read", now
            result.after = read_bytes(monitor, read_at, read_count)
            result.phases[phase] = time.monotonic() - mark
            return result

        phase = "suspend"
        wait_for("waiting for the guest to suspend", lambda: status(monitor) == "paused (suspended)")
        result.before = read_bytes(monitor, read_at, read_count)
        now = time.monotonic()
        result.phases[phase] = now - mark
        phase, mark = "wake to resume end", now
        console_at_wake = serial.size()
        monitor.command("system_wakeup")
        samples: list[tuple[float, int]] = []

        def resume_ended() -> bool:
            if status(monitor) != "running":
                samples.clear()
                return False
            now = time.monotonic()
            samples.append((now, eip(monitor)))
            recent = [value for when, value in samples if when >= now - LOOP_SECONDS]
            return now - samples[0][0] >= LOOP_SECONDS and len(recent) >= 5 and max(recent) - min(recent) < LOOP_BYTES

        wait_for("waiting for the resume to end (EIP never settled in one loop)", resume_ended)
        result.loop_eip = samples[-1][1]
        result.console_after_wake = serial.text()[console_at_wake:]
        # A wake-up that boots instead of resuming idles in the shell, in a loop as small.
        if any(text in result.console_after_wake.encode() for text in NORMAL_BOOT_TEXTS):
            raise SessionError("the machine booted to the shell again instead of resuming from S3")
        now = time.monotonic()
        result.phases[phase] = now - mark
        phase, mark = "read", now
        result.after = read_bytes(monitor, read_at, read_count)
        result.phases[phase] = time.monotonic() - mark
        snapshot = directory / "ram.bin"
        monitor.command(f'pmemsave {SNAPSHOT_BASE:#x} {SNAPSHOT_SIZE:#x} "{snapshot}"')
        result.snapshot = snapshot.read_bytes() if snapshot.is_file() else b""
        return result
    except (SessionError, OSError) as error:
        result.error = f"{phase}: {error}"
        return result
    finally:
        if monitor is not None:
            monitor.close()
        if process is not None:
            end_process(process)
            result.serial = serial.text() if serial is not None else ""
            errors = [line for line in process.stderr.read().decode("ascii", "replace").splitlines()
                      if line.strip() and "terminating on signal" not in line]
            if result.error is not None and errors:
                result.error += f" (QEMU said: {errors[-1].strip()})"
            process.stdout.close()
            process.stderr.close()
        shutil.rmtree(directory, ignore_errors=True)
