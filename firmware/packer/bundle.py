# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes the release bundle: the files an integrator takes, with SHA256SUMS
over them, into <dist>/<name>/, and one archive of that directory,
<dist>/<name>.tar.gz. The name is <BASE_NAME>-<VERSION_STRING>-IA32; while
CHANGELOG.md holds an [Unreleased] section, changes no release has yet, it is
<BASE_NAME>-<VERSION_STRING>+unreleased-IA32: the files are not that version's.

    python3 -B -m firmware.packer.bundle --build-dir build/ia32 --source-dir . \\
        --identity firmware/module_identity.txt --dist-dir dist

SOURCE_COMMIT names the commit of the sources the bundle is built from (see
firmware/packer/source_commit.py): the one a git checkout is at, "-dirty" after
it for a tree with uncommitted changes; for sources that are no checkout of
their own, the one --commit (or WAKE_UP_TYPE_SOURCE_COMMIT) names, without
which they are refused. The same commit's sources give the same bytes.

The archive depends on nothing but the files: members in one fixed order (the
directory, then its files by name), owner 0:0 without names, modes 0755 and
0644, every time the date of the version's CHANGELOG.md entry, gzip without a
file name or time. A version without a CHANGELOG.md entry is refused. Nothing
is left half-written: the directory and the archive are made beside their
places and moved there when complete.

The guide, integrating.md, is docs/integrating.md with every line that is only
a link to a section of README.md ("[Title](../README.md#anchor)") replaced by
that section, word for word: the front page's checklist and the lines that take
the module in are stated once and reach the bundle as they stand there.
"""

import calendar
import dataclasses
import gzip
import hashlib
import io
import os
import pathlib
import re
import shutil
import sys
import tarfile
import time
from typing import IO, cast


from firmware import command_line
from firmware.command_line import Status
from firmware.packer import source_commit
from firmware.packer.module_identity import read_identity

# (name in the bundle, where it comes from: "build" or "source", path there)
BUNDLE_FILES = (
    ("wake_up_type.efi", "build", "wake_up_type.efi"),
    ("wake_up_type.te", "build", "wake_up_type.te"),
    ("wake_up_type.depex", "build", "wake_up_type.depex"),
    ("wake_up_type.ffs", "build", "wake_up_type.ffs"),
    ("wake_up_type_te.ffs", "build", "wake_up_type_te.ffs"),
    ("wake_up_type.inf", "build", "wake_up_type.inf"),
    ("wake_up_type_rules.fdf.inc", "build", "wake_up_type_rules.fdf.inc"),
    ("integrating.md", "source", "docs/integrating.md"),
    ("CHANGELOG.md", "source", "CHANGELOG.md"),
    ("LICENSE", "source", "LICENSE"),
)
CHECKSUMS = "SHA256SUMS"
COMMIT_RECORD = "SOURCE_COMMIT"
# Where the build (which runs the writer for `cmake --build`) can be told the
# commit of sources that are no git checkout.
COMMAND = "firmware.packer.bundle"
COMMIT_VARIABLE = "WAKE_UP_TYPE_SOURCE_COMMIT"
# The heading of the changes no release has yet, as Keep a Changelog writes it.
UNRELEASED = re.compile(r"^## \[Unreleased\]", re.M | re.I)
UNRELEASED_MARK = "+unreleased"
ARCHITECTURE = "IA32"
GUIDE = "integrating.md"
README = "README.md"
# A line of docs/integrating.md that stands for a section of the README.
README_LINK = re.compile(r"\[[^\]]+\]\(\.\./README\.md#([\w-]+)\)[ \t]*")
HEADING = re.compile(r"(#{1,6}) ")
FENCE = "```"


class BundleError(Exception):
    """An input is missing or wrong; the message says which."""


class MissingInput(BundleError):
    """A file the bundle is made of is not there."""


@dataclasses.dataclass(frozen=True)
class Bundle:
    name: str                      # <BASE_NAME>-<VERSION_STRING>[+unreleased]-IA32
    files: dict[str, bytes]        # by name in the bundle, SHA256SUMS included
    mtime: int                     # seconds since 1970, UTC
    released: bool                 # CHANGELOG.md holds no [Unreleased] section


def is_released(changelog: str) -> bool:
    """No changes stand under [Unreleased]: the files are the version's own."""
    return UNRELEASED.search(changelog) is None


