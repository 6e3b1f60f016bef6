#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""./run --real-firmware: the module's FFS file in Debian's IA-32 OVMF
through one real S3 suspend and resume, and the account of it."""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "emulator"))

from firmware_image import ImageError, describe  # noqa: E402
from host.ffs_version import ffs_version  # noqa: E402
from ovmf import CODE, ToolMissing, check_tools, package_version  # noqa: E402
from platform_peim import TEST_VARIABLE_NAME, PlatformPeimBuildError  # noqa: E402
from run_options import PROGRAM, OneLineParser, number  # noqa: E402
from real_firmware import DEFAULT_FFS, DEFAULT_TIMEOUT, make_images, run_scenario  # noqa: E402
from scenario_table import (ABOVE, BELOW, LEGACY_RAM, SENTINEL, Scenario, expected_bytes,  # noqa: E402
                            wake_up_type_byte)

LEGACY_LIMIT = 0xF0000
# RAM that startup.nsh may write and the S3 resume leaves alone (measured),
# with room for the neighbours on both sides.
USABLE_RAM = ((0x10000, 0x9F000), (0x100000, 0x807000))


def address(text: str) -> int:
    value = number(32)(text)
    if not any(low + len(BELOW) <= value and value + len(ABOVE) < high for low, high in USABLE_RAM):
        raise argparse.ArgumentTypeError(
            f"'{text}' is not in RAM the resume leaves alone here (0x10003-0x9EFFC or 0x100003-0x806FFC)")
    return value


def option_parser() -> OneLineParser:
    parser = OneLineParser(prog=PROGRAM)
    parser.add_argument("--real-firmware", action="store_true", required=True)
    parser.add_argument("--address", type=address, default=LEGACY_RAM, metavar="ADDRESS")
    parser.add_argument("--pcd", type=number(64), default=3, metavar="VALUE")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, metavar="SECONDS")
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    return parser


def main(argv: list[str]) -> int:
    parser = option_parser()
    arguments = parser.parse_args(argv)
    if arguments.timeout <= 0:
        parser.error("argument --timeout: must be more than 0")
    if arguments.check_options:
        return 0
    scenario = Scenario("./run --real-firmware", address=arguments.address, pcd=arguments.pcd)
    try:
        check_tools()
        if not DEFAULT_FFS.is_file():
            raise ImageError(f"no FFS file at {DEFAULT_FFS} (cmake --workflow --preset ia32 builds it)")
        started = time.monotonic()
        image = make_images(DEFAULT_FFS, [scenario])[True]
        made = time.monotonic() - started
        outcome = run_scenario(scenario, image, arguments.timeout, DEFAULT_FFS)
    except (ToolMissing, ImageError, PlatformPeimBuildError) as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 3
    session = outcome.session
    expected, reason = expected_bytes(scenario)
    path = "legacy path (at or below 0xF0000)" if scenario.address <= LEGACY_LIMIT else "direct path (above 0xF0000)"
    pcd32 = scenario.pcd & 0xFFFFFFFF

    def show(data: bytes | None) -> str:
        return data.hex(" ") if data else "(not read)"

    names = ("platform PEIM (test only)", "module under test")
    lines = [
        "The shipped FFS through one real S3 suspend and resume",
        f"  firmware      {package_version()}: {CODE}",
        f"  machine       qemu-system-i386 -machine q35,smm=on, TCG, 256 MiB, fresh copy of the variable store",
        f"  module        {DEFAULT_FFS} ({DEFAULT_FFS.stat().st_size} bytes, version {ffs_version(DEFAULT_FFS)})",
    ]
    for name, placement in zip(names, image.placements):
        lines.append(f"  placed        {name}: {describe(placement)}")
    lines += [
        f'  variables     "WakeUpType" = {scenario.address:#010x} (4 bytes, non-volatile, boot service);'
        f' "{TEST_VARIABLE_NAME}" = {scenario.pcd:#018x}',
        f"  PCD token 2   set to {scenario.pcd:#x} by the platform PEIM; Get32 reads {pcd32:#010x}, "
        f"stored as {wake_up_type_byte(pcd32):#04x}",
        f"  target        {scenario.address:#x}, {path}; sentinel {SENTINEL:#04x} between "
        f"{bytes(BELOW).hex(' ')} and {bytes(ABOVE).hex(' ')}",
        f"  suspended     {show(session.before)}",
        "  resume end    " + (f"EIP stayed at {session.loop_eip:#010x} (within 64 bytes) for 1 s; "
                             "nothing on the console since the wake-up" if session.loop_eip is not None
                             else "(not reached)"),
        f"  after resume  {show(session.after)}",
        f"  in place      {outcome.in_place or '(not compared)'}",
        f"  expected      {expected.hex(' ')}: {reason}",
        f"  verdict       {'PASS' if not outcome.problems else 'FAIL'}",
    ]
    lines += [f"                - {problem}" for problem in outcome.problems]
    times = [f"image from the cache (made in {image.seconds:.1f} s)" if image.cached else f"image made {made:.1f} s"]
    times += [f"{phase} {seconds:.1f} s" for phase, seconds in session.phases.items()]
    lines.append(f"  times         {', '.join(times)}")
    print("\n".join(lines))
    return 1 if outcome.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
