# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs scenarios on the real firmwares and judges them: the images and the
seeded variable stores made once, one fresh QEMU per scenario, the runs in
parallel. A run's verdict is PASS (the module did what its rules say, the
resume ended in the firmware's S3 resume module with a silent console, and
the module's image shows the firmware loaded it on that boot), FAIL (it did
not) or ERROR (the platform or the set-up failed before the module could be
judged)."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import functools
import os
import pathlib
from typing import Callable

from firmware.formats.errors import FormatError
from platforms.edk2.base_tools import Edk2Error
from platforms.edk2.ovmf_board import BoardVariant, MODULE_RULES, build_board
from platforms.real_firmware import console, debug_log, processes, read_only_volume
from platforms.real_firmware.edited_image import EditedImage, debian_image, loop_findings
from platforms.real_firmware.firmware_image import FirmwareImage, ImageError
from platforms.real_firmware.firmware_map import FirmwareMap, read_map
from platforms.real_firmware.loaded_image import ModuleFile, ModuleFileError, check_in_place, loaded_copies
from platforms.real_firmware.ovmf import BUILT_FIRMWARES, BUILT_QEMU, FIRMWARES, Firmware
from platforms.real_firmware.platform_peim import FILE_GUID as PLATFORM_FILE_GUID, ensure_platform_peim
from platforms.real_firmware.processor_state import StateError, boundary_problems, parse_state
from platforms.real_firmware.services_pointer import read_problems, watched as services_pointer_decoys
from platforms.real_firmware.s3_session import (SNAPSHOT_BASE, SessionPlan, SessionResult, run_session,
                                                volume_in_ram)
from platforms.real_firmware.scenario import (BELOW, INTEGRATORS_LOOP, SENTINEL, Scenario, expected_bytes,
                                              setup_problems, startup_script)
from platforms.real_firmware.variable_store import seeded_variables

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_FFS = ROOT / "build" / "ia32" / "wake_up_type.ffs"
DEFAULT_TIMEOUT = 60.0
SEED_TIMEOUT = 120.0
MODULE, PLATFORM_PEIM = "the module", "the test platform PEIM"
PLATFORM_PEIM_NOT_RUN = f"{PLATFORM_PEIM} did not run as set up"


@dataclasses.dataclass(frozen=True)
class Run:
    scenario: Scenario
    firmware: Firmware
    image: FirmwareImage
    variables: pathlib.Path  # the seeded store the run starts from
    module_ffs: pathlib.Path | None  # None: the control image, without the module

    @property
    def title(self) -> str:
        """The scenario, the file and the firmware (package, version, image)."""
        name = self.scenario.name
        told = [self.module_ffs.name] if self.module_ffs is not None else []
        if isinstance(self.image, EditedImage):
            told.append(self.image.story)
        if told:
            name += f" [{', '.join(told)}]"
        return f"{name} on {self.firmware.title}"


@dataclasses.dataclass
class Outcome:
    run: Run
    session: SessionResult
    problems: list[str]  # the module did not do what it must
    setup_errors: list[str]  # the platform or the set-up failed: the module was not judged
    found: list[str]  # what the run found: the proof that the module ran, the end, the console

    @property
    def verdict(self) -> str:
        if self.setup_errors:
            return "ERROR"
        return "FAIL" if self.problems else "PASS"


def default_jobs() -> int:
    """One QEMU per core this process may run on (taskset counts), at most 16."""
    return max(1, min(16, len(os.sched_getaffinity(0))))


