# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the insertion tool's fuzz test mutates: the inputs it starts from (Debian's
OVMF image and its PEI volume, small volumes of both erase polarities and volume
revisions, their extended header in a pad file or not, nested ones, our FFS files),
a map of the fields in each, read here without the tool's code, and the field-aware
mutations made of them."""

import dataclasses
import functools
import lzma
import pathlib
import random
import uuid
from collections.abc import Callable

from firmware.formats.errors import FormatError
from firmware.insert_peim.insert_peim import insert
from firmware.insert_peim.volume_tree import VolumeWalk
from tests.firmware_tools import synthetic_firmware as sf

OVMF = pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
# In OVMF's PEI volume: PlatformPei and PcdPeim, files to replace and remove.
OVMF_PEIMS = (uuid.UUID("222C386D-5ABC-4FB4-B124-FBB82488ACF4").bytes_le,
              uuid.UUID("9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50").bytes_le)
OVMF_DXE_VOLUME = uuid.UUID("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1")
LZMA_GUID = sf.LZMA_GUID
SECTIONED_FILE_TYPES = range(0x02, 0x10)
KNOWN_GUIDS = (sf.FFS2, sf.FFS3, sf.LZMA_GUID, sf.CRC32_GUID, sf.OTHER_GUID, sf.VOLUME_TOP_FILE_NAME,
               uuid.UUID("7A9354D9-0468-444A-81CE-0BF617D890DF").bytes_le, bytes(16), b"\xff" * 16)


@dataclasses.dataclass(frozen=True)
class Fixup:
    """A checksum to make right again after a mutation: a volume header's or a file's."""

    kind: str  # "volume" or "file"
    offset: int


@dataclasses.dataclass(frozen=True)
class Field:
    name: str
    offset: int
    size: int
    fixups: tuple[Fixup, ...]  # innermost first


def _u(data: bytes, offset: int, size: int) -> int:
    return int.from_bytes(data[offset : offset + size], "little")


def volume_fields(data: bytes, base: int, outer: tuple[Fixup, ...], out: list[Field], depth: int = 0) -> None:
    """The fields of the volume at base and of everything uncompressed in it."""
    if depth > 4 or base + 0x48 > len(data) or data[base + 40 : base + 44] != b"_FVH":
        return
    length, header_length, ext = _u(data, base + 32, 8), _u(data, base + 48, 2), _u(data, base + 52, 2)
    revision = data[base + 55]
    end = min(len(data), base + length)
    header = (Fixup("volume", base),) + outer
    for name, at, size in (("FileSystemGuid", 16, 16), ("FvLength", 32, 8), ("Attributes", 44, 4),
                           ("HeaderLength", 48, 2), ("Checksum", 50, 2), ("ExtHeaderOffset", 52, 2),
                           ("Revision", 55, 1), ("NumBlocks", 56, 4), ("BlockLength", 60, 4)):
        out.append(Field(f"volume {base:#x} {name}", base + at, size, () if name == "Checksum" else header))
    first = base + header_length
    if revision == 2 and ext and base + ext + 20 <= end:
        out.append(Field(f"volume {base:#x} ExtHeaderSize", base + ext + 16, 4, outer))
        first = base + ext + _u(data, base + ext + 16, 4)
    erased = 0xFF if _u(data, base + 44, 4) & 0x800 else 0
    offset = base + -(-(first - base) // 8) * 8
    while offset + 24 <= end and data[offset : offset + 24] != bytes([erased]) * 24:
        large = data[offset + 19] & sf.ATTRIB_LARGE_FILE
        size = _u(data, offset + 24, 8) if large else _u(data, offset + 20, 3)
        if size < 24 or offset + size > end:
            return
        file_fix = (Fixup("file", offset),) + outer
        for name, at, width in (("Name", 0, 16), ("HeaderChecksum", 16, 1), ("FileChecksum", 17, 1), ("Type", 18, 1),
                                ("Attributes", 19, 1), ("Size", 20, 3), ("State", 23, 1)):
            fixes = () if name in ("HeaderChecksum", "FileChecksum") else file_fix
            out.append(Field(f"file {offset:#x} {name}", offset + at, width, fixes))
        if data[offset + 18] in SECTIONED_FILE_TYPES:
            header_size = 32 if large else 24
            section_fields(data, offset + header_size, offset + size, file_fix, out, depth)
        offset = -(-(offset + size) // 8) * 8


def section_fields(data: bytes, start: int, end: int, outer: tuple[Fixup, ...], out: list[Field], depth: int) -> None:
    offset = start
    while offset + 4 <= end:
        size, header = _u(data, offset, 3), 4
        if size == 0xFFFFFF:
            size, header = _u(data, offset + 4, 4), 8
        if size < header or offset + size > end:
            return
        kind, body = data[offset + 3], offset + header
        out.append(Field(f"section {offset:#x} Size", offset, 3, outer))
        out.append(Field(f"section {offset:#x} Type", offset + 3, 1, outer))
        if kind == sf.SECTION_GUID and size >= header + 20:
            guid, data_offset = data[body : body + 16], _u(data, body + 16, 2)
            for name, at, width in (("SectionDefinitionGuid", 0, 16), ("DataOffset", 16, 2), ("GuidAttributes", 18, 2)):
                out.append(Field(f"section {offset:#x} {name}", body + at, width, outer))
            if guid == LZMA_GUID and offset + data_offset + 13 <= offset + size:
                for name, at, width in (("LzmaProperties", 0, 1), ("LzmaDictionary", 1, 4), ("LzmaSize", 5, 8)):
                    out.append(Field(f"section {offset:#x} {name}", offset + data_offset + at, width, outer))
            elif guid != LZMA_GUID and header + 20 <= data_offset <= size:
                if guid == sf.CRC32_GUID:
                    out.append(Field(f"section {offset:#x} Crc32", body + 20, 4, outer))
                section_fields(data, offset + data_offset, offset + size, outer, out, depth + 1)
        elif kind == sf.SECTION_FV:
            volume_fields(data, body, outer, out, depth + 1)
        elif kind == sf.SECTION_PE32 and size >= header + 0x40 and data[body : body + 2] == b"MZ":
            pe = body + _u(data, body + 0x3C, 4)
            out.append(Field(f"PE32 {body:#x} e_lfanew", body + 0x3C, 4, outer))
            if pe + 24 + 96 <= offset + size:
                for name, at, width in (("Signature", 0, 4), ("NumberOfSections", 6, 2),
                                        ("SizeOfOptionalHeader", 20, 2), ("Magic", 24, 2), ("ImageBase", 24 + 28, 4),
                                        ("SectionAlignment", 24 + 32, 4), ("NumberOfRvaAndSizes", 24 + 92, 4)):
                    out.append(Field(f"PE32 {body:#x} {name}", pe + at, width, outer))
        elif kind == sf.SECTION_TE and size >= header + 40:
            for name, at, width in (("Signature", 0, 2), ("NumberOfSections", 4, 1), ("StrippedSize", 6, 2),
                                    ("ImageBase", 16, 8)):
                out.append(Field(f"TE {body:#x} {name}", body + at, width, outer))
            for index in range(min(data[body + 4], 4)):
                if body + 40 + 40 * index + 16 <= offset + size:
                    out.append(Field(f"TE {body:#x} VirtualAddress {index}", body + 40 + 40 * index + 12, 4, outer))
        elif kind == sf.SECTION_DEPEX and size > header:
            opcode = body + random.Random(offset).randrange(size - header)
            out.append(Field(f"depex {body:#x} opcode", opcode, 1, outer))
        offset = -(-(offset + size) // 4) * 4


def file_fields(raw: bytes) -> list[Field]:
    """The fields of a lone FFS file."""
    out: list[Field] = []
    fix = (Fixup("file", 0),)
    for name, at, width in (("Name", 0, 16), ("HeaderChecksum", 16, 1), ("FileChecksum", 17, 1), ("Type", 18, 1),
                            ("Attributes", 19, 1), ("Size", 20, 3), ("State", 23, 1)):
        out.append(Field(f"FFS {name}", at, width, () if "Checksum" in name else fix))
    section_fields(raw, 24, len(raw), fix, out, 0)
    return out


def image_fields(image: bytes) -> list[Field]:
    """The fields of every volume laid end to end in an image."""
    out: list[Field] = []
    offset = 0
    while (found := image.find(b"_FVH", offset + 40)) >= 0:
        start = found - 40
        volume_fields(image, start, (), out, 0)
        length = _u(image, start + 32, 8)
        offset = start + length if 0x48 <= length <= len(image) - start else found + 4 - 40
    return out


def apply_fixups(data: bytearray, fixups: tuple[Fixup, ...]) -> None:
    """Checksums made right again, innermost first, where the fields they depend on still allow."""
    for fixup in fixups:
        at = fixup.offset
        if fixup.kind == "volume":
            length = _u(data, at + 48, 2)
            if length % 2 == 0 and 0x38 <= length and at + length <= len(data):
                data[at + 50 : at + 52] = b"\0\0"
                data[at + 50 : at + 52] = sf._sum16(bytes(data[at : at + length])).to_bytes(2, "little")
        elif at + 24 <= len(data):
            large = data[at + 19] & sf.ATTRIB_LARGE_FILE
            header = 32 if large else 24
            size = _u(data, at + 24, 8) if large else _u(data, at + 20, 3)
            if at + header > len(data):
                continue
            summed = bytearray(data[at : at + header])
            summed[16] = summed[17] = summed[23] = 0
            data[at + 16] = -sum(summed) & 0xFF
            if data[at + 19] & sf.ATTRIB_CHECKSUM and header <= size and at + size <= len(data):
                data[at + 17] = -sum(data[at + header : at + size]) & 0xFF


def _new_value(rng: random.Random, field: Field, old: bytes) -> bytes:
    value = int.from_bytes(old, "little")
    top = (1 << (8 * field.size)) - 1
    if field.size == 16:
        return rng.choice(KNOWN_GUIDS + (bytes(rng.randrange(256) for _ in range(16)),))
    name = field.name.split()[-1]
    if name == "Attributes" and field.size == 4:  # the volume's: alignment bits, erase polarity
        aligned = (value & ~(0x1F << 16)) | (rng.randrange(32) << 16)
        return (aligned if rng.random() < 0.6 else value ^ 0x800).to_bytes(4, "little")
    if name == "Attributes" and field.size == 1:
        flipped = rng.choice([0x01, 0x02, 0x04, 0x40, 0x38, 0x80]) ^ value
        return bytes([flipped if rng.random() < 0.7 else rng.randrange(256)])
    if name == "Revision":
        return bytes([rng.choice([0, 1, 2, 3, 0xFF])])
    if name == "SectionAlignment":  # the large ones drive the placement's work
        return (1 << rng.randrange(12, 32) if rng.random() < 0.7 else rng.randrange(top + 1)).to_bytes(4, "little")
    if name == "LzmaDictionary":
        return rng.choice([0, 0xFFF, 0x1000, 0x10000, 0x60000000, 0x60000001, 0xFFFFFFFF]).to_bytes(4, "little")
    if name in ("FvLength", "Size", "DataOffset", "ExtHeaderOffset", "HeaderLength",
                "StrippedSize") and rng.random() < 0.5:
        scaled = rng.choice([1 << rng.randrange(8 * field.size), value * 2, value // 2]) & top
        return scaled.to_bytes(field.size, "little")
    choices = [0, 1, top, top - 1, (value + 1) & top, (value - 1) & top, (value + 8) & top, (value - 8) & top,
               (value + 0x100) & top, value ^ (1 << rng.randrange(8 * field.size)), rng.randrange(top + 1)]
    return rng.choice(choices).to_bytes(field.size, "little")


def mutate(rng: random.Random, data: bytes, fields: list[Field],
           gaps: list[tuple[int, int]] | None = None) -> tuple[bytes, str]:
    """One to three mutations of data: field values (their checksums made right again
    most of the time, so that the mutation reaches what lies past them), a truncation,
    a stray "_FVH" in a gap or a few random bytes. Returns the bytes and what was done."""
    out = bytearray(data)
    done = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        roll = rng.random()
        if roll < 0.06 and len(out) > 64:
            cut = rng.randrange(len(out))
            del out[cut:]
            done.append(f"truncated at {cut:#x}")
            break
        if roll < 0.1 and gaps:
            start, end = rng.choice(gaps)
            at = rng.randrange(start, max(start + 1, end - 0x48))
            out[at + 40 : at + 44] = b"_FVH"
            out[at + 55] = rng.choice([1, 2])
            out[at + 48 : at + 50] = (0x48).to_bytes(2, "little")
            done.append(f"stray _FVH at {at:#x}")
            continue
        if roll < 0.16 or not fields:
            at = rng.randrange(len(out))
            out[at : at + 4] = bytes(rng.randrange(256) for _ in range(4))[: len(out) - at]
            done.append(f"random bytes at {at:#x}")
            continue
        field = rng.choice(fields)
        if field.offset + field.size > len(out):
            continue
        old = bytes(out[field.offset : field.offset + field.size])
        out[field.offset : field.offset + field.size] = _new_value(rng, field, old)
        fixed = rng.random() < 0.7
        if fixed:
            apply_fixups(out, field.fixups)
        done.append(f"{field.name} {old.hex()} -> {out[field.offset : field.offset + field.size].hex()}"
                    + (" (checksums fixed)" if fixed and field.fixups else ""))
    return bytes(out), "; ".join(done) or "none"


# What a case asks of the tool, and how often: the FFS files added (as ever), put in place
# of the files of their names, files removed by name, or the image listed.
MODES = {"insert": 0.55, "replace": 0.2, "remove": 0.15, "list": 0.1}
# How often a case names the volume to work on, and how often then one of its image's own
# volumes (by number, offset or name); the others are the choices, good and bad, for any image.
CHOOSE_VOLUME = 0.3
CHOOSE_OWN_VOLUME = 0.7
VOLUME_NAMES = (sf.PEI_VOLUME_NAME, sf.OUTER_VOLUME_NAME, sf.SEC_VOLUME_NAME, OVMF_DXE_VOLUME,
                uuid.UUID(bytes_le=sf.guid(5)))
VOLUME_CHOICES = ([("--volume-number", str(number)) for number in range(4)]
                  + [("--volume-offset", hex(offset)) for offset in (0, 0x4000, 0x4800, 0x8000, 0x348000)]
                  + [("--volume-guid", str(name)) for name in VOLUME_NAMES])


@dataclasses.dataclass
class Run:
    """One case: the mode, its inputs (as mutated), the names removed, the volume choice's
    options, and what was done to the inputs."""

    mode: str
    image: bytes
    ffs: list[bytes]
    removals: list[bytes]
    options: list[str]
    what: str


@dataclasses.dataclass
class Corpus:
    """One input to mutate: an image and the FFS files put into it. mutate_ffs: the
    mutations go to the first FFS file instead of the image; rebuild: the image is
    remade from its mutated inner part (a volume inside compressed data). For the
    other modes: replacements (FFS files named like files of the volume), removals
    (names there), and replace_base, the image holding the FFS file a mutated copy of it
    replaces (mutate_ffs)."""

    name: str
    image: bytes
    ffs: list[bytes]
    weight: float
    mutate_ffs: bool = False
    gaps: list[tuple[int, int]] = dataclasses.field(default_factory=list)
    inner: bytes | None = None
    rebuild: Callable[[bytes], bytes] | None = None
    replacements: list[bytes] = dataclasses.field(default_factory=list)
    removals: list[bytes] = dataclasses.field(default_factory=list)
    replace_base: bytes | None = None

    def run(self, rng: random.Random, fields: list[Field]) -> Run:
        """A case in one of the modes this corpus has inputs for."""
        modes = [mode for mode in MODES if mode in ("insert", "list") or (
            mode == "replace" and (self.replacements or self.replace_base)) or (mode == "remove" and self.removals)]
        mode = rng.choices(modes, [MODES[mode] for mode in modes])[0]
        options: list[str] = []
        if rng.random() < CHOOSE_VOLUME:
            own = own_volume_choices(self.inner if self.inner is not None and self.rebuild else self.image)
            options = list(rng.choice(own if own and rng.random() < CHOOSE_OWN_VOLUME else VOLUME_CHOICES))
        image, ffs, what = self.case(rng, fields)
        removals: list[bytes] = []
        if mode == "replace" and self.mutate_ffs and self.replace_base is not None:
            image = self.replace_base
        elif mode == "replace":
            ffs = [rng.choice(self.replacements)]
        elif mode == "remove":
            removals = rng.sample(self.removals, rng.choice([1, 1, 1, 2]) if len(self.removals) > 1 else 1)
            ffs = []
        elif mode == "list":
            ffs = []
        return Run(mode, image, ffs, removals, options, f"{mode}{' ' + ' '.join(options) if options else ''}: {what}")

    def fields(self) -> list[Field]:
        if self.mutate_ffs:
            return file_fields(self.ffs[0])
        return image_fields(self.inner if self.inner is not None else self.image)

    def case(self, rng: random.Random, fields: list[Field]) -> tuple[bytes, list[bytes], str]:
        if self.mutate_ffs:
            ffs, what = mutate(rng, self.ffs[0], fields)
            return self.image, [ffs] + self.ffs[1:], f"FFS file: {what}"
        if self.inner is not None and self.rebuild is not None:
            inner, what = mutate(rng, self.inner, fields)
            return self.rebuild(inner), self.ffs, f"inner volume: {what}"
        image, what = mutate(rng, self.image, fields, self.gaps)
        return image, self.ffs, what


def pei_volume_of_ovmf(image: bytes) -> bytes:
    """OVMF's PEI volume, out of the LZMA section of its main volume's FV_IMAGE file."""
    start = image.index(LZMA_GUID) - 4
    data_offset = _u(image, start + 20, 2)
    size = _u(image, start, 3)
    plain = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(image[start + data_offset : start + size])
    at = plain.index(b"_FVH") - 40
    return plain[at : at + _u(plain, at + 32, 8)]


@functools.cache
def own_volume_choices(image: bytes) -> list[tuple[str, str]]:
    """Each volume of the image by number, by offset where it lies in the image, by name where
    it has one; read by the tool's walk, as far as it reads."""
    choices = []
    try:
        for found in VolumeWalk(image):
            choices.append(("--volume-number", str(found.number)))
            if found.offset_in_image is not None:
                choices.append(("--volume-offset", hex(found.offset_in_image)))
            if found.volume.name:
                choices.append(("--volume-guid", str(uuid.UUID(bytes_le=found.volume.name))))
    except FormatError:
        pass
    return choices