def bundle_name(identity: dict[str, str], changelog: str) -> str:
    version = identity["VERSION_STRING"] + ("" if is_released(changelog) else UNRELEASED_MARK)
    return f"{identity['BASE_NAME']}-{version}-{ARCHITECTURE}"


def release_date(changelog: str, version: str) -> int:
    """00:00 UTC of the date in the heading '## [<version>] - YYYY-MM-DD'."""
    match = re.search(rf"^## \[{re.escape(version)}\] - (\d{{4}}-\d{{2}}-\d{{2}})[ \t]*$", changelog, re.M)
    if match is None:
        raise BundleError(f"CHANGELOG.md has no entry '## [{version}] - YYYY-MM-DD': "
                          "say what this version changed first")
    try:
        return calendar.timegm(time.strptime(match[1], "%Y-%m-%d"))
    except ValueError:
        raise BundleError(f"CHANGELOG.md: {match[1]} in the entry of {version} is no date") from None


def heading_anchor(title: str) -> str:
    """The anchor a Markdown renderer gives a heading: lower case, punctuation
    dropped, each space a hyphen."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


def readme_sections(readme: str) -> dict[str, str]:
    """Each '## ' section of the README by its anchor: its heading to the next
    heading of level 1 or 2 outside a code block, trailing blank lines left out."""
    lines = readme.splitlines(keepends=True)
    starts = []
    in_code = False
    for number, line in enumerate(lines):
        if line.startswith(FENCE):
            in_code = not in_code
        heading = None if in_code else HEADING.match(line)
        if heading is not None and len(heading[1]) <= 2:
            starts.append(number)
    sections = {}
    for begin, end in zip(starts, starts[1:] + [len(lines)]):
        if lines[begin].startswith("## "):
            sections[heading_anchor(lines[begin][3:])] = "".join(lines[begin:end]).rstrip("\n") + "\n"
    return sections


def compose_guide(guide: str, readme: str) -> str:
    """docs/integrating.md with its links to README sections replaced by the sections."""
    sections = readme_sections(readme)
    composed = []
    replaced = 0
    for line in guide.splitlines(keepends=True):
        link = README_LINK.fullmatch(line.rstrip("\n"))
        if link is None:
            composed.append(line)
            continue
        if link[1] not in sections:
            raise BundleError(f"docs/integrating.md links to the section #{link[1]} of {README}, "
                              "which has no such section")
        composed.append(sections[link[1]])
        replaced += 1
    if not replaced:
        raise BundleError(f"docs/integrating.md links to no section of {README}: the guide would lack the checklist")
    return "".join(composed)


def sha256sums(files: dict[str, bytes]) -> bytes:
    """What sha256sum writes for the files, in name order: '<hex>  <name>'."""
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in sorted(files)).encode()


def collect(build_dir: pathlib.Path, source_dir: pathlib.Path, identity_path: pathlib.Path,
            commit: source_commit.SourceCommit) -> Bundle:
    identity = read_identity(identity_path)
    roots = {"build": build_dir, "source": source_dir}
    files = {}
    for name, root, relative in BUNDLE_FILES:
        path = roots[root] / relative
        if not path.is_file():
            hint = "cmake --workflow --preset ia32 builds it" if root == "build" else "a file of the sources"
            raise MissingInput(f"{path} does not exist ({hint})")
        files[name] = path.read_bytes()
    readme = source_dir / README
    if not readme.is_file():
        raise MissingInput(f"{readme} does not exist (a file of the sources, which the guide takes sections of)")
    files[GUIDE] = compose_guide(files[GUIDE].decode("utf-8"), readme.read_text(encoding="utf-8")).encode("utf-8")
    changelog = files["CHANGELOG.md"].decode("utf-8")
    mtime = release_date(changelog, identity["VERSION_STRING"])
    files[COMMIT_RECORD] = f"{commit.record}\n".encode()
    files[CHECKSUMS] = sha256sums(files)
    return Bundle(bundle_name(identity, changelog), files, mtime, is_released(changelog))


def _member(name: str, mtime: int, size: int = 0, directory: bool = False) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE if directory else tarfile.REGTYPE
    info.mode = 0o755 if directory else 0o644
    info.size = size
    info.mtime = mtime
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def archive_bytes(bundle: Bundle) -> bytes:
    """The .tar.gz of the bundle's directory."""
    raw = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as compressed:
        # A GzipFile is a binary stream; typeshed's tarfile takes only an IO[bytes].
        with tarfile.open(fileobj=cast(IO[bytes], compressed), mode="w", format=tarfile.USTAR_FORMAT) as archive:
            archive.addfile(_member(bundle.name, bundle.mtime, directory=True))
            for name in sorted(bundle.files):
                content = bundle.files[name]
                archive.addfile(_member(f"{bundle.name}/{name}", bundle.mtime, len(content)), io.BytesIO(content))
    return raw.getvalue()