def _byte_problems(scenario: Scenario, session: SessionResult) -> list[str]:
    problems: list[str] = []
    expected, reason = expected_bytes(scenario)
    after = session.after or b""
    target = len(BELOW)
    if len(after) != len(expected):
        return [f"read {len(after)} bytes, expected {len(expected)}"]
    got, want = after[target], expected[target]
    if got != want:
        if want != SENTINEL and got == SENTINEL:
            problems.append(f"the byte at 0x{scenario.address:X} still holds the sentinel 0x{SENTINEL:02X}, expected "
                            f"0x{want:02X} ({reason}): the module did not store")
        elif want != SENTINEL:
            problems.append(f"stored 0x{got:02X} at 0x{scenario.address:X} for PCD value 0x{(scenario.pcd or 0):X}, "
                            f"expected 0x{want:02X} ({reason})")
        else:
            problems.append(f"the byte at 0x{scenario.address:X} became 0x{got:02X} (sentinel 0x{SENTINEL:02X}), "
                            f"but {reason}")
    for offset, (got, want) in enumerate(zip(after, expected)):
        if offset != target and got != want:
            problems.append(f"neighbour 0x{scenario.read_at + offset:X} changed: 0x{got:02X}, expected 0x{want:02X}")
    return problems


def _resume_end(firmware_map: FirmwareMap, session: SessionResult) -> tuple[list[str], list[str]]:
    """(found, problems) about where the resume ended and what the console showed."""
    s3_resume = firmware_map.s3_resume.name
    problems = []
    if session.error is not None:
        problems.append(session.error)
        found = [f"end: not reached ({session.error})"]
    elif session.end is None:
        problems.append("the resume's end was not seen")
        found = ["end: not seen"]
    else:
        end = session.end
        found = [f"end: {end.where}, settled {end.settled_seconds:.1f} s ({end.samples} samples), "
                 f"{end.sample.seconds:.1f} s after the wake-up"]
        if not end.in_s3_resume:
            handler = (": the firmware's exception handler, after the exception the console shows"
                       if console.reports_exception(session.console_after_wake) else "")
            problems.append(f"the resume did not end in {s3_resume}'s dead loop: the processor settled at "
                            f"{end.where} for {end.settled_seconds:.1f} s{handler}")
    problems += console.after_wake_problems(session.console_after_wake)
    found.append(f"console: {console.summary(session.console_after_wake)}")
    return found, problems


def _module_ran(run: Run, module: ModuleFile, firmware_map: FirmwareMap,
                session: SessionResult) -> tuple[list[str], list[str]]:
    """(found, problems): the module's image shows the firmware loaded it on the boot looked at."""
    if run.scenario.action == "warm-reset":
        first, second = session.first_boot_copies or [], session.second_boot_copies or []
        if not first:
            return ["ran: no loaded copy of the module in RAM at the first shell"], [
                "the first (normal) boot did not load the module: no copy of its image relocated to where it "
                "lies anywhere in RAM at the shell"]
        erased = ", ".join(f"0x{address:X}" for address in first)
        if not second:
            return [f"ran: the first boot's copy at {erased} erased; none after the warm reset"], [
                "the boot after the warm reset did not load the module: no copy of its image relocated to where "
                f"it lies anywhere in RAM at the shell (the first boot's, at {erased}, was erased before the reset)"]
        return [f"ran: loaded on the boot after the warm reset, the {module.form} image relocated to "
                f"{', '.join(f'0x{address:X}' for address in second)} (the first boot's copy at {erased} "
                "was erased before the reset)"], []
    assert session.volume_address is not None
    found, problems = _entry_reached(session, MODULE)
    returned, changed = _module_boundary(session)
    found, problems = found + returned, problems + changed
    if run.scenario.read_only:
        copy = _read_only_copy(run)
        in_module = functools.partial(_in_copy, copy)
    else:
        in_module = functools.partial(_in_module, firmware_map, module, session.volume_address)
    if MODULE in session.entry_states:
        problems += read_problems(session.watched_reads, session.entry_states[MODULE], in_module)
    if run.firmware.built or run.scenario.read_only:
        # The build rebased the image for execute-in-place where the RAM copy of its volume lies: no loader
        # changes it there, so the breakpoint on its entry point (and a DEBUG build's log) is the proof.
        return found, problems
    if console.booted(session.console_after_wake):
        # The RAM copy read after the resume is the next boot's: the breakpoint is the proof.
        return found + ["ran: in place not checked, the machine booted again after the wake-up"], problems
    address = firmware_map.address(firmware_map.module(module.file_guid), session.volume_address)
    text, in_place = check_in_place(module, address, session.snapshot, SNAPSHOT_BASE)
    return [f"ran: {text}" if text else "ran: not shown"] + found, in_place + problems


