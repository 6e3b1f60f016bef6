# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The one error of the tools for an image, a volume, a file or a section they cannot use."""


class ImageError(ValueError):
    """The input cannot be used as asked; the message says what and where."""
