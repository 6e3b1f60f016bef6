# SPDX-License-Identifier: BSD-2-Clause-Patent
"""OVMF IA-32 built from the EDK II tree with the bundle taken in the
integrator's way: the test board of the real-firmware runs built from sources.

The workspace holds a copy of the tree's OvmfPkg whose OvmfPkgIa32.dsc and
.fdf get the board's own lines and the INF header's lines; the bundle's files
go unchanged into the folder the header names. The board's own changes:

- a package of its own (WakeUpTypeBoardPkg) declaring two 32-bit dynamic PCDs
  in a token space that sorts before every other of the platform's PEI PCDs:
  EDK II's build gives out PEI local token numbers in the order of the PCDs'
  full names, so PcdBoardReserved is token 1 and PcdBoardWakeUpType, which
  holds the wake-up type, token 2 (read back from the build's own token table);
- the test platform PEIM (platforms/real_firmware/platform_peim/) taken in
  as a binary INF listing both PCDs, before the module in the PEI volume: it
  sets token 2 from the test variable with Set32, a value the board owns.

Built with SMM and S3 on and the features that need the OpenSSL submodule off,
RELEASE (the module by the PE32 rule) and DEBUG (by the TE rule; assertions
on, the debug log on port 0x402), each also as a control without the module
(an FDF without its INF statement). Every image is kept in the cache under a
hash of the tree's tools and every file the build reads besides the tree's
packages (the bundle's files, the platform PEIM, the DSC, FDF, DEC and INF
texts). The workspace of each target stays: it is compiled once, and each
image is made by the build's volume step alone (see _build_image).
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
import re
import shutil
import time

from firmware.packer.dependency_expression import peim_dependency_expression
from firmware.formats.errors import FormatError as VolumeError
from firmware.formats.fv_volume import guid_text
from firmware.insert_peim.volume_tree import find_pei_volume
from platforms.edk2 import cache
from platforms.edk2.base_tools import BaseTools, Edk2Error, ensure_base_tools
from platforms.edk2.bundle_files import BundleFiles, read_bundle
from platforms.edk2.platform_build import TOOL_CHAIN, PlatformBuild, run_build
from platforms.real_firmware.platform_peim import (FILE_GUID as PLATFORM_PEIM_GUID, NAME as PLATFORM_PEIM_NAME,
                                                   ensure_platform_peim)

DSC = "OvmfPkg/OvmfPkgIa32.dsc"
FDF = "OvmfPkg/OvmfPkgIa32.fdf"
PEI_VOLUME_SECTION = "[FV.PEIFV]"
OUTPUT = "Build/OvmfIa32"
DEFINES = ("SMM_REQUIRE=TRUE", "SECURE_BOOT_ENABLE=FALSE", "TPM1_ENABLE=FALSE", "TPM2_ENABLE=FALSE",
           "NETWORK_ISCSI_ENABLE=FALSE", "NETWORK_TLS_ENABLE=FALSE", "FD_SIZE_4MB")
BUILD_TIMEOUT = 2400.0
BOARD_PACKAGE = "WakeUpTypeBoardPkg"
TOKEN_SPACE = "gBoardTokenSpaceGuid"
WAKE_UP_TYPE_PCD = "PcdBoardWakeUpType"
WAKE_UP_TYPE_TOKEN = 2
PLATFORM_PEIM_FOLDER = f"{BOARD_PACKAGE}/PlatformPei"
PLATFORM_PEIM_INF = f"{PLATFORM_PEIM_FOLDER}/{PLATFORM_PEIM_NAME}.inf"
# The rule the board takes its own binary PEIM in with: the bundle's, as for the module.
PLATFORM_PEIM_RULE = "WAKE_UP_TYPE_PE32"
PCD_PEIM_AUTOGEN = "IA32/MdeModulePkg/Universal/PCD/Pei/Pcd/DEBUG/AutoGen.c"
MODULE_FFS = "wake_up_type_by_edk2.ffs"  # the module's file as the build placed it in the PEI volume

BOARD_DEC = f"""## @file
#  The WakeUpTypePei test board's own package: the PCDs its platform PEIM owns.
#  EDK II's build numbers the PEI PCDs in the order of their full names; this
#  token space sorts before every other one of OVMF's, so PcdBoardReserved
#  takes local token 1 and PcdBoardWakeUpType token 2, where the module reads
#  the wake-up type.
##

[Defines]
  DEC_SPECIFICATION = 0x00010005
  PACKAGE_NAME      = {BOARD_PACKAGE}
  PACKAGE_GUID      = 3E5B8C71-2D4A-4F9E-8B16-7A0C9D2E4F58
  PACKAGE_VERSION   = 1.0