def _read_only_copy(run: Run) -> read_only_volume.ReadOnlyCopy:
    assert run.module_ffs is not None
    return read_only_volume.read_only_copy(run.module_ffs.read_bytes(), ensure_platform_peim().read_bytes())


def _in_copy(copy: read_only_volume.ReadOnlyCopy, address: int) -> str | None:
    """Where in the module's image in the read-only copy address lies, None outside it."""
    if not copy.module_image <= address < copy.module_image + copy.module_size:
        return None
    return f"0x{address:X} (WakeUpTypePei+0x{address - copy.module_image:X} in the read-only copy)"


def _in_module(firmware_map: FirmwareMap, module: ModuleFile, volume: int, address: int) -> str | None:
    """Where in the module's image address lies, None outside it."""
    location = firmware_map.locate(address, volume)
    if location is None or location.module.file_guid != firmware_map.module(module.file_guid).file_guid:
        return None
    return f"0x{address:X} ({location})"


def _module_boundary(session: SessionResult) -> tuple[list[str], list[str]]:
    """(found, problems): the processor state the module gave back to the PEI Foundation on this resume, held to
    the state at its entry point."""
    if MODULE not in session.entry_reached or MODULE not in session.entry_states:
        return [], []  # not reached: _entry_reached says so
    returned = session.return_states.get(MODULE)
    if returned is None:
        return ["returned: never"], ["the module never returned from its entry point to the PEI Foundation on this "
                                     "resume"]
    state = parse_state(returned)
    problems = boundary_problems(parse_state(session.entry_states[MODULE]), state)
    if problems:
        return [f"returned: to 0x{state.value('EIP'):X}, with {len(problems)} changes"], problems
    return [f"returned: to 0x{state.value('EIP'):X}, EFI_SUCCESS in EAX, every register it does not own as at its "
            "entry point"], []


def _entry_reached(session: SessionResult, name: str) -> tuple[list[str], list[str]]:
    """(found, problems): the processor reached the image's entry point on this resume."""
    address = session.entry_points.get(name)
    if address is None:
        return [], [f"{name}'s entry point was not watched"]
    if name in session.entry_reached:
        return [f"ran: the processor reached {name}'s entry point 0x{address:X} "
                f"{session.entry_reached[name]:.2f} s after the wake-up"], []
    return [f"ran: the processor never reached {name}'s entry point 0x{address:X}"], [
        f"the processor never reached {name}'s entry point 0x{address:X} on this resume: the firmware did not "
        "run it"]


def _platform_peim_ran(run: Run, firmware_map: FirmwareMap, session: SessionResult, platform: ModuleFile) -> list[str]:
    """Set-up errors: the test platform PEIM, which gives PCD token 2 its value, must have run (in place)."""
    assert session.volume_address is not None
    _, problems = _entry_reached(session, PLATFORM_PEIM)
    # After a boot instead of the resume the RAM copy is the next boot's: the breakpoint is the proof.
    if not run.firmware.built and not console.booted(session.console_after_wake):
        address = firmware_map.address(firmware_map.module(PLATFORM_FILE_GUID), session.volume_address)
        problems += check_in_place(platform, address, session.snapshot, SNAPSHOT_BASE)[1]
    return [f"{PLATFORM_PEIM_NOT_RUN}: {problem}" for problem in problems]


