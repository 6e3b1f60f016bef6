# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The packer, the release bundle's writer and the insertion tool; each
command runs from the root of the sources as python3 -m firmware.tools.<name>."""
