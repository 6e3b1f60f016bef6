# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the image, its FFS file and its INF must hold, written out here on their
own so that the checks do not take them from the packer they check. The module's
identity (name, file GUIDs, version) is firmware/module_identity.txt, read with
its own reader: the checks compare the outputs with what that file says."""

import pathlib
import re
import struct

from firmware.image_analysis import budgets
from platforms.module_rules import WAKE_UP_TYPE_GUID, WAKE_UP_TYPE_VARIABLE

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
IDENTITY_FILE = REPOSITORY / "firmware" / "module_identity.txt"
PACKER = "firmware.packer.package"  # python3 -m

# File names in the build directory.
IMAGE_NAME = "wake_up_type.efi"
MAP_NAME = "wake_up_type.map"
FFS_NAME = "wake_up_type.ffs"
DEPEX_NAME = "wake_up_type.depex"
INF_NAME = "wake_up_type.inf"
TE_NAME = "wake_up_type.te"
TE_FFS_NAME = "wake_up_type_te.ffs"
RULES_NAME = "wake_up_type_rules.fdf.inc"


def efi_guid(text: str) -> bytes:
    """EFI_GUID bytes of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": three little-endian
    integers, then eight bytes as written."""
    parts = text.strip("{}").split("-")
    head = struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16))
    return head + bytes.fromhex(parts[3] + parts[4])


WAKE_UP_TYPE_VARIABLE_GUID = WAKE_UP_TYPE_GUID
EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"
PCD_PPI_GUID = "06E81C58-4AD7-44BC-8390-F10265F72480"
EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID = "F894643D-C449-42D1-8EA8-85BDD8C65BDE"
IMAGE_GUIDS = {
    "WakeUpType variable vendor GUID": WAKE_UP_TYPE_VARIABLE_GUID,
    "EFI_PEI_READ_ONLY_VARIABLE2_PPI GUID": EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID,
    "PCD_PPI GUID": PCD_PPI_GUID,
}
VARIABLE_NAME = WAKE_UP_TYPE_VARIABLE

# PUSH variable PPI, PUSH PCD PPI, AND, PUSH permanent memory, AND, END.
DEPEX_PUSH, DEPEX_AND, DEPEX_END = 0x02, 0x03, 0x08
DEPENDENCY_EXPRESSION = (
    bytes([DEPEX_PUSH]) + efi_guid(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID)
    + bytes([DEPEX_PUSH]) + efi_guid(PCD_PPI_GUID)
    + bytes([DEPEX_AND])
    + bytes([DEPEX_PUSH]) + efi_guid(EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID)
    + bytes([DEPEX_AND, DEPEX_END])
)
# The same expression as UEFIExtract prints it after decoding.
DEPENDENCY_EXPRESSION_TEXT = [
    f"PUSH {EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID}",
    f"PUSH {PCD_PPI_GUID}",
    "AND",
    f"PUSH {EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID}",
    "AND",
    "END",
]

# The entry point; the stack budget counts from it.
ENTRY_POINT = budgets.ENTRY_POINT
# The four 64-bit save slots of the fixed-range MTRRs, written by one call and
# read by the next: they must sit in writable data.
SAVE_SLOTS = "SavedFixedMtrrs"
SAVE_SLOTS_SIZE = 4 * 8
SAVE_SLOTS_ALIGNMENT = 8

# The processor seam's functions; in the image they must have melted into
# their callers, leaving only the instructions.
SEAM_FUNCTIONS = {"ReadMsr", "WriteMsr", "ReadIdtr", "WritePhysicalByte"}
SEAM_INSTRUCTIONS = {"rdmsr": "RDMSR", "wrmsr": "WRMSR", "sidtl": "SIDT", "sidt": "SIDT"}

# Compiler runtime routines a freestanding IA-32 build must never need: 64-bit
# division, remainder, multiplication and shifts, stack probes, memory builtins.
RUNTIME_HELPERS = {
    "_alldiv", "_aulldiv", "_allrem", "_aullrem", "_alldvrm", "_aulldvrm", "_allmul",
    "_allshl", "_allshr", "_aullshr", "_chkstk", "_alloca_probe", "__chkstk",
    "__udivdi3", "__divdi3", "__umoddi3", "__moddi3", "__muldi3", "__ashldi3", "__ashrdi3", "__lshrdi3",
    "memset", "memcpy", "memmove", "memcmp", "__security_check_cookie", "_fltused",
}

# FFS.
EFI_FV_FILETYPE_PEIM = 0x06
EFI_SECTION_PE32 = 0x10
EFI_SECTION_TE = 0x12
EFI_SECTION_VERSION = 0x14
EFI_SECTION_USER_INTERFACE = 0x15
EFI_SECTION_RAW = 0x19
EFI_SECTION_PEI_DEPEX = 0x1B
SECTION_ORDER = [EFI_SECTION_PEI_DEPEX, EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION]
# The TE file may hold a RAW section of zeros after the dependency expression,
# the padding that puts the TE image base on the image's section alignment.
TE_SECTION_ORDER = [EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE, EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION]
# The FDF rule's section keyword of each of them.
RULE_SECTION_NAMES = {EFI_SECTION_PEI_DEPEX: "PEI_DEPEX", EFI_SECTION_PE32: "PE32", EFI_SECTION_TE: "TE",
                      EFI_SECTION_USER_INTERFACE: "UI", EFI_SECTION_VERSION: "VERSION"}

# The INF's [Binaries.IA32]: every line for every build target ("*"), no
# toolchain family or "*"; the files by type.
INF_BINARIES = {"PE32": IMAGE_NAME, "PEI_DEPEX": DEPEX_NAME}
# The rules a platform names with RuleOverride on the INF: the FFS file each
# makes (its sections, in order) and the image section it packs. EDK II makes
# a TE section only from a PE32 (GenFw -t), so both take the INF's PE32 file.
RULES = {"WAKE_UP_TYPE_PE32": (FFS_NAME, "PE32"), "WAKE_UP_TYPE_TE": (TE_FFS_NAME, "TE")}
# For each file a rule statement takes, the INF binary type GenFds picks it from.
RULE_FILE_TYPES = {"PEI_DEPEX": "PEI_DEPEX", "PE32": "PE32", "TE": "PE32"}
# The build number GenFds writes into a Version section it makes from a rule.
EDK2_BUILD_NUMBER = 0
# The directives of the FDF language, which EDK II's FDF parser finds even in
# the comments of an included file.
FDF_DIRECTIVE = re.compile(r"!\s*(include|ifdef|ifndef|if|elseif|else|endif|define|undef|error)\b", re.IGNORECASE)

LONE_FILE_STATE = 0x07  # header construction, header valid, data valid