def judge(run: Run, session: SessionResult) -> Outcome:
    outcome = Outcome(run, session, [], [], [])
    if session.platform_error is not None:
        outcome.setup_errors.append(session.platform_error)
        return outcome
    scenario = run.scenario
    firmware_map = read_map(run.image.path)
    if scenario.action == "s3":
        written = scenario.written
        if session.before != written:
            shown = session.before.hex(" ").upper() if session.before else "(not read)"
            outcome.setup_errors.append(f"while suspended the bytes at 0x{scenario.read_at:X} were {shown}, not the "
                                        f"{written.hex(' ').upper()} startup.nsh wrote")
        volume = volume_in_ram(session.snapshot, SNAPSHOT_BASE, firmware_map.pei_volume_guid)
        if volume != session.volume_address:
            outcome.setup_errors.append(f"the PEI volume's RAM copy was at 0x{session.volume_address:X} while "
                                        f"suspended and at {volume} after the resume")
            return outcome
        outcome.setup_errors += _platform_peim_ran(run, firmware_map, session,
                                                   ModuleFile.read(ensure_platform_peim()))
        found, problems = _resume_end(firmware_map, session)
        outcome.found += found
        outcome.problems += problems
        if run.firmware.debug_log:
            module = ModuleFile.read(run.module_ffs) if run.module_ffs is not None else None
            found, problems = debug_log.resume_problems(session.debug_log[session.debug_log_at_wake:],
                                                        module.file_guid if module else None,
                                                        session.entry_points.get(MODULE))
            outcome.found += found
            outcome.problems += problems
    outcome.problems += _byte_problems(scenario, session)
    if run.module_ffs is not None:
        found, problems = _module_ran(run, ModuleFile.read(run.module_ffs), firmware_map, session)
        outcome.found = found + outcome.found
        outcome.problems += problems
    else:
        outcome.found.insert(0, "ran: no module in this image (the control firmware)")
    if isinstance(run.image, EditedImage):
        found, problems = loop_findings(run.image, firmware_map, session, PLATFORM_PEIM)
        outcome.found[1:1] = found
        outcome.problems += problems
        if problems and run.image.removals:
            # There the platform PEIM follows the removed module's place: the walk not reaching it is what the
            # removal got wrong (loop_findings says so), not the set-up.
            outcome.setup_errors = [error for error in outcome.setup_errors
                                    if not error.startswith(PLATFORM_PEIM_NOT_RUN)]
    if scenario.read_only and scenario.action == "s3":
        found, problems, errors = read_only_volume.findings(session.read_after, MODULE in session.return_states)
        outcome.found += found
        outcome.problems += problems
        outcome.setup_errors += errors
    return outcome


def run_scenario(run: Run, timeout: float, progress: Callable[[str, float, bool], None] | None = None) -> Outcome:
    """The run's outcome; progress, if given, is called as each step of the session ends."""
    try:
        return _run_scenario(run, timeout, progress)
    except (ImageError, FormatError, ModuleFileError, StateError, OSError) as error:
        return Outcome(run, SessionResult(), [], [f"the run could not be prepared or judged: {error}"], [])


def _run_scenario(run: Run, timeout: float, progress: Callable[[str, float, bool], None] | None) -> Outcome:
    scenario = run.scenario
    firmware_map = read_map(run.image.path)
    module = ModuleFile.read(run.module_ffs) if run.module_ffs is not None else None
    copies = functools.partial(loaded_copies, module) if module is not None else None
    in_volume = [(PLATFORM_PEIM, ModuleFile.read(ensure_platform_peim()))]
    in_volume += [(MODULE, module)] if module is not None and not scenario.read_only else []
    entry_offsets = {name: firmware_map.module(image.file_guid).offset + image.entry_offset
                     for name, image in in_volume} if scenario.action == "s3" else {}
    copy = _read_only_copy(run) if module is not None and scenario.read_only else None
    plan = SessionPlan(
        firmware=run.firmware, image=run.image.path, variables=run.variables, firmware_map=firmware_map,
        startup_nsh=startup_script(scenario), read_at=scenario.read_at, read_count=len(scenario.written),
        action=scenario.action, timeout=timeout, setup_problems=lambda text: setup_problems(scenario, text),
        loaded_copies=copies,
        module_size=module.size_in_memory if module is not None else 0, progress=progress,
        entry_offsets=entry_offsets, returns=(MODULE,) if module is not None else (),
        read_watches=services_pointer_decoys if module is not None else None,
        entry_addresses={MODULE: copy.module_entry} if copy is not None else {},
        suspended_writes=((read_only_volume.HANDOFF_ADDRESS, copy.handoff),) if copy is not None else (),
        read_after=(read_only_volume.HANDOFF_ADDRESS, read_only_volume.HANDOFF.size) if copy is not None else None)
    return judge(run, run_session(plan))


