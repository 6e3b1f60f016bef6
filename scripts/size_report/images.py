# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The built images as the size report reads them, through the format library:
the headers, and for the linker map the image's bytes as a loader places them."""

import dataclasses
import pathlib
from collections.abc import Sequence

from firmware.formats.pe_image import PeImage, SectionHeader, loaded_bytes, read_image

# File names in the build directory.
IMAGE_NAME = "wake_up_type.efi"
MAP_NAME = "wake_up_type.map"
TE_NAME = "wake_up_type.te"


@dataclasses.dataclass(frozen=True)
class Image:
    data: bytes
    headers: PeImage

    @property
    def sections(self) -> Sequence[SectionHeader]:
        return self.headers.sections

    @property
    def image_base(self) -> int:
        return self.headers.image_base

    @property
    def size_of_image(self) -> int:
        return self.headers.size_of_image or 0

    def read_rva(self, rva: int, size: int) -> bytes:
        return loaded_bytes(self.data, self.headers, rva, size)


def read(path: pathlib.Path) -> Image:
    """The PE32 or TE image in the file."""
    data = path.read_bytes()
    return Image(data, read_image(data))
