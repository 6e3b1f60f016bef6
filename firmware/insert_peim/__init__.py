# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The insertion tool: puts PEIM FFS files into a firmware image, replaces and
removes files there, lists its volumes; ./insert_peim, or python3 -m
firmware.insert_peim from the root of the sources."""
