# SPDX-License-Identifier: BSD-2-Clause-Patent
"""python3 -m firmware.insert_peim: the insertion tool's command line."""

import sys

from firmware.insert_peim.insert_peim import main

sys.exit(main(sys.argv[1:]))
