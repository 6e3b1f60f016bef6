# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the FFS files, the raw dependency expression, the INF and its FDF rules, by our own reading."""

import dataclasses
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

from tests.image import module_facts
from tests.image import ffs_parser
from tests.image.artifacts import Artifacts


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
    depex, image_section, ui, version = sections
    if depex.body != module_facts.DEPENDENCY_EXPRESSION:
        problems.append(f"dependency expression {depex.body.hex()}, "
                        f"expected {module_facts.DEPENDENCY_EXPRESSION.hex()}")
    if image_section.body != image:
        problems.append(f"the image section ({image_section.type:#04x}) does not hold {image_path.name} byte for byte")
    expected_name = (a.identity["BASE_NAME"] + "\0").encode("utf-16-le")
    if ui.body != expected_name:
        problems.append(f"user interface section {ui.body!r}, expected BASE_NAME {a.identity['BASE_NAME']!r} in UTF-16")
    problems += _check_version_section(a, version.body)
    if version.offset + version.size != ffs.size:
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


def _check_version_section(a: Artifacts, body: bytes) -> list[str]:
    """EFI_VERSION_SECTION: BuildNumber (16 bits), then VERSION_STRING in UTF-16 with its NUL."""
    expected = (int(a.identity["BUILD_NUMBER"]).to_bytes(2, "little")
                + (a.identity["VERSION_STRING"] + "\0").encode("utf-16-le"))
    if body == expected:
        return []
    build = int.from_bytes(body[:2], "little") if len(body) >= 2 else None
    text = body[2:].decode("utf-16-le", "replace")
    shown = repr(text[:-1]) if text.endswith("\0") else f"{text!r} without its NUL"
    return [f"Version section: build number {build}, version {shown}; expected build number "
            f"{a.identity['BUILD_NUMBER']} and version {a.identity['VERSION_STRING']!r} (BUILD_NUMBER and "
            f"VERSION_STRING of the module identity)"]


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
    sections: dict[str, list[str]] = {}
    current: list[str] | None = None
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if match := re.fullmatch(r"\[([^\]]+)\]", line):
            current = sections.setdefault(match[1].strip(), [])
        elif line and current is not None:
            current.append(line)
    return sections


def _binaries(text: str) -> list[list[str]]:
    """The fields of each [Binaries.IA32] line."""
    return [[field.strip() for field in line.split("|")] for line in _inf_sections(text).get("Binaries.IA32", [])]


def _check_binary_line(fields: list[str], inf_path: pathlib.Path, content: bytes) -> list[str]:
    """FileType|FileName|Target[|Family]: a file beside the INF holding content, for every target and family."""
    line, (kind, name) = "|".join(fields), fields[:2]
    problems = []
    if len(fields) < 3:
        problems.append(f"[Binaries.IA32] {line}: no target field; expected * (every build target)")
    elif fields[2] != "*":
        problems.append(f"[Binaries.IA32] {line}: target {fields[2]!r}, expected '*': a platform built for another "
                        f"target (DEBUG, RELEASE, NOOPT) would find no {kind} file")
    if len(fields) >= 4 and fields[3] != "*":
        problems.append(f"[Binaries.IA32] {line}: family {fields[3]!r}, expected none or '*': a platform built with "
                        f"another tool chain family would find no {kind} file")
    if len(fields) > 4:
        problems.append(f"[Binaries.IA32] {line}: {len(fields)} fields, expected FileType|FileName|Target[|Family]")
    path = inf_path.parent / name
    if not name or pathlib.PurePath(name).name != name:
        problems.append(f"[Binaries.IA32] {line}: {name!r} is not a file name beside the INF")
    elif not path.is_file():
        problems.append(f"[Binaries.IA32] {line}: no file {name} beside the INF")
    elif path.read_bytes() != content:
        problems.append(f"[Binaries.IA32] {line}: {name} is not the {kind} file the build made")
    return problems


