# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The size and stack report of the built images."""
