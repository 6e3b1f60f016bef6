# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks of the release archive: what it must hold and how, written out here
on their own so that they do not take it from the tool that makes it."""

from __future__ import annotations

import calendar
import dataclasses
import hashlib
import io
import os
import pathlib
import re
import subprocess
import tarfile
import tempfile
import time

from firmware.packer.module_identity import read_identity

# The bundle's files: from the firmware build, and from the sources (name in
# the bundle: path in the sources).
BUILD_FILES = ("wake_up_type.efi", "wake_up_type.te", "wake_up_type.depex", "wake_up_type.ffs",
               "wake_up_type_te.ffs", "wake_up_type.inf", "wake_up_type_rules.fdf.inc")
SOURCE_FILES = {"integrating.md": "docs/integrating.md", "CHANGELOG.md": "CHANGELOG.md", "LICENSE": "LICENSE"}
CHECKSUMS = "SHA256SUMS"
# The commit of the sources: its full hash, "-dirty" after it when the tree
# differed from it.
SOURCE_COMMIT = "SOURCE_COMMIT"
CHANGELOG = "CHANGELOG.md"
# The section of a changelog that holds changes no version has yet.
UNRELEASED_SECTION = re.compile(r"^## \[unreleased\]", re.M | re.I)
CHANGELOG_ENTRY = re.compile(r"^## \[([^\]]+)\]", re.M)
GZIP_FNAME = 0x08
# The guide: docs/integrating.md, each of its lines that is a link to a section
# of the README alone replaced by that section; the checklist must be among them.
GUIDE = "integrating.md"
README_SECTION_LINK = re.compile(r"^\[[^\]]*\]\(\.\./README\.md#([^)\s]+)\)\s*$")
CHECKLIST_HEADING = "## The integrator's checklist"
MARKDOWN_LINK = re.compile(r"\]\(([^)\s]+)\)")


@dataclasses.dataclass(frozen=True)
class Expected:
    name: str                   # <BASE_NAME>-<VERSION_STRING>[+unreleased]-IA32, the top directory
    base_name: str              # BASE_NAME
    version: str                # VERSION_STRING
    commit: str                 # what SOURCE_COMMIT must say, without its newline
    mtime: int                  # the version's CHANGELOG.md date, 00:00 UTC
    files: dict[str, bytes]     # every file but SHA256SUMS, as the build and the sources have it
    host_paths: list[str]       # directories no file may name
    readme_sections: list[str]  # the README's sections the guide must hold, word for word (the checklist first)
    guide_source: str           # docs/integrating.md


@dataclasses.dataclass(frozen=True)
class Member:
    info: tarfile.TarInfo
    content: bytes


def _slug(title: str) -> str:
    """A heading's anchor as Markdown renderers make it."""
    kept = "".join(c for c in title.lower() if c.isalnum() or c in " -_")
    return "-".join(kept.strip().split(" "))


def readme_section(readme: str, anchor: str) -> str | None:
    """The '## ' section of the README with that anchor: its heading line up to
    the next '#' or '##' heading outside a fenced block, without trailing blank lines."""
    lines = readme.split("\n")
    fenced = False
    start = None
    for number, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        top = line.startswith("# ") or line.startswith("## ")
        if start is not None and top:
            return "\n".join(lines[start:number]).rstrip("\n") + "\n"
        if line.startswith("## ") and _slug(line[3:]) == anchor:
            start = number
    return None if start is None else "\n".join(lines[start:]).rstrip("\n") + "\n"


def expected_guide(source_dir: pathlib.Path) -> tuple[bytes, list[str], str]:
    """The guide's bytes, the README sections it holds (the checklist first) and docs/integrating.md."""
    source = (source_dir / SOURCE_FILES[GUIDE]).read_text(encoding="utf-8")
    readme = (source_dir / "README.md").read_text(encoding="utf-8")
    checklist = readme_section(readme, _slug(CHECKLIST_HEADING[3:]))
    if checklist is None:
        raise ValueError(f"README.md has no section '{CHECKLIST_HEADING}'")
    sections = [checklist]
    guide = []
    for line in source.split("\n"):
        link = README_SECTION_LINK.match(line)
        section = readme_section(readme, link[1]) if link else None
        if link and section is None:
            raise ValueError(f"docs/integrating.md links to README.md#{link[1]}, a section README.md does not have")
        guide.append(section.rstrip("\n") if section else line)
        if section and section != checklist:
            sections.append(section)
    return "\n".join(guide).encode("utf-8"), sections, source


