# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The smallest EDK II platform that takes the bundle as an integrator does:
its files copied unchanged into the workspace folder the INF's header names,
the header's DSC line in a DSC of ours, and an FDF of ours with one volume per
rule, each holding the header's INF statement for that rule, and the header's
!include after them. No compiler runs: the module is binary. EDK II's build
(AutoGen, then GenFds with GenSec, GenFw and GenFfs) writes one volume per
rule; what it made of our files is read from those volumes."""

from __future__ import annotations

import dataclasses
import pathlib
import shutil

from platforms.edk2.base_tools import BaseTools
from platforms.edk2.bundle_files import BundleFiles
from platforms.edk2.platform_build import TOOL_CHAIN, PlatformBuild, run_build

PLATFORM = "WakeUpTypeMinimal"
TARGET = "RELEASE"
PLATFORM_GUID = "5C3F1A2E-8B4D-4E6F-9A1B-2C3D4E5F6A7B"
# Every attribute a PEI volume of EDK II's own platforms states; erase polarity 1. Two 4 KiB blocks:
# UEFIExtract takes an image smaller than 4 KiB for a truncated flash descriptor.
VOLUME_ATTRIBUTES = ("BlockSize = 0x1000", "NumBlocks = 2", "FvAlignment = 16", "ERASE_POLARITY = 1",
                     "MEMORY_MAPPED = TRUE", "STICKY_WRITE = TRUE",
                     "LOCK_CAP = TRUE", "LOCK_STATUS = TRUE", "WRITE_DISABLED_CAP = TRUE",
                     "WRITE_ENABLED_CAP = TRUE", "WRITE_STATUS = TRUE", "WRITE_LOCK_CAP = TRUE",
                     "WRITE_LOCK_STATUS = TRUE", "READ_DISABLED_CAP = TRUE", "READ_ENABLED_CAP = TRUE",
                     "READ_STATUS = TRUE", "READ_LOCK_CAP = TRUE", "READ_LOCK_STATUS = TRUE")


@dataclasses.dataclass(frozen=True)
class MinimalBuild:
    volumes: dict[str, pathlib.Path]  # rule name -> the volume GenFds made with it
    output: str  # what build.py printed


def volume_name(rule: str) -> str:
    return rule.replace("_", "")


def dsc_text(bundle: BundleFiles) -> str:
    lines = [
        "[Defines]",
        f"  PLATFORM_NAME           = {PLATFORM}",
        f"  PLATFORM_GUID           = {PLATFORM_GUID}",
        "  PLATFORM_VERSION        = 0.1",
        "  DSC_SPECIFICATION       = 0x00010005",
        f"  OUTPUT_DIRECTORY        = Build/{PLATFORM}",
        "  SUPPORTED_ARCHITECTURES = IA32",
        f"  BUILD_TARGETS           = {TARGET}",
        "  SKUID_IDENTIFIER        = DEFAULT",
        f"  FLASH_DEFINITION        = {PLATFORM}/{PLATFORM}.fdf",
        "",
        bundle.lines.dsc_section,
        f"  {bundle.lines.component}",
    ]
    return "\r\n".join(lines) + "\r\n"


def fdf_text(bundle: BundleFiles) -> str:
    lines = []
    for rule, statement in bundle.lines.inf_statements.items():
        lines += [f"[FV.{volume_name(rule)}]", *VOLUME_ATTRIBUTES, statement, ""]
    lines.append(bundle.lines.fdf_include)
    return "\r\n".join(lines) + "\r\n"


def build_minimal(tools: BaseTools, bundle: BundleFiles, workspace: pathlib.Path) -> MinimalBuild:
    """The platform built in workspace (an empty folder); Edk2Error naming the step that failed."""
    folder = workspace / bundle.lines.folder
    folder.mkdir(parents=True)
    for path in bundle.files:
        shutil.copyfile(path, folder / path.name)
    (workspace / PLATFORM).mkdir()
    (workspace / PLATFORM / f"{PLATFORM}.dsc").write_text(dsc_text(bundle), newline="")
    (workspace / PLATFORM / f"{PLATFORM}.fdf").write_text(fdf_text(bundle), newline="")
    tools.fill_conf(workspace)
    output = run_build(tools, PlatformBuild(workspace, f"{PLATFORM}/{PLATFORM}.dsc", TARGET, timeout=300.0))
    fv = workspace / "Build" / PLATFORM / f"{TARGET}_{TOOL_CHAIN}" / "FV"
    return MinimalBuild({rule: fv / f"{volume_name(rule)}.Fv" for rule in bundle.lines.inf_statements}, output)