@dataclasses.dataclass(frozen=True)
class Platform:
    """A firmware ready to run: its seeded variable store and the images made for the runs."""

    firmware: Firmware
    variables: pathlib.Path
    images: dict[pathlib.Path | None, FirmwareImage]  # module FFS (None: the control image) -> image
    module_files: list[pathlib.Path]  # the module's FFS files its runs are dealt over


def check_image(image: FirmwareImage, module_ffs: pathlib.Path | None, with_platform_peim: bool = True) -> None:
    """The map read from the image must place the files where the insertion tool reported them (the platform
    PEIM first, unless the firmware was built with it)."""
    firmware_map = read_map(image.path)
    _ = firmware_map.s3_resume  # raises when the firmware has none
    files = ([ensure_platform_peim()] if with_platform_peim else []) + ([module_ffs] if module_ffs is not None else [])
    for path, placement in zip(files, image.placements):
        module_file = ModuleFile.read(path)
        # The tool reports where the image's RVA 0 lies (for TE, before the TE header).
        offset = firmware_map.module(module_file.file_guid).offset + module_file.image_base_offset
        reported = placement.get("image_offset_in_volume")
        if not isinstance(reported, int):
            raise ImageError(f"{path.name}: the insertion tool's report names no image_offset_in_volume: {placement}")
        if offset != reported:
            raise ImageError(f"{path.name}: the image's PEI volume has its image at 0x{offset:X}, the insertion "
                             f"tool reported 0x{reported:X}")


def check_built_image(image: FirmwareImage, module_ffs: pathlib.Path | None) -> None:
    """An image EDK II's build made: its PEI volume holds the S3 resume module, the platform PEIM and (but in
    the control) the module."""
    firmware_map = read_map(image.path)
    _ = firmware_map.s3_resume
    for path in [ensure_platform_peim()] + ([module_ffs] if module_ffs is not None else []):
        firmware_map.module(ModuleFile.read(path).file_guid)  # raises when it is not there


@dataclasses.dataclass(frozen=True)
class BuiltFirmware:
    """A firmware EDK II's build made here, with the module and without it."""

    firmware: Firmware  # the build with the module
    with_module: FirmwareImage
    control: FirmwareImage
    module_ffs: pathlib.Path  # the module's file as it lies in the built PEI volume
    control_firmware: Firmware  # the build without it, for modules the insertion tool adds


def built_firmware(key: str) -> BuiltFirmware:
    """The firmware EDK II's build makes for key, from the cache or built now."""
    target = BUILT_FIRMWARES[key]
    try:
        with_module = build_board(BoardVariant(target, MODULE_RULES[target]))
        control = build_board(BoardVariant(target, None))
    except Edk2Error as error:
        raise ImageError(str(error)) from None
    assert with_module.module_ffs is not None
    firmware, control_firmware = (
        Firmware(key, "", board.code, board.variables, BUILT_QEMU, "IA-32 PEI and DXE",
                 board.variant.title(board.tree), target == "DEBUG") for board in (with_module, control))
    images = [FirmwareImage(board.code, [], board.seconds, board.cached) for board in (with_module, control)]
    for image, module in zip(images, (with_module.module_ffs, None)):
        check_built_image(image, module)
    return BuiltFirmware(firmware, images[0], images[1], with_module.module_ffs, control_firmware)


