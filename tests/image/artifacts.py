# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The build outputs the checks read, parsed once on first use."""

import functools
import pathlib

from firmware.packer.module_identity import read_identity
from tests.image import module_facts
from firmware.image_analysis.disassembly import Instruction, disassemble
from tests.image.ffs_parser import FfsFile, parse_ffs
from firmware.image_analysis.linker_map import Function, LinkerMap, parse_map
from tests.image.pe32 import PeImage, parse_pe32
from tests.image.te import TeImage, parse_te


class MissingArtifact(FileNotFoundError):
    """A build output is not there."""


class Artifacts:
    def __init__(self, directory: pathlib.Path, identity_file: pathlib.Path = module_facts.IDENTITY_FILE):
        self.directory = directory
        self.identity = read_identity(identity_file)
        self.image_path = directory / module_facts.IMAGE_NAME
        self.map_path = directory / module_facts.MAP_NAME
        self.ffs_path = directory / module_facts.FFS_NAME
        self.depex_path = directory / module_facts.DEPEX_NAME
        self.inf_path = directory / module_facts.INF_NAME
        self.te_path = directory / module_facts.TE_NAME
        self.te_ffs_path = directory / module_facts.TE_FFS_NAME
        self.rules_path = directory / module_facts.RULES_NAME

    @staticmethod
    def _read(path: pathlib.Path) -> bytes:
        if not path.is_file():
            raise MissingArtifact(f"{path} does not exist (build it: cmake --workflow --preset ia32)")
        return path.read_bytes()

    @functools.cached_property
    def image(self) -> bytes:
        return self._read(self.image_path)

    @functools.cached_property
    def pe(self) -> PeImage:
        return parse_pe32(self.image)

    @functools.cached_property
    def linker_map(self) -> LinkerMap:
        return parse_map(self._read(self.map_path).decode("utf-8", "replace"), self.pe)

    @functools.cached_property
    def functions(self) -> list[Function]:
        return self.linker_map.functions(self.pe)

    @functools.cached_property
    def code(self) -> dict[str, list[Instruction]]:
        """Instructions of every function, by symbol name."""
        return {f.symbol.name: disassemble(str(self.image_path), self.pe.image_base, f) for f in self.functions}

    @functools.cached_property
    def ffs(self) -> FfsFile:
        return parse_ffs(self._read(self.ffs_path))

    @functools.cached_property
    def depex(self) -> bytes:
        return self._read(self.depex_path)

    @functools.cached_property
    def inf(self) -> str:
        return self._read(self.inf_path).decode("utf-8")

    @functools.cached_property
    def te(self) -> bytes:
        return self._read(self.te_path)

    @functools.cached_property
    def te_image(self) -> TeImage:
        return parse_te(self.te)

    @functools.cached_property
    def te_ffs(self) -> FfsFile:
        return parse_ffs(self._read(self.te_ffs_path))

    @functools.cached_property
    def rules(self) -> str:
        return self._read(self.rules_path).decode("utf-8")

    def function_at(self, rva: int) -> Function | None:
        return next((f for f in self.functions if f.start <= rva < f.end), None)
