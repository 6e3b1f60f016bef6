# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The bare-metal IA-32 test platform under QEMU and its host side."""
