# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Each check must fail on a copy of the build that carries the fault it guards
against, and pass on the untouched copy."""

import os
import pathlib
import shutil
import tempfile
import unittest

from collections.abc import Callable, Sequence

from firmware.image_analysis import budgets
from tests.image import (check_budgets, check_code, check_ffs, check_pe_image, check_relocations, check_te_image,
                         check_uefiextract, checks, faults, module_facts)
from tests.image.artifacts import Artifacts
from tests.image.checks import Check
from tests.image.faults import Fault

IMAGE, MAP, FFS, INF, DEPEX = (module_facts.IMAGE_NAME, module_facts.MAP_NAME, module_facts.FFS_NAME,
                               module_facts.INF_NAME, module_facts.DEPEX_NAME)
TE, TE_FFS, RULES = module_facts.TE_NAME, module_facts.TE_FFS_NAME, module_facts.RULES_NAME

# (fault, file it breaks, the checks that must catch it)
FAULTS = [
    (faults.drop_relocation, IMAGE, [check_relocations.check_relocations]),
    (faults.misplace_relocation, IMAGE, [check_relocations.check_relocations]),
    (faults.move_data_off_its_address, IMAGE, [check_pe_image.check_in_place_layout]),
    (faults.drop_file_bytes_of_data, IMAGE, [check_pe_image.check_in_place_layout]),
    (faults.file_alignment_512, IMAGE, [check_pe_image.check_in_place_layout]),
    (faults.save_slots_read_only, IMAGE, [check_pe_image.check_section_permissions]),
    (faults.code_writable, IMAGE, [check_pe_image.check_section_permissions]),
    (faults.import_table, IMAGE, [check_pe_image.check_nothing_from_outside]),
    (faults.tls_directory, IMAGE, [check_pe_image.check_nothing_from_outside]),
    (faults.entry_point_off_by_one, IMAGE, [check_pe_image.check_entry_point]),
    (faults.machine_x64, IMAGE, [check_pe_image.check_headers]),
    (faults.subsystem_application, IMAGE, [check_pe_image.check_headers]),
    (faults.damage_pcd_guid, IMAGE, [check_pe_image.check_guids_and_name]),
    (faults.damage_variable_name, IMAGE, [check_pe_image.check_guids_and_name]),
    (faults.call_outside_the_image, IMAGE, [check_code.check_no_helper_calls]),
    (faults.rdmsr_replaced_by_nops, IMAGE, [check_code.check_seam_inline]),
    (faults.wrmsr_in_a_wrapper, MAP, [check_code.check_seam_inline]),
    (faults.static_initializer, MAP, [check_pe_image.check_nothing_from_outside]),
    (faults.runtime_helper, MAP, [check_code.check_no_helper_calls]),
    (faults.header_checksum_off, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract]),
    (faults.data_checksum_off, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract]),
    (faults.state_as_in_a_volume, FFS, [check_ffs.check_ffs_file]),
    (faults.file_type_driver, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract]),
    (faults.other_file_guid, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract]),
    (faults.depex_and_becomes_or, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract]),
    (faults.image_byte_changed, FFS, [check_ffs.check_ffs_file]),
    (faults.ui_section_size_off, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract]),
    (faults.inf_other_file_guid, INF, [check_ffs.check_inf]),
    (faults.inf_without_depex, INF, [check_ffs.check_inf]),
    (faults.depex_truncated, DEPEX, [check_ffs.check_depex_file, check_ffs.check_inf]),
    (faults.ffs_without_version, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract]),
]
# An image from a second compiler comes without FFS file and INF.
SECOND_COMPILER = os.environ.get("IMAGE_SECOND_COMPILER") == "1"
if SECOND_COMPILER:
    FAULTS = [fault for fault in FAULTS if fault[1] in (IMAGE, MAP)]

# (fault, file it breaks, the checks that must catch it, words each of their messages must hold)
NAMED_FAULTS = [
    (faults.te_stripped_size_wrong, TE,
     [check_te_image.check_te_header, check_te_image.check_te_in_place_layout, check_te_image.check_te_relocations],
     ["StrippedSize"]),
    (faults.te_relocation_misplaced, TE, [check_te_image.check_te_relocations], ["relocation"]),
    (faults.te_code_section_misplaced, TE, [check_te_image.check_te_in_place_layout], [".text", "run in place"]),
    (faults.te_ffs_without_pad, TE_FFS, [check_ffs.check_te_ffs_file], ["TE image base", "aligned"]),
    (faults.header_checksum_off, TE_FFS, [check_ffs.check_te_ffs_file, check_uefiextract.check_te_uefiextract],
     ["checksum"]),
    (faults.te_image_byte_changed, TE_FFS, [check_ffs.check_te_ffs_file], [TE]),
    (faults.ffs_build_number_other, FFS, [check_ffs.check_ffs_file, check_uefiextract.check_uefiextract],
     ["Version section", "build number"]),
    (faults.te_ffs_other_version, TE_FFS, [check_ffs.check_te_ffs_file, check_uefiextract.check_te_uefiextract],
     ["Version", "1.1"]),
    (faults.inf_debug_target_only, INF, [check_ffs.check_inf], ["target 'DEBUG'", "expected '*'"]),
    (faults.inf_gcc_family_only, INF, [check_ffs.check_inf], ["family 'GCC'"]),
    (faults.inf_names_missing_file, INF, [check_ffs.check_inf, check_ffs.check_fdf_rules], ["wake_up_type.dpx"]),
    (faults.rules_te_takes_te_file, RULES, [check_ffs.check_fdf_rules],
     ["WAKE_UP_TYPE_TE", "ending in .te", "PE32|wake_up_type.efi"]),
    (faults.rules_version_before_name, RULES, [check_ffs.check_fdf_rules], ["WAKE_UP_TYPE_PE32", "in that order"]),
    (faults.rules_depex_optional, RULES, [check_ffs.check_fdf_rules], ["PEI_DEPEX", "Optional"]),
    (faults.rules_include_in_comment, RULES, [check_ffs.check_fdf_directives], ["line 3", "'!include'", "directive"]),
    (faults.pe32_file_over_budget, IMAGE, [check_budgets.check_budgets],
     ["PE32 file", f"budget of {budgets.PE32_FILE_BUDGET}"]),
    (faults.te_file_over_budget, TE, [check_budgets.check_budgets],
     ["TE file", f"budget of {budgets.TE_FILE_BUDGET}"]),
    (faults.deeper_stack_frame, IMAGE, [check_budgets.check_budgets], ["deepest stack", "budget of 64"]),
    (faults.sse_xorps, IMAGE, [check_code.check_instruction_set], ["xorps %xmm0, %xmm0", "WakeUpTypeEntryPoint+0x"]),
    (faults.sse2_movd, IMAGE, [check_code.check_instruction_set], ["movd %eax, %xmm0"]),
    (faults.x87_fld1, IMAGE, [check_code.check_instruction_set], ["fld1", "x87"]),
    (faults.mmx_emms, IMAGE, [check_code.check_instruction_set], ["emms", "MMX"]),
    (faults.beyond_i686_popcnt, IMAGE, [check_code.check_instruction_set], ["popcnt", "i686"]),
    (faults.beyond_i686_movbe, IMAGE, [check_code.check_instruction_set], ["movbe", "i686"]),
    (faults.invd_same_size, IMAGE, [check_code.check_instruction_classes], ["invd", "INVD", "WakeUpTypeEntryPoint+0x"]),
    (faults.wbinvd, IMAGE, [check_code.check_instruction_classes], ["wbinvd", "cache flush"]),
    (faults.cli, IMAGE, [check_code.check_instruction_classes], ["cli", "disables interrupts"]),
    (faults.post_code_out, IMAGE, [check_code.check_instruction_classes], ["outb", "port I/O"]),
    (faults.cr0_written, IMAGE, [check_code.check_instruction_classes], ["%cr0", "control register"]),
    (faults.sidt_16_bit, IMAGE, [check_code.check_instruction_classes], ["sidtw", "16-bit operand size"]),
    (faults.sidt_below_esp, IMAGE, [check_code.check_instruction_classes], ["-8(%esp)", "below the stack pointer"]),
]

if SECOND_COMPILER:
    SECOND_COMPILER_CHECKS = {function for _, function in checks.SECOND_COMPILER_CHECKS}
    NAMED_FAULTS = [fault for fault in NAMED_FAULTS
                    if fault[1] in (IMAGE, MAP) and set(fault[2]) <= SECOND_COMPILER_CHECKS]


class ChecksCatchFaults(unittest.TestCase):
    scratch: tempfile.TemporaryDirectory[str]
    pristine_dir: pathlib.Path
    pristine: Artifacts

    @classmethod
    def setUpClass(cls) -> None:
        build = os.environ.get("IMAGE_BUILD_DIR")
        if not build:
            raise unittest.SkipTest("IMAGE_BUILD_DIR not set: run through run_image_checks.py")
        cls.scratch = tempfile.TemporaryDirectory()
        cls.pristine_dir = pathlib.Path(cls.scratch.name) / "pristine"
        cls.pristine_dir.mkdir()
        for name in (IMAGE, MAP) if SECOND_COMPILER else (IMAGE, MAP, FFS, INF, DEPEX, RULES, TE, TE_FFS):
            shutil.copy(pathlib.Path(build) / name, cls.pristine_dir / name)
        cls.pristine = Artifacts(cls.pristine_dir)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.scratch.cleanup()

    def _faulty_copy(self, fault: Fault, name: str) -> Artifacts:
        directory = pathlib.Path(self.scratch.name) / f"{fault.__name__}-{name}"
        shutil.rmtree(directory, ignore_errors=True)
        shutil.copytree(self.pristine_dir, directory)
        path = directory / name
        broken = fault(self.pristine, path.read_bytes())
        self.assertNotEqual(broken, path.read_bytes(), "the fault changed nothing")
        path.write_bytes(broken)
        return Artifacts(directory)

    def _assert_caught(self, fault: Fault, name: str, guarding: Sequence[Check], words: Sequence[str] = ()) -> None:
        failing = [c.__name__ for c in guarding if checks.run_check(c, self.pristine)]
        if failing:
            self.skipTest(f"the untouched build already fails {', '.join(failing)}")
        faulty = self._faulty_copy(fault, name)
        for check in guarding:
            with self.subTest(check=check.__name__):
                problems = checks.run_check(check, faulty)
                self.assertNotEqual(problems, [], "misses the fault")
                for word in words:
                    self.assertTrue(any(word in problem for problem in problems),
                                    f"no message names the fault with {word!r}: {problems}")


def _test_for(fault: Fault, name: str, guarding: Sequence[Check],
              words: Sequence[str] = ()) -> Callable[[ChecksCatchFaults], None]:
    def test(self: ChecksCatchFaults) -> None:
        self._assert_caught(fault, name, guarding, words)
    test.__doc__ = f"{fault.__name__} in {name} is caught by {', '.join(c.__name__ for c in guarding)}"
    return test


for _fault, _name, _guarding in FAULTS:
    setattr(ChecksCatchFaults, f"test_{_fault.__name__}", _test_for(_fault, _name, _guarding))
for _fault, _name, _guarding, _words in NAMED_FAULTS:
    _label = f"{_fault.__name__}_in_{_name.replace('.', '_')}"
    setattr(ChecksCatchFaults, f"test_{_label}", _test_for(_fault, _name, _guarding, _words))


if __name__ == "__main__":
    unittest.main()
