# SPDX-License-Identifier: BSD-2-Clause-Patent
"""./test: every step of the project's tests, run as soon as what it needs is done and cores are free."""