def git(directory: pathlib.Path, *arguments: str) -> str:
    """git's output in directory, the environment's GIT_ variables left out; ValueError when it fails."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}
    done = subprocess.run(["git", "-C", str(directory), *arguments], capture_output=True, text=True,
                          env=environment, check=False)
    if done.returncode:
        raise ValueError(f"git {' '.join(arguments)} in {directory} fails: {done.stderr.strip()}")
    return done.stdout


def checkout_record(checkout: pathlib.Path) -> str:
    """What SOURCE_COMMIT must say of a git checkout: HEAD's hash, "-dirty" when
    `git status` shows anything (changed, staged, deleted, or untracked and not ignored)."""
    head = git(checkout, "rev-parse", "HEAD").strip()
    return head + ("-dirty" if git(checkout, "status", "--porcelain", "--untracked-files=normal").strip() else "")


def bundle_name(base_name: str, version: str, changelog: str) -> str:
    """<BASE_NAME>-<VERSION_STRING>-IA32, with "+unreleased" after the version
    while the changelog holds an [Unreleased] section."""
    return f"{base_name}-{version}{'+unreleased' if UNRELEASED_SECTION.search(changelog) else ''}-IA32"


def expected_bundle(source_dir: pathlib.Path, build_dir: pathlib.Path, host_paths: list[str],
                    commit: str) -> Expected:
    identity = read_identity(source_dir / "firmware" / "module_identity.txt")
    version = identity["VERSION_STRING"]
    files = {name: (build_dir / name).read_bytes() for name in BUILD_FILES}
    files |= {name: (source_dir / path).read_bytes() for name, path in SOURCE_FILES.items()}
    files[GUIDE], sections, guide_source = expected_guide(source_dir)
    files[SOURCE_COMMIT] = f"{commit}\n".encode()
    changelog = files[CHANGELOG].decode("utf-8")
    match = re.search(rf"^## \[{re.escape(version)}\] - (\d{{4}}-\d{{2}}-\d{{2}})\s*$", changelog, re.M)
    if match is None:
        raise ValueError(f"CHANGELOG.md has no '## [{version}] - YYYY-MM-DD' entry")
    mtime = calendar.timegm(time.strptime(match[1], "%Y-%m-%d"))
    return Expected(bundle_name(identity["BASE_NAME"], version, changelog), identity["BASE_NAME"], version, commit,
                    mtime, files, host_paths, sections, guide_source)


def members(archive: bytes) -> list[Member]:
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        return [Member(info, _content(tar, info)) for info in tar.getmembers()]


def file_contents(listed: list[Member]) -> dict[str, bytes]:
    """Each file member's content by its name in the bundle's directory."""
    return {pathlib.PurePosixPath(m.info.name).name: m.content for m in listed if m.info.isfile()}


def _content(tar: tarfile.TarFile, info: tarfile.TarInfo) -> bytes:
    stream = tar.extractfile(info) if info.isfile() else None
    return stream.read() if stream is not None else b""


def check_gzip_header(archive: bytes, expected: Expected) -> list[str]:
    """No file name and no time in the gzip header: they would differ per host and build."""
    problems = []
    if archive[:3] != b"\x1f\x8b\x08":
        return ["not a gzip (deflate) file"]
    if archive[3] & GZIP_FNAME:
        name = archive[10:archive.index(b"\0", 10)].decode("latin-1")
        problems.append(f"the gzip header names a file ({name!r})")
    if any(archive[4:8]):
        problems.append(f"the gzip header holds a time ({int.from_bytes(archive[4:8], 'little')})")
    return problems


def check_members(archive: bytes, expected: Expected) -> list[str]:
    """The top directory, then every file in name order, regular, 0644, owner
    0:0 without names, at the release date; nothing else."""
    listed = members(archive)
    problems = []
    names = [member.info.name for member in listed]
    wanted = [expected.name] + [f"{expected.name}/{name}" for name in sorted([*expected.files, CHECKSUMS])]
    if names != wanted:
        problems.append(f"members {names}, expected in this order {wanted}")
    for member in listed:
        info = member.info
        directory = info.name == expected.name
        mode = 0o755 if directory else 0o644
        if info.isdir() != directory or not (info.isdir() or info.isfile()):
            kind = "directory" if directory else "file"
            problems.append(f"{info.name}: member type {info.type!r}, expected a {kind}")
        if (info.uid, info.gid, info.uname, info.gname) != (0, 0, "", ""):
            problems.append(f"{info.name}: owner {info.uid}:{info.gid} ({info.uname!r}:{info.gname!r}), expected 0:0 "
                            "without names")
        if info.mode != mode:
            problems.append(f"{info.name}: mode {info.mode:o}, expected {mode:o}")
        if info.mtime != expected.mtime:
            problems.append(f"{info.name}: mtime {info.mtime}, expected {expected.mtime} (the release date)")
    return problems


def check_contents(archive: bytes, expected: Expected) -> list[str]:
    """Each file is the build's or the source's; SHA256SUMS covers all of them."""
    files = file_contents(members(archive))

    def wrong(name: str) -> str:
        if name == SOURCE_COMMIT:
            said = files[name].decode("utf-8", "replace").strip()
            return f"{SOURCE_COMMIT} says {said!r}, but the sources it was built from are {expected.commit}"
        if name == GUIDE:
            return f"{name} is not docs/integrating.md with the README's sections in place of its links to them"
        return f"{name} is not the {'source' if name in SOURCE_FILES else 'build'}'s {name}"
    problems = [wrong(name) for name, content in expected.files.items() if name in files and files[name] != content]
    problems += [f"no {name} in the archive" for name in [*expected.files, CHECKSUMS] if name not in files]
    listed = [line.split("  ", 1)[-1] for line in files.get(CHECKSUMS, b"").decode("utf-8", "replace").splitlines()]
    if sorted(listed) != sorted(expected.files):
        problems.append(f"{CHECKSUMS} lists {sorted(listed)}, expected every other file: {sorted(expected.files)}")
    return problems


def check_guide(archive: bytes, expected: Expected) -> list[str]:
    """integrating.md holds the README's checklist (and every other section
    docs/integrating.md links to) word for word; without them it is
    docs/integrating.md without those links; it links to no file the bundle
    does not carry."""
    files = file_contents(members(archive))
    if GUIDE not in files:
        return [f"no {GUIDE} in the archive"]
    guide = files[GUIDE].decode("utf-8", "replace")
    problems = []
    rest = guide
    for number, section in enumerate(expected.readme_sections):
        title = section.split("\n", 1)[0]
        if section.rstrip("\n") not in guide:
            what = "the README's checklist" if number == 0 else f"the README's section '{title}'"
            problems.append(f"{GUIDE} does not hold {what} word for word")
        rest = rest.replace(section.rstrip("\n"), "", 1)
    without_links = "\n".join(line for line in expected.guide_source.split("\n")
                              if not README_SECTION_LINK.match(line))
    if [line for line in rest.split("\n") if line.strip()] != [line for line in without_links.split("\n")
                                                               if line.strip()]:
        problems.append(f"{GUIDE} without the README's sections is not docs/integrating.md without its links to them")
    carried = set(files)
    for target in MARKDOWN_LINK.findall(guide):
        path = target.split("#", 1)[0]
        if path and ":" not in path and path not in carried:
            problems.append(f"{GUIDE} links to {target}, which the bundle does not carry")
    return problems


def check_release(archive: bytes, expected: Expected) -> list[str]:
    """A bundle named as a release carries a changelog whose newest entry is
    that version and which holds no [Unreleased] section; one named
    "+unreleased" carries that section above the version's entry."""
    listed = members(archive)
    top = listed[0].info.name.split("/")[0] if listed else "(nothing)"
    changelog = file_contents(listed).get(CHANGELOG, b"").decode("utf-8", "replace")
    entries = [entry.lower() for entry in CHANGELOG_ENTRY.findall(changelog)]
    release = f"{expected.base_name}-{expected.version}-IA32"
    unreleased = f"{expected.base_name}-{expected.version}+unreleased-IA32"
    if top == release:
        problems = []
        if UNRELEASED_SECTION.search(changelog):
            problems.append(f"{top} is named as release {expected.version}, but its {CHANGELOG} holds an "
                            f"[Unreleased] section: changes {expected.version} does not have")
        if entries[:1] != [expected.version]:
            problems.append(f"{top}: the newest entry of its {CHANGELOG} is {entries[:1]}, not {expected.version}")
        return problems
    if top == unreleased:
        if entries[:2] != ["unreleased", expected.version]:
            return [f"{top} is named for changes after {expected.version}, but its {CHANGELOG}'s newest entries are "
                    f"{entries[:2]}, not an [Unreleased] section above {expected.version}"]
        return []
    return [f"the bundle's directory is {top}, neither {release} nor {unreleased}"]


