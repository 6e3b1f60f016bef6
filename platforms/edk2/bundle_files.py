# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What an integrator takes from the release bundle into an EDK II workspace,
read as the integrator reads it: the INF, the files its [Binaries] name, the
rules file, and the DSC and FDF lines its header comment shows. The platforms
copy the files unchanged and use those lines as they stand, so the header and
the builds cannot drift apart."""

from __future__ import annotations

import dataclasses
import pathlib
import re

from firmware.packer.bundle import bundle_name
from firmware.packer.module_identity import read_identity
from platforms.edk2.base_tools import Edk2Error

ROOT = pathlib.Path(__file__).resolve().parents[2]
IDENTITY = ROOT / "firmware" / "module_identity.txt"
CHANGELOG = ROOT / "CHANGELOG.md"
INF_NAME = "wake_up_type.inf"
# A line the header shows for the platform: indented past the comment's prose.
SHOWN_LINE = re.compile(r"^#\s{3,}(\S.*?)\s*$")
RULE_OVERRIDE = re.compile(r"^INF\s+RuleOverride\s*=\s*(\w+)\s+(\S+)$")


@dataclasses.dataclass(frozen=True)
class IntegrationLines:
    """The DSC and FDF lines of the INF's header."""

    dsc_section: str  # [Components.IA32]
    component: str  # the INF's path in the workspace, as the DSC lists it
    fdf_include: str  # !include <folder>/<rules file>
    inf_statements: dict[str, str]  # rule name -> the FDF's INF statement for it

    @property
    def folder(self) -> str:
        """The workspace folder the bundle's files go into."""
        return str(pathlib.PurePosixPath(self.component).parent)

    @property
    def rules_name(self) -> str:
        return pathlib.PurePosixPath(self.fdf_include.split()[-1]).name


@dataclasses.dataclass(frozen=True)
class BundleFiles:
    directory: pathlib.Path
    inf: pathlib.Path
    files: tuple[pathlib.Path, ...]  # the INF, its binaries and the rules file, each as shipped
    lines: IntegrationLines


def read_lines(inf_text: str, inf_name: str) -> IntegrationLines:
    """The lines the header comment shows; Edk2Error naming what it lacks."""
    header = []
    for line in inf_text.splitlines():
        if not line.startswith("#"):
            break
        if match := SHOWN_LINE.match(line):
            header.append(match.group(1))
    sections = [line for line in header if line.startswith("[")]
    components = [line for line in header if line.endswith(".inf") and not line.startswith("INF")]
    includes = [line for line in header if line.startswith("!include")]
    matches = [match for line in header if (match := RULE_OVERRIDE.match(line))]
    statements = {match.group(1): match.group(0) for match in matches}
    missing = [what for what, found in (("a DSC section", sections), ("a DSC component line", components),
                                        ("an FDF !include line", includes), ("an FDF INF statement", statements))
               if not found]
    if missing:
        raise Edk2Error(f"{inf_name}: its header comment shows no {', no '.join(missing)}")
    for match in matches:
        if match.group(2) != components[0]:
            raise Edk2Error(f"{inf_name}: its header's INF statement for {match.group(1)} names another path "
                            f"than its DSC line ({components[0]})")
    return IntegrationLines(sections[0], components[0], includes[0], statements)


def _binaries(inf_text: str) -> list[str]:
    names, section = [], ""
    for line in inf_text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            section = line.lower()
        elif line and section.startswith("[binaries"):
            fields = [field.strip() for field in line.split("|")]
            if len(fields) >= 2:
                names.append(fields[1])
    return names


def bundle_directory() -> pathlib.Path:
    """Where `cmake --workflow --preset bundle` writes the bundle of these sources."""
    try:
        return ROOT / "dist" / bundle_name(read_identity(IDENTITY), CHANGELOG.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        raise Edk2Error(f"the module identity or the changelog cannot be read: {error}") from None


def read_bundle(directory: pathlib.Path | None = None) -> BundleFiles:
    directory = directory or bundle_directory()
    inf = directory / INF_NAME
    if not inf.is_file():
        raise Edk2Error(f"no {inf} (cmake --workflow --preset bundle writes it)")
    text = inf.read_bytes().decode("utf-8", "replace")
    lines = read_lines(text, INF_NAME)
    files = [inf, *(directory / name for name in _binaries(text)), directory / lines.rules_name]
    absent = [path.name for path in files if not path.is_file()]
    if absent:
        raise Edk2Error(f"{directory} lacks {', '.join(absent)}, which {INF_NAME} names")
    return BundleFiles(directory, inf, tuple(files), lines)
