# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the two runs of ./run share about their options: the usage text
(run_usage.txt, its limits and defaults filled in from the code that enforces
them), a parser whose errors are one line and exit status 2, numbers in
decimal or 0x-hex, and the emulator's address check against the platform's
memory map."""

from __future__ import annotations

import argparse
import pathlib
import string
import sys
from typing import Any, Callable, NoReturn

from firmware.command_line import add_version
from platforms.account_format import EXIT_USAGE, number as hex_number
from platforms.emulator.host.expectation import WINDOW_REACH
from platforms.emulator.host.memory_map import ADDRESS_SPACE_END, KeptApart, MemoryMapError, memory_map

HERE = pathlib.Path(__file__).resolve().parent
USAGE = HERE / "run_usage.txt"
PROGRAM = "run"
VARIABLE_SIZE_LIMIT = 16  # the platform's variable PPI holds up to 16 bytes


class OneLineParser(argparse.ArgumentParser):
    """Bad values end in one line on stderr and exit status 2. No option name is abbreviated:
    ./run picks the runner and the build by the names as given."""

    def __init__(self, **options: Any) -> None:
        super().__init__(allow_abbrev=False, **options)
        add_version(self, PROGRAM)

    def error(self, message: str) -> NoReturn:
        print(f"{PROGRAM}: error: {message} (see ./{PROGRAM} --help)", file=sys.stderr)
        sys.exit(EXIT_USAGE)

    def format_help(self) -> str:
        return usage_text()


def _ranges(ranges: list[tuple[int, int]]) -> str:
    return ", ".join(f"{hex_number(first)}-{hex_number(last)}" for first, last in ranges)


def _span(kept: KeptApart) -> str:
    if kept.end == ADDRESS_SPACE_END:
        return f"{hex_number(kept.start)} and above"
    return f"{hex_number(kept.start)}-{hex_number(kept.end - 1)}"


def usage_text() -> str:
    """run_usage.txt with the figures of the checks and the defaults of the options."""
    from platforms.real_firmware import run_limits
    from platforms.real_firmware.scenario import ABOVE
    from platforms.emulator.host.qemu_boot import DEFAULT_TIMEOUT
    from platforms.emulator.host.scenario import DEFAULT_SCENARIO as s

    emulator_map = memory_map()
    refused = []
    for kept in emulator_map.kept_apart:
        refused.append(f"  {_span(kept):24} {kept.reason}")
    figures = {
        "boot_mode": hex_number(s.boot_mode), "address": hex_number(s.address), "pcd": s.pcd,
        "variable_size": s.variable_size, "variable_size_limit": VARIABLE_SIZE_LIMIT,
        "syscfg": hex_number(s.syscfg), "timeout": f"{DEFAULT_TIMEOUT:g}",
        "real_timeout": f"{run_limits.RUN_TIMEOUT:g}", "real_address": hex_number(run_limits.DEFAULT_ADDRESS),
        "real_pcd": run_limits.DEFAULT_PCD, "reach": WINDOW_REACH, "window": 2 * WINDOW_REACH + 1,
        "refused": "\n".join(refused), "accepted": _ranges(emulator_map.accepted_ranges()),
        "real_neighbours": len(ABOVE), "real_accepted": _ranges(run_limits.accepted_ranges()),
    }
    return string.Template(USAGE.read_text()).substitute(figures)


def undocumented_options(parser: argparse.ArgumentParser) -> list[str]:
    """The parser's options that the usage text does not list."""
    usage = usage_text()
    return [option for action in parser._actions if action.help != argparse.SUPPRESS
            for option in action.option_strings if option not in usage]


def number(bits: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a number (decimal or 0x-hex)") from None
        if not 0 <= value < 1 << bits:
            raise argparse.ArgumentTypeError(f"'{text}' does not fit in {bits} bits")
        return value

    return parse


def emulator_address(text: str) -> int:
    """An address whose watched bytes the test platform can take (its memory map)."""
    value = number(32)(text)
    try:
        kept = memory_map().refusal(value)
    except MemoryMapError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    if kept is not None:
        raise argparse.ArgumentTypeError(f"'{text}': the bytes from address-{WINDOW_REACH} to address+{WINDOW_REACH} "
                                         f"touch {_span(kept)}, {kept.reason}")
    return value


def timeout(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"'{text}' must be more than 0 seconds")
    return value
