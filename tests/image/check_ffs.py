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


def _check_peim_file(a: Artifacts, ffs: ffs_parser.FfsFile, guid_key: str, order: list[int], image_path: pathlib.Path,
                     image: bytes, base_in_image: int | None) -> list[str]:
    """Every header field, both checksums, the sections, their sizes and alignment
    of a PEIM file whose image section (the middle one of order) holds image.
    base_in_image is None for a PE32, whose image starts at its address 0; for a
    TE image it is where its address 0 lies from the start of the section body,
    40 - StrippedSize, and a RAW section of zeros may pad before the image."""
    problems = []
    file_guid = module_facts.efi_guid(a.identity[guid_key])
    if ffs.name != file_guid:
        problems.append(f"file name {ffs.name.hex()} is not {guid_key} {a.identity[guid_key]} in EFI byte order")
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

    sections = list(ffs.sections)
    # Padding as a RAW section of zeros, only right after the dependency expression.
    if base_in_image is not None and len(sections) > 1 and sections[1].type == module_facts.EFI_SECTION_RAW:
        if any(sections[1].body):
            problems.append("the RAW padding section after the dependency expression is not all zeros")
        del sections[1]
    types = [s.type for s in sections]
    if types != order:
        return problems + [f"section types {[hex(t) for t in types]}, expected {[hex(t) for t in order]}"]
    for section in ffs.sections:
        if (section.offset - ffs_parser.FILE_HEADER_SIZE) % 4:
            problems.append(f"section {section.type:#04x} at {section.offset:#x} is not 4-byte aligned")
    if any(ffs.padding):
        problems.append("the padding between sections is not zero")
    depex, image_section, ui = sections
    if depex.body != module_facts.DEPENDENCY_EXPRESSION:
        problems.append(f"dependency expression {depex.body.hex()}, expected {module_facts.DEPENDENCY_EXPRESSION.hex()}")
    if image_section.body != image:
        problems.append(f"the image section ({image_section.type:#04x}) does not hold {image_path.name} byte for byte")
    expected_name = (a.identity["BASE_NAME"] + "\0").encode("utf-16-le")
    if ui.body != expected_name:
        problems.append(f"user interface section {ui.body!r}, expected BASE_NAME {a.identity['BASE_NAME']!r} in UTF-16")
    if ui.offset + ui.size != ffs.size:
        problems.append("bytes follow the last section")

    # Placed at its data alignment, the image keeps its own section alignment.
    body_offset = image_section.offset + ffs_parser.SECTION_HEADER_SIZE - ffs_parser.FILE_HEADER_SIZE
    alignment = a.pe.section_alignment
    if ffs.data_alignment % alignment:
        problems.append(f"file data alignment {ffs.data_alignment} does not provide the image's {alignment}")
    if base_in_image is None:
        if body_offset % alignment:
            problems.append(f"the image starts at data offset {body_offset}, not {alignment}-aligned")
    elif (body_offset + base_in_image) % alignment:
        problems.append(f"the TE image base (header at data offset {body_offset} + 40 - StrippedSize) lies at data "
                        f"offset {body_offset + base_in_image}, not {alignment}-aligned")
    return problems


def check_ffs_file(a: Artifacts) -> list[str]:
    """The PE32 file: every header field, both checksums, the sections, their sizes and alignment."""
    return _check_peim_file(a, a.ffs, "FILE_GUID", module_facts.SECTION_ORDER, a.image_path, a.image, None)


def check_te_ffs_file(a: Artifacts) -> list[str]:
    """The TE file: the same, with the TE image's base (not its header) aligned."""
    return _check_peim_file(a, a.te_ffs, "TE_FILE_GUID", module_facts.TE_SECTION_ORDER, a.te_path, a.te,
                            40 - a.te_image.stripped_size)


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


def _check_binary_inf(a: Artifacts, text: str, inf_path: pathlib.Path, guid_key: str,
                      wanted: dict[str, bytes]) -> list[str]:
    """[Defines] from the module identity; [Binaries.IA32] naming the files beside it."""
    sections, problems = _inf_sections(text), []
    defines = dict(tuple(part.strip() for part in line.split("=", 1)) for line in sections.get("Defines", []) if "=" in line)
    expected = {key: a.identity[key] for key in ("BASE_NAME", "VERSION_STRING")}
    expected |= {"FILE_GUID": a.identity[guid_key], "MODULE_TYPE": "PEIM"}
    for key, value in expected.items():
        if defines.get(key, "").upper() != value.upper():
            problems.append(f"[Defines] {key} = {defines.get(key)!r}, expected {value!r}")
    if not re.fullmatch(r"0x[0-9A-Fa-f]{8}|\d+\.\d+", defines.get("INF_VERSION", "")):
        problems.append(f"[Defines] INF_VERSION {defines.get('INF_VERSION')!r} is missing or malformed")
    binaries = [line.split("|") for line in sections.get("Binaries.IA32", [])]
    kinds = {fields[0].strip(): fields[1].strip() for fields in binaries if len(fields) >= 2}
    if sorted(kinds) != sorted(wanted) or len(binaries) != len(wanted):
        return problems + [f"[Binaries.IA32] lists {[fields[0] for fields in binaries]}, expected {' and '.join(wanted)}"]
    for kind, content in wanted.items():
        path = inf_path.parent / kinds[kind]
        if pathlib.PurePath(kinds[kind]).name != kinds[kind]:
            problems.append(f"{kind}|{kinds[kind]} is not a file name beside the INF")
        elif not path.is_file():
            problems.append(f"{kind}|{kinds[kind]}: no such file beside the INF")
        elif path.read_bytes() != content:
            problems.append(f"{kind}|{kinds[kind]} does not hold the expected bytes")
    return problems


def check_inf(a: Artifacts) -> list[str]:
    """The PE32 INF: FILE_GUID, and the PE32 image and the dependency expression beside it."""
    return _check_binary_inf(a, a.inf, a.inf_path, "FILE_GUID",
                             {"PE32": a.image, "PEI_DEPEX": module_facts.DEPENDENCY_EXPRESSION})


def check_te_inf(a: Artifacts) -> list[str]:
    """The TE INF: TE_FILE_GUID, and the TE image and the dependency expression beside it."""
    return _check_binary_inf(a, a.te_inf, a.te_inf_path, "TE_FILE_GUID",
                             {"TE": a.te, "PEI_DEPEX": module_facts.DEPENDENCY_EXPRESSION})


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
                            (module_facts.FFS_NAME, module_facts.DEPEX_NAME, module_facts.INF_NAME,
                             module_facts.TE_NAME, module_facts.TE_FFS_NAME, module_facts.TE_INF_NAME)})
    problems = [f"{name} differs between two runs" for name in outputs[0] if outputs[0][name] != outputs[1][name]]
    for name, content in outputs[0].items():
        if (a.directory / name).read_bytes() != content:
            problems.append(f"{name} in {a.directory} is not what the packer makes from the image there (stale?)")
    return problems
