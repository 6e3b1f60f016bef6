# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platforms the module is run on (an emulator and real firmware) and what the two share."""