def check_version_named(archive: bytes, expected: Expected) -> list[str]:
    """integrating.md (the README's "What you get" in it) names this version
    and its bundle, and no other: the version lives in module_identity.txt
    and the words follow it."""
    guide = file_contents(members(archive)).get(GUIDE, b"").decode("utf-8", "replace")
    names = re.findall(rf"\b{re.escape(expected.base_name)}-(\d+(?:\.\d+)+)-IA32\b", guide)
    versions = re.findall(r"\bVersion (\d+(?:\.\d+)+)\b", guide)
    problems = [f"{GUIDE} names the bundle {expected.base_name}-{version}-IA32, not of {expected.version}"
                for version in sorted(set(names) - {expected.version})]
    problems += [f"{GUIDE} says Version {version}, not {expected.version}"
                 for version in sorted(set(versions) - {expected.version})]
    if expected.version not in names:
        problems.append(f"{GUIDE} does not name the bundle {expected.base_name}-{expected.version}-IA32")
    return problems


def check_no_host_paths(archive: bytes, expected: Expected) -> list[str]:
    return [f"{m.info.name} holds the build's path {path}" for m in members(archive) for path in expected.host_paths
            if path.encode() in m.content or path in m.info.name]


def check_sha256sum(archive: bytes, expected: Expected) -> list[str]:
    """GNU tar unpacks it and `sha256sum -c SHA256SUMS` passes inside."""
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "bundle.tar.gz"
        path.write_bytes(archive)
        unpacked = subprocess.run(["tar", "-xzf", path.name], cwd=scratch, capture_output=True, text=True, check=False)
        if unpacked.returncode:
            return [f"tar -xzf fails: {unpacked.stderr.strip()}"]
        directory = pathlib.Path(scratch) / expected.name
        if not (directory / CHECKSUMS).is_file():
            return [f"no {expected.name}/{CHECKSUMS} after unpacking"]
        summed = subprocess.run(["sha256sum", "--strict", "-c", CHECKSUMS], cwd=directory, capture_output=True,
                                text=True, check=False)
        if summed.returncode:
            failed = [line for line in (summed.stdout + summed.stderr).splitlines() if not line.endswith(": OK")]
            return ([f"sha256sum -c {CHECKSUMS}: {line}" for line in failed]
                    or [f"sha256sum -c exits {summed.returncode}"])
    return []


