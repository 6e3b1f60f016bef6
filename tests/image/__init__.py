# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the built images, FFS files, INF and FDF rules, and of those checks."""
