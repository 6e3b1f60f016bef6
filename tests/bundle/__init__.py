# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the release bundle."""