[Guids]
  {TOKEN_SPACE} = {{ 0x6F1D2A93, 0x5C7E, 0x4B08, {{ 0x9D, 0x3A, 0x1E, 0x64, 0xB2, 0x7C, 0x05, 0xF1 }} }}

[PcdsDynamic]
  ## Holds local token 1, so that the wake-up type is token 2.
  {TOKEN_SPACE}.PcdBoardReserved|0|UINT32|0x00000001
  ## The SMBIOS wake-up type of the current resume, set by the platform PEIM.
  {TOKEN_SPACE}.{WAKE_UP_TYPE_PCD}|0|UINT32|0x00000002
"""

PLATFORM_PEIM_INF_TEXT = f"""## @file
#  The WakeUpTypePei test board's platform PEIM, prebuilt: sets PCD token 2.
##

[Defines]
  INF_VERSION    = 0x00010005
  BASE_NAME      = {PLATFORM_PEIM_NAME}
  FILE_GUID      = {PLATFORM_PEIM_GUID}
  MODULE_TYPE    = PEIM
  VERSION_STRING = 1.0

[Packages]
  {BOARD_PACKAGE}/{BOARD_PACKAGE}.dec

[Binaries.IA32]
  PE32|platform_peim.efi|*
  PEI_DEPEX|platform_peim.depex|*

[Pcd]
  {TOKEN_SPACE}.PcdBoardReserved
  {TOKEN_SPACE}.{WAKE_UP_TYPE_PCD}
"""


@dataclasses.dataclass(frozen=True)
class BoardVariant:
    target: str  # RELEASE | DEBUG
    rule: str | None  # the INF statement's rule; None: the control, without the module

    @property
    def name(self) -> str:
        return f"{self.target.lower()}-{'control' if self.rule is None else 'module'}"

    def title(self, tree: str) -> str:
        taken = f"the bundle by its INF, {self.rule}" if self.rule else "without the module (the control)"
        return f"OVMF IA-32 {self.target} built here from {tree}: {taken}"


# The two variants with the module: RELEASE takes it by the PE32 rule, DEBUG by the TE rule.
MODULE_RULES = {"RELEASE": "WAKE_UP_TYPE_PE32", "DEBUG": "WAKE_UP_TYPE_TE"}
VARIANTS = tuple(BoardVariant(target, rule) for target, module_rule in MODULE_RULES.items()
                 for rule in (module_rule, None))


@dataclasses.dataclass(frozen=True)
class BoardImage:
    variant: BoardVariant
    tree: str  # the EDK II tree it was built from
    code: pathlib.Path
    variables: pathlib.Path
    module_ffs: pathlib.Path | None  # the module's file as it lies in the PEI volume the build made
    token: str  # what the build's token table says of local token 2
    seconds: float  # the build's time (when from the cache: back then)
    cached: bool


def _crlf(text: str) -> str:
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def board_dsc(original: str, bundle: BundleFiles) -> str:
    """The tree's DSC with the board's PCDs and platform PEIM, and the INF header's DSC lines."""
    lines = ["", "# The WakeUpTypePei test board.", "[PcdsDynamicDefault]",
             f"  {TOKEN_SPACE}.PcdBoardReserved|0", f"  {TOKEN_SPACE}.{WAKE_UP_TYPE_PCD}|0", "",
             "[Components.IA32]", f"  {PLATFORM_PEIM_INF}", "",
             "# WakeUpTypePei, as the header of its INF shows it.",
             bundle.lines.dsc_section, f"  {bundle.lines.component}", ""]
    return _crlf(original.rstrip() + "\n" + "\n".join(lines))


def board_fdf(original: str, bundle: BundleFiles, rule: str | None) -> str:
    """The tree's FDF with the platform PEIM and (but for the control) the module's INF statement last in the
    PEI volume, and the rules included after the platform's own."""
    lines = original.replace("\r\n", "\n").split("\n")
    if lines.count(PEI_VOLUME_SECTION) != 1:
        raise Edk2Error(f"{FDF} has {lines.count(PEI_VOLUME_SECTION)} {PEI_VOLUME_SECTION} sections, not one")
    start = lines.index(PEI_VOLUME_SECTION)
    end = next((index for index in range(start + 1, len(lines)) if lines[index].startswith("[")), len(lines))
    while end > start and (not lines[end - 1].strip() or lines[end - 1].lstrip().startswith("#")):
        end -= 1
    added = [f"INF RuleOverride = {PLATFORM_PEIM_RULE} {PLATFORM_PEIM_INF}"]
    if rule is not None:
        if rule not in bundle.lines.inf_statements:
            raise Edk2Error(f"the INF's header shows no INF statement for the rule {rule}")
        added.append(bundle.lines.inf_statements[rule])
    lines[end:end] = added
    return _crlf("\n".join(lines).rstrip() + "\n\n" + bundle.lines.fdf_include + "\n")


