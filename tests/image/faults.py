# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Ways to break a copy of the build, each as the fault a real build or packer
could make. Every function takes the pristine artifacts and the bytes of one
file and returns the broken bytes."""

import re
import struct
from collections.abc import Callable, Iterator

from tests.image import module_facts, pe32
from tests.image.artifacts import Artifacts
from firmware.image_analysis.disassembly import Instruction
from tests.image.ffs_parser import FfsFile, FfsSection
from firmware.image_analysis.linker_map import Function

Fault = Callable[[Artifacts, bytes], bytes]  # the pristine build, one file's bytes: the broken bytes


def _section_at(a: Artifacts, rva: int) -> pe32.Section:
    section = a.pe.section_at(rva)
    if section is None:
        raise ValueError(f"no section of the image holds RVA {rva:#x}")
    return section


def file_offset(a: Artifacts, rva: int) -> int:
    section = _section_at(a, rva)
    return section.raw_pointer + rva - section.virtual_address


def _set(data: bytes, offset: int, fmt: str, value: int) -> bytes:
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def _section_of(a: Artifacts, symbol: str) -> pe32.Section:
    rva = next(s.rva for s in a.linker_map.find(symbol))
    return _section_at(a, rva)


def _code_section(a: Artifacts) -> pe32.Section:
    return _section_at(a, a.pe.entry_rva)


def _directory_offset(a: Artifacts, index: int) -> int:
    return a.pe.optional_header_offset + 96 + 8 * index


def _reloc_entry_offset(a: Artifacts) -> int:
    """File offset of the first HIGHLOW entry of the base relocation table."""
    rva, _ = a.pe.directory(pe32.BASERELOC)
    table = file_offset(a, rva)
    for index in range(0, 512):
        (entry,) = struct.unpack_from("<H", a.image, table + 8 + 2 * index)
        if entry >> 12 == pe32.IMAGE_REL_BASED_HIGHLOW:
            return table + 8 + 2 * index
    raise AssertionError("no HIGHLOW entry in the first block")


# --- the PE32 image ---------------------------------------------------------

def drop_relocation(a: Artifacts, image: bytes) -> bytes:
    return _set(image, _reloc_entry_offset(a), "<H", 0)


def misplace_relocation(a: Artifacts, image: bytes) -> bytes:
    offset = _reloc_entry_offset(a)
    return _set(image, offset, "<H", struct.unpack_from("<H", image, offset)[0] + 1)


def move_data_off_its_address(a: Artifacts, image: bytes) -> bytes:
    section = _section_of(a, module_facts.SAVE_SLOTS)
    return _set(image, section.header_offset + 20, "<I", section.raw_pointer + 32)


def drop_file_bytes_of_data(a: Artifacts, image: bytes) -> bytes:
    section = _section_of(a, module_facts.SAVE_SLOTS)
    return _set(image, section.header_offset + 16, "<I", 0)


def file_alignment_512(a: Artifacts, image: bytes) -> bytes:
    return _set(image, a.pe.optional_header_offset + 36, "<I", 0x200)


def save_slots_read_only(a: Artifacts, image: bytes) -> bytes:
    section = _section_of(a, module_facts.SAVE_SLOTS)
    return _set(image, section.header_offset + 36, "<I", section.characteristics & ~pe32.IMAGE_SCN_MEM_WRITE)


def code_writable(a: Artifacts, image: bytes) -> bytes:
    section = _code_section(a)
    return _set(image, section.header_offset + 36, "<I", section.characteristics | pe32.IMAGE_SCN_MEM_WRITE)


def import_table(a: Artifacts, image: bytes) -> bytes:
    return _set(image, _directory_offset(a, pe32.IMPORT) + 4, "<I", 40)


def tls_directory(a: Artifacts, image: bytes) -> bytes:
    return _set(image, _directory_offset(a, pe32.TLS) + 4, "<I", 24)


def entry_point_off_by_one(a: Artifacts, image: bytes) -> bytes:
    return _set(image, a.pe.optional_header_offset + 16, "<I", a.pe.entry_rva + 1)


def machine_x64(a: Artifacts, image: bytes) -> bytes:
    (pe_offset,) = struct.unpack_from("<I", image, 0x3C)
    return _set(image, pe_offset + 4, "<H", 0x8664)


def subsystem_application(a: Artifacts, image: bytes) -> bytes:
    return _set(image, a.pe.optional_header_offset + 68, "<H", 10)


def damage_pcd_guid(a: Artifacts, image: bytes) -> bytes:
    offset = image.index(module_facts.efi_guid(module_facts.PCD_PPI_GUID), a.pe.size_of_headers)
    return _set(image, offset + 15, "<B", image[offset + 15] ^ 0x01)


def damage_variable_name(a: Artifacts, image: bytes) -> bytes:
    offset = image.index("WakeUpType\0".encode("utf-16-le"), a.pe.size_of_headers)
    return _set(image, offset, "<B", ord("w"))


def _instructions(a: Artifacts) -> Iterator[tuple[Function, Instruction]]:
    for function in a.functions:
        for instruction in a.code[function.symbol.name]:
            yield function, instruction


def call_outside_the_image(a: Artifacts, image: bytes) -> bytes:
    _, call = next((f, i) for f, i in _instructions(a) if i.raw[0] == 0xE8)
    beyond = a.pe.size_of_image + 0x100
    return _set(image, file_offset(a, call.rva) + 1, "<i", beyond - call.end)


def rdmsr_replaced_by_nops(a: Artifacts, image: bytes) -> bytes:
    out = image
    for _, instruction in _instructions(a):
        if instruction.mnemonic == "rdmsr":
            out = _set(out, file_offset(a, instruction.rva), "<H", 0x9090)
    return out


# --- the linker map -----------------------------------------------------------

def _rename_function(a: Artifacts, text: bytes, host_of: str, new_name: str) -> bytes:
    function = next(f for f, i in _instructions(a) if i.mnemonic == host_of)
    old = function.symbol.name
    return re.sub(rf"(?<=\s){re.escape(old)}(?=\s|$)", new_name, text.decode(), flags=re.M).encode()


def wrmsr_in_a_wrapper(a: Artifacts, text: bytes) -> bytes:
    return _rename_function(a, text, "wrmsr", "?WriteMsr@@YAXW4MSR@@_K@Z")


def _add_symbol(a: Artifacts, data: bytes, name: str, rva: int) -> bytes:
    """A symbol line in whichever form the map is written."""
    text = data.decode()
    if "Publics by Value" in text:
        index = next(i for i, s in enumerate(a.pe.sections, 1) if s.contains_rva(rva))
        offset = rva - a.pe.sections[index - 1].virtual_address
        line = f" {index:04x}:{offset:08x}       {name} {a.pe.image_base + rva:016x}     extra.obj"
        head, marker, tail = text.partition("Lib:Object\n")
        return (head + marker + "\n" + line + tail).encode()
    if "Linker script and memory map" in text:  # GNU ld: below the output section's line
        head, marker, tail = text.partition("\n.text ")
        line, rest = tail.split("\n", 1)
        address = f"0x{a.pe.image_base + rva:08x}"
        return f"{head}{marker}{line}\n                {address}                {name}\n{rest}".encode()
    header, _, rest = text.partition("\n")
    return (header + "\n" + rest + f"{rva:08x} 00000000     0                 {name}\n").encode()


def static_initializer(a: Artifacts, text: bytes) -> bytes:
    return _add_symbol(a, text, "??__EWakeUpTypeTable@@YAXXZ", a.pe.entry_rva)


def runtime_helper(a: Artifacts, text: bytes) -> bytes:
    return _add_symbol(a, text, "__aulldiv", a.functions[-1].start)


# --- the FFS file --------------------------------------------------------------

def refresh_checksums(ffs: bytes) -> bytes:
    """Header and data checksums recomputed, so that only the fault remains."""
    out = bytearray(ffs)
    out[16] = out[17] = 0
    state, out[23] = out[23], 0
    out[16] = -sum(out[:24]) & 0xFF
    out[17] = -sum(out[24:]) & 0xFF if out[19] & 0x40 else 0xAA
    out[23] = state
    return bytes(out)


def header_checksum_off(a: Artifacts, ffs: bytes) -> bytes:
    return _set(ffs, 16, "<B", (ffs[16] + 1) & 0xFF)


def data_checksum_off(a: Artifacts, ffs: bytes) -> bytes:
    return _set(ffs, 17, "<B", (ffs[17] + 1) & 0xFF)


def state_as_in_a_volume(a: Artifacts, ffs: bytes) -> bytes:
    return _set(ffs, 23, "<B", ffs[23] ^ 0xFF)


def file_type_driver(a: Artifacts, ffs: bytes) -> bytes:
    return refresh_checksums(_set(ffs, 18, "<B", 0x07))


def other_file_guid(a: Artifacts, ffs: bytes) -> bytes:
    return refresh_checksums(_set(ffs, 0, "<B", ffs[0] ^ 0x80))


def depex_and_becomes_or(a: Artifacts, ffs: bytes) -> bytes:
    depex = a.ffs.sections[0]
    first_and = depex.offset + 4 + 2 * (1 + 16)  # after PUSH guid, PUSH guid
    assert ffs[first_and] == module_facts.DEPEX_AND
    return refresh_checksums(_set(ffs, first_and, "<B", 0x04))  # OR


def image_byte_changed(a: Artifacts, ffs: bytes) -> bytes:
    image = a.ffs.sections[1]
    return refresh_checksums(_set(ffs, image.offset + 4 + 0x80, "<B", ffs[image.offset + 4 + 0x80] ^ 0xFF))


def ui_section_size_off(a: Artifacts, ffs: bytes) -> bytes:
    ui = a.ffs.sections[2]
    return refresh_checksums(_set(ffs, ui.offset, "<H", ui.size - 2))


# --- the INF and the dependency expression file ----------------------------------

def inf_other_file_guid(a: Artifacts, inf: bytes) -> bytes:
    return inf.replace(a.identity["FILE_GUID"].encode(), b"00000000-0000-0000-0000-000000000000")


def inf_without_depex(a: Artifacts, inf: bytes) -> bytes:
    return b"\r\n".join(line for line in inf.split(b"\r\n") if b"PEI_DEPEX" not in line)


def depex_truncated(a: Artifacts, depex: bytes) -> bytes:
    return depex[:-1]


# --- the TE image, its FFS file and INF -------------------------------------------

TE_STRIPPED_SIZE = 6  # offset of StrippedSize in EFI_TE_IMAGE_HEADER


def te_stripped_size_wrong(a: Artifacts, te: bytes) -> bytes:
    """StrippedSize counted without the 8 bytes of the DOS stub's tail, say."""
    return _set(te, TE_STRIPPED_SIZE, "<H", a.te_image.stripped_size - 8)