def renamed(lone: bytes, name: bytes) -> bytes:
    """An FFS file under another name, its header checksum made right again."""
    out = bytearray(name + lone[16:])
    summed = bytearray(out[:24])
    summed[16] = summed[17] = summed[23] = 0
    out[16] = -sum(summed) & 0xFF
    return bytes(out)


def corpora(shipped_ffs: list[bytes]) -> list[Corpus]:
    """The inputs, each with its share of the mutations."""
    peim = sf.peim(sf.guid(60), sf.fake_pe32(32), alignment=128)
    te = sf.peim(sf.guid(61), sf.fake_te([0x240, 0x2C0], stripped_size=0x98), alignment=16, te=True, depex_size=22)
    ours = shipped_ffs or [peim]
    # In place of the PEIM of DEFAULT_PEI_FILES: as large, larger, a TE image; for a revision-1 volume, 8-aligned.
    core, default_peim = (entry[:16] for entry in sf.DEFAULT_PEI_FILES)
    replacements = [sf.peim(default_peim, sf.fake_pe32(32), alignment=128),
                    sf.peim(default_peim, sf.fake_pe32(32, size=0x900), alignment=128), renamed(te, default_peim)]
    small_replacements = [sf.peim(default_peim, sf.fake_pe32(8, size=size), alignment=1, depex_size=8)
                          for size in (0x140, 0x600)]
    removals = [default_peim, core]
    found: list[Corpus] = []
    if OVMF.is_file():
        ovmf = OVMF.read_bytes()
        pei = pei_volume_of_ovmf(ovmf)
        # Ours in place of each (smaller than either), and one larger than PcdPeim, which files
        # prelinked to run where they lie follow.
        in_ovmf = [renamed(ours[0], name) for name in OVMF_PEIMS] + [
            sf.peim(OVMF_PEIMS[1], sf.fake_pe32(32, size=0x3000), alignment=128)]
        found += [Corpus("OVMF image", ovmf, ours[:1], 0.012, replacements=in_ovmf, removals=list(OVMF_PEIMS)),
                  Corpus("OVMF PEI volume", pei, ours[:1], 0.10, replacements=in_ovmf, removals=list(OVMF_PEIMS)),
                  Corpus("our FFS files into OVMF's PEI volume", pei, ours[-1:], 0.03, mutate_ffs=True,
                         replace_base=insert(pei, [("ours", ours[-1])])[0])]
    for polarity in (1, 0):
        for revision in (2, 1):
            spec = sf.VolumeSpec(sf.PEI_VOLUME_NAME, 0x4000, polarity, 7 if revision == 2 else 3, revision)
            small = sf.peim(sf.guid(62), sf.fake_pe32(8), alignment=1, depex_size=8)
            files = [peim, te] if revision == 2 else [small]
            fitting = replacements if revision == 2 else small_replacements
            found.append(Corpus(f"volume, polarity {polarity}, revision {revision}",
                                sf.volume(spec, list(sf.DEFAULT_PEI_FILES)), files, 0.05, replacements=fitting,
                                removals=removals))
            found.append(Corpus(f"volume with a top file, polarity {polarity}, revision {revision}",
                                sf.volume(spec, list(sf.DEFAULT_PEI_FILES), sf.volume_top_file()), files, 0.04,
                                replacements=fitting, removals=removals))
        # As the PI allows and GenFv never lays it out: the extended header right after the header, on its own.
        found.append(Corpus(f"volume with its extended header outside a pad file, polarity {polarity}",
                            sf.pei_volume(polarity, extended_header="bare"), [peim, te], 0.03,
                            replacements=replacements, removals=removals))
        ffs3 = sf.volume(sf.VolumeSpec(sf.PEI_VOLUME_NAME, 0x4000, polarity, file_system=sf.FFS3),
                         list(sf.DEFAULT_PEI_FILES))
        large = sf.peim(sf.guid(63), sf.fake_pe32(32), alignment=128,
                        attributes=sf.ATTRIB_CHECKSUM | sf.ATTRIB_LARGE_FILE)
        large_replacement = sf.peim(default_peim, sf.fake_pe32(32), alignment=128,
                                    attributes=sf.ATTRIB_CHECKSUM | sf.ATTRIB_LARGE_FILE)
        found.append(Corpus(f"FFS3 volume, polarity {polarity}", ffs3, [large], 0.03,
                            replacements=replacements + [large_replacement], removals=removals))
        found.append(Corpus(f"a large-file PEIM into an FFS2 volume, polarity {polarity}", sf.pei_volume(polarity),
                            [large], 0.01))
        # The trailing file of the outer volume, removed where the volume chosen is the outer one.
        nested_removals = removals + [sf.guid(9)]
        for container in ("no", "lzma", "crc32", "other, readable"):
            def rebuild(inner: bytes, polarity: int = polarity, container: str = container) -> bytes:
                return sf.nested_image(polarity, pei=inner, container=container)

            image = sf.nested_image(polarity, container=container)
            share = 0.01 if container.startswith("other") else 0.03
            found.append(Corpus(f"volume in {container} section, polarity {polarity}", image, [peim], share,
                                replacements=replacements, removals=nested_removals))
            found.append(Corpus(f"inside the {container} section, polarity {polarity}", image, [peim], share * 0.7,
                                inner=sf.pei_volume(polarity), rebuild=rebuild, replacements=replacements,
                                removals=nested_removals))
        for what, after in pinned_trailers(polarity).items():
            found.append(Corpus(f"{what}, polarity {polarity}", after, [peim], 0.02, replacements=replacements,
                                removals=nested_removals))
        gap = bytes([0xFF if polarity else 0]) * 0x800
        two = sf.pei_volume(polarity) + gap + sf.pei_volume(polarity)
        found.append(Corpus(f"two volumes with a gap, polarity {polarity}", two, [peim], 0.02,
                            gaps=[(0x4000, 0x4800)], replacements=replacements, removals=removals))
        # The alignment the volume guarantees: the most there is, under polarity 0.
        target = sf.pei_volume(polarity, alignment_log2=7 if polarity else 31)
        for index, lone in enumerate(ours + [peim, te]):
            found.append(Corpus(f"FFS file {index} into a volume, polarity {polarity}", target, [lone], 0.04,
                                mutate_ffs=True, replace_base=insert(target, [("base", lone)])[0]))
    return found


def pinned_trailers(polarity: int) -> dict[str, bytes]:
    """Nested images whose FV_IMAGE file is followed by a file that must not move."""
    fixed = sf.ffs(sf.guid(9), sf.RAW, bytes(range(200)), alignment=16, attributes=sf.ATTRIB_CHECKSUM | sf.ATTRIB_FIXED)
    return {"a fixed file after the FV_IMAGE file": sf.nested_image(polarity, after=[fixed]),
            "a prelinked SEC core after the FV_IMAGE file": sf.with_prelinked_sec_core(polarity)}