def _write_if_changed(path: pathlib.Path, data: bytes) -> None:
    """Unchanged files keep their times, so that EDK II's build finds nothing to redo."""
    if not path.is_file() or path.read_bytes() != data:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def variant_fdf(variant: BoardVariant) -> str:
    """The FDF of one variant, beside the tree's in the workspace's OvmfPkg."""
    return f"OvmfPkg/WakeUpTypeBoard{variant.name.title().replace('-', '')}.fdf"


@dataclasses.dataclass(frozen=True)
class BoardInputs:
    """Every file the board's build reads from the workspace besides the tree's packages, by its path there."""

    compiled: dict[str, bytes]  # what the one compiling build depends on: the DSC, its FDF, the board's package
    binaries: dict[str, bytes]  # what GenFds reads as it is: the bundle's files, the platform PEIM
    fdf: tuple[str, bytes]  # the variant's own FDF

    def files(self) -> dict[str, bytes]:
        return {**self.compiled, **self.binaries, self.fdf[0]: self.fdf[1]}


def board_inputs(tools: BaseTools, bundle: BundleFiles, platform_peim: pathlib.Path,
                 variant: BoardVariant) -> BoardInputs:
    dsc = (tools.packages / DSC).read_bytes().decode("utf-8")
    fdf = (tools.packages / FDF).read_bytes().decode("utf-8")
    compiled = {
        DSC: board_dsc(dsc, bundle).encode(),
        # The DSC's own FDF, for the one compiling build: with the platform PEIM, whose PCDs only then go
        # into the PCD database, and the module.
        FDF: board_fdf(fdf, bundle, MODULE_RULES[variant.target]).encode(),
        f"{BOARD_PACKAGE}/{BOARD_PACKAGE}.dec": _crlf(BOARD_DEC).encode(),
        PLATFORM_PEIM_INF: _crlf(PLATFORM_PEIM_INF_TEXT).encode(),
    }
    binaries = {f"{bundle.lines.folder}/{path.name}": path.read_bytes() for path in bundle.files}
    binaries[f"{PLATFORM_PEIM_FOLDER}/platform_peim.efi"] = platform_peim.read_bytes()
    binaries[f"{PLATFORM_PEIM_FOLDER}/platform_peim.depex"] = peim_dependency_expression()
    return BoardInputs(compiled, binaries, (variant_fdf(variant), board_fdf(fdf, bundle, variant.rule).encode()))


def _prepare_workspace(tools: BaseTools, workspace: pathlib.Path, inputs: BoardInputs) -> None:
    if not (workspace / "OvmfPkg").is_dir():
        partial = workspace / "OvmfPkg.partial"
        shutil.rmtree(partial, ignore_errors=True)
        shutil.copytree(tools.packages / "OvmfPkg", partial, symlinks=True)
        partial.rename(workspace / "OvmfPkg")
    tools.fill_conf(workspace)
    for name, data in inputs.files().items():
        _write_if_changed(workspace / name, data)


def _build_image(tools: BaseTools, workspace: pathlib.Path, variant: BoardVariant) -> float:
    """The variant's volumes in the workspace, compiled once: EDK II's build compiles everything again when the
    FDF it last read changes, but the modules' objects do not depend on the FDF, and the module and the platform
    PEIM are binaries that GenFds reads where they lie. So every variant is made by build.py's volume step alone
    (AutoGen, then GenFds) with its own FDF, after one whole build of the workspace."""
    started = time.monotonic()
    compiled = workspace / "compiled"
    if not compiled.is_file():
        run_build(tools, PlatformBuild(workspace, DSC, variant.target, DEFINES, BUILD_TIMEOUT))
        compiled.write_text("the whole platform compiled once; the volumes are made with build.py fds\n")
    run_build(tools, PlatformBuild(workspace, DSC, variant.target, DEFINES, BUILD_TIMEOUT, fdf=variant_fdf(variant),
                                   volumes_only=True))
    return time.monotonic() - started


TOKEN_LINE = re.compile(r"^\('(\w+)', '(\w+)'\) : (\d+)$", re.M)


