# SPDX-License-Identifier: BSD-2-Clause-Patent
"""UEFITool's UEFIExtract (Debian's uefitool-cli) as a reader of images: its messages
and the volumes and files of its report."""

import pathlib
import shutil
import subprocess

from tests.firmware_tools.readings import Reading, SeenFile, SeenVolume

READER_TIMEOUT = 120


class UefiExtract:
    """UEFITool's UEFIExtract (Debian's uefitool-cli): its messages and its report."""

    name = "UEFIExtract"
    shows_volume_names = True
    lists_extended_header_pad = False
    stops_at_first_error = False
    TYPES = {"PEI module": "PEIM", "PEI core": "PEI_CORE", "DXE driver": "DRIVER", "DXE core": "DXE_CORE",
             "Volume image": "FIRMWARE_VOLUME_IMAGE", "Freeform": "FREEFORM", "Pad": "FFS_PAD", "Raw": "RAW",
             "SEC core": "SECURITY_CORE", "Application": "APPLICATION", "SMM module": "MM", "SMM core": "MM_CORE"}

    def available(self) -> bool:
        return shutil.which("UEFIExtract") is not None

    def declines(self, image: bytes) -> str | None:
        return None

    def file_type(self, kind: str) -> str:
        return self.TYPES.get(kind, kind)

    def read(self, image: pathlib.Path) -> Reading | str:
        try:
            done = subprocess.run(["UEFIExtract", image.name, "report"], cwd=image.parent, capture_output=True,
                                  text=True, errors="replace", check=False, timeout=READER_TIMEOUT)
        except subprocess.TimeoutExpired:
            return f"UEFIExtract ran longer than {READER_TIMEOUT} s"
        report = image.parent / f"{image.name}.report.txt"
        if done.returncode < 0 or not report.is_file():
            return f"UEFIExtract ended with status {done.returncode} and no report"
        text = report.read_text(errors="replace")
        report.unlink()
        messages = {line.strip() for line in (done.stdout + done.stderr).splitlines() if line.strip()}
        return Reading(messages, _report_volumes(text))


def _report_volumes(report: str) -> list[SeenVolume]:
    """The Volume and File rows of a UEFIExtract report: Type | Subtype | Base | Size | CRC32 | Name,
    the name after as many dashes as the row is deep, a file's UI name after another bar; each
    file belongs to the nearest volume above it that is less deep."""
    volumes: list[SeenVolume] = []
    open_volumes: list[SeenVolume] = []
    for line in report.splitlines()[1:]:
        cells = [cell.strip() for cell in line.split("|")]
        if len(cells) < 6 or cells[0] not in ("Volume", "File"):
            continue
        dashes, _, name = cells[5].partition(" ")
        try:
            size = int(cells[3], 16)
        except ValueError:
            continue
        depth = len(dashes)
        while open_volumes and open_volumes[-1].depth >= depth:
            open_volumes.pop()
        if cells[0] == "Volume":
            volume = SeenVolume(_guid_or_none(name), size, depth, [])
            volumes.append(volume)
            open_volumes.append(volume)
        elif open_volumes:
            ui_name = cells[6] if len(cells) > 6 and cells[6] else None
            open_volumes[-1].files.append(SeenFile(_guid_or_none(name), cells[1], size, ui_name))
    return volumes


def _guid_or_none(text: str) -> str | None:
    text = text.strip()
    return text.upper() if len(text) == 36 and text.count("-") == 4 else None