def check_inf(a: Artifacts) -> list[str]:
    """[Defines] from the module identity; [Binaries.IA32] naming the PE32 image
    and the dependency expression beside the INF, every field of every line."""
    sections, problems = _inf_sections(a.inf), []
    defines = {key.strip(): value.strip()
               for key, _, value in (line.partition("=") for line in sections.get("Defines", []) if "=" in line)}
    expected = {key: a.identity[key] for key in ("BASE_NAME", "VERSION_STRING", "FILE_GUID")} | {"MODULE_TYPE": "PEIM"}
    for key, value in expected.items():
        if defines.get(key, "").upper() != value.upper():
            problems.append(f"[Defines] {key} = {defines.get(key)!r}, expected {value!r}")
    if not re.fullmatch(r"0x[0-9A-Fa-f]{8}|\d+\.\d+", defines.get("INF_VERSION", "")):
        problems.append(f"[Defines] INF_VERSION {defines.get('INF_VERSION')!r} is missing or malformed")
    wanted = {"PE32": a.image, "PEI_DEPEX": module_facts.DEPENDENCY_EXPRESSION}
    seen = []
    for fields in _binaries(a.inf):
        if len(fields) < 2 or fields[0] not in wanted or fields[0] in seen:
            problems.append(f"[Binaries.IA32] {'|'.join(fields)}: expected one line each of "
                            f"{' and '.join(wanted)}, nothing else")
            continue
        seen.append(fields[0])
        problems += _check_binary_line(fields, a.inf_path, wanted[fields[0]])
    problems += [f"[Binaries.IA32] lists no {kind} file (expected {kind}|{module_facts.INF_BINARIES[kind]}|*)"
                 for kind in wanted if kind not in seen]
    return problems


@dataclasses.dataclass(frozen=True)
class RuleStatement:
    text: str
    section: str                # the leaf section keyword: PEI_DEPEX, PE32, TE, UI, VERSION
    file_type: str | None       # the binary file type it takes, None for a STRING= section
    options: dict[str, str]     # KEY=VALUE options, STRING without its quotes
    optional: bool
    extension: str | None       # the "|.ext" it takes the file by


@dataclasses.dataclass(frozen=True)
class Rule:
    header: str
    file_statement: str
    statements: list[RuleStatement]


def _parse_rules(text: str) -> tuple[dict[str, Rule], list[str]]:
    """[Rule.<arch>.<type>.<name>] sections of FILE statements, by name; problems of form."""
    rules: dict[str, Rule] = {}
    problems: list[str] = []
    current: list[str] | None = None
    blocks: list[tuple[str, list[str]]] = []
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            current = []
            blocks.append((line, current))
        elif current is None:
            problems.append(f"rules file: {line!r} stands before any [Rule] section")
        else:
            current.append(line)
    for header, lines in blocks:
        match = re.fullmatch(r"\[Rule\.(Common|IA32)\.PEIM\.([A-Z0-9_]+)\]", header)
        if match is None:
            problems.append(f"rules file: {header} is not a [Rule.Common.PEIM.<NAME>] (or .IA32.) section")
            continue
        if len(lines) < 2 or not re.fullmatch(r"FILE\s+PEIM\s*=\s*\$\(NAMED_GUID\)\s*\{", lines[0]) or lines[-1] != "}":
            problems.append(f"rules file: {header} does not hold one 'FILE PEIM = $(NAMED_GUID) {{ ... }}'")
            continue
        statements = []
        for line in lines[1:-1]:
            words, _, extension = line.partition("|")
            tokens = shlex.split(words)
            if not tokens:
                problems.append(f"rules file: {header}: {line!r} names no section")
                continue
            options = {key: value for key, _, value in (token.partition("=") for token in tokens[1:] if "=" in token)}
            plain = [token for token in tokens[1:] if "=" not in token and token != "Optional"]
            statements.append(RuleStatement(line, tokens[0], plain[0] if plain else None, options,
                                            "Optional" in tokens[1:], extension.strip() or None))
        rules[match[2]] = Rule(header, lines[0], statements)
    return rules, problems


