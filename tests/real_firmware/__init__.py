# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks run on real firmware: the scenario table, faulty modules, a runner stopped halfway."""