def prepare(keys: list[str], module_files: list[pathlib.Path], with_control: bool) -> list[Platform]:
    """Every firmware's seeded store and images: for Debian's, the module files inserted after the platform
    PEIM (the control image with the platform PEIM alone); for the ones built here, EDK II's builds with the
    module and without it. Made in parallel."""
    platform = ensure_platform_peim()
    debian = [FIRMWARES[key] for key in keys if key in FIRMWARES]
    built_keys = [key for key in keys if key in BUILT_FIRMWARES]
    inserted: list[pathlib.Path | None] = [*module_files] + ([None] if with_control else [])
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(keys) * (len(inserted) + 2)) as pool:
        built_futures = {key: pool.submit(built_firmware, key) for key in built_keys}
        images = {(firmware.key, ffs): pool.submit(debian_image, firmware, platform, ffs, INTEGRATORS_LOOP,
                                                   module_files[0])
                  for firmware in debian for ffs in inserted}
        made = {name: future.result() for name, future in images.items()}
        for (_, ffs), image in made.items():
            check_image(image, ffs)
        built = {key: future.result() for key, future in built_futures.items()}
        # The stores are seeded by a timed boot each: after the builds, which may hold every core.
        seeds = {firmware.key: pool.submit(seeded_variables, firmware, SEED_TIMEOUT) for firmware in debian}
        platforms = {firmware.key: Platform(firmware, seeds[firmware.key].result(),
                                            {ffs: made[(firmware.key, ffs)] for ffs in inserted}, module_files)
                     for firmware in debian}
        built_seeds = {key: pool.submit(seeded_variables, made_here.firmware, SEED_TIMEOUT)
                       for key, made_here in built.items()}
        for key, made_here in built.items():
            built_images: dict[pathlib.Path | None, FirmwareImage] = {made_here.module_ffs: made_here.with_module}
            if with_control:
                built_images[None] = made_here.control
            platforms[key] = Platform(made_here.firmware, built_seeds[key].result(), built_images,
                                      [made_here.module_ffs])
    return [platforms[key] for key in keys]


def deal(platforms: list[Platform], scenarios: list[Scenario], every_file: bool) -> list[Run]:
    """The runs: each scenario on each firmware it names (all by default); with several module files,
    on one file per firmware,
    dealt so that each firmware starts with a different file (two firmwares, two files: each scenario
    runs on both files, each on one of the firmwares), or on every file with every_file. The control
    scenarios run once per firmware."""
    runs = []
    for index, platform in enumerate(platforms):
        mine = [scenario for scenario in scenarios
                if not scenario.firmwares or platform.firmware.key in scenario.firmwares]
        with_module = [scenario for scenario in mine if scenario.with_module]
        module_files = platform.module_files
        for number, scenario in enumerate(with_module):
            files = module_files if every_file else [module_files[(index + number) % len(module_files)]]
            # A read-only copy takes the module's file into the control image, which lacks it.
            runs += [Run(scenario, platform.firmware, platform.images[None if scenario.read_only else ffs],
                         platform.variables, ffs) for ffs in files]
        runs += [Run(scenario, platform.firmware, platform.images[None], platform.variables, None)
                 for scenario in mine if not scenario.with_module and None in platform.images]
    return runs


def run_all(runs: list[Run], jobs: int, timeout: float) -> list[Outcome]:
    """Every run, jobs at once. On a stop the pending runs are dropped, the running ones end their
    QEMU and directory, and processes.Stopped is raised once they have."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))
    try:
        futures = [pool.submit(run_scenario, run, timeout) for run in runs]
        return [future.result() for future in futures]
    except BaseException:
        processes.stop_requested.set()
        processes.kill_all()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def module_files_problem(paths: list[pathlib.Path]) -> str | None:
    for path in paths:
        if not path.is_file():
            return f"no FFS file at {path} (cmake --workflow --preset ia32 builds it)"
        try:
            ModuleFile.read(path)
        except ModuleFileError as error:
            return str(error)
    return None