def check_fdf_rules(a: Artifacts) -> list[str]:
    """The rules file against the INF and the FFS files: each rule takes the
    INF's files by their extensions and packs the sections of our FFS file, in
    its order, with the image aligned, the depex required, the name and the
    version."""
    rules, problems = _parse_rules(a.rules)
    if sorted(rules) != sorted(module_facts.RULES):
        return problems + [f"rules file defines {sorted(rules)}, expected {sorted(module_facts.RULES)}"]
    inf_files = {fields[0]: fields[1] for fields in _binaries(a.inf) if len(fields) >= 2}
    for name, (ffs_name, image_section) in module_facts.RULES.items():
        rule = rules[name]
        ffs = a.ffs if ffs_name == module_facts.FFS_NAME else a.te_ffs
        made = [module_facts.RULE_SECTION_NAMES.get(s.type, hex(s.type)) for s in ffs.sections
                if s.type != module_facts.EFI_SECTION_RAW]
        packed = [statement.section for statement in rule.statements]
        if packed != made:
            problems.append(f"rule {name} packs the sections {packed}, but {ffs_name} holds {made} in that order")
            continue
        for statement in rule.statements:
            where = f"rule {name}: '{statement.text}'"
            if statement.section in module_facts.RULE_FILE_TYPES:
                if statement.file_type != statement.section:
                    problems.append(f"{where}: file type {statement.file_type}, expected {statement.section}")
                inf_type = module_facts.RULE_FILE_TYPES[statement.section]
                inf_file = inf_files.get(inf_type)
                wanted = pathlib.PurePath(inf_file).suffix if inf_file else None
                if statement.extension != wanted:
                    te = (" (EDK II makes a TE section only from a PE32, by GenFw -t)"
                          if statement.section == "TE" else "")
                    problems.append(f"{where} takes the files ending in {statement.extension}, but the INF lists "
                                    f"{inf_type}|{inf_file}: the build would find no file for its "
                                    f"{statement.section} section{te}")
                if statement.optional:
                    problems.append(f"{where}: Optional, so a build that misses the file packs the PEIM without it")
            if statement.section == image_section and statement.options.get("Align") != "Auto":
                problems.append(f"{where}: no Align=Auto, so the image would not keep its section alignment")
            if statement.section == "UI" and statement.options.get("STRING") != "$(MODULE_NAME)":
                problems.append(f"{where}: expected STRING=\"$(MODULE_NAME)\", the INF's BASE_NAME")
            if statement.section == "VERSION":
                if statement.options.get("STRING") != "$(INF_VERSION)":
                    problems.append(f"{where}: expected STRING=\"$(INF_VERSION)\", the INF's VERSION_STRING")
                if "BUILD_NUM" in statement.options:
                    problems.append(f"{where}: GenFds ignores BUILD_NUM (its Version section says build "
                                    f"{module_facts.EDK2_BUILD_NUMBER} whatever the rule says)")
    return problems


def check_fdf_directives(a: Artifacts) -> list[str]:
    """No FDF directive word anywhere in the rules file, comments included: EDK II's
    FDF parser looks for directives in an included file before it strips its comments."""
    return [f"rules file line {number}: {match.group(0)!r} in {line.strip()!r}: EDK II's FDF parser reads it as "
            "a directive even in a comment of an included file"
            for number, line in enumerate(a.rules.splitlines(), start=1)
            for match in [module_facts.FDF_DIRECTIVE.search(line)] if match]


def check_packer_reproducible(a: Artifacts) -> list[str]:
    """Packing the image again, twice, gives the very bytes that are in the build."""
    outputs = []
    with tempfile.TemporaryDirectory() as scratch:
        for run in ("one", "two"):
            out_dir = pathlib.Path(scratch) / run
            result = subprocess.run(
                [sys.executable, "-B", "-m", module_facts.PACKER, "--image", str(a.image_path),
                 "--identity", str(module_facts.IDENTITY_FILE), "--out-dir", str(out_dir)],
                capture_output=True, text=True, check=False)
            if result.returncode:
                return [f"the packer failed: {result.stderr.strip()}"]
            outputs.append({name: (out_dir / name).read_bytes() for name in
                            (module_facts.FFS_NAME, module_facts.DEPEX_NAME, module_facts.INF_NAME,
                             module_facts.RULES_NAME, module_facts.TE_NAME, module_facts.TE_FFS_NAME)})
    problems = [f"{name} differs between two runs" for name in outputs[0] if outputs[0][name] != outputs[1][name]]
    for name, content in outputs[0].items():
        if (a.directory / name).read_bytes() != content:
            problems.append(f"{name} in {a.directory} is not what the packer makes from the image there (stale?)")
    return problems
