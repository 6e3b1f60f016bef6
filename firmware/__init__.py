# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The module's build and the tools that ship with it."""
