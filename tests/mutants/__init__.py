# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Single-rule faults the host tests must catch."""
