# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Host side of the wake-up type test platform: scenarios, expectations,
QEMU runs and the verdict on each report."""
