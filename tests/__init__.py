# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Everything that checks the module; each command runs from the root of the
sources as python3 -B -m tests.<package>.<module>."""
