# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The packer: the PEIM's FFS files, dependency expression, INF, FDF rules and
TE image, and the release bundle of them; each command runs from the root of the
sources as python3 -m firmware.packer.<name>."""
