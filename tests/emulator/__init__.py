# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks run on the emulator platform: the scenario table, the platform checks, faulty images, ./run as a
user meets it."""
