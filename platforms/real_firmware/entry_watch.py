# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Whether the processor reached a module's entry point on this resume: a
hardware breakpoint on each entry point, set through QEMU's gdbstub while the
machine is suspended. When the resume stops on one, the time is noted and the
breakpoint removed; any other stop (the gdbstub reports one as the machine
wakes) just continues. Once every entry point was reached the stub detaches
and the resume runs on untouched. This tells a module that ran from one that
only lies in memory, wherever its image came from: loaded and relocated by the
firmware, or rebased for execute-in-place by the build that made the volume.

For the images named in `returns` the watch also takes the processor's state
(HMP `info registers`) at the entry point, reads the return address there, and
puts one more breakpoint on it: the first stop there is the image's return to
the PEI Foundation, whose state is taken too. An image that never returns
(it loops, faults or resets the machine) leaves its return unreached. Between
the two, read watchpoints on the addresses `read_watches` picks from the
entry state note every read of them (the address and the instruction pointer
after the read), whoever makes it. Guest RAM to write while the machine is
suspended (`writes`) goes through the same connection, before the breakpoints."""

from __future__ import annotations

import pathlib
import re
import socket
import time
from collections.abc import Callable

from platforms.real_firmware.guest_memory import GdbStub, GuestMemoryError, Monitor

STOP_REPLY = re.compile(rb"\$([TS][0-9a-fA-F]{2}[^#]*)#[0-9a-fA-F]{2}")
CONTINUE = "c"
ESP = re.compile(r"\bESP=([0-9a-f]{8})\b")
RETURN_ADDRESS_SIZE = 4  # a near call's, in 32-bit PEI
WATCHED_BYTES = 4  # each read watchpoint: a 32-bit pointer's bytes
WATCH_HIT = re.compile(r"[ra]?watch:([0-9a-fA-F]+);")
# While read watchpoints are set the next stop may follow within milliseconds: it is awaited this long before
# poll returns, so that a run of them is not handled one sample period at a time.
QUICK_STOP_SECONDS = 0.02


def _packet(body: str) -> bytes:
    return f"${body}#{sum(body.encode()) & 0xFF:02x}".encode()


class EntryWatch:
    """Breakpoints on the entry points of the named images (linear addresses: PEI runs flat, unpaged)."""

    def __init__(self, monitor: Monitor, directory: pathlib.Path, entry_points: dict[str, int], deadline: float,
                 returns: tuple[str, ...] = (), read_watches: Callable[[str], list[int]] | None = None,
                 writes: tuple[tuple[int, bytes], ...] = ()):
        self.monitor = monitor
        self.entry_points = dict(entry_points)
        self.returns = returns
        self.read_watches = read_watches
        self.read_points: list[int] = []  # set while a return is awaited
        self.reads: list[tuple[int, int]] = []  # (address read, instruction pointer after the read)
        self.reached: dict[str, float] = {}  # name -> seconds after the wake-up
        self.entry_states: dict[str, str] = {}  # name -> `info registers` at its entry point
        self.return_points: dict[str, int] = {}  # name -> its return address, while the return is awaited
        self.return_states: dict[str, str] = {}  # name -> `info registers` on its return
        self.path = directory / "gdb-entry.sock"
        reply = monitor.command(f"gdbserver unix:{self.path},server=on,wait=off")
        if "Waiting for gdb connection" not in reply:
            raise GuestMemoryError(f"gdbserver answered {reply.strip()[-120:]!r}")
        self.stub: GdbStub | None = GdbStub(self.path, deadline)
        self.received = b""
        # Guest RAM written first, by physical address, on the same connection: a second one's detach would
        # start the suspended machine.
        for mode, written in ((1, writes), (0, writes)):
            if written and (answer := self.stub.request(f"Qqemu.PhyMemMode:{mode}")) != "OK":
                self.close()
                raise GuestMemoryError(f"the gdbstub refused physical addresses: {answer!r}")
            if mode:
                for address, data in written:
                    self.stub.write(address, data)
        for name, address in self.entry_points.items():
            if (answer := self.stub.request(f"Z1,{address:x},1")) != "OK":
                self.close()
                raise GuestMemoryError(f"the gdbstub refused a breakpoint on {name}'s entry point "
                                       f"0x{address:X}: {answer!r}")

    @property
    def waiting(self) -> bool:
        return self.stub is not None

    @property
    def pending(self) -> bool:
        """A breakpoint is still set: an entry point or a return not reached yet."""
        return bool(self.entry_points or self.return_points)

    def run(self) -> None:
        """Let the machine run on (after the wake-up is sent)."""
        if self.stub is not None:
            self.stub.socket.sendall(_packet(CONTINUE))

    def poll(self, since_wake: float, registers: Callable[[], str], instruction_pointer: Callable[[str], int]) -> None:
        """Handles the stops the stub reported, if any: a breakpoint reached is noted and removed, a read
        watchpoint's hit noted. registers() answers `info registers`, instruction_pointer(answer) reads EIP
        from it."""
        wait = 0.0
        while (stop := self._next_stop(wait)) is not None:
            self._handle(stop, since_wake, registers, instruction_pointer)
            wait = QUICK_STOP_SECONDS if self.read_points else 0.0

    def _next_stop(self, wait: float) -> str | None:
        """The next stop reply the stub sent, waiting up to wait seconds for one; None without one."""
        if self.stub is None:
            return None
        deadline = time.monotonic() + wait
        while (match := STOP_REPLY.search(self.received)) is None:
            remaining = deadline - time.monotonic()
            if wait > 0.0 and remaining <= 0.0:
                return None
            if wait > 0.0:
                self.stub.socket.settimeout(remaining)
            else:
                self.stub.socket.setblocking(False)
            try:
                chunk = self.stub.socket.recv(4096)
            except (BlockingIOError, InterruptedError, socket.timeout):
                return None
            except OSError as error:
                raise GuestMemoryError(f"the gdbstub connection failed: {error}") from None
            finally:
                self.stub.socket.setblocking(True)
            if not chunk:
                raise GuestMemoryError("the gdbstub closed the connection")
            self.received += chunk
        self.received = self.received[match.end():]
        self.stub.socket.sendall(b"+")
        return match.group(1).decode("ascii", "replace")

    def _handle(self, stop: str, since_wake: float, registers: Callable[[], str],
                instruction_pointer: Callable[[str], int]) -> None:
        state = registers()
        address = instruction_pointer(state)
        if (hit := WATCH_HIT.search(stop)) is not None:
            self.reads.append((int(hit.group(1), 16), address))
        for name, entry in list(self.entry_points.items()):
            if address == entry:
                self.reached[name] = since_wake
                del self.entry_points[name]
                self._remove(entry)
                if name in self.returns:
                    self._await_return(name, state)
        for name, point in list(self.return_points.items()):
            if address == point:
                self.return_states[name] = state
                del self.return_points[name]
                self._remove(point)
                for watched in self.read_points:
                    self._remove(watched, "z3", WATCHED_BYTES)
                self.read_points = []
        if self.pending:
            self.run()
        else:
            self.close()  # every breakpoint reached: detach, the resume runs on

    def _remove(self, address: int, kind: str = "z1", length: int = 1) -> None:
        assert self.stub is not None
        if (answer := self.stub.request(f"{kind},{address:x},{length:x}")) != "OK":
            raise GuestMemoryError(f"the gdbstub did not remove the {kind} point at 0x{address:X}: {answer!r}")

    def _await_return(self, name: str, state: str) -> None:
        """At name's entry point: its state kept, a breakpoint on the return address at the top of its stack."""
        assert self.stub is not None
        self.entry_states[name] = state
        match = ESP.search(state)
        if match is None:
            raise GuestMemoryError(f"info registers at {name}'s entry point shows no ESP")
        answer = self.stub.request(f"m{int(match.group(1), 16):x},{RETURN_ADDRESS_SIZE:x}")
        try:
            point = int.from_bytes(bytes.fromhex(answer), "little")
        except ValueError:
            raise GuestMemoryError(f"the gdbstub did not read {name}'s return address: {answer!r}") from None
        if len(answer) != 2 * RETURN_ADDRESS_SIZE:
            raise GuestMemoryError(f"the gdbstub did not read {name}'s return address: {answer!r}")
        if (reply := self.stub.request(f"Z1,{point:x},1")) != "OK":
            raise GuestMemoryError(f"the gdbstub refused a breakpoint on {name}'s return address 0x{point:X}: "
                                   f"{reply!r}")
        self.return_points[name] = point
        for watched in self.read_watches(state) if self.read_watches is not None else []:
            if (reply := self.stub.request(f"Z3,{watched:x},{WATCHED_BYTES:x}")) != "OK":
                raise GuestMemoryError(f"the gdbstub refused a read watchpoint at 0x{watched:X}: {reply!r}")
            self.read_points.append(watched)

    def close(self) -> None:
        """Detached (the machine runs on) and the stub's server closed; safe to call again."""
        if self.stub is None:
            return
        stub, self.stub = self.stub, None
        try:
            if self.pending:
                # Still running: stop it to detach cleanly.
                stub.socket.sendall(b"\x03")
                deadline = time.monotonic() + 2.0
                stub.socket.settimeout(0.2)
                while STOP_REPLY.search(self.received) is None and time.monotonic() < deadline:
                    try:
                        self.received += stub.socket.recv(4096)
                    except socket.timeout:
                        continue
                if STOP_REPLY.search(self.received):
                    stub.socket.sendall(b"+")
            stub.close()
        except (OSError, GuestMemoryError):
            stub.socket.close()
        finally:
            self.monitor.command("gdbserver none")
