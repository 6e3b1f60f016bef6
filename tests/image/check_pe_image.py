# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the PE32 image's headers, layout, sections and data."""

from tests.image import module_facts
from tests.image import pe32
from tests.image.artifacts import Artifacts


def check_headers(a: Artifacts) -> list[str]:
    """PE32 for i386, an EFI boot-service driver, executable, relocations kept."""
    pe, problems = a.pe, []
    if pe.machine != pe32.IMAGE_FILE_MACHINE_I386:
        problems.append(f"machine {pe.machine:#x}, expected i386 ({pe32.IMAGE_FILE_MACHINE_I386:#x})")
    if pe.subsystem != pe32.IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        problems.append(f"subsystem {pe.subsystem}, expected {pe32.IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER}")
    if not pe.characteristics & pe32.IMAGE_FILE_EXECUTABLE_IMAGE:
        problems.append("IMAGE_FILE_EXECUTABLE_IMAGE is clear")
    if pe.characteristics & pe32.IMAGE_FILE_RELOCS_STRIPPED:
        problems.append("IMAGE_FILE_RELOCS_STRIPPED is set: the image could not be placed elsewhere")
    return problems


def check_entry_point(a: Artifacts) -> list[str]:
    """AddressOfEntryPoint is WakeUpTypeEntryPoint, in executable code."""
    symbols = [s for s in a.linker_map.find(module_facts.ENTRY_POINT) if s.in_code]
    if len(symbols) != 1:
        return [f"the map has {len(symbols)} code symbols named {module_facts.ENTRY_POINT}"]
    problems = []
    if a.pe.entry_rva != symbols[0].rva:
        problems.append(f"AddressOfEntryPoint {a.pe.entry_rva:#x}, but {module_facts.ENTRY_POINT} is at "
                        f"{symbols[0].rva:#x}")
    if a.linker_map.entry_rva is not None and a.linker_map.entry_rva != a.pe.entry_rva:
        problems.append(f"the map's entry point {a.linker_map.entry_rva:#x} differs from the header's "
                        f"{a.pe.entry_rva:#x}")
    section = a.pe.section_at(a.pe.entry_rva)
    if section is None or not section.has(pe32.IMAGE_SCN_MEM_EXECUTE):
        problems.append("the entry point is not in an executable section")
    return problems


def check_nothing_from_outside(a: Artifacts) -> list[str]:
    """No import table, no TLS, no exports, no static initializers (.CRT, or .ctors from GCC)."""
    problems = []
    for index in (pe32.EXPORT, pe32.IMPORT, pe32.TLS, pe32.LOAD_CONFIG, pe32.BOUND_IMPORT, pe32.IAT, pe32.DELAY_IMPORT):
        rva, size = a.pe.directory(index)
        if rva or size:
            problems.append(f"{pe32.DIRECTORY_NAMES[index]} present (RVA {rva:#x}, {size} bytes)")
    for section in a.pe.sections:
        if section.name.startswith((".CRT", ".tls", ".idata", ".edata", ".ctors", ".dtors", ".init_array")):
            problems.append(f"section {section.name} in the image")
    # With no C runtime nothing would ever run a static initializer.
    for name in a.linker_map.contributions:
        if name.startswith((".CRT", ".tls", ".ctors", ".dtors", ".init_array", ".fini_array")):
            problems.append(f"the map shows a {name} contribution (static initializer or TLS)")
    for symbol in a.linker_map.symbols:
        if symbol.name.startswith(("??__E", "??__F", "__GLOBAL__sub_I", "_GLOBAL__sub_I", "__tls")):
            problems.append(f"static initializer or TLS symbol {symbol.name}")
    return problems


