# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One run of the insertion tool on an image: files removed by name, then PEIM FFS
files put in, added after the volume's last file or each in place of the file of its
name, in the volume chosen or the first one holding PEIMs; every level above it
rebuilt. Records of what was done, and warnings."""

import dataclasses

from firmware.formats import ffs_file
from firmware.formats.errors import FormatError
from firmware.formats.fv_volume import Volume, parse_volume
from firmware.formats.guid import guid_text, registry_text
from firmware.insert_peim.fixed_files import pinned_files
from firmware.insert_peim.module_forms import both_forms_warnings
from firmware.insert_peim.peim_placement import Peim, read_peim
from firmware.insert_peim.volume_choice import VolumeChoice, target_volume
from firmware.insert_peim.volume_edit import Move, find_file, pad_run_start, remove, replace
from firmware.insert_peim.volume_layout import VolumeWriter
from firmware.insert_peim.volume_tree import Found, holds_peims


@dataclasses.dataclass
class Request:
    """What one run does: files (label, bytes) to put in, names to remove first, and
    whether the files replace those of their names rather than being added."""

    files: list[tuple[str, bytes]] = dataclasses.field(default_factory=list)
    removals: list[bytes] = dataclasses.field(default_factory=list)
    replace: bool = False
    choice: VolumeChoice | None = None


def _where(found: Found) -> dict:
    return {"volume_guid": registry_text(found.volume.name) if found.volume.name else None,
            "nesting": found.nesting, "volume_image_offset": found.image_offset}


def _placed(peim: Peim, found: Found, offset: int, pad: int) -> dict:
    """The record of a file put at offset of the volume, as an insertion prints it."""
    return {
        "file_guid": registry_text(peim.name),
        "file_type": "PEIM",
        "file_size": len(peim.raw),
        "volume_guid": _where(found)["volume_guid"],
        "volume_offset": offset,
        "image_offset_in_volume": offset + peim.image_offset,
        "pad_bytes": pad,
        "alignment": peim.image_alignment,
        "data_alignment": peim.data_alignment,
        "nesting": found.nesting,
        "volume_image_offset": found.image_offset,
    }


def _check_fits(label: str, peim: Peim, volume: Volume) -> None:
    """What the volume asks of any file put in it."""
    title = f"{label} ({guid_text(peim.name)})"
    if peim.large_file and not volume.holds_large_files:
        raise FormatError(f"{title} has the large-file header (FFS_ATTRIB_LARGE_FILE), which only an FFS3 volume "
                          f"holds; the volume {volume.title} is not one")
    fixed = peim.header.IntegrityCheckFile
    if not peim.has_data_checksum and fixed != volume.fixed_file_checksum:
        raise FormatError(f"{title} carries the fixed data checksum {fixed:#04x}; the revision-"
                          f"{volume.revision} volume {volume.title} takes {volume.fixed_file_checksum:#04x}")
    if peim.alignment_needed > volume.alignment:
        raise FormatError(
            f"{title} cannot be aligned: it needs {peim.alignment_needed:#x}-byte "
            f"alignment, the volume {volume.title} guarantees {volume.alignment:#x}"
        )


def _again(data: bytes, found: Found) -> Volume:
    """The volume read again after an edit."""
    return parse_volume(data, 0, f"{found.volume.title} as edited")


def _moved(moves: list[Move]) -> list[dict]:
    return [{"file_guid": registry_text(move.name), "from": move.old_offset, "to": move.new_offset}
            for move in moves]


def edit(image: bytes, request: Request) -> tuple[bytes, list[dict], list[str]]:
    """The new image, one record per file removed, replaced or placed, and warnings."""
    peims = [read_peim(raw, label) for label, raw in request.files]
    warnings = [
        f"{label}: State {peim.state:#04x} is not that of a lone file ({ffs_file.EFI_FILE_DATA_VALID_STATE:#04x}); "
        "stored as found, inverted per polarity"
        for (label, _), peim in zip(request.files, peims)
        if peim.state != ffs_file.EFI_FILE_DATA_VALID_STATE
    ]
    found = target_volume(image, request.choice)
    volume = found.volume
    if request.files and request.choice is not None and not holds_peims(volume):
        warnings.append(f"the volume {volume.title} ({request.choice.text}) holds no PEIM and no PEI core: a PEI "
                        "Foundation dispatches PEIMs only from the volumes it is given")
    taken = set(request.removals) | ({peim.name for peim in peims} if request.replace else set())
    warnings += both_forms_warnings(request.files, [entry for entry in volume.files if entry.name not in taken])
    records: list[dict] = []
    given: dict[bytes, str] = {}
    for name in request.removals:
        if name in given:
            raise FormatError(f"--remove names {guid_text(name)} twice")
        given[name] = "--remove"
        index = find_file(volume, name, "to remove")
        entry = volume.files[index]
        done = remove(volume, index)
        volume = _again(done.volume_bytes, found)
        records.append({"removed_guid": registry_text(name), "file_type": ffs_file.file_type_name(entry.type),
                        "file_size": len(entry.raw), "volume_offset": entry.offset, "left_as": done.left,
                        **_where(found)})
    held = {entry.name for entry in volume.files}
    for (label, _), peim in zip(request.files, peims):
        if request.replace and peim.name not in held:
            raise FormatError(f"{label}: the volume {volume.title} holds no file {guid_text(peim.name)} to replace; "
                              "without --replace it is added")
        if not request.replace and peim.name in held:
            raise FormatError(f"{label}: the volume {volume.title} already holds a file {guid_text(peim.name)}")
        if peim.name in given:
            raise FormatError(f"{label} has the name {guid_text(peim.name)} of {given[peim.name]}, given before it")
        given[peim.name] = label
        _check_fits(label, peim, volume)
    if request.replace:
        volume, replaced = _replace_all(found, volume, request.files, peims)
        records += replaced
    else:
        writer = VolumeWriter(volume)
        for peim in peims:
            offset, pad = writer.append(volume.stored_file(peim.raw), peim.constraints())
            records.append(_placed(peim, found, offset, pad))
        if peims or not request.removals:
            volume = _again(writer.volume_bytes(), found)
    _check_walk(volume, request.files, peims, records)
    new_image = found.rebuild(volume.raw)
    if len(new_image) != len(image):
        raise FormatError(f"internal: the image changed size from {len(image):#x} to {len(new_image):#x}")
    return new_image, records, warnings


def _check_walk(volume: Volume, files: list[tuple[str, bytes]], peims: list[Peim], records: list[dict]) -> None:
    """Refuses a file put in whose State a PEI Foundation's walk of the volume does not go past by its size (it
    stops there, or reads the data as more files) where files follow it: the walk would never reach them. At
    the end of the files it hides nothing but itself, and goes in as found, with the warning."""
    placed = {record["volume_offset"]: (label, peim) for (label, _), peim, record in
              zip(files, peims, [record for record in records if "file_guid" in record])}
    for index, entry in enumerate(volume.files):
        if entry.offset not in placed or ffs_file.walked_past(volume.stored_state(entry.state)):
            continue
        label, peim = placed[entry.offset]
        hidden = [guid_text(later.name) for later in volume.files[index + 1 :] if not volume.is_free_pad(later)]
        if hidden:
            raise FormatError(f"{label} ({guid_text(peim.name)}) has State {peim.state:#04x}: a PEI Foundation's "
                              f"walk of the volume would stop at it or read its data as more files, and never reach "
                              f"the {len(hidden)} files after it ({', '.join(hidden[:3])}"
                              f"{', ...' if len(hidden) > 3 else ''}); give the file as built "
                              f"(State {ffs_file.EFI_FILE_DATA_VALID_STATE:#04x})")


def _replace_all(found: Found, volume: Volume, files: list[tuple[str, bytes]],
                 peims: list[Peim]) -> tuple[Volume, list[dict]]:
    """Each file in place of the one of its name, in order: the volume then, and the
    records from it (a later replacement may move an earlier one)."""
    bases = found.bases
    olds = []
    moves: dict[bytes, list[Move]] = {}
    for (label, _), peim in zip(files, peims):
        index = find_file(volume, peim.name, "to replace")
        old = volume.files[index]
        if old.type != ffs_file.EFI_FV_FILETYPE_PEIM:
            raise FormatError(f"{label}: the file {guid_text(peim.name)} of the volume {volume.title} is of type "
                              f"{ffs_file.file_type_name(old.type)}, not a PEIM; a PEIM replaces only a PEIM")
        olds.append(old)
        done = replace(volume, index, volume.stored_file(peim.raw), peim.constraints(), pinned_files(volume, bases))
        moves[peim.name] = done.moved
        volume = _again(done.volume_bytes, found)
    records = []
    for peim, old in zip(peims, olds):
        index = next(index for index, entry in enumerate(volume.files) if entry.name == peim.name)
        entry = volume.files[index]
        record = _placed(peim, found, entry.offset, entry.offset - pad_run_start(volume, index))
        record["replaced"] = {"volume_offset": old.offset, "file_size": len(old.raw)}
        record["moved"] = _moved(moves[peim.name])
        records.append(record)
    return volume, records
