# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platforms the module is run on: the emulator (./run), real firmware (./run --real-firmware) and EDK II's
own tools and builds. They import the product (firmware/), never the checks (tests/)."""
