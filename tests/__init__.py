# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Everything that checks the module; each command runs from the project root as python3 -B -m tests.<...>."""
