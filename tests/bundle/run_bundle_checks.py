# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The release bundle built twice, in the source tree and in a copy of the
sources at another path that is no git checkout, told the commit the first
one recorded: the two archives must be the same bytes. Then the checks of the
archive (gzip header, members, contents and SOURCE_COMMIT, its name against
its changelog, no build paths, `sha256sum -c SHA256SUMS` inside it,
dist/<name>/ as the archive); the copy made a git checkout and the commit the
build records through each change of its state; the inputs the writer
refuses; and the checks on copies of the archive broken the ways a release
tool could break it.

    cmake --workflow --preset bundle
    python3 -B -m tests.bundle.run_bundle_checks

Exits non-zero when anything is wrong, naming what.
"""

from __future__ import annotations

import dataclasses
import gzip
import hashlib
import io
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
from collections.abc import Callable
from typing import IO, cast


from firmware import command_line
from firmware.command_line import Status
from tests.bundle import bundle_checks as bc

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The second build: configure, compile, link, pack and bundle (a few seconds
# unloaded); bounded so that a hang cannot stall ./test.
BUILD_TIMEOUT = 600
# How a bundle is named, for the messages that find it missing.
NAMED_BY = f", named by the version, with +unreleased after it while {bc.CHANGELOG} holds an [Unreleased] section"
# Where the build is told the commit of sources that are no git checkout.
COMMIT_VARIABLE = "WAKE_UP_TYPE_SOURCE_COMMIT"
# Commits made in the scratch checkout, whatever the user's git configuration says.
SCRATCH_COMMITTER = ("-c", "user.name=Bundle checks", "-c", "user.email=bundle-checks@localhost",
                     "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main")


class BundleCheckError(Exception):
    """The checks cannot run; the message says why."""


def _copy_sources(source: pathlib.Path, copy: pathlib.Path) -> None:
    """The files git knows or would add (tracked, and untracked but not ignored): no build, no dist."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=source,
                            capture_output=True, check=False)
    if listed.returncode:
        raise BundleCheckError(f"git ls-files in {source} fails (the second build copies a git checkout): "
                               f"{listed.stderr.decode(errors='replace').strip()}")
    for name in listed.stdout.decode().split("\0"):
        path = source / name
        if name and path.is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, copy / name)


def _environment(commit: str | None) -> dict[str, str]:
    """Ours, with the commit named for the bundle writer, or none named."""
    environment = {name: value for name, value in os.environ.items() if name != COMMIT_VARIABLE}
    return environment | ({COMMIT_VARIABLE: commit} if commit else {})


