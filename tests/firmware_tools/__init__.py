# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Tests of the insertion tool and its fuzz test."""
