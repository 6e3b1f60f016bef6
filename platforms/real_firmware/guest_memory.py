# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes guest RAM from the host. HMP reads physical memory (xp, pmemsave)
but cannot write it; QEMU's gdbstub can: the HMP command gdbserver opens it
on a unix socket, the remote protocol's "Qqemu.PhyMemMode:1" makes addresses
physical and "M addr,len:hex" writes. Detaching lets the guest run on."""

from __future__ import annotations

import pathlib
import re
import socket
import time
from typing import Protocol

CHUNK = 1024  # bytes per M packet: 2 KiB of hex, within the stub's packet limit
REPLY = re.compile(rb"\$([^#]*)#[0-9a-fA-F]{2}")


class GuestMemoryError(RuntimeError):
    pass


def _packet(body: str) -> bytes:
    return f"${body}#{sum(body.encode()) & 0xFF:02x}".encode()


class GdbStub:
    def __init__(self, path: pathlib.Path, deadline: float):
        self.deadline = deadline
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            self.socket.connect(str(path))
        except OSError as error:
            self.socket.close()
            raise GuestMemoryError(f"cannot reach QEMU's gdbstub: {error}") from None
        self.pending = b""

    def request(self, body: str) -> str:
        self.socket.sendall(_packet(body))
        while (match := REPLY.search(self.pending)) is None:
            if time.monotonic() > self.deadline:
                raise GuestMemoryError(f"the gdbstub did not answer {body[:20]!r} in time")
            try:
                chunk = self.socket.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                raise GuestMemoryError("the gdbstub closed the connection")
            self.pending += chunk
        self.pending = self.pending[match.end():]
        self.socket.sendall(b"+")
        return match.group(1).decode("ascii", "replace")

    def write(self, address: int, data: bytes) -> None:
        for offset in range(0, len(data), CHUNK):
            part = data[offset:offset + CHUNK]
            reply = self.request(f"M{address + offset:x},{len(part):x}:{part.hex()}")
            if reply != "OK":
                raise GuestMemoryError(f"writing {len(part)} bytes at {address + offset:#x}: "
                                       f"the gdbstub said {reply!r}")

    def close(self) -> None:
        try:
            self.request("D")  # detach: the guest runs on
        finally:
            self.socket.close()


class Monitor(Protocol):
    """QEMU's human monitor: a command in, its reply out."""

    def command(self, text: str) -> str: ...


def write_guest_memory(monitor: Monitor, directory: pathlib.Path, writes: list[tuple[int, bytes]],
                       deadline: float) -> None:
    """Each (physical address, bytes) written; the gdbstub closed again. The guest runs afterwards."""
    path = directory / "gdb.sock"
    reply = monitor.command(f"gdbserver unix:{path},server=on,wait=off")
    if "Waiting for gdb connection" not in reply:
        raise GuestMemoryError(f"gdbserver answered {reply.strip()[-120:]!r}")
    stub = GdbStub(path, deadline)
    try:
        if (mode := stub.request("Qqemu.PhyMemMode:1")) != "OK":
            raise GuestMemoryError(f"the gdbstub refused physical addresses: {mode!r}")
        for address, data in writes:
            stub.write(address, data)
    finally:
        stub.close()
        monitor.command("gdbserver none")
