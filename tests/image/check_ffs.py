# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the FFS file, the raw dependency expression and the INF, by our own reading."""

import pathlib
import re
import subprocess
import sys
import tempfile

import module_facts
import ffs_parser
from artifacts import Artifacts


def check_ffs_file(a: Artifacts) -> list[str]:
    """Every header field, both checksums, the sections, their sizes and alignment."""
    ffs, problems = a.ffs, []
    file_guid = module_facts.efi_guid(a.identity["FILE_GUID"])
    if ffs.name != file_guid:
        problems.append(f"file name {ffs.name.hex()} is not FILE_GUID {a.identity['FILE_GUID']} in EFI byte order")
    if ffs.type != module_facts.EFI_FV_FILETYPE_PEIM:
        problems.append(f"file type {ffs.type:#04x}, expected PEIM {module_facts.EFI_FV_FILETYPE_PEIM:#04x}")
    if ffs.state != module_facts.LONE_FILE_STATE:
        problems.append(f"State {ffs.state:#04x}, expected {module_facts.LONE_FILE_STATE:#04x} for a lone file")
    if ffs.attributes & (ffs_parser.FFS_ATTRIB_FIXED | ffs_parser.FFS_ATTRIB_DATA_ALIGNMENT_2 | 0x80):
        problems.append(f"unexpected attribute bits in {ffs.attributes:#04x}")
    if ffs.header_sum() != 0:
        problems.append(f"header checksum {ffs.header_checksum:#04x} does not make the header sum to zero")
    if ffs.attributes & ffs_parser.FFS_ATTRIB_CHECKSUM:
        if (sum(ffs.data) + ffs.file_checksum) & 0xFF:
            problems.append(f"data checksum {ffs.file_checksum:#04x} does not make the data sum to zero")
    elif ffs.file_checksum != ffs_parser.FFS_FIXED_CHECKSUM:
        problems.append(f"no FFS_ATTRIB_CHECKSUM, so the file checksum must be 0xAA, not {ffs.file_checksum:#04x}")

    types = [s.type for s in ffs.sections]
    if types != module_facts.SECTION_ORDER:
        return problems + [f"section types {[hex(t) for t in types]}, expected {[hex(t) for t in module_facts.SECTION_ORDER]}"]
    for section in ffs.sections:
        if (section.offset - ffs_parser.FILE_HEADER_SIZE) % 4:
            problems.append(f"section {section.type:#04x} at {section.offset:#x} is not 4-byte aligned")
    if any(ffs.padding):
        problems.append("the padding between sections is not zero")
    depex, pe32_section, ui = ffs.sections
    if depex.body != module_facts.DEPENDENCY_EXPRESSION:
        problems.append(f"dependency expression {depex.body.hex()}, expected {module_facts.DEPENDENCY_EXPRESSION.hex()}")
    if pe32_section.body != a.image:
        problems.append(f"the PE32 section does not hold {a.image_path.name} byte for byte")
    expected_name = (a.identity["BASE_NAME"] + "\0").encode("utf-16-le")
    if ui.body != expected_name:
        problems.append(f"user interface section {ui.body!r}, expected BASE_NAME {a.identity['BASE_NAME']!r} in UTF-16")
    if ui.offset + ui.size != ffs.size:
        problems.append("bytes follow the last section")

    # Placed at its data alignment, the image keeps its own section alignment.
    image_offset = pe32_section.offset + ffs_parser.SECTION_HEADER_SIZE - ffs_parser.FILE_HEADER_SIZE
    alignment = a.pe.section_alignment
    if ffs.data_alignment % alignment:
        problems.append(f"file data alignment {ffs.data_alignment} does not provide the image's {alignment}")
    if image_offset % alignment:
        problems.append(f"the image starts at data offset {image_offset}, not {alignment}-aligned")
    return problems


def check_depex_file(a: Artifacts) -> list[str]:
    """The raw dependency expression beside the image, as the INF names it."""
    if a.depex != module_facts.DEPENDENCY_EXPRESSION:
        return [f"{a.depex_path.name} holds {a.depex.hex()}, expected {module_facts.DEPENDENCY_EXPRESSION.hex()}"]
    return []


def _inf_sections(text: str) -> dict[str, list[str]]:
    sections, current = {}, None
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if match := re.fullmatch(r"\[([^\]]+)\]", line):
            current = sections.setdefault(match[1].strip(), [])
        elif line and current is not None:
            current.append(line)
    return sections


def check_inf(a: Artifacts) -> list[str]:
    """[Defines] from the module identity; [Binaries.IA32] naming the files beside it."""
    sections, problems = _inf_sections(a.inf), []
    defines = dict(tuple(part.strip() for part in line.split("=", 1)) for line in sections.get("Defines", []) if "=" in line)
    expected = {key: a.identity[key] for key in ("BASE_NAME", "FILE_GUID", "VERSION_STRING")} | {"MODULE_TYPE": "PEIM"}
    for key, value in expected.items():
        if defines.get(key, "").upper() != value.upper():
            problems.append(f"[Defines] {key} = {defines.get(key)!r}, expected {value!r}")
    if not re.fullmatch(r"0x[0-9A-Fa-f]{8}|\d+\.\d+", defines.get("INF_VERSION", "")):
        problems.append(f"[Defines] INF_VERSION {defines.get('INF_VERSION')!r} is missing or malformed")
    binaries = [line.split("|") for line in sections.get("Binaries.IA32", [])]
    kinds = {fields[0].strip(): fields[1].strip() for fields in binaries if len(fields) >= 2}
    wanted = {"PE32": a.image, "PEI_DEPEX": module_facts.DEPENDENCY_EXPRESSION}
    if sorted(kinds) != sorted(wanted) or len(binaries) != len(wanted):
        return problems + [f"[Binaries.IA32] lists {[fields[0] for fields in binaries]}, expected PE32 and PEI_DEPEX"]
    for kind, content in wanted.items():
        path = a.inf_path.parent / kinds[kind]
        if pathlib.PurePath(kinds[kind]).name != kinds[kind]:
            problems.append(f"{kind}|{kinds[kind]} is not a file name beside the INF")
        elif not path.is_file():
            problems.append(f"{kind}|{kinds[kind]}: no such file beside the INF")
        elif path.read_bytes() != content:
            problems.append(f"{kind}|{kinds[kind]} does not hold the expected bytes")
    return problems


def check_packer_reproducible(a: Artifacts) -> list[str]:
    """Packing the image again, twice, gives the very bytes that are in the build."""
    outputs = []
    with tempfile.TemporaryDirectory() as scratch:
        for run in ("one", "two"):
            out_dir = pathlib.Path(scratch) / run
            result = subprocess.run(
                [sys.executable, str(module_facts.PACKER), "--image", str(a.image_path),
                 "--identity", str(module_facts.IDENTITY_FILE), "--out-dir", str(out_dir)],
                capture_output=True, text=True, check=False)
            if result.returncode:
                return [f"the packer failed: {result.stderr.strip()}"]
            outputs.append({name: (out_dir / name).read_bytes() for name in
                            (module_facts.FFS_NAME, module_facts.DEPEX_NAME, module_facts.INF_NAME)})
    problems = [f"{name} differs between two runs" for name in outputs[0] if outputs[0][name] != outputs[1][name]]
    for name, content in outputs[0].items():
        if (a.directory / name).read_bytes() != content:
            problems.append(f"{name} in {a.directory} is not what the packer makes from the image there (stale?)")
    return problems
