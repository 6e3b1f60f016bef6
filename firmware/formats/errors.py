# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The one error family of the firmware tools."""


class FormatError(ValueError):
    """An image, a volume, a file or a section that cannot be read or used as asked, or
    bytes that cannot be written as asked; the message says what and where. The
    command-line front ends print it as their one line of error."""
