#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the module's image on the test platform through one boot (by
default an S3 resume on the legacy path) and prints what happened."""

from __future__ import annotations

import argparse
import dataclasses
import pathlib
import sys


from platforms.emulator.host.account import account
from platforms.account_format import EXIT_STATUS
from platforms.emulator.host.guest_report import parse_report
from platforms.emulator.host.platform_build import PlatformBuildError, ensure_platform
from platforms.emulator.host.qemu_boot import DEFAULT_TIMEOUT, QemuMissing, boot
from platforms.emulator.host.scenario import DEFAULT_SCENARIO
from platforms.emulator.host.verdict import assess
from platforms.real_firmware import processes
from platforms.run_options import PROGRAM, VARIABLE_SIZE_LIMIT, OneLineParser, emulator_address, number, timeout

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_IMAGE = ROOT / "build" / "ia32" / "wake_up_type.efi"
EXIT_PLATFORM = EXIT_STATUS["ERROR"]


class SetupFailed(RuntimeError):
    """The image cannot be had: the module cannot be judged."""


def variable_size(text: str) -> int:
    value = number(32)(text)
    if value > VARIABLE_SIZE_LIMIT:
        raise argparse.ArgumentTypeError(f"'{text}' is more than the platform's {VARIABLE_SIZE_LIMIT} bytes")
    return value


def option_parser() -> argparse.ArgumentParser:
    """The options of ./run; their help is run_usage.txt."""
    s = DEFAULT_SCENARIO
    parser = OneLineParser(prog=PROGRAM)
    parser.add_argument("--boot-mode", type=number(32), default=s.boot_mode, metavar="MODE")
    parser.add_argument("--address", type=emulator_address, default=s.address, metavar="ADDRESS")
    parser.add_argument("--pcd", type=number(32), default=s.pcd, metavar="VALUE")
    parser.add_argument("--no-variable", action="store_true")
    parser.add_argument("--variable-size", type=variable_size, default=s.variable_size, metavar="BYTES")
    parser.add_argument("--syscfg", type=number(64), default=s.syscfg, metavar="VALUE")
    parser.add_argument("--image", type=pathlib.Path, metavar="FILE")
    parser.add_argument("--timeout", type=timeout, default=DEFAULT_TIMEOUT, metavar="SECONDS")
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    return parser


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = option_parser()
    arguments = parser.parse_args(argv)
    if arguments.image is not None and not arguments.image.is_file():
        parser.error(f"argument --image: no file {arguments.image}")
    return arguments


def main(argv: list[str]) -> int:
    arguments = parse_arguments(argv)
    if arguments.check_options:
        return 0
    # A stop ends the boot in progress: its QEMU and its directory go.
    processes.stop_on_signals()
    try:
        return _run(arguments)
    except processes.Stopped as stop:
        print(f"{PROGRAM}: {stop}: QEMU ended, its directory removed", file=sys.stderr)
        return stop.exit_status


def _run(arguments: argparse.Namespace) -> int:
    scenario = dataclasses.replace(
        DEFAULT_SCENARIO,
        boot_mode=arguments.boot_mode,
        address=arguments.address,
        pcd=arguments.pcd,
        variable=not arguments.no_variable,
        variable_size=arguments.variable_size,
        syscfg=arguments.syscfg,
    )
    image_path = arguments.image or DEFAULT_IMAGE
    try:
        if not image_path.is_file():
            raise SetupFailed(f"no image at {image_path} (cmake --workflow --preset ia32 builds it)")
        try:
            image = image_path.read_bytes()
        except OSError as error:
            raise SetupFailed(f"cannot read {image_path}: {error.strerror}") from None
        platform = ensure_platform()
        result = boot(platform, image, scenario.command_line(), arguments.timeout)
    except (SetupFailed, PlatformBuildError, QemuMissing) as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return EXIT_PLATFORM
    assessment = assess(scenario, result, image)
    print(account(scenario, parse_report(result.output), image_path, assessment))
    return EXIT_STATUS[assessment.verdict]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
