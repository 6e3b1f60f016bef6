# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the two runs of ./run share about their options: the usage text
(run_usage.txt, which ./run --help prints before anything is installed), a
parser whose errors are one line and exit status 2, and numbers in decimal or
0x-hex."""

from __future__ import annotations

import argparse
import pathlib
import sys
from collections.abc import Callable
from typing import NoReturn

USAGE = pathlib.Path(__file__).resolve().parent / "run_usage.txt"
PROGRAM = "run"


class OneLineParser(argparse.ArgumentParser):
    """Bad values end in one line on stderr and exit status 2."""

    def error(self, message: str) -> NoReturn:
        print(f"{PROGRAM}: error: {message} (see {PROGRAM} --help)", file=sys.stderr)
        sys.exit(2)

    def format_help(self) -> str:
        return USAGE.read_text()


def undocumented_options(parser: argparse.ArgumentParser) -> list[str]:
    """The parser's options that the usage text does not list."""
    usage = USAGE.read_text()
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
