# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks every command of the project must pass: --help and --version answered without side effects, a
missing input file told in one line with exit status 2."""
