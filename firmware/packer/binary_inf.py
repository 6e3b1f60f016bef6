# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The binary-module INF through which an EDK II platform takes the PEIM without its sources."""

from firmware.packer.fdf_rules import PE32_RULE, TE_RULE
from firmware.packer.module_identity import release_title

# INF format version 1.5, the oldest with [Binaries] as used here.
INF_VERSION = "0x00010005"
# Where the header's example lines put the files in a platform's workspace.
EXAMPLE_DIRECTORY = "Platform/Binaries/WakeUpTypePei"


def binary_module_inf(identity: dict[str, str], image_name: str, depex_name: str, inf_name: str,
                      rules_name: str) -> str:
    """[Defines] from the module identity, [Binaries.IA32] naming the PE32
    image and the dependency expression beside the INF for every build target,
    and a header that shows the platform's DSC and FDF lines.

    There is no TE INF: EDK II makes a TE section only by converting a PE32
    (GenFw -t), so the TE form comes from this INF under the TE rule.
    """
    inf_path = f"{EXAMPLE_DIRECTORY}/{inf_name}"
    lines = [
        "## @file",
        f"#  {release_title(identity)}: "
        "on an S3 resume, stores the SMBIOS",
        '#  wake-up type byte at the address that the "WakeUpType" variable publishes.',
        "#  Prebuilt IA-32 PEIM.",
        "#",
        f"#  Keep this INF, {image_name}, {depex_name} and {rules_name}",
        f"#  in one directory of the workspace, here {EXAMPLE_DIRECTORY}.",
        "#  In the platform DSC:",
        "#    [Components.IA32]",
        f"#      {inf_path}",
        "#  In the platform FDF, once, after its own [Rule] sections:",
        f"#    !include {EXAMPLE_DIRECTORY}/{rules_name}",
        "#  and in the volume that holds the PEIMs one of these two, for the PE32",
        "#  image as shipped or for a TE image that the build makes from it:",
        f"#    INF RuleOverride = {PE32_RULE} {inf_path}",
        f"#    INF RuleOverride = {TE_RULE} {inf_path}",
        "##",
        "",
        "[Defines]",
        f"  INF_VERSION    = {INF_VERSION}",
        f"  BASE_NAME      = {identity['BASE_NAME']}",
        f"  FILE_GUID      = {identity['FILE_GUID']}",
        "  MODULE_TYPE    = PEIM",
        f"  VERSION_STRING = {identity['VERSION_STRING']}",
        "",
        "[Binaries.IA32]",
        f"  PE32|{image_name}|*",
        f"  PEI_DEPEX|{depex_name}|*",
    ]
    # EDK II sources and build files use CRLF line ends.
    return "\r\n".join(lines) + "\r\n"