def _build_bundle(directory: pathlib.Path, commit: str | None,
                  command: tuple[str, ...] = ("cmake", "--workflow", "--preset", "bundle")) -> None:
    """The bundle's build in directory, the commit named (or not) in its environment, in a process
    group of its own that goes with us."""
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True, env=_environment(commit))
    try:
        output, _ = process.communicate(timeout=BUILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise BundleCheckError(f"the bundle build in {directory} took more than {BUILD_TIMEOUT} s") from None
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    if process.returncode:
        tail = "\n".join(output.decode(errors="replace").splitlines()[-20:])
        raise BundleCheckError(f"the bundle build in {directory} failed:\n{tail}")


# --- copies of the archive, broken --------------------------------------------------

Edit = Callable[[list[bc.Member], bc.Expected], list[bc.Member]]


def _repack(archive: bytes, expected: bc.Expected, edit: Edit, gzip_name: str = "", gzip_mtime: int = 0) -> bytes:
    listed = edit(bc.members(archive), expected)
    raw = io.BytesIO()
    with gzip.GzipFile(filename=gzip_name, mode="wb", fileobj=raw, compresslevel=9, mtime=gzip_mtime) as compressed:
        # A GzipFile is a binary stream; typeshed's tarfile takes only an IO[bytes].
        with tarfile.open(fileobj=cast(IO[bytes], compressed), mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for member in listed:
                member.info.size = len(member.content)
                tar.addfile(member.info, io.BytesIO(member.content) if member.info.isfile() else None)
    return raw.getvalue()


def _file(listed: list[bc.Member], name: str) -> int:
    return next(i for i, m in enumerate(listed) if m.info.name.endswith(f"/{name}"))


def _with_content(listed: list[bc.Member], name: str, content: bytes, resum: bool) -> list[bc.Member]:
    """name holding content; with resum, SHA256SUMS written again to match, as a careless tool would."""
    listed[_file(listed, name)] = bc.Member(listed[_file(listed, name)].info, content)
    if resum:
        files = bc.file_contents(listed)
        sums = "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\n" for n in sorted(files) if n != bc.CHECKSUMS)
        listed[_file(listed, bc.CHECKSUMS)] = bc.Member(listed[_file(listed, bc.CHECKSUMS)].info, sums.encode())
    return listed


def member_at_build_time(archive: bytes, expected: bc.Expected) -> bytes:
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        listed[_file(listed, "wake_up_type.inf")].info.mtime = e.mtime + 13 * 3600 + 7
        return listed
    return _repack(archive, expected, edit)


def owner_of_the_builder(archive: bytes, expected: bc.Expected) -> bytes:
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        info = listed[_file(listed, "wake_up_type.ffs")].info
        info.uid, info.gid, info.uname, info.gname = 1000, 1000, "builder", "builder"
        return listed
    return _repack(archive, expected, edit)


def gzip_name_and_time(archive: bytes, expected: bc.Expected) -> bytes:
    return _repack(archive, expected, lambda listed, e: listed, gzip_name=f"{expected.name}.tar", gzip_mtime=1766534400)


def members_in_directory_order(archive: bytes, expected: bc.Expected) -> bytes:
    return _repack(archive, expected, lambda listed, e: listed[:1] + listed[:0:-1])


def checksum_of_other_bytes(archive: bytes, expected: bc.Expected) -> bytes:
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        sums = listed[_file(listed, bc.CHECKSUMS)].content.decode()
        lines = [("0" * 64 + line[64:]) if line.endswith("  wake_up_type.ffs") else line for line in sums.splitlines()]
        return _with_content(listed, bc.CHECKSUMS, ("\n".join(lines) + "\n").encode(), resum=False)
    return _repack(archive, expected, edit)


def checksum_line_missing(archive: bytes, expected: bc.Expected) -> bytes:
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        sums = listed[_file(listed, bc.CHECKSUMS)].content.decode().splitlines(keepends=True)
        kept = "".join(line for line in sums if not line.endswith("  LICENSE\n"))
        return _with_content(listed, bc.CHECKSUMS, kept.encode(), resum=False)
    return _repack(archive, expected, edit)


def stale_ffs(archive: bytes, expected: bc.Expected) -> bytes:
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        old = listed[_file(listed, "wake_up_type.ffs")].content
        return _with_content(listed, "wake_up_type.ffs", old[:-1] + bytes([old[-1] ^ 0xFF]), resum=True)
    return _repack(archive, expected, edit)


def build_path_in_changelog(archive: bytes, expected: bc.Expected) -> bytes:
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        old = listed[_file(listed, "CHANGELOG.md")].content
        return _with_content(listed, "CHANGELOG.md", old + f"\nBuilt in {e.host_paths[0]}.\n".encode(), resum=True)
    return _repack(archive, expected, edit)


def guide_without_checklist(archive: bytes, expected: bc.Expected) -> bytes:
    """docs/integrating.md copied as it is: its links to the README in place of the sections."""
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        return _with_content(listed, bc.GUIDE, e.guide_source.encode(), resum=True)
    return _repack(archive, expected, edit)


def guide_with_stale_checklist(archive: bytes, expected: bc.Expected) -> bytes:
    """One item of the checklist as an older README had it."""
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        guide = listed[_file(listed, bc.GUIDE)].content.decode()
        checklist = e.readme_sections[0]
        stale = checklist.replace("- [ ] ", "- [ ] (stale) ", 1)
        return _with_content(listed, bc.GUIDE, guide.replace(checklist.rstrip("\n"), stale.rstrip("\n")).encode(),
                             resum=True)
    return _repack(archive, expected, edit)


def with_unreleased_section(changelog: str, version: str) -> str:
    """The changelog with an [Unreleased] section above the version's entry (as it is, if it has one)."""
    if bc.UNRELEASED_SECTION.search(changelog):
        return changelog
    entry = re.search(rf"^## \[{re.escape(version)}\]", changelog, re.M)
    if entry is None:
        raise BundleCheckError(f"{bc.CHANGELOG} has no entry of {version}")
    section = "## [Unreleased]\n\n### Fixed\n\n- A change made after the release.\n\n"
    return changelog[:entry.start()] + section + changelog[entry.start():]


def without_unreleased_section(changelog: str) -> str:
    """The changelog without its [Unreleased] section, up to the next entry."""
    section = bc.UNRELEASED_SECTION.search(changelog)
    if section is None:
        return changelog
    following = bc.CHANGELOG_ENTRY.search(changelog, section.end())
    return changelog[:section.start()] + (changelog[following.start():] if following else "")


def _record_of(listed: list[bc.Member]) -> str:
    return listed[_file(listed, bc.SOURCE_COMMIT)].content.decode().strip()


def recorded_other_commit(archive: bytes, expected: bc.Expected) -> bytes:
    """SOURCE_COMMIT naming another commit (its hash's last digit changed), as a
    release tool that took the commit from elsewhere than the sources would."""
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        record = _record_of(listed)
        commit, dirty = record.removesuffix("-dirty"), record.endswith("-dirty")
        other = commit[:-1] + ("0" if commit[-1] != "0" else "1") + ("-dirty" if dirty else "")
        return _with_content(listed, bc.SOURCE_COMMIT, f"{other}\n".encode(), resum=True)
    return _repack(archive, expected, edit)


def uncommitted_changes_other_way(archive: bytes, expected: bc.Expected) -> bytes:
    """SOURCE_COMMIT with "-dirty" dropped (or added): a tree with uncommitted
    changes passed off as the commit, or the other way round."""
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        record = _record_of(listed)
        other = record.removesuffix("-dirty") if record.endswith("-dirty") else record + "-dirty"
        return _with_content(listed, bc.SOURCE_COMMIT, f"{other}\n".encode(), resum=True)
    return _repack(archive, expected, edit)


def release_holding_unreleased(archive: bytes, expected: bc.Expected) -> bytes:
    """Named as the release, its CHANGELOG.md holding an [Unreleased] section, as 1.0's bundle shipped."""
    release = f"{expected.base_name}-{expected.version}-IA32"

    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        top = listed[0].info.name
        for member in listed:
            member.info.name = release + member.info.name[len(top):]
        changelog = listed[_file(listed, bc.CHANGELOG)].content.decode()
        return _with_content(listed, bc.CHANGELOG, with_unreleased_section(changelog, e.version).encode(),
                             resum=True)
    return _repack(archive, expected, edit)


def guide_of_another_version(archive: bytes, expected: bc.Expected) -> bytes:
    """integrating.md naming the bundle of 9.9, as a README left behind by the identity would."""
    def edit(listed: list[bc.Member], e: bc.Expected) -> list[bc.Member]:
        guide = listed[_file(listed, bc.GUIDE)].content.decode()
        stale = guide.replace(f"{e.base_name}-{e.version}-IA32", f"{e.base_name}-9.9-IA32")
        return _with_content(listed, bc.GUIDE, stale.replace(f"Version {e.version}", "Version 9.9").encode(),
                             resum=True)
    return _repack(archive, expected, edit)


# --- the commit the build records, as the sources' state changes --------------------

@dataclasses.dataclass(frozen=True)
class SourceChange:
    title: str
    make: Callable[[pathlib.Path], None]  # done to the checkout
    dirty: bool                           # the tree differs from HEAD afterwards


def _commit_everything(checkout: pathlib.Path) -> None:
    bc.git(checkout, *SCRATCH_COMMITTER, "add", "--all")
    bc.git(checkout, *SCRATCH_COMMITTER, "commit", "--quiet", "--no-verify", "--message", "The bundle checks' commit")


def _make_checkout(checkout: pathlib.Path) -> None:
    bc.git(checkout, *SCRATCH_COMMITTER, "init", "--quiet")
    _commit_everything(checkout)


def _turn_unreleased(checkout: pathlib.Path, version: str) -> None:
    path = checkout / bc.CHANGELOG
    changelog = path.read_text(encoding="utf-8")
    turned = without_unreleased_section(changelog)
    path.write_text(with_unreleased_section(changelog, version) if turned == changelog else turned, encoding="utf-8")


def _source_changes(version: str) -> list[SourceChange]:
    notes = "notes-of-the-builder.txt"

    def untracked(checkout: pathlib.Path) -> None:
        (checkout / notes).write_text("not for the release\n")

    def ignored(checkout: pathlib.Path) -> None:
        with (checkout / ".git" / "info" / "exclude").open("a") as exclude:
            exclude.write(f"/{notes}\n")

    return [
        SourceChange("the copy made a git checkout: git init, everything committed", _make_checkout, False),
        SourceChange(f"a file git does not know ({notes})", untracked, True),
        SourceChange("the same file ignored (.git/info/exclude)", ignored, False),
        SourceChange(f"{bc.CHANGELOG} with its [Unreleased] section added (or taken out)",
                     lambda checkout: _turn_unreleased(checkout, version), True),
        SourceChange("that change committed", _commit_everything, False),
    ]


def _records_through_changes(checkout: pathlib.Path, expected: bc.Expected) -> list[tuple[str, list[str]]]:
    """After each change of the checkout, `cmake --build` of the bundle target
    (no commit named): SOURCE_COMMIT is HEAD, "-dirty" exactly when the tree
    differs from it; the bundle's name is as its changelog says."""
    results = []
    for change in _source_changes(expected.version):
        change.make(checkout)
        _build_bundle(checkout, None, ("cmake", "--build", "build/ia32", "--target", "bundle"))
        head = bc.git(checkout, "rev-parse", "HEAD").strip()
        wanted = head + ("-dirty" if change.dirty else "")
        name = bc.bundle_name(expected.base_name, expected.version,
                              (checkout / bc.CHANGELOG).read_text(encoding="utf-8"))
        archive = checkout / "dist" / f"{name}.tar.gz"
        problems = []
        if bc.checkout_record(checkout) != wanted:
            problems.append(f"the change left git saying {bc.checkout_record(checkout)}, not {wanted}: "
                            "fix the change, not the writer")
        if not archive.is_file():
            problems.append(f"no {archive} written")
        else:
            listed = bc.members(archive.read_bytes())
            said = _record_of(listed) if any(m.info.name.endswith(f"/{bc.SOURCE_COMMIT}") for m in listed) else None
            if said != wanted:
                problems.append(f"{bc.SOURCE_COMMIT} says {said}, but the checkout is at {wanted}")
            problems += bc.check_release(archive.read_bytes(), expected)
        results.append((f"{change.title}: {name}, {bc.SOURCE_COMMIT} {wanted[:12]}...{wanted[40:]}", problems))
    return results


# --- inputs the bundle tool refuses -----------------------------------------------

@dataclasses.dataclass(frozen=True)
class Refusal:
    title: str
    build_dir: pathlib.Path
    source_dir: pathlib.Path
    identity: pathlib.Path
    commit: str | None  # named in the writer's environment
    words: str          # its one line holds them
    status: int = Status.FAILED  # a file missing is bad input: Status.USAGE


def _refusals(first_path: pathlib.Path, expected: bc.Expected) -> list[tuple[str, list[str]]]:
    """A version without a CHANGELOG.md entry, a build without its FFS file, a
    README without the checklist the guide links to, sources whose commit is
    not known (no git checkout, or one only around them), a commit named that
    the checkout is not at or that is no full hash: one line naming it, exit
    status 1 (2 for the file missing), the bundle already in --dist-dir
    untouched."""
    results: list[tuple[str, list[str]]] = []
    with tempfile.TemporaryDirectory(prefix="wake-up-type-refusal-") as scratch:
        work = pathlib.Path(scratch)
        identity = work / "module_identity.txt"
        identity.write_text(re.sub(r"(?m)^VERSION_STRING=.*$", "VERSION_STRING=9.9",
                                   (ROOT / "firmware" / "module_identity.txt").read_text()))
        shutil.copytree(ROOT / "build" / "ia32", work / "build-without-ffs",
                        ignore=shutil.ignore_patterns("CMakeFiles", "firmware"))
        (work / "build-without-ffs" / "wake_up_type.ffs").unlink()
        version = bc.read_identity(identity)["VERSION_STRING"]
        # The files of the sources the writer reads, no git checkout.
        plain = work / "plain-sources"
        for name in ("docs/integrating.md", "CHANGELOG.md", "LICENSE", "README.md"):
            (plain / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, plain / name)
        sources = work / "sources-without-checklist"
        shutil.copytree(plain, sources)
        readme = (ROOT / "README.md").read_text(encoding="utf-8")
        if bc.CHECKLIST_HEADING + "\n" not in readme:
            raise BundleCheckError(f"README.md has no line '{bc.CHECKLIST_HEADING}'")
        (sources / "README.md").write_text(readme.replace(bc.CHECKLIST_HEADING + "\n", "## Checklist\n"),
                                           encoding="utf-8")
        # The same files inside a git checkout with a commit of its own: not theirs.
        around = work / "a-checkout-around"
        around.mkdir()
        (around / "README.md").write_text("Another project, whose commit is not the sources'.\n")
        _make_checkout(around)
        shutil.copytree(plain, around / "plain-sources")
        identity_file = ROOT / "firmware" / "module_identity.txt"
        build = ROOT / "build" / "ia32"
        other_commit = "0" * 40
        cases = [
            Refusal(f"version {version} without a CHANGELOG.md entry", build, ROOT, identity, None,
                    f"no entry '## [{version}]"),
            Refusal("a build without wake_up_type.ffs", work / "build-without-ffs", ROOT, identity_file, None,
                    "wake_up_type.ffs does not exist", Status.USAGE),
            Refusal("a README without the checklist docs/integrating.md links to", build, sources, identity_file,
                    expected.commit, "#the-integrators-checklist"),
            Refusal("sources that are no git checkout, no commit named", build, plain, identity_file, None,
                    "is no git checkout of its own, so its commit is not known"),
            Refusal("sources inside a git checkout not their own, no commit named", build,
                    around / "plain-sources", identity_file, None,
                    "is no git checkout of its own, so its commit is not known"),
            Refusal("a commit named that the checkout is not at", build, ROOT, identity_file, other_commit,
                    f"names commit {other_commit}, but {ROOT} is a git checkout at"),
            Refusal("a commit named by an abbreviated hash", build, plain, identity_file, expected.commit[:12],
                    "is not a commit's full hash"),
        ]
        for case in cases:
            dist = work / f"dist-{len(results)}"
            shutil.copytree(first_path.parent, dist)
            before = {path.relative_to(dist): path.read_bytes() for path in dist.rglob("*") if path.is_file()}
            ran = subprocess.run([sys.executable, "-B", "-m", "firmware.packer.bundle",
                                  "--build-dir", str(case.build_dir), "--source-dir", str(case.source_dir),
                                  "--identity", str(case.identity), "--dist-dir", str(dist)],
                                 capture_output=True, text=True, env=_environment(case.commit), check=False)
            after = {path.relative_to(dist): path.read_bytes() for path in dist.rglob("*") if path.is_file()}
            problems = []
            if ran.returncode != case.status:
                problems.append(f"exit status {ran.returncode}, expected {case.status}")
            lines = ran.stderr.strip().splitlines()
            if len(lines) != 1 or case.words not in lines[0]:
                problems.append(f"expected one line with {case.words!r} on stderr, got {ran.stderr.strip()!r}")
            if after != before:
                problems.append(f"{dist} changed: {sorted(map(str, set(after) ^ set(before))) or 'file contents'}")
            results.append((f"refuses {case.title}", problems))
    return results


# --- the run ----------------------------------------------------------------------

Check = Callable[[bytes, bc.Expected], list[str]]
CHECKS: list[tuple[str, Check]] = [
    ("gzip header without name and time", bc.check_gzip_header),
    ("members: order, type, owner, mode, time", bc.check_members),
    ("contents: the build's and the sources' files, the sources' commit, all in SHA256SUMS", bc.check_contents),
    ("the name and CHANGELOG.md: a release's holds no [Unreleased] section", bc.check_release),
    ("integrating.md names this version and its bundle, no other", bc.check_version_named),
    ("integrating.md: the README's checklist word for word, then docs/integrating.md", bc.check_guide),
    ("no member names the absolute path of the tree it was built in", bc.check_no_host_paths),
    ("tar -xzf, then sha256sum -c SHA256SUMS inside", bc.check_sha256sum),
]


def main() -> int:
    command_line.Parser("tests.bundle.run_bundle_checks", __doc__).parse_args()
    return command_line.run("run_bundle_checks", _checked)


def _checked() -> int:
    try:
        return run()
    except (BundleCheckError, OSError, ValueError, tarfile.TarError) as error:
        print(f"run_bundle_checks: {error}", file=sys.stderr)
        return Status.ERROR


def run() -> int:
    expected = bc.expected_bundle(ROOT, ROOT / "build" / "ia32", [str(ROOT)], bc.checkout_record(ROOT))
    first_path = ROOT / "dist" / f"{expected.name}.tar.gz"
    if not first_path.is_file():
        there = sorted(path.name for path in first_path.parent.glob("*.tar.gz"))
        raise BundleCheckError(f"no {first_path} (cmake --workflow --preset bundle writes it{NAMED_BY}); "
                               f"{first_path.parent} holds {there}")
    first = first_path.read_bytes()
    failed = 0

    def report(title: str, problems: list[str]) -> None:
        nonlocal failed
        failed += bool(problems)
        print(f"{'FAIL' if problems else 'ok  '} {title}")
        for problem in problems:
            print(f"     - {problem}")

    with tempfile.TemporaryDirectory(prefix="wake-up-type-bundle-") as scratch:
        copy = pathlib.Path(scratch) / "another-checkout" / "of-the-sources"
        print(f"Building the bundle again in {copy}, no git checkout, {COMMIT_VARIABLE}={expected.commit}")
        _copy_sources(ROOT, copy)
        _build_bundle(copy, expected.commit)
        second = copy / "dist" / first_path.name
        expected = dataclasses.replace(expected, host_paths=[str(ROOT), str(copy)])
        print(f"\nChecks of {first_path} ({len(first)} bytes, SHA-256 {hashlib.sha256(first).hexdigest()})")
        written = sorted(path.name for path in (copy / "dist").glob("*.tar.gz"))
        report(f"the same bytes built in {copy}",
               bc.compare_archives(first, second.read_bytes()) if second.is_file() else
               [f"the build there wrote {written}, not {second.name}{NAMED_BY}"])
        report(f"{expected.name}/ beside it holds the archive's files",
               bc.compare_directory(first, first_path.parent / expected.name))
        for title, check in CHECKS:
            report(title, check(first, expected))

        print(f"\nThe commit the bundle's build records in {copy} as its state changes")
        for title, problems in _records_through_changes(copy, expected):
            report(title, problems)

    print("\nInputs the bundle tool must refuse, leaving the bundle there as it was")
    for title, problems in _refusals(first_path, expected):
        report(title, problems)

    print("\nThe checks against broken copies of the archive")

    def compare(archive: bytes, _expected: bc.Expected) -> list[str]:
        return bc.compare_archives(first, archive)

    # (fault, the checks that must catch it, words each of their messages must hold)
    faults: list[tuple[Callable[[bytes, bc.Expected], bytes], list[Check], list[str]]] = [
        (member_at_build_time, [bc.check_members], ["wake_up_type.inf", "mtime"]),
        (member_at_build_time, [compare], ["wake_up_type.inf", "mtime"]),
        (owner_of_the_builder, [bc.check_members], ["wake_up_type.ffs", "owner 1000:1000"]),
        (owner_of_the_builder, [compare], ["uid", "uname"]),
        (gzip_name_and_time, [bc.check_gzip_header], ["names a file", "holds a time"]),
        (gzip_name_and_time, [compare], ["gzip headers"]),
        (members_in_directory_order, [bc.check_members], ["in this order"]),
        (checksum_of_other_bytes, [bc.check_sha256sum], ["wake_up_type.ffs: FAILED"]),
        (checksum_line_missing, [bc.check_contents], ["SHA256SUMS lists", "LICENSE"]),
        (stale_ffs, [bc.check_contents], ["wake_up_type.ffs is not the build's"]),
        (build_path_in_changelog, [bc.check_no_host_paths], ["CHANGELOG.md", str(ROOT)]),
        (guide_without_checklist, [bc.check_contents], ["integrating.md is not docs/integrating.md"]),
        (guide_without_checklist, [bc.check_guide], ["README's checklist word for word", "links to ../README.md"]),
        (guide_with_stale_checklist, [bc.check_guide], ["README's checklist word for word"]),
        (guide_with_stale_checklist, [bc.check_contents], ["integrating.md is not docs/integrating.md"]),
        (recorded_other_commit, [bc.check_contents], ["SOURCE_COMMIT says", f"built from are {expected.commit}"]),
        (recorded_other_commit, [compare], ["SOURCE_COMMIT: content"]),
        (uncommitted_changes_other_way, [bc.check_contents], ["SOURCE_COMMIT says",
                                                              f"built from are {expected.commit}"]),
        (guide_of_another_version, [bc.check_version_named], [f"{expected.base_name}-9.9-IA32, not of",
                                                              "Version 9.9", "does not name the bundle"]),
        (release_holding_unreleased, [bc.check_release], [f"{expected.base_name}-{expected.version}-IA32 is named "
                                                          "as release", "holds an [Unreleased] section"]),
    ]
    for fault, guarding, words in faults:
        broken = fault(first, expected)
        for check in guarding:
            name = "compare_archives" if check is compare else check.__name__
            problems = check(broken, expected)
            missing = [word for word in words if not any(word in problem for problem in problems)]
            if not problems:
                report(f"{fault.__name__} caught by {name}", ["misses the fault"])
            elif missing:
                report(f"{fault.__name__} caught by {name}", [f"no message names it with {missing}: {problems}"])
            else:
                report(f"{fault.__name__} caught by {name}", [])
    print(f"\n{'all bundle checks passed' if not failed else f'{failed} failed'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
