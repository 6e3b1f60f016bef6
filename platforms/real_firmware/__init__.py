# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The module's FFS files in Debian's OVMF builds through real S3 suspends and resumes."""
