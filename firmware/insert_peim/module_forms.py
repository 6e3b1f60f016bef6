# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Both forms of one module in one volume. A PEIM ships as a PE32 or a TE FFS
file; each is the whole module under a file GUID of its own, so a volume given
both dispatches the module twice. Two PEIM files, one carrying a PE32 image and
one a TE image, are taken for one module when they carry the same name (their
USER_INTERFACE section, the module's base name) or the same code: the same
entry point and the same sections, byte for byte, as a TE image made from a
PE32 image keeps them."""

import dataclasses

from firmware.formats import ffs_file
from firmware.formats import fv_sections
from firmware.formats.errors import FormatError
from firmware.formats.fv_volume import FfsEntry
from firmware.formats.guid import guid_text
from firmware.formats.pe_image import PeImage, read_pe, read_te

FORMS = {fv_sections.EFI_SECTION_PE32: "PE32", fv_sections.EFI_SECTION_TE: "TE"}


@dataclasses.dataclass(frozen=True)
class ModuleForm:
    label: str  # how the warning names the file
    form: str  # "PE32" or "TE"
    name: str | None  # the USER_INTERFACE string
    code: tuple | None  # the entry point and each section's name, address, size and bytes


def _code(image: PeImage, data: bytes) -> tuple | None:
    sections = []
    for section in image.sections:
        start = section.raw_pointer + image.base_offset
        if start < 0 or start + section.raw_size > len(data):
            return None
        sections.append((section.name, section.virtual_address, section.virtual_size,
                         data[start:start + section.raw_size]))
    return (image.entry_point, tuple(sections))


def module_form(raw: bytes, label: str) -> ModuleForm | None:
    """What tells the PEIM file in raw apart from others; None for a file that is no PEIM or
    whose sections or image cannot be read (the placement judges those)."""
    if len(raw) < ffs_file.FILE_HEADER_SIZE \
            or ffs_file.EFI_FFS_FILE_HEADER.read(raw).Type != ffs_file.EFI_FV_FILETYPE_PEIM:
        return None
    try:
        sections = fv_sections.walk_sections(raw[ffs_file.file_header_size(raw):], label)
    except FormatError:
        return None
    return _form(sections, label)


def _volume_file_form(entry: FfsEntry) -> ModuleForm | None:
    """module_form of a file of the volume, from its sections as the volume's reading has them."""
    if entry.type != ffs_file.EFI_FV_FILETYPE_PEIM or not entry.parsed_sections.complete:
        return None
    return _form(entry.parsed_sections.sections, f"the volume's file {guid_text(entry.name)}")


def _form(sections: list[fv_sections.Section], label: str) -> ModuleForm | None:
    name = None
    found = None
    for section in sections:
        if section.type == fv_sections.EFI_SECTION_USER_INTERFACE:
            name = fv_sections.ucs2_string(section.body) or None
        elif section.type in FORMS and found is None:
            found = section
    if found is None:
        return None
    try:
        image = read_pe(found.body) if found.type == fv_sections.EFI_SECTION_PE32 else read_te(found.body)
    except FormatError:
        return ModuleForm(label, FORMS[found.type], name, None)
    return ModuleForm(label, FORMS[found.type], name, _code(image, found.body))


def _same_module(first: ModuleForm, second: ModuleForm) -> str | None:
    """Why the two are both forms of one module, or None."""
    if first.form == second.form:
        return None
    if first.name is not None and first.name == second.name:
        return f'the same name "{first.name}"'
    if first.code is not None and first.code == second.code:
        return "the same code"
    return None


def both_forms_warnings(given: list[tuple[str, bytes]], volume_files: list[FfsEntry]) -> list[str]:
    """One line per pair of a given file and another given file or a file already in the volume
    that are the PE32 and the TE form of one module."""
    inputs = [form for form in (module_form(raw, label) for label, raw in given) if form is not None]
    present = [form for form in map(_volume_file_form, volume_files) if form is not None]
    warnings = []
    for index, first in enumerate(inputs):
        for second in inputs[index + 1:] + present:
            reason = _same_module(first, second)
            if reason is not None:
                warnings.append(f"{first.label} ({first.form}) and {second.label} ({second.form}) carry {reason}: "
                                "both forms of one module, which the volume would dispatch twice; put in one")
    return warnings