def _te_reloc_entry_offset(a: Artifacts) -> int:
    rva, _ = a.te_image.relocation_directory
    table = a.te_image.file_offset(rva)
    for index in range(0, 512):
        (entry,) = struct.unpack_from("<H", a.te, table + 8 + 2 * index)
        if entry >> 12 == pe32.IMAGE_REL_BASED_HIGHLOW:
            return table + 8 + 2 * index
    raise AssertionError("no HIGHLOW entry in the first block")


def te_relocation_misplaced(a: Artifacts, te: bytes) -> bytes:
    offset = _te_reloc_entry_offset(a)
    return _set(te, offset, "<H", struct.unpack_from("<H", te, offset)[0] + 1)


def te_code_section_misplaced(a: Artifacts, te: bytes) -> bytes:
    """The code moved 8 bytes towards the section table, its PointerToRawData
    moved with it: a loader that copies sections still finds it, but run in
    place it is not where its RVA says."""
    image = a.te_image
    code = next(s for s in image.sections if s.virtual_address == a.pe.entry_rva or s.contains_rva(a.pe.entry_rva))
    start = image.file_offset(code.raw_pointer)
    out = bytearray(te)
    out[start - 8 : start - 8 + code.raw_size] = te[start : start + code.raw_size]
    out[start - 8 + code.raw_size : start + code.raw_size] = bytes(8)
    struct.pack_into("<I", out, code.header_offset + 20, code.raw_pointer - 8)
    return bytes(out)


