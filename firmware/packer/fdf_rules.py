# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The FDF rules through which an EDK II platform build packs the PEIM from its
binary-module INF: one for the PE32 image as shipped, one for a TE image that
the build makes from that PE32.

GenFds makes every TE section by running GenFw -t on a PE32 file and refuses a
file that already is a TE image, so the TE rule takes the INF's .efi: a rule
`TE TE |.efi` picks the INF's PE32 binaries, and GenFw -t of our PE32 gives our
.te byte for byte. The section order is the one of our FFS files (depex, image,
name, version), so that a platform's file holds the same sections as ours.

GenFds takes the Version section's string from the INF's VERSION_STRING and
gives it build number 0 whatever a rule says, so the rules name no BUILD_NUM:
the ready FFS files carry build number 0 as well.

EDK II's FDF parser splices an included file in before it strips comments and
then looks for directives in it, so no FDF directive word may stand in this
file, not even in a comment: a commented "!include" stops the platform's build.
"""

from firmware.packer.module_identity import release_title

# The names a platform gives to RuleOverride on the INF statement.
PE32_RULE = "WAKE_UP_TYPE_PE32"
TE_RULE = "WAKE_UP_TYPE_TE"


def _rule(name: str, image_type: str, image_extension: str, depex_extension: str) -> list[str]:
    # The dependency expression is not Optional: without it the PEI Foundation
    # would dispatch the module before the PPIs it needs are installed.
    return [
        f"[Rule.Common.PEIM.{name}]",
        "  FILE PEIM = $(NAMED_GUID) {",
        f"    PEI_DEPEX PEI_DEPEX                |{depex_extension}",
        f"    {image_type:9} {image_type:9} Align=Auto     |{image_extension}",
        '    UI        STRING="$(MODULE_NAME)" Optional',
        '    VERSION   STRING="$(INF_VERSION)" Optional',
        "  }",
    ]


def fdf_rules(identity: dict[str, str], inf_name: str, image_extension: str, depex_extension: str) -> str:
    """The rules file for the INF inf_name, whose PE32 and PEI_DEPEX files end
    in image_extension and depex_extension."""
    version = release_title(identity)
    lines = [
        "## @file",
        f"#  FDF rules for {version}, to pack {inf_name} beside this file.",
        "#  Include this file once in the platform FDF, after the platform's own rules,",
        f"#  then name one rule on the INF statement (see the header of {inf_name}):",
        f"#    {PE32_RULE}  the PE32 image as shipped",
        f"#    {TE_RULE}    a TE image that GenFw -t makes from the same PE32",
        "#  Both pack the sections PEI_DEPEX, the image, UI and VERSION, in that order.",
        "##",
        "",
        *_rule(PE32_RULE, "PE32", image_extension, depex_extension),
        "",
        *_rule(TE_RULE, "TE", image_extension, depex_extension),
    ]
    # EDK II sources and build files use CRLF line ends.
    return "\r\n".join(lines) + "\r\n"
