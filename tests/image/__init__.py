# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the built images, FFS files, INF and FDF rules, and of those checks.

The PE32, TE, FFS and volume readers here (pe32, te, ffs_parser,
firmware_volume) are a deliberately small reading of those formats of their own:
they import nothing of firmware/formats/, the library the packer and the
insertion tool read and write through, so that a mistake in one reading is
caught by the other instead of being shared by both. scripts/check-sources.sh
holds them to it."""