def te_file_over_budget(a: Artifacts, te: bytes) -> bytes:
    return te + bytes(16)


def _without_section(ffs: bytes, section: FfsSection) -> bytes:
    """The file without that section, its size and checksums again."""
    out = bytearray(ffs[: section.offset] + ffs[section.offset + section.size :])
    out[20:23] = len(out).to_bytes(3, "little")
    return refresh_checksums(bytes(out))


def te_ffs_without_pad(a: Artifacts, ffs: bytes) -> bytes:
    """The RAW padding section left out: the TE image base off its alignment."""
    return _without_section(ffs, next(s for s in a.te_ffs.sections if s.type == module_facts.EFI_SECTION_RAW))


def te_image_byte_changed(a: Artifacts, ffs: bytes) -> bytes:
    image = next(s for s in a.te_ffs.sections if s.type == module_facts.EFI_SECTION_TE)
    offset = image.offset + 4 + 0x80
    return refresh_checksums(_set(ffs, offset, "<B", ffs[offset] ^ 0xFF))


# --- the Version section of both FFS files -------------------------------------

def _version_section(ffs_file: FfsFile) -> FfsSection:
    return next(s for s in ffs_file.sections if s.type == module_facts.EFI_SECTION_VERSION)


def ffs_without_version(a: Artifacts, ffs: bytes) -> bytes:
    """The file as it was before it carried a Version section."""
    return _without_section(ffs, _version_section(a.ffs))