def compare_archives(first: bytes, second: bytes) -> list[str]:
    """The same bytes; otherwise the members, headers and contents that differ."""
    if first == second:
        return []
    a, b = members(first), members(second)
    problems = [f"the archives differ ({len(first)} and {len(second)} bytes, SHA-256 "
                f"{hashlib.sha256(first).hexdigest()[:16]}... and {hashlib.sha256(second).hexdigest()[:16]}...)"]
    if [m.info.name for m in a] != [m.info.name for m in b]:
        problems.append(f"member order {[m.info.name for m in a]} against {[m.info.name for m in b]}")
    for x, y in zip(a, b):
        fields = [field for field in ("mode", "uid", "gid", "uname", "gname", "mtime", "size", "type")
                  if getattr(x.info, field) != getattr(y.info, field)]
        if x.content != y.content:
            fields.append("content")
        if fields:
            problems.append(f"{x.info.name}: {', '.join(fields)} differ")
    if len(problems) == 1:
        problems.append(f"every member is the same: the gzip headers ({first[:10].hex()} and {second[:10].hex()}) "
                        "or the compressed streams differ")
    return problems


def compare_directory(archive: bytes, directory: pathlib.Path) -> list[str]:
    """dist/<name>/ holds what the archive holds."""
    files = file_contents(members(archive))
    on_disk = {path.name: path.read_bytes() for path in directory.iterdir()} if directory.is_dir() else {}
    if not on_disk:
        return [f"no files in {directory}"]
    problems = [f"{directory / name} is not the archive's {name}" for name in files
                if name in on_disk and on_disk[name] != files[name]]
    if sorted(on_disk) != sorted(files):
        problems.append(f"{directory} holds {sorted(on_disk)}, the archive {sorted(files)}")
    return problems
