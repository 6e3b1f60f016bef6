# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One run of EDK II's platform build (build.py) in a workspace of ours, whose
folders come before the tree's packages: bounded, under the runner's process
control, its output kept in the workspace. A failure names the build step it
stopped in and the first error line it printed."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import subprocess

from platforms.edk2.base_tools import BaseTools, Edk2Error, StepFailed, first_error_line
from platforms.real_firmware import processes

ARCH = "IA32"
TOOL_CHAIN = "GCC5"  # this tree's GCC tag: "GCC" answers "error 4000: Not available"
BUILD_LOG = "build.log"
# How build.py reports reaching each of its steps, in order.
STEPS = (
    ("reading the DSC, FDF and INFs (AutoGen)", "Processing meta-data"),
    ("compiling the modules (make)", " done!"),
    ("making the flash image (GenFds)", "Generating "),
)


@dataclasses.dataclass(frozen=True)
class PlatformBuild:
    workspace: pathlib.Path
    platform: str  # the DSC, relative to the workspace or the tree
    target: str  # RELEASE | DEBUG
    defines: tuple[str, ...] = ()
    timeout: float = 1800.0
    fdf: str | None = None  # another FDF than the DSC's FLASH_DEFINITION
    volumes_only: bool = False  # build.py's "fds": AutoGen and GenFds, nothing compiled

    def title(self) -> str:
        fdf = f" with {pathlib.PurePosixPath(self.fdf).name}" if self.fdf else ""
        return f"{pathlib.PurePosixPath(self.platform).name} {self.target}{fdf}{' (fds)' if self.volumes_only else ''}"


def failed_step(output: str) -> tuple[str, str]:
    """(the step build.py stopped in, the first error line from where that step began)."""
    step, start = "starting the build", 0
    for name, marker in STEPS:
        at = output.find(marker, start)
        if at < 0:
            break
        step, start = name, at
    return step, first_error_line(output[start:])


def run_build(tools: BaseTools, build: PlatformBuild) -> str:
    """build.py's output; Edk2Error naming the step and the first error line when it fails."""
    jobs = str(max(1, len(os.sched_getaffinity(0))))
    command = [str(tools.build), "-p", build.platform, "-a", ARCH, "-t", TOOL_CHAIN, "-b", build.target,
               "-n", jobs, *(f"-D{define}" for define in build.defines)]
    if build.fdf:
        command += ["-f", build.fdf]
    if build.volumes_only:
        command.append("fds")
    try:
        done = processes.run(command, timeout=build.timeout, cwd=build.workspace,
                             env=tools.environment(build.workspace))
    except subprocess.TimeoutExpired:
        raise Edk2Error(f"EDK II build of {build.title()} did not finish in {build.timeout:g} s (ended)") from None
    except OSError as error:
        raise Edk2Error(f"EDK II build of {build.title()} could not start: {error}") from None
    output = done.stdout + done.stderr
    (build.workspace / BUILD_LOG).write_text(output)
    if done.returncode != 0:
        step, line = failed_step(output)
        raise StepFailed(f"EDK II build of {build.title()}, {step},", line)
    return output
