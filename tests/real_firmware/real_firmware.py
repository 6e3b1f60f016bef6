# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs scenarios on the real firmware and judges them: the images made once
per set of FFS files, one fresh QEMU per scenario, the runs in parallel."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import pathlib

from firmware_image import FirmwareImage, make_image
from platform_peim import ensure_platform_peim
from s3_session import SessionResult, run_session
from scenario_table import BELOW, SENTINEL, Scenario, expected_bytes, startup_script

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DEFAULT_FFS = ROOT / "build" / "ia32" / "wake_up_type.ffs"
DEFAULT_TIMEOUT = 60.0


@dataclasses.dataclass
class Outcome:
    scenario: Scenario
    image: FirmwareImage
    session: SessionResult
    problems: list[str]


def default_jobs() -> int:
    """One QEMU per core this process may run on (taskset counts), at most 16."""
    return max(1, min(16, len(os.sched_getaffinity(0))))


def make_images(module_ffs: pathlib.Path, scenarios: list[Scenario]) -> dict[bool, FirmwareImage]:
    """{with_module: image}: the platform PEIM before the module, or alone (the control firmware)."""
    platform = ensure_platform_peim()
    sets = {with_module: [platform, module_ffs] if with_module else [platform]
            for with_module in {scenario.with_module for scenario in scenarios}}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(sets) or 1) as pool:
        futures = {key: pool.submit(make_image, files) for key, files in sets.items()}
        return {key: future.result() for key, future in futures.items()}


def judge(scenario: Scenario, session: SessionResult) -> list[str]:
    if session.error is not None:
        return [f"the run did not complete: {session.error}"]
    problems = []
    written = scenario.written
    if session.before is not None and session.before != written:
        problems.append(f"before the suspend the bytes at {scenario.read_at:#x} were {session.before.hex(' ')}, "
                        f"not the {written.hex(' ')} startup.nsh writes")
    expected, reason = expected_bytes(scenario)
    after = session.after or b""
    target = len(BELOW)
    if len(after) != len(expected):
        return problems + [f"read {len(after)} bytes, expected {len(expected)}"]
    got, want = after[target], expected[target]
    if got != want:
        if want != SENTINEL and got == SENTINEL:
            problems.append(f"the byte at {scenario.address:#x} still holds the sentinel {SENTINEL:#04x}, expected "
                            f"{want:#04x} ({reason}): the module did not store (not dispatched?)")
        elif want != SENTINEL:
            problems.append(f"stored {got:#04x} at {scenario.address:#x} for PCD value {(scenario.pcd or 0):#x}, "
                            f"expected {want:#04x} ({reason})")
        else:
            problems.append(f"the byte at {scenario.address:#x} became {got:#04x} (sentinel {SENTINEL:#04x}), "
                            f"but {reason}")
    for offset, (got, want) in enumerate(zip(after, expected)):
        if offset != target and got != want:
            problems.append(f"neighbour {scenario.read_at + offset:#x} changed: {got:#04x}, expected {want:#04x}")
    return problems


def run_scenario(scenario: Scenario, image: FirmwareImage, timeout: float) -> Outcome:
    session = run_session(image.path, startup_script(scenario), scenario.read_at, len(scenario.written),
                          scenario.action, timeout)
    return Outcome(scenario, image, session, judge(scenario, session))


def run_scenarios(scenarios: list[Scenario], images: dict[bool, FirmwareImage], jobs: int,
                  timeout: float) -> list[Outcome]:
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(run_scenario, scenario, images[scenario.with_module], timeout)
                   for scenario in scenarios]
        return [future.result() for future in futures]