def confirm_token(build_dir: pathlib.Path) -> str:
    """What the build's own tables say of local token 2: its PCD (PcdTokenNumber) and, in the PCD PEIM's
    database (AutoGen.c), its size. Edk2Error unless it is the board's 32-bit wake-up type."""
    try:
        numbers = (build_dir / "PcdTokenNumber").read_text()
        database = (build_dir / PCD_PEIM_AUTOGEN).read_text()
    except OSError as error:
        raise Edk2Error(f"the build's token table cannot be read: {error}") from None
    owners = [f"{space}.{name}" for name, space, number in TOKEN_LINE.findall(numbers)
              if int(number) == WAKE_UP_TYPE_TOKEN]
    if owners != [f"{TOKEN_SPACE}.{WAKE_UP_TYPE_PCD}"]:
        raise Edk2Error(f"the build gave PCD local token {WAKE_UP_TYPE_TOKEN} to {owners or 'nothing'}, not "
                        f"{TOKEN_SPACE}.{WAKE_UP_TYPE_PCD}")
    table = database.split("/* LocalTokenNumberTable */", 1)[-1].split("}", 1)[0]
    entries = [line.strip() for line in table.splitlines() if "offsetof" in line]
    entry = entries[WAKE_UP_TYPE_TOKEN - 1] if len(entries) >= WAKE_UP_TYPE_TOKEN else ""
    if WAKE_UP_TYPE_PCD not in entry or "PCD_DATUM_TYPE_UINT32" not in entry:
        raise Edk2Error(f"the PCD PEIM's database holds {entry or 'no entry'!r} for local token "
                        f"{WAKE_UP_TYPE_TOKEN}, not the 32-bit {WAKE_UP_TYPE_PCD}")
    return (f"local token {WAKE_UP_TYPE_TOKEN} is {TOKEN_SPACE}.{WAKE_UP_TYPE_PCD}, UINT32 (the build's "
            "PcdTokenNumber and the PCD PEIM's LocalTokenNumberTable)")


def _module_file(code: pathlib.Path, file_guid: str) -> bytes:
    """The module's FFS file as it lies in the image's PEI volume."""
    try:
        found = find_pei_volume(code.read_bytes())
    except (OSError, VolumeError) as error:
        raise Edk2Error(f"the built image's PEI volume cannot be read: {error}") from None
    wanted = "{" + file_guid.upper() + "}"
    files = [entry.raw for entry in found.volume.files if guid_text(entry.name) == wanted]
    if len(files) != 1:
        raise Edk2Error(f"the built image's PEI volume holds {len(files)} files {wanted}, not one")
    return files[0]


def _key(tools: BaseTools, target: str, files: dict[str, bytes]) -> str:
    """Of the tree's tools, the build's target and defines, and the files with their paths."""
    parts: list[bytes | str] = [tools.key, target, " ".join(DEFINES)]
    for name, data in sorted(files.items()):
        parts += [name, data]
    return cache.key_of(parts)


def build_board(variant: BoardVariant, bundle: BundleFiles | None = None) -> BoardImage:
    """The variant's image: from the cache, or built now in its target's workspace (under a lock)."""
    tools = ensure_base_tools()
    bundle = bundle or read_bundle()
    inputs = board_inputs(tools, bundle, ensure_platform_peim().with_suffix(".efi"), variant)
    root = cache.cache_root()
    entry = root / "boards" / f"{variant.name}-{_key(tools, variant.target, inputs.files())}"
    record = entry / "image.json"
    with cache.locked(entry):
        cached = record.is_file()
        if not cached:
            # One workspace per target as long as what it compiles from stays as it is; the binaries and the
            # FDFs change in it.
            workspace_key = _key(tools, variant.target, inputs.compiled)
            workspace = root / "workspaces" / f"ovmf-ia32-{variant.target.lower()}-{workspace_key}"
            with cache.locked(workspace):
                workspace.mkdir(parents=True, exist_ok=True)
                _prepare_workspace(tools, workspace, inputs)
                seconds = _build_image(tools, workspace, variant)
                build_dir = workspace / OUTPUT / f"{variant.target}_{TOOL_CHAIN}"
                token = confirm_token(build_dir)
                with cache.building(entry) as partial:
                    for name in ("OVMF_CODE.fd", "OVMF_VARS.fd"):
                        shutil.copyfile(build_dir / "FV" / name, partial / name)
                    if variant.rule is not None:
                        module_file = _module_file(partial / "OVMF_CODE.fd", read_file_guid(bundle))
                        (partial / MODULE_FFS).write_bytes(module_file)
                    (partial / "image.json").write_text(json.dumps({"tree": tools.tree.name, "token": token,
                                                                    "seconds": seconds}))
            cache.prune(workspace, f"ovmf-ia32-{variant.target.lower()}-")
        facts = json.loads(record.read_text())
    cache.prune(entry, f"{variant.name}-")
    module = entry / MODULE_FFS
    return BoardImage(variant, facts["tree"], entry / "OVMF_CODE.fd", entry / "OVMF_VARS.fd",
                      module if module.is_file() else None, facts["token"], facts["seconds"], cached)


def read_file_guid(bundle: BundleFiles) -> str:
    """The INF's FILE_GUID: the name EDK II's build gives the module's FFS file."""
    match = re.search(r"^\s*FILE_GUID\s*=\s*([0-9A-Fa-f-]{36})\s*$", bundle.inf.read_text(errors="replace"), re.M)
    if match is None:
        raise Edk2Error(f"{bundle.inf.name} has no FILE_GUID")
    return match.group(1)
