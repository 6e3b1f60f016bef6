# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What every command of the project shares: its exit statuses, a parser that
answers --help and --version before anything runs and tells a bad option or a
missing input in one line, and its stop on a signal (docs/commands.md)."""

from __future__ import annotations

import argparse
import enum
import pathlib
import signal
import sys
import types
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from firmware.packer.module_identity import read_identity, release_title

IDENTITY = pathlib.Path(__file__).resolve().parent / "module_identity.txt"


class Status(enum.IntEnum):
    """A command's exit status; a signal N ends it with 128 + N."""

    DONE = 0  # done as asked; a check or a run: PASS
    FAILED = 1  # what was checked did not hold (FAIL)
    USAGE = 2  # bad usage or bad input: an option, a value, a missing or unreadable input file
    ERROR = 3  # the platform or a tool failed before anything could be judged or made (ERROR)


SIGNAL_BASE = 128
# Every signal that ends a process by default from a terminal or a supervisor.
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Stopped(Exception):
    """A stop signal arrived; signal_number is its number, 0 for a stop asked for otherwise."""

    def __init__(self, signal_number: int = 0):
        name = signal.Signals(signal_number).name if signal_number else "a stop request"
        super().__init__(f"stopped by {name}")
        self.signal_number = signal_number

    @property
    def exit_status(self) -> int:
        return SIGNAL_BASE + (self.signal_number or signal.SIGTERM)


class BadInput(Exception):
    """An input the command cannot use: exit status 2, one line."""


_on_stop: list[Callable[[], None]] = []
_stopping = False


def _handler(number: int, _frame: types.FrameType | None) -> None:
    global _stopping
    if _stopping:
        return  # a second signal must not cut short the cleanup of the first
    _stopping = True
    for action in _on_stop:
        action()
    raise Stopped(number)


def stop_on_signals(on_stop: Callable[[], None] | None = None) -> None:
    """From now on each stop signal runs on_stop (ending the children started) and raises Stopped in the main
    thread, so that every cleanup on the way out (temporary folders) runs. Call from the main thread."""
    if on_stop is not None and on_stop not in _on_stop:
        _on_stop.append(on_stop)
    for number in STOP_SIGNALS:
        signal.signal(number, _handler)


def default_signals() -> None:
    """The stop signals back to their default action: in a forked child, which has no cleanup of its own."""
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_DFL)


def run(program: str, body: Callable[[], int], on_stop: Callable[[], None] | None = None) -> int:
    """body() with the stop signals handled: a stop is one line on stderr and 128 + N."""
    stop_on_signals(on_stop)
    try:
        return body()
    except Stopped as stop:
        print(f"{program}: {stop}: every process it started ended, its temporary files removed", file=sys.stderr)
        return stop.exit_status
    except BadInput as error:
        print(f"{program}: error: {error}", file=sys.stderr)
        return Status.USAGE


def release() -> str:
    """The module and its release, read from the one place they are declared."""
    return release_title(read_identity(IDENTITY))


def version_line(command: str) -> str:
    return f"{command} ({release()})"


class _Version(argparse.Action):
    def __init__(self, option_strings: Sequence[str], dest: str, command: str = "", **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)
        self.command = command

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        try:
            line = version_line(self.command)
        except (OSError, ValueError) as error:
            print(f"{parser.prog}: error: cannot tell the release: {error}", file=sys.stderr)
            sys.exit(Status.ERROR)
        print(line)
        parser.exit(Status.DONE)


def add_version(parser: argparse.ArgumentParser, command: str) -> None:
    parser.add_argument("--version", action=_Version, command=command,
                        help="print the command's name and the module's release, and exit")


def summary(docstring: str | None) -> str:
    """The first paragraph of a module's docstring as one line: the whole first sentences, never a cut one."""
    paragraph = (docstring or "").strip().split("\n\n", 1)[0]
    return " ".join(paragraph.split())


class Parser(argparse.ArgumentParser):
    """A command's parser: --help and --version answered before anything else runs, a bad option or value one
    line on stderr and exit status 2. command is the module run by python3 -B -m, its last name the program's."""

    def __init__(self, command: str, docstring: str | None, **options: Any) -> None:
        options.setdefault("description", summary(docstring))
        super().__init__(prog=options.pop("prog", command.rsplit(".", 1)[-1]), **options)
        add_version(self, command)

    def error(self, message: str) -> NoReturn:
        print(f"{self.prog}: error: {message} (see --help)", file=sys.stderr)
        sys.exit(Status.USAGE)


def input_file(text: str) -> pathlib.Path:
    """An argparse type: a file that exists and can be read, or the one-line usage error."""
    path = pathlib.Path(text)
    if not path.is_file():
        raise argparse.ArgumentTypeError(f"no file {text}")
    try:
        with path.open("rb"):
            pass
    except OSError as error:
        raise argparse.ArgumentTypeError(f"cannot read {text}: {error.strerror}") from None
    return path


def input_folder(text: str) -> pathlib.Path:
    """An argparse type: a folder that exists, or the one-line usage error."""
    path = pathlib.Path(text)
    if not path.is_dir():
        raise argparse.ArgumentTypeError(f"no folder {text}")
    return path
