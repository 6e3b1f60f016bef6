# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Packs the PE32 PEIM for firmware builds: its raw dependency expression, its
FFS file, its binary-module INF and the FDF rules for that INF, and its TE form
(the TE image made from the PE32 and its FFS file), written beside each other
in --out-dir.

    python3 -B -m firmware.packer.package --image build/ia32/wake_up_type.efi \
        --identity firmware/module_identity.txt --out-dir build/ia32

Outputs, for an image <stem>.efi: <stem>.depex, <stem>.ffs, <stem>.inf,
<stem>_rules.fdf.inc, <stem>.te and <stem>_te.ffs. Both FFS files end in a
Version section with the identity's VERSION_STRING and BUILD_NUMBER. Same
inputs, same bytes: nothing of the time, host or path goes into the output.
"""

import pathlib
import sys

from firmware import command_line
from firmware.command_line import Status
from firmware.formats.fv_sections import version_section
from firmware.formats.guid import guid_bytes
from firmware.formats.pe_image import read_pe, run_alignment
from firmware.packer.binary_inf import binary_module_inf
from firmware.packer.dependency_expression import peim_dependency_expression
from firmware.packer.fdf_rules import fdf_rules
from firmware.packer.module_identity import read_identity
from firmware.packer.peim_file import build_peim_file, build_te_peim_file
from firmware.packer.te_image import stripped_size, te_from_pe32


def ffs_file_names(stem: str) -> tuple[str, str]:
    """The FFS files written for an image <stem>.efi: of its PE32 form and of its TE form."""
    return f"{stem}.ffs", f"{stem}_te.ffs"


def main() -> int:
    parser = command_line.Parser("firmware.packer.package", __doc__)
    parser.add_argument("--image", type=command_line.input_file, required=True, help="the PE32 image")
    parser.add_argument("--identity", type=command_line.input_file, required=True, help="module_identity.txt")
    parser.add_argument("--out-dir", type=pathlib.Path, required=True, help="where the outputs go")
    arguments = parser.parse_args()

    try:
        identity = read_identity(arguments.identity)
        image = arguments.image.read_bytes()
        alignment = run_alignment(read_pe(image))
        depex = peim_dependency_expression()
        version = version_section(identity["VERSION_STRING"], int(identity["BUILD_NUMBER"]))
        ffs = build_peim_file(guid_bytes(identity["FILE_GUID"]), depex, image, alignment, identity["BASE_NAME"],
                              version)
        te = te_from_pe32(image)
        te_ffs = build_te_peim_file(guid_bytes(identity["TE_FILE_GUID"]), depex, te, stripped_size(te), alignment,
                                    identity["BASE_NAME"], version)
    except OSError as error:
        print(f"package: error: {error}", file=sys.stderr)
        return Status.USAGE
    except ValueError as error:
        print(f"package: error: {error}", file=sys.stderr)
        return Status.FAILED

    stem = arguments.image.stem
    ffs_name, te_ffs_name = ffs_file_names(stem)
    depex_path = arguments.out_dir / f"{stem}.depex"
    inf_path = arguments.out_dir / f"{stem}.inf"
    rules_path = arguments.out_dir / f"{stem}_rules.fdf.inc"
    inf = binary_module_inf(identity, arguments.image.name, depex_path.name, inf_path.name, rules_path.name)
    outputs = {
        depex_path: depex,
        arguments.out_dir / ffs_name: ffs,
        inf_path: inf.encode(),
        rules_path: fdf_rules(identity, inf_path.name, arguments.image.suffix, depex_path.suffix).encode(),
        arguments.out_dir / f"{stem}.te": te,
        arguments.out_dir / te_ffs_name: te_ffs,
    }
    # The INF names the image by file name: it has to sit beside it.
    if arguments.image.resolve().parent != arguments.out_dir.resolve():
        outputs[arguments.out_dir / arguments.image.name] = image
    try:
        arguments.out_dir.mkdir(parents=True, exist_ok=True)
        for path, content in outputs.items():
            path.write_bytes(content)
    except OSError as error:
        print(f"package: error: cannot write the outputs in {arguments.out_dir}: {error}", file=sys.stderr)
        return Status.ERROR
    return Status.DONE


if __name__ == "__main__":
    sys.exit(main())