def ffs_build_number_other(a: Artifacts, ffs: bytes) -> bytes:
    version = _version_section(a.ffs)
    return refresh_checksums(_set(ffs, version.offset + 4, "<H", int(a.identity["BUILD_NUMBER"]) + 6))


def te_ffs_other_version(a: Artifacts, ffs: bytes) -> bytes:
    """The last character of the version string one higher: 1.0 becomes 1.1."""
    version = _version_section(a.te_ffs)
    last = version.offset + version.size - 4  # the last character before the NUL
    return refresh_checksums(_set(ffs, last, "<H", ffs[last] + 1))


# --- the INF's [Binaries.IA32] and the FDF rules ----------------------------------

def _replace_once(text: bytes, old: bytes, new: bytes) -> bytes:
    if text.count(old) != 1:
        raise AssertionError(f"{old!r} is not in the file exactly once")
    return text.replace(old, new)


def inf_debug_target_only(a: Artifacts, inf: bytes) -> bytes:
    """The image listed for DEBUG builds only: a RELEASE build finds no PE32."""
    return _replace_once(inf, b"PE32|wake_up_type.efi|*", b"PE32|wake_up_type.efi|DEBUG")


def inf_gcc_family_only(a: Artifacts, inf: bytes) -> bytes:
    return _replace_once(inf, b"PEI_DEPEX|wake_up_type.depex|*", b"PEI_DEPEX|wake_up_type.depex|*|GCC")


def inf_names_missing_file(a: Artifacts, inf: bytes) -> bytes:
    return _replace_once(inf, b"PEI_DEPEX|wake_up_type.depex|", b"PEI_DEPEX|wake_up_type.dpx|")


def _rule_block(rules: bytes, name: str) -> tuple[int, int]:
    start = rules.index(f"[Rule.Common.PEIM.{name}]".encode())
    end = rules.find(b"}", start)
    return start, end


def _in_rule(rules: bytes, name: str, old: bytes, new: bytes) -> bytes:
    start, end = _rule_block(rules, name)
    return rules[:start] + _replace_once(rules[start:end], old, new) + rules[end:]


def rules_te_takes_te_file(a: Artifacts, rules: bytes) -> bytes:
    """The TE rule taking the shipped .te, which GenFw -t refuses, instead of the INF's .efi."""
    return _in_rule(rules, "WAKE_UP_TYPE_TE", b"|.efi", b"|.te")


