# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The binary-module INFs through which an EDK II platform takes the PEIM without its sources."""

# INF format version 1.5, the oldest with [Binaries] as used here.
INF_VERSION = "0x00010005"


def binary_module_inf(identity: dict[str, str], image_name: str, depex_name: str,
                      image_type: str = "PE32", guid_key: str = "FILE_GUID") -> str:
    """[Defines] from the module identity, [Binaries.IA32] naming files beside the INF.

    image_type is the binary's file type as an INF writes it (PE32 or TE);
    guid_key names the identity entry that becomes FILE_GUID, the name of the
    FFS file a platform build makes from this INF.
    """
    form = "" if image_type == "PE32" else f" ({image_type} image)"
    lines = [
        "## @file",
        f"#  {identity['BASE_NAME']}: on an S3 resume, stores the SMBIOS wake-up type byte",
        f'#  at the address that the "WakeUpType" variable publishes. Prebuilt IA-32 PEIM{form}.',
        "##",
        "",
        "[Defines]",
        f"  INF_VERSION    = {INF_VERSION}",
        f"  BASE_NAME      = {identity['BASE_NAME']}",
        f"  FILE_GUID      = {identity[guid_key]}",
        "  MODULE_TYPE    = PEIM",
        f"  VERSION_STRING = {identity['VERSION_STRING']}",
        "",
        "[Binaries.IA32]",
        f"  {image_type}|{image_name}|*",
        f"  PEI_DEPEX|{depex_name}|*",
    ]
    # EDK II sources and build files use CRLF line ends.
    return "\r\n".join(lines) + "\r\n"
