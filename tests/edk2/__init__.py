# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's own build takes the bundle: the minimal platform under both rules, read by VolInfo and UEFIExtract."""