def rules_version_before_name(a: Artifacts, rules: bytes) -> bytes:
    start, end = _rule_block(rules, "WAKE_UP_TYPE_PE32")
    lines = rules[start:end].split(b"\r\n")
    ui = next(i for i, line in enumerate(lines) if line.strip().startswith(b"UI "))
    lines[ui], lines[ui + 1] = lines[ui + 1], lines[ui]
    return rules[:start] + b"\r\n".join(lines) + rules[end:]


def rules_include_in_comment(a: Artifacts, rules: bytes) -> bytes:
    """The header comment as it was shipped in 1.0: the directive word in a comment."""
    return _replace_once(rules, b"#  Include this file once", b"#  !include this file once")


def rules_depex_optional(a: Artifacts, rules: bytes) -> bytes:
    return _in_rule(rules, "WAKE_UP_TYPE_PE32", b"PEI_DEPEX PEI_DEPEX ", b"PEI_DEPEX PEI_DEPEX Optional ")


# --- budgets and the instruction set of the PE32 image ---------------------------

def pe32_file_over_budget(a: Artifacts, image: bytes) -> bytes:
    return image + bytes(32)


def deeper_stack_frame(a: Artifacts, image: bytes) -> bytes:
    """The entry point's frame 16 bytes larger: "subl $16, %esp" becomes "subl $32, %esp"."""
    entry = next(f for f in a.functions if f.symbol.identifier == module_facts.ENTRY_POINT)
    sub = next(i for i in a.code[entry.symbol.name] if i.mnemonic == "subl" and i.operands.endswith(", %esp")
               and i.raw[:2] == b"\x83\xec")
    offset = file_offset(a, sub.rva) + 2
    add = next(i for i in a.code[entry.symbol.name] if i.mnemonic == "addl" and i.raw == b"\x83\xc4" + sub.raw[2:3])
    out = _set(image, offset, "<B", image[offset] + 16)
    return _set(out, file_offset(a, add.rva) + 2, "<B", image[offset] + 16)


def _patch_instruction(a: Artifacts, image: bytes, code: bytes) -> bytes:
    """code, then NOPs, in place of the first instruction of the entry point as long as code."""
    entry = next(f for f in a.functions if f.symbol.identifier == module_facts.ENTRY_POINT)
    instruction = next(i for i in a.code[entry.symbol.name] if len(i.raw) >= len(code))
    patch = code + b"\x90" * (len(instruction.raw) - len(code))
    offset = file_offset(a, instruction.rva)
    return image[:offset] + patch + image[offset + len(patch) :]


def sse_xorps(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("0f57c0"))  # xorps %xmm0, %xmm0


def sse2_movd(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("660f6ec0"))  # movd %eax, %xmm0


def x87_fld1(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("d9e8"))  # fld1


def mmx_emms(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("0f77"))  # emms


def beyond_i686_popcnt(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("f30fb8c0"))  # popcntl %eax, %eax


def beyond_i686_movbe(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("0f38f006"))  # movbel (%esi), %eax


# --- instructions the module must never execute, each in place of code of its size -----

def _replace_sidt(a: Artifacts, image: bytes, code: bytes) -> bytes:
    """code in place of the SIDT, which is as long."""
    sidt = next(i for f in a.functions for i in a.code[f.symbol.name] if i.mnemonic.startswith("sidt"))
    assert len(code) == len(sidt.raw), "a patch as long as the SIDT"
    offset = file_offset(a, sidt.rva)
    return image[:offset] + code + image[offset + len(code) :]


def invd_same_size(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("0f08"))  # invd


def wbinvd(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("0f09"))  # wbinvd


def cli(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("fa"))  # cli


def post_code_out(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("e680"))  # outb %al, $0x80


def cr0_written(a: Artifacts, image: bytes) -> bytes:
    return _patch_instruction(a, image, bytes.fromhex("0f22c0"))  # movl %eax, %cr0


def sidt_16_bit(a: Artifacts, image: bytes) -> bytes:
    return _replace_sidt(a, image, bytes.fromhex("660f010c24"))  # sidtw (%esp)


def sidt_below_esp(a: Artifacts, image: bytes) -> bytes:
    return _replace_sidt(a, image, bytes.fromhex("0f014c24f8"))  # sidtl -8(%esp)
