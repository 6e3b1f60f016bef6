# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every check of the firmware image, its FFS files, INF and FDF rules, in the order they run."""

from collections.abc import Callable

from tests.image.artifacts import Artifacts
from tests.image import (check_budgets, check_code, check_ffs, check_pe_image, check_relocations, check_te_image,
                         check_uefiextract)

Check = Callable[[Artifacts], list[str]]  # the problems found, each a sentence

CHECKS: list[tuple[str, Check]] = [
    ("image headers", check_pe_image.check_headers),
    ("image entry point", check_pe_image.check_entry_point),
    ("image imports, TLS, static initializers", check_pe_image.check_nothing_from_outside),
    ("image in-place layout", check_pe_image.check_in_place_layout),
    ("image section permissions", check_pe_image.check_section_permissions),
    ("image GUIDs and variable name", check_pe_image.check_guids_and_name),
    ("image base relocations", check_relocations.check_relocations),
    ("image calls and jumps", check_code.check_no_helper_calls),
    ("image processor seam inline", check_code.check_seam_inline),
    ("image instruction set (i686, no x87, MMX, SSE)", check_code.check_instruction_set),
    ("image instruction classes (what the module may execute, operand sizes included)",
     check_code.check_instruction_classes),
    ("FFS file", check_ffs.check_ffs_file),
    ("dependency expression file", check_ffs.check_depex_file),
    ("binary-module INF", check_ffs.check_inf),
    ("FDF rules against the INF and the FFS files", check_ffs.check_fdf_rules),
    ("FDF rules without a directive word, comments included", check_ffs.check_fdf_directives),
    ("packer reproducible", check_ffs.check_packer_reproducible),
    ("FFS file read by UEFIExtract", check_uefiextract.check_uefiextract),
    ("TE image header against the PE32", check_te_image.check_te_header),
    ("TE image in-place layout", check_te_image.check_te_in_place_layout),
    ("TE image relocations, loaded at two bases", check_te_image.check_te_relocations),
    ("TE FFS file", check_ffs.check_te_ffs_file),
    ("TE FFS file read by UEFIExtract", check_uefiextract.check_te_uefiextract),
    ("budgets: PE32 file, TE file, deepest stack", check_budgets.check_budgets),
]
NAMED = {function.__name__: function for _, function in CHECKS}
# What applies to an image built by a second compiler, which has no FFS file or INF.
SECOND_COMPILER_MODULES = (check_pe_image, check_relocations, check_code)
SECOND_COMPILER_CHECKS = [c for c in CHECKS if c[1].__module__ in {m.__name__ for m in SECOND_COMPILER_MODULES}]


def run_check(function: Check, artifacts: Artifacts) -> list[str]:
    """The check's problems; a failure to read the inputs is a problem too."""
    try:
        return function(artifacts)
    except (OSError, ValueError, RuntimeError) as error:
        return [f"{type(error).__name__}: {error}"]