def write(bundle: Bundle, dist_dir: pathlib.Path) -> None:
    """The directory and the archive, each written beside its place first and
    moved there once both are complete."""
    directory = dist_dir / bundle.name
    archive = dist_dir / f"{bundle.name}.tar.gz"
    partial_directory = dist_dir / f".{bundle.name}.partial"
    partial_archive = dist_dir / f".{archive.name}.partial"
    old_directory = dist_dir / f".{bundle.name}.old"
    for leftover in (partial_directory, old_directory):
        shutil.rmtree(leftover, ignore_errors=True)
    try:
        partial_archive.write_bytes(archive_bytes(bundle))
        partial_directory.mkdir()
        for name, content in bundle.files.items():
            (partial_directory / name).write_bytes(content)
        if directory.exists():
            directory.rename(old_directory)
        partial_directory.rename(directory)
        os.replace(partial_archive, archive)
    finally:
        partial_archive.unlink(missing_ok=True)
        shutil.rmtree(partial_directory, ignore_errors=True)
        if old_directory.exists() and not directory.exists():
            old_directory.rename(directory)  # the new one never got there: keep the old
        shutil.rmtree(old_directory, ignore_errors=True)


def main() -> int:
    parser = command_line.Parser(COMMAND, __doc__)
    parser.add_argument("--build-dir", type=command_line.input_folder, required=True,
                        help="the firmware build (build/ia32)")
    parser.add_argument("--source-dir", type=command_line.input_folder, required=True, help="the project's sources")
    parser.add_argument("--identity", type=command_line.input_file, required=True, help="module_identity.txt")
    parser.add_argument("--dist-dir", type=pathlib.Path, required=True, help="where the bundle and archive go")
    parser.add_argument("--commit", default=os.environ.get(COMMIT_VARIABLE) or None,
                        help=f"the commit the sources are of, for sources that are no git checkout: its full hash, "
                        f"then -dirty if they differ from it (default: ${COMMIT_VARIABLE}); a git checkout's must "
                        "be the one it is at")
    arguments = parser.parse_args()
    try:
        commit = source_commit.find(arguments.source_dir, arguments.commit, f"--commit or ${COMMIT_VARIABLE}")
        bundle = collect(arguments.build_dir, arguments.source_dir, arguments.identity, commit)
    except (OSError, MissingInput) as error:  # a file of the build or the sources missing or unreadable
        print(f"bundle: error: {error}", file=sys.stderr)
        return Status.USAGE
    except (ValueError, BundleError, source_commit.SourceCommitError) as error:
        print(f"bundle: error: {error}", file=sys.stderr)
        return Status.FAILED
    try:
        arguments.dist_dir.mkdir(parents=True, exist_ok=True)
        write(bundle, arguments.dist_dir)
    except OSError as error:
        print(f"bundle: error: cannot write the bundle in {arguments.dist_dir}: {error}", file=sys.stderr)
        return Status.ERROR
    print(f"{arguments.dist_dir / bundle.name}/ ({len(bundle.files)} files) and {bundle.name}.tar.gz, "
          f"from {commit.describe()}")
    if commit.uncommitted:
        print("not a release: built with uncommitted changes, which no commit builds again")
    if not bundle.released:
        print("not a release: CHANGELOG.md holds changes under [Unreleased], which no version has yet")
    return 0


if __name__ == "__main__":
    sys.exit(main())
