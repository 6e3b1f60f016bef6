# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Scripts around the build."""
