# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Our PEIM as an FFS file: the dependency expression, the image (PE32 or TE), the
name and the version as sections, under a PEIM file header whose data alignment
lets the image run in place."""

from firmware.formats.errors import FormatError
from firmware.formats.ffs_file import (EFI_FILE_DATA_VALID_STATE, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM,
                                       build_file_header, data_alignment_attribute)
from firmware.formats.fv_sections import (EFI_SECTION_PE32, EFI_SECTION_PEI_DEPEX, EFI_SECTION_RAW, EFI_SECTION_TE,
                                          SECTION_ALIGNMENT, SECTION_HEADER_SIZE, build_section, section_stream,
                                          user_interface_section)
from firmware.formats.pe_image import EFI_TE_IMAGE_HEADER


def _peim_file(file_guid: bytes, data: bytes, data_alignment: int) -> bytes:
    """The PEIM file header over the section data, with both checksums."""
    attributes = FFS_ATTRIB_CHECKSUM | data_alignment_attribute(data_alignment)
    return build_file_header(file_guid, EFI_FV_FILETYPE_PEIM, attributes, data, EFI_FILE_DATA_VALID_STATE) + data


def build_peim_file(file_guid: bytes, depex: bytes, image: bytes, image_alignment: int, name: str,
                    version: bytes = b"") -> bytes:
    """PEI_DEPEX, PE32 and USER_INTERFACE sections under a PEIM file header,
    and the VERSION section when one is given (from version_section).

    The file data is aligned so that the image inside its PE32 section keeps
    its own section alignment: placed at its FFS alignment, it can run in place.
    The Version section comes last, as EDK II's rules put it: after the image,
    it moves nothing that needs alignment.
    """
    depex_section = build_section(EFI_SECTION_PEI_DEPEX, depex)
    pe32_section = build_section(EFI_SECTION_PE32, image)
    data = section_stream([depex_section, pe32_section, user_interface_section(name)] + ([version] if version else []))
    image_offset = data.index(pe32_section) + SECTION_HEADER_SIZE
    if image_offset % image_alignment:
        raise FormatError(f"the image would start at file data offset {image_offset}, not {image_alignment}-aligned")
    return _peim_file(file_guid, data, image_alignment)


def build_te_peim_file(file_guid: bytes, depex: bytes, te_image: bytes, stripped_size: int,
                       image_alignment: int, name: str, version: bytes = b"") -> bytes:
    """PEI_DEPEX, TE and USER_INTERFACE sections under a PEIM file header, with
    a RAW section between the first two where the TE image needs it, and the
    VERSION section last when one is given.

    A TE image runs with its address 0 at its TE header + 40 - StrippedSize, and
    that address, not the header, must keep the image's section alignment. The
    TE section follows the dependency expression, and section headers fall on
    4-byte boundaries only, so the offset of the TE header is fixed by the
    expression's length and rarely the right one. Leaving bytes unaccounted
    between sections is not allowed (a reader would take them for a section
    header), and the dependency expression ends with its END opcode, so it
    cannot carry the padding either; but a file may hold EFI_SECTION_RAW leaf
    sections, which the PEI Foundation passes over when it looks for the
    PEI_DEPEX and TE sections. So a RAW section of 4 bytes or more moves the TE
    section to where its image base meets the alignment, once the file data
    sits at the FFS data alignment the header asks for (the smallest multiple
    of the section alignment the FFS attribute can express). For this image:
    expression section 58 bytes, TE header at data offset 60 + 4 = 64 without
    padding, image base at 64 + 40 - 368 = -264, 8 bytes short of a multiple
    of 32; a RAW section of 8 bytes (4 of header, 4 of zeros) makes it -256.
    """
    depex_section = build_section(EFI_SECTION_PEI_DEPEX, depex)
    te_section = build_section(EFI_SECTION_TE, te_image)
    ui_section = user_interface_section(name)
    start = len(depex_section) + -len(depex_section) % SECTION_ALIGNMENT
    # Data offset of the image's address 0 if the TE section came right here.
    gap = -(start + SECTION_HEADER_SIZE + EFI_TE_IMAGE_HEADER.SIZE - stripped_size) % image_alignment
    if gap % SECTION_ALIGNMENT:
        raise FormatError(f"StrippedSize {stripped_size} leaves a gap of {gap} bytes, which no section can fill")
    sections = [depex_section] + ([build_section(EFI_SECTION_RAW, bytes(gap - SECTION_HEADER_SIZE))] if gap else [])
    data = section_stream(sections + [te_section, ui_section] + ([version] if version else []))
    image_base = data.index(te_section) + SECTION_HEADER_SIZE + EFI_TE_IMAGE_HEADER.SIZE - stripped_size
    if image_base % image_alignment:
        raise FormatError(f"the TE image base would lie at file data offset {image_base}, "
                          f"not {image_alignment}-aligned")
    return _peim_file(file_guid, data, image_alignment)
