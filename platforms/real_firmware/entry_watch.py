# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Whether the processor reached a module's entry point on this resume: a
hardware breakpoint on each entry point, set through QEMU's gdbstub while the
machine is suspended. When the resume stops on one, the time is noted and the
breakpoint removed; any other stop (the gdbstub reports one as the machine
wakes) just continues. Once every entry point was reached the stub detaches
and the resume runs on untouched. This tells a module that ran from one that
only lies in memory, wherever its image came from: loaded and relocated by the
firmware, or rebased for execute-in-place by the build that made the volume."""

from __future__ import annotations

import pathlib
import re
import socket
import time
from collections.abc import Callable

from platforms.real_firmware.guest_memory import GdbStub, GuestMemoryError, Monitor

STOP_REPLY = re.compile(rb"\$([TS][0-9a-fA-F]{2}[^#]*)#[0-9a-fA-F]{2}")
CONTINUE = "c"


def _packet(body: str) -> bytes:
    return f"${body}#{sum(body.encode()) & 0xFF:02x}".encode()


class EntryWatch:
    """Breakpoints on the entry points of the named images (linear addresses: PEI runs flat, unpaged)."""

    def __init__(self, monitor: Monitor, directory: pathlib.Path, entry_points: dict[str, int], deadline: float):
        self.monitor = monitor
        self.entry_points = dict(entry_points)
        self.reached: dict[str, float] = {}  # name -> seconds after the wake-up
        self.path = directory / "gdb-entry.sock"
        reply = monitor.command(f"gdbserver unix:{self.path},server=on,wait=off")
        if "Waiting for gdb connection" not in reply:
            raise GuestMemoryError(f"gdbserver answered {reply.strip()[-120:]!r}")
        self.stub: GdbStub | None = GdbStub(self.path, deadline)
        self.pending = b""
        for name, address in self.entry_points.items():
            if (answer := self.stub.request(f"Z1,{address:x},1")) != "OK":
                self.close()
                raise GuestMemoryError(f"the gdbstub refused a breakpoint on {name}'s entry point "
                                       f"0x{address:X}: {answer!r}")

    @property
    def waiting(self) -> bool:
        return self.stub is not None

    def run(self) -> None:
        """Let the machine run on (after the wake-up is sent)."""
        if self.stub is not None:
            self.stub.socket.sendall(_packet(CONTINUE))

    def poll(self, since_wake: float, instruction_pointer: Callable[[], int]) -> None:
        """Handles a stop the stub reported, if any: a breakpoint reached is noted and removed."""
        if self.stub is None:
            return
        self.stub.socket.setblocking(False)
        try:
            while chunk := self.stub.socket.recv(4096):
                self.pending += chunk
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as error:
            raise GuestMemoryError(f"the gdbstub connection failed: {error}") from None
        finally:
            self.stub.socket.setblocking(True)
        match = STOP_REPLY.search(self.pending)
        if match is None:
            return
        self.pending = self.pending[match.end():]
        self.stub.socket.sendall(b"+")
        address = instruction_pointer()
        for name, entry in list(self.entry_points.items()):
            if address == entry:
                self.reached[name] = since_wake
                del self.entry_points[name]
                if (answer := self.stub.request(f"z1,{entry:x},1")) != "OK":
                    raise GuestMemoryError(f"the gdbstub did not remove the breakpoint at 0x{entry:X}: {answer!r}")
        if self.entry_points:
            self.run()
        else:
            self.close()  # every entry point reached: detach, the resume runs on

    def close(self) -> None:
        """Detached (the machine runs on) and the stub's server closed; safe to call again."""
        if self.stub is None:
            return
        stub, self.stub = self.stub, None
        try:
            if self.entry_points:
                # Still running: stop it to detach cleanly.
                stub.socket.sendall(b"\x03")
                deadline = time.monotonic() + 2.0
                stub.socket.settimeout(0.2)
                while STOP_REPLY.search(self.pending) is None and time.monotonic() < deadline:
                    try:
                        self.pending += stub.socket.recv(4096)
                    except socket.timeout:
                        continue
                if STOP_REPLY.search(self.pending):
                    stub.socket.sendall(b"+")
            stub.close()
        except (OSError, GuestMemoryError):
            stub.socket.close()
        finally:
            self.monitor.command("gdbserver none")
