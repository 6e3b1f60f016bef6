# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the linker and the disassembler say of the built image (its functions,
their instructions, the deepest stack), for the size report and the image checks
alike."""
