# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One boot of a real firmware on QEMU (q35, SMM, TCG), driven from the host:
a fresh copy of the variable store, a FAT disk whose startup.nsh the shell
runs, the shell's countdown skipped, the set-up read back from the console,
the suspend seen and the wake-up sent on the HMP monitor, the end of the
resume found by where the processor settles, guest memory read. Every wait is
bounded by one deadline and ends on a stop of the runner; QEMU is ended by
its own process id and the temporary directory removed, however the run
ends.

What went wrong before the wake-up (QEMU did not start, the shell never came,
the set-up read back wrong, no suspend) is the platform's failure; from the
wake-up on the module is part of what runs."""

from __future__ import annotations

import dataclasses
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable

from firmware.formats.fv_volume import EFI_FIRMWARE_VOLUME_HEADER, FV_SIGNATURE, FV_SIGNATURE_OFFSET
from firmware.formats.guid import GUID_SIZE, guid_bytes
from platforms.real_firmware import processes
from platforms.real_firmware.console import ESCAPE, plain_lines
from platforms.real_firmware.entry_watch import EntryWatch
from platforms.real_firmware.firmware_map import FirmwareMap
from platforms.real_firmware.guest_memory import GuestMemoryError, write_guest_memory
from platforms.real_firmware.ovmf import Firmware
from platforms.real_firmware.resume_end import SAMPLE_SECONDS, ResumeEnd, Sample, Settling

# The shell's countdown before it runs startup.nsh; any key but ESC skips it. The host types the key on the
# serial console: a key of QEMU's PS/2 keyboard wakes a suspended machine, and on the counted clock the
# countdown may run out and startup.nsh suspend the machine before the key comes.
COUNTDOWN_TEXT = b"any other key to continue"
SKIP_KEY = b" "
SHELL_PROMPT = b"Shell> "  # printed before each command of startup.nsh
DISK_SECTORS = 32768  # 16 MiB
MEMORY_MIB = 256
# Guest RAM saved after the resume: where the firmware keeps its RAM copy of the PEI volume.
SNAPSHOT_BASE = 0x800000
SNAPSHOT_SIZE = 0x800000
READ_SECONDS = 15.0
# The guest's clock counted in instructions, 128 ns each, and moved on to the next timer when the processor
# idles: a firmware's timed waits (polls that end on the clock, not on the hardware) cost little host time.
COUNTED_CLOCK = "shift=7,sleep=off"
DRAIN_SECONDS = 0.1  # the console reader's lag behind a stopped machine, at most
DEBUG_PORT = 0x402  # where OVMF's DEBUG builds write their log
POST_CODE_PORT = 0x80  # where firmware writes its POST codes; these builds write none, boot or resume
# An S3 run's QEMU pauses where the guest would reset (a reset request or a triple fault): no scenario of
# one resets, and a reset caught there names where it happened instead of booting on.
RESET_PAUSED = "paused (shutdown)"


@dataclasses.dataclass(frozen=True)
class SessionPlan:
    firmware: Firmware
    image: pathlib.Path  # the code image with the files inserted
    variables: pathlib.Path  # the variable store a copy of which the run starts from
    firmware_map: FirmwareMap
    startup_nsh: str
    read_at: int
    read_count: int
    action: str  # "s3": suspend, wake, read after the resume; "warm-reset": read at the second shell
    timeout: float
    # Problems with the shell's read-back of the set-up (its console up to the suspend or reset).
    setup_problems: Callable[[str], list[str]]
    # Warm reset: the addresses of the module's loaded copies in a dump of all RAM.
    loaded_copies: Callable[[bytes], list[int]] | None = None
    module_size: int = 0
    # Called as each step ends, with its name, its seconds and whether it failed.
    progress: Callable[[str, float, bool], None] | None = None
    # S3: the images whose entry points the resume must reach, by name: the entry's offset in the PEI volume.
    entry_offsets: dict[str, int] = dataclasses.field(default_factory=dict)
    # S3: the names among them whose return to the PEI Foundation is caught too, with the state on both sides.
    returns: tuple[str, ...] = ()
    # S3: the addresses whose reads are noted between such an entry and its return, from the entry's state.
    read_watches: Callable[[str], list[int]] | None = None
    # S3: entry points to watch at addresses of their own (outside the PEI volume), by name.
    entry_addresses: dict[str, int] = dataclasses.field(default_factory=dict)
    # S3: (address, bytes) written to guest RAM while the machine is suspended.
    suspended_writes: tuple[tuple[int, bytes], ...] = ()
    # S3: (address, count) of guest RAM read once the resume has ended.
    read_after: tuple[int, int] | None = None


@dataclasses.dataclass
class SessionResult:
    platform_error: str | None = None  # the run failed before the module could be judged
    error: str | None = None  # after the wake-up: the resume never ended
    setup_console: str = ""  # what the shell printed while startup.nsh ran
    setup_read_back: bool = False  # the shell's read-back matched the set-up
    woken: bool = False  # the wake-up was sent
    before: bytes | None = None  # the bytes read while suspended (S3)
    after: bytes | None = None  # the bytes read once the resume (or the second boot) has ended
    end: ResumeEnd | None = None
    last_sample: Sample | None = None
    console_after_wake: str = ""
    serial: str = ""
    volume_address: int | None = None  # the RAM copy of the PEI volume
    snapshot: bytes = b""  # guest RAM from SNAPSHOT_BASE after the resume
    first_boot_copies: list[int] | None = None  # warm reset: loaded copies at the first shell, erased
    second_boot_copies: list[int] | None = None  # warm reset: loaded copies at the second shell
    entry_points: dict[str, int] = dataclasses.field(default_factory=dict)  # S3: name -> the address watched
    entry_reached: dict[str, float] = dataclasses.field(default_factory=dict)  # name -> seconds after the wake-up
    debug_log: str = ""  # what a DEBUG firmware wrote on port 0x402, boot and resume
    debug_log_at_wake: int = 0  # how much of it was there when the wake-up was sent
    entry_states: dict[str, str] = dataclasses.field(default_factory=dict)  # name -> `info registers` at its entry
    return_states: dict[str, str] = dataclasses.field(default_factory=dict)  # name -> `info registers` on return
    watched_reads: list[tuple[int, int]] = dataclasses.field(default_factory=list)  # (address, EIP after the read)
    end_state: str = ""  # `info registers` at the last sample of the resume's end
    boot_reached_shell: bool = False  # the normal boot (the first, before the suspend or reset) showed the shell
    post_codes_boot: bytes | None = None  # what was written to port 0x80 before the wake-up (None: not read)
    post_codes: bytes | None = None  # what was written to port 0x80 from the wake-up on
    reset_after_wake: bool = False  # the machine reset itself after the wake-up instead of resuming
    read_after: bytes | None = None  # the bytes plan.read_after names, after the resume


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
        processes.check_stop()
        if time.monotonic() > self.deadline:
            raise SessionError(f"timed out {doing}")

    def _read_to_prompt(self) -> bytes:
        data = b""
        while not data.endswith(self.PROMPT):
            self._check_time("waiting for the monitor")
            self.socket.settimeout(max(0.05, min(0.5, self.deadline - time.monotonic())))
            try:
                chunk = self.socket.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise SessionError("the monitor closed")
            data += chunk
        return data

    def command(self, text: str) -> str:
        """The answer, without the echo of the command (HMP echoes it with terminal escapes) and the prompt."""
        self.socket.sendall(text.encode() + b"\n")
        reply = ESCAPE.sub("", self._read_to_prompt().decode("ascii", "replace"))
        return reply.split("\r\n", 1)[-1].removesuffix(self.PROMPT.decode())

    def send(self, text: str) -> None:
        """A command whose answer is not awaited (quit)."""
        self.socket.sendall(text.encode() + b"\n")

    def close(self) -> None:
        self.socket.close()


def read_bytes(monitor: Monitor, address: int, count: int) -> bytes:
    reply = monitor.command(f"xp /{count}xb {address:#x}")
    values = re.findall(r"^[0-9a-f]+:((?: 0x[0-9a-f]{2})+)", reply.replace("\r", ""), re.M)
    data = bytes(int(value, 16) for line in values for value in line.split())
    if len(data) != count:
        raise SessionError(f"xp answered {reply!r}")
    return data


def save_ram(monitor: Monitor, directory: pathlib.Path, base: int, size: int) -> bytes:
    """Guest RAM from base: exactly size bytes, or an error (never a shorter dump)."""
    path = directory / "ram.bin"
    path.unlink(missing_ok=True)
    reply = monitor.command(f'pmemsave {base:#x} {size:#x} "{path}"')
    data = path.read_bytes() if path.is_file() else b""
    path.unlink(missing_ok=True)
    if len(data) != size:
        raise SessionError(f"pmemsave of 0x{size:X} bytes at 0x{base:X} gave 0x{len(data):X} bytes "
                           f"(the monitor said {reply.strip()[-100:]!r})")
    return data


def status(monitor: Monitor) -> str:
    match = re.search(r"VM status: ([a-z ()-]+)", monitor.command("info status"))
    return match.group(1).strip() if match else "unknown"


def instruction_pointer(monitor: Monitor) -> tuple[str, int]:
    """EIP, or RIP when the processor is in long mode (QEMU prints the one that applies)."""
    return instruction_pointer_in(monitor.command("info registers"))


def instruction_pointer_in(registers: str) -> tuple[str, int]:
    """EIP or RIP, as an `info registers` answer shows it."""
    match = re.search(r"\b(EIP|RIP)=([0-9a-f]{8,16})\b", registers)
    if match is None:
        raise SessionError("info registers showed neither EIP nor RIP")
    return match.group(1), int(match.group(2), 16)


def volume_in_ram(snapshot: bytes, base: int, volume_guid: str) -> int | None:
    """The address of the firmware volume named volume_guid (by its extended header) in the dump."""
    name = guid_bytes(volume_guid)
    at = snapshot.find(FV_SIGNATURE)
    while at >= 0:
        start = at - FV_SIGNATURE_OFFSET
        if start >= 0 and start % 8 == 0 and start + EFI_FIRMWARE_VOLUME_HEADER.SIZE <= len(snapshot):
            extended = EFI_FIRMWARE_VOLUME_HEADER.read(snapshot, start).ExtHeaderOffset
            if extended and snapshot[start + extended:start + extended + GUID_SIZE] == name:
                return base + start
        at = snapshot.find(FV_SIGNATURE, at + 1)
    return None


def make_disk(directory: pathlib.Path, startup_nsh: str, deadline: float) -> pathlib.Path:
    """A 16 MiB FAT disk without a partition table holding startup.nsh."""
    disk = directory / "disk.img"
    script = directory / "startup.nsh"
    script.write_text(startup_nsh.replace("\n", "\r\n"))
    for command in (["mformat", "-C", "-i", str(disk), "-T", str(DISK_SECTORS), "-h", "2", "-s", "32", "::"],
                    ["mcopy", "-i", str(disk), str(script), "::/"]):
        try:
            done = processes.run(command, timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise SessionError(f"{command[0]} did not finish in time") from None
        if done.returncode != 0:
            raise SessionError(f"{command[0]} failed: {done.stderr.strip()}")
    return disk


def qemu_command(firmware: Firmware, code: pathlib.Path, variables: pathlib.Path, disk: pathlib.Path,
                 monitor: pathlib.Path, debug_log: pathlib.Path | None = None,
                 post_codes: pathlib.Path | None = None, reset_pauses: bool = False,
                 counted_clock: bool = False) -> list[str]:
    log = ["-debugcon", f"file:{debug_log}", "-global", f"isa-debugcon.iobase={DEBUG_PORT:#x}"] if debug_log else []
    # A second debug console on port 0x80 keeps every byte written there, in order.
    post = ["-chardev", f"file,id=post-codes,path={post_codes}",
            "-device", f"isa-debugcon,iobase={POST_CODE_PORT:#x},chardev=post-codes"] if post_codes else []
    return [
        firmware.qemu,
        "-machine", "q35,smm=on,accel=tcg",
        *(["-icount", COUNTED_CLOCK] if counted_clock else []),
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
        "-drive", f"file={disk},format=raw,if=ide",
        "-m", str(MEMORY_MIB),
        "-nodefaults",
        "-display", "none",
        "-serial", "stdio",
        "-monitor", f"unix:{monitor},server,nowait",
        *log,
        *post,
        *(["-action", "reboot=shutdown,shutdown=pause"] if reset_pauses else []),
    ]  # fmt: skip


class Serial:
    """The console on the serial port, collected by a thread until QEMU closes it."""

    def __init__(self, stream: Any):  # a Popen's stdout pipe, a BufferedReader (read1)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._collect, args=(stream,), daemon=True)
        self.thread.start()

    def _collect(self, stream: Any) -> None:
        while chunk := stream.read1(65536):
            with self.lock:
                self.data.extend(chunk)

    def size(self) -> int:
        with self.lock:
            return len(self.data)

    def find(self, text: bytes, start: int = 0) -> int:
        with self.lock:
            return self.data.find(text, start)

    def count(self, text: bytes) -> int:
        with self.lock:
            return self.data.count(text)

    def text(self, start: int = 0, end: int | None = None) -> str:
        with self.lock:
            return self.data[start:end].decode("ascii", "replace")

    def drain(self, deadline: float) -> None:
        """Waits until nothing more has come for DRAIN_SECONDS (the machine stopped: what it wrote is read)."""
        size = -1
        while size != self.size() and time.monotonic() < deadline:
            size = self.size()
            time.sleep(DRAIN_SECONDS)

    def join(self) -> None:
        self.thread.join(5)


class Session:
    def __init__(self, plan: SessionPlan, directory: pathlib.Path, result: SessionResult):
        self.plan = plan
        self.directory = directory
        self.result = result
        self.deadline = time.monotonic() + plan.timeout
        self.process: subprocess.Popen | None = None
        self.serial: Serial | None = None
        self.monitor: Monitor | None = None
        self.phase = "setting up"
        self.mark = time.monotonic()
        self.debug_log = directory / "debug.log" if plan.firmware.debug_log else None
        self.post_codes = directory / "post-codes.bin"
        self.post_codes_at_wake: int | None = None

    def next_phase(self, name: str) -> None:
        now = time.monotonic()
        if self.plan.progress is not None:
            self.plan.progress(self.phase, now - self.mark, False)
        self.phase, self.mark = name, now

    def phase_failed(self) -> None:
        if self.plan.progress is not None:
            self.plan.progress(self.phase, time.monotonic() - self.mark, True)

    def wait_for(self, what: str, done: Callable[[], bool]) -> None:
        assert self.process is not None and self.monitor is not None
        while not done():
            processes.check_stop()
            if self.process.poll() is not None:
                raise SessionError(f"QEMU exited ({self.process.returncode}) {what}")
            if self.plan.action == "s3" and status(self.monitor) == RESET_PAUSED:
                raise SessionError(f"the machine reset itself {what} (a reset request or a triple fault: QEMU "
                                   f"paused it there), at {self.where()}")
            if time.monotonic() > self.deadline:
                raise SessionError(f"timed out {what}")
            time.sleep(SAMPLE_SECONDS)

    def start(self) -> None:
        disk = make_disk(self.directory, self.plan.startup_nsh, self.deadline)
        variables = self.directory / "vars.fd"
        shutil.copyfile(self.plan.variables, variables)
        monitor_path = self.directory / "monitor.sock"
        command = qemu_command(self.plan.firmware, self.plan.image, variables, disk, monitor_path, self.debug_log,
                               self.post_codes, reset_pauses=self.plan.action == "s3",
                               # A warm reset stops the machine in the shell's countdown, twice: at the
                               # usual clock the host has its five seconds for that.
                               counted_clock=self.plan.firmware.counted_clock and self.plan.action == "s3")
        try:
            self.process = processes.start(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
        except OSError as error:
            raise SessionError(f"QEMU did not start: {error}") from None
        self.serial = Serial(self.process.stdout)
        self.monitor = Monitor(monitor_path, self.deadline, self.process)

    def where(self, volume: int | None = None) -> str:
        """The instruction pointer now, and the module whose image holds it where a volume's RAM copy is known."""
        assert self.monitor is not None
        form, address = instruction_pointer(self.monitor)
        if volume is None:
            return f"{form} 0x{address:X}"
        return f"{form} {self.plan.firmware_map.describe(address, volume)}"

    def type_skip_key(self) -> None:
        """The key that skips the shell's countdown, typed on the serial console (QEMU's stdin)."""
        assert self.process is not None and self.process.stdin is not None
        try:
            self.process.stdin.write(SKIP_KEY)
            self.process.stdin.flush()
        except OSError as error:  # QEMU has gone: the next wait says how
            raise SessionError(f"typing on the serial console: {error}") from None

    def to_countdown(self, after: int, what: str) -> int:
        """Where the console shows the shell's countdown at or after offset `after`. The countdown prints one
        line a second, and the guest's seconds may pass faster than the host's: its later lines can come
        before the key that skips it, or it can run out and startup.nsh start on its own."""
        assert self.serial is not None
        serial = self.serial
        self.wait_for(what, lambda: serial.find(COUNTDOWN_TEXT, after) >= 0)
        return serial.find(COUNTDOWN_TEXT, after)

    def to_last_command(self, after: int, what: str) -> int:
        """Where the console shows the shell's echo of startup.nsh's last command (the suspend or the warm
        reset) at or after offset `after`."""
        assert self.serial is not None
        serial, command = self.serial, self.plan.startup_nsh.strip().splitlines()[-1].encode()
        self.wait_for(what, lambda: serial.find(command, after) >= 0)
        return serial.find(command, after)

    def stop_in_countdown(self, countdown_at: int) -> None:
        """The guest stopped while its shell still counts down: an error if startup.nsh had begun by then."""
        assert self.monitor is not None and self.serial is not None
        self.monitor.command("stop")
        self.serial.drain(self.deadline)
        if self.serial.find(SHELL_PROMPT, countdown_at) >= 0:
            raise SessionError("the shell's countdown ran out before the host stopped the machine in it: "
                               "startup.nsh had begun")

    def erase_first_boot_copies(self) -> bool:
        """Warm reset, at the first shell: the module's copies loaded by this normal boot, erased so
        that a copy found after the reset can only be the second boot's. False if there is none."""
        assert self.monitor is not None and self.plan.loaded_copies is not None
        ram = save_ram(self.monitor, self.directory, 0, MEMORY_MIB << 20)
        copies = self.plan.loaded_copies(ram)
        del ram
        self.result.first_boot_copies = copies
        if not copies:
            return False
        try:
            write_guest_memory(self.monitor, self.directory,
                               [(address, bytes(self.plan.module_size)) for address in copies], self.deadline)
        except GuestMemoryError as error:
            raise SessionError(f"erasing the first boot's copy of the module: {error}") from None
        self.monitor.command("stop")
        for address in copies:
            if read_bytes(self.monitor, address, 16) != bytes(16):
                raise SessionError(f"the first boot's copy of the module at 0x{address:X} is still there after "
                                   "the erase")
        self.monitor.command("cont")
        return True

    def check_setup(self, start: int, end: int | None) -> None:
        assert self.serial is not None
        self.result.setup_console = self.serial.text(start, end)
        problems = self.plan.setup_problems(self.result.setup_console)
        if problems:
            raise SessionError("the shell read back a different set-up: " + "; ".join(problems))
        self.result.setup_read_back = True

    def warm_reset(self) -> None:
        assert self.monitor is not None and self.serial is not None
        self.phase = "boot to shell"
        start = self.to_countdown(0, "waiting for the shell's countdown")
        self.result.boot_reached_shell = True
        self.next_phase("first shell: the module's loaded copy found and erased")
        self.stop_in_countdown(start)
        if not self.erase_first_boot_copies():
            return  # the judge reports it: the normal boot did not load the module
        self.type_skip_key()
        self.next_phase("warm reset to the second countdown")
        reset_at = self.to_last_command(start, "waiting for the shell to echo the warm reset")
        second = self.to_countdown(reset_at, "waiting for the shell after the warm reset")
        # Stop the guest before the second startup.nsh could run: the byte is read from a machine at rest.
        self.stop_in_countdown(second)
        self.check_setup(start, reset_at)
        self.next_phase("read")
        self.result.after = read_bytes(self.monitor, self.plan.read_at, self.plan.read_count)
        ram = save_ram(self.monitor, self.directory, 0, MEMORY_MIB << 20)
        self.result.second_boot_copies = self.plan.loaded_copies(ram) if self.plan.loaded_copies else []

    def s3(self) -> None:
        assert self.monitor is not None and self.serial is not None
        monitor, serial, result = self.monitor, self.serial, self.result
        self.phase = "boot to shell"
        # The read-back starts at the countdown: startup.nsh may have begun before the key that skips it.
        start = self.to_countdown(0, "waiting for the shell's countdown")
        result.boot_reached_shell = True
        self.type_skip_key()
        self.next_phase("suspend")
        self.wait_for("waiting for the guest to suspend", lambda: status(monitor) == "paused (suspended)")
        # The console reader may lag the guest by a little: the read-back is complete once the shell's
        # echo of the suspending command is in.
        self.to_last_command(start, "waiting for the console to show the suspending command")
        self.check_setup(start, None)
        result.before = read_bytes(monitor, self.plan.read_at, self.plan.read_count)
        volume_guid = self.plan.firmware_map.pei_volume_guid
        suspended = save_ram(monitor, self.directory, SNAPSHOT_BASE, SNAPSHOT_SIZE)
        result.volume_address = volume_in_ram(suspended, SNAPSHOT_BASE, volume_guid)
        if result.volume_address is None:
            raise SessionError(f"the PEI volume {volume_guid} is not in RAM at 0x{SNAPSHOT_BASE:X}-"
                               f"0x{SNAPSHOT_BASE + SNAPSHOT_SIZE - 1:X} while suspended")
        volume = result.volume_address
        firmware_map = self.plan.firmware_map
        s3_resume = firmware_map.s3_resume
        s3_start = firmware_map.address(s3_resume, volume)
        console_at_wake = serial.size()
        if self.debug_log is not None and self.debug_log.is_file():
            result.debug_log_at_wake = self.debug_log.stat().st_size
        self.post_codes_at_wake = self.post_codes.stat().st_size if self.post_codes.is_file() else 0
        result.entry_points = {name: volume + offset for name, offset in self.plan.entry_offsets.items()}
        result.entry_points.update(self.plan.entry_addresses)
        try:
            watch = EntryWatch(monitor, self.directory, result.entry_points, self.deadline, self.plan.returns,
                               self.plan.read_watches, self.plan.suspended_writes) if result.entry_points else None
        except GuestMemoryError as error:
            raise SessionError(f"setting the entry-point breakpoints (and writing guest memory): {error}") from None
        self.next_phase("wake to resume end")
        # From here on the module runs: what goes wrong is judged, not the platform's.
        woken = time.monotonic()
        monitor.command("system_wakeup")
        result.woken = True
        if watch is not None:
            watch.run()
        settling = Settling(
            lambda s: s.form == "EIP" and s3_start <= s.address < s3_start + s3_resume.size,
            lambda s: f"{s.form} {firmware_map.describe(s.address, volume)}",
            lambda: bool(plain_lines(serial.text(console_at_wake))))
        try:
            while result.end is None:
                processes.check_stop()
                if self.process is not None and self.process.poll() is not None:
                    raise SessionError(f"QEMU exited ({self.process.returncode}) during the resume")
                if watch is not None and watch.waiting:
                    try:
                        watch.poll(time.monotonic() - woken, lambda: monitor.command("info registers"),
                                   lambda registers: instruction_pointer_in(registers)[1])
                    except GuestMemoryError as error:
                        raise SessionError(f"watching the entry points: {error}") from None
                if time.monotonic() > self.deadline:
                    last = result.last_sample
                    where = (f"; the last sample: {last.form} {firmware_map.describe(last.address, volume)}"
                             if last else "")
                    result.error = (f"the resume did not end within the run's {self.plan.timeout:g} s: the "
                                    f"processor never settled in one loop{where}")
                    break
                now = status(monitor)
                if now == RESET_PAUSED:
                    result.reset_after_wake = True
                    result.error = (f"the machine reset itself after the wake-up instead of resuming (a reset "
                                    f"request or a triple fault: QEMU paused it there), at {self.where(volume)}")
                    break
                if now != "running":
                    settling.restart()
                else:
                    registers = monitor.command("info registers")
                    form, address = instruction_pointer_in(registers)
                    result.last_sample = Sample(time.monotonic() - woken, form, address)
                    result.end = settling.add(result.last_sample)
                    result.end_state = registers
                time.sleep(SAMPLE_SECONDS)
        finally:
            result.console_after_wake = serial.text(console_at_wake)
            if watch is not None:
                result.entry_reached = dict(watch.reached)
                result.entry_states, result.return_states = dict(watch.entry_states), dict(watch.return_states)
                result.watched_reads = list(watch.reads)
                try:
                    watch.close()
                except (GuestMemoryError, SessionError, OSError):
                    pass  # the machine is stopped and read next; QEMU ends with the run
        self.next_phase("read")
        # A resume that never ended used up the deadline: the reads still get their time.
        monitor.deadline = max(monitor.deadline, time.monotonic() + READ_SECONDS)
        monitor.command("stop")
        result.after = read_bytes(monitor, self.plan.read_at, self.plan.read_count)
        result.snapshot = save_ram(monitor, self.directory, SNAPSHOT_BASE, SNAPSHOT_SIZE)
        if self.plan.read_after is not None:
            result.read_after = read_bytes(monitor, *self.plan.read_after)

    def finish(self) -> None:
        """QEMU ended by its id, its console and complaints kept, the reader thread joined."""
        if self.monitor is not None:
            self.monitor.close()
        if self.process is None:
            return
        processes.end(self.process)
        if self.serial is not None:
            self.serial.join()
            self.result.serial = self.serial.text()
        if self.debug_log is not None and self.debug_log.is_file():
            self.result.debug_log = self.debug_log.read_bytes().decode("ascii", "replace")
        if self.post_codes.is_file():
            written = self.post_codes.read_bytes()
            at_wake = len(written) if self.post_codes_at_wake is None else self.post_codes_at_wake
            self.result.post_codes_boot = written[:at_wake]
            self.result.post_codes = written[at_wake:] if self.post_codes_at_wake is not None else None
        stderr = self.process.stderr.read().decode("ascii", "replace") if self.process.stderr else ""
        complaints = [line.strip() for line in stderr.splitlines()
                      if line.strip() and "terminating on signal" not in line]
        failure = self.result.platform_error or self.result.error
        if failure is not None and complaints:
            if self.result.platform_error is not None:
                self.result.platform_error += f" (QEMU said: {complaints[-1]})"
            else:
                self.result.error = f"{self.result.error} (QEMU said: {complaints[-1]})"
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:  # stdin: QEMU gone before a write reached it
                    pass


def run_session(plan: SessionPlan) -> SessionResult:
    """One run as planned. processes.Stopped passes through, after the cleanup."""
    result = SessionResult()
    directory = pathlib.Path(tempfile.mkdtemp(prefix="wut-rf-"))
    session = Session(plan, directory, result)
    try:
        session.start()
        if plan.action == "warm-reset":
            session.warm_reset()
        else:
            session.s3()
        session.next_phase("done")
    except (SessionError, OSError) as error:
        result.platform_error = f"{session.phase}: {error}"
        session.phase_failed()
    finally:
        try:
            session.finish()
        finally:
            shutil.rmtree(directory, ignore_errors=True)
    return result