def check_in_place_layout(a: Artifacts) -> list[str]:
    """File layout equals memory layout: the image runs where it lies."""
    pe, problems = a.pe, []
    if pe.section_alignment != 32 or pe.file_alignment != 32:
        problems.append(f"SectionAlignment {pe.section_alignment}, FileAlignment {pe.file_alignment}: both must be 32")
    if pe.sections and pe.size_of_headers > pe.sections[0].virtual_address:
        problems.append(f"SizeOfHeaders {pe.size_of_headers:#x} overlaps the first section")
    for section in pe.sections:
        if section.raw_pointer != section.virtual_address:
            problems.append(f"{section.name}: PointerToRawData {section.raw_pointer:#x} != VirtualAddress "
                            f"{section.virtual_address:#x}")
        if section.raw_size < section.virtual_size:
            problems.append(f"{section.name}: SizeOfRawData {section.raw_size:#x} < VirtualSize "
                            f"{section.virtual_size:#x} (zero fill without file bytes)")
        if section.raw_pointer + section.raw_size > len(pe.data):
            problems.append(f"{section.name}: raw data runs past the end of the file")
    end = max((s.virtual_address + s.virtual_size for s in pe.sections), default=0)
    if len(pe.data) < end:
        problems.append(f"the file ({len(pe.data)} bytes) ends before the last section's memory ({end:#x})")
    return problems


def check_section_permissions(a: Artifacts) -> list[str]:
    """Code read-execute and never writable; the save slots read-write and not executable."""
    pe, problems = a.pe, []
    for section in pe.sections:
        if section.has(pe32.IMAGE_SCN_MEM_EXECUTE | pe32.IMAGE_SCN_MEM_WRITE):
            problems.append(f"{section.name} is both writable and executable")
    for function in a.functions:
        holder = pe.section_at(function.start, function.size)
        if holder is None:
            problems.append(f"{function.symbol.identifier} lies outside every section")
        elif not holder.has(pe32.IMAGE_SCN_CNT_CODE | pe32.IMAGE_SCN_MEM_EXECUTE | pe32.IMAGE_SCN_MEM_READ) \
                or holder.has(pe32.IMAGE_SCN_MEM_WRITE):
            problems.append(f"{function.symbol.identifier} is in {holder.name} ({holder.characteristics:#010x}), "
                            "not code read-execute")
    slots = [s for s in a.linker_map.find(module_facts.SAVE_SLOTS) if not s.in_code]
    if len(slots) != 1:
        return problems + [f"the map has {len(slots)} data symbols named {module_facts.SAVE_SLOTS}"]
    rva = slots[0].rva
    data = pe.section_at(rva, module_facts.SAVE_SLOTS_SIZE)
    if data is None:
        problems.append(f"{module_facts.SAVE_SLOTS} ({rva:#x}, {module_facts.SAVE_SLOTS_SIZE} bytes) is not inside "
                        "one section")
    elif not data.has(pe32.IMAGE_SCN_MEM_READ | pe32.IMAGE_SCN_MEM_WRITE) or data.has(pe32.IMAGE_SCN_MEM_EXECUTE):
        problems.append(f"{module_facts.SAVE_SLOTS} is in {data.name} ({data.characteristics:#010x}), "
                        "not read-write data")
    elif rva + module_facts.SAVE_SLOTS_SIZE > data.virtual_address + data.raw_size:
        problems.append(f"{module_facts.SAVE_SLOTS} has no file bytes in {data.name}")
    if rva % module_facts.SAVE_SLOTS_ALIGNMENT:
        problems.append(f"{module_facts.SAVE_SLOTS} at {rva:#x} is not {module_facts.SAVE_SLOTS_ALIGNMENT}-byte "
                        "aligned")
    return problems


def check_guids_and_name(a: Artifacts) -> list[str]:
    """The three GUIDs in EFI byte order and "WakeUpType" in UTF-16 are in the sections."""
    contents = {s.name: a.pe.data[s.raw_pointer : s.raw_pointer + min(s.raw_size, s.virtual_size)]
                for s in a.pe.sections}
    wanted = {f"{label} {{{guid}}}": module_facts.efi_guid(guid) for label, guid in module_facts.IMAGE_GUIDS.items()}
    name = module_facts.VARIABLE_NAME
    wanted[f'"{name}" as NUL-terminated UTF-16'] = (name + "\0").encode("utf-16-le")
    return [f"{label} not found in any section" for label, pattern in wanted.items()
            if not any(pattern in content for content in contents.values())]
