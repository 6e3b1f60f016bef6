# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The commit of the project's sources a bundle is built from, as the bundle
records it in SOURCE_COMMIT: the commit's full hash, and "-dirty" after it
when the tree held changes that commit does not have (tracked files changed,
staged or deleted, or files git does not ignore that it does not know).

A git checkout of its own (a .git in the source folder) is asked; any other
folder, say an export of the commit's files, is taken at the word of the one
who names its commit. A commit named for a checkout must be the checkout's:
a bundle must never name a commit it was not built from.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import re
import subprocess

# What `git describe --dirty` appends for a tree with uncommitted changes.
DIRTY = "-dirty"
# SHA-1 or SHA-256 object names, as git prints them in full.
_RECORD = re.compile(r"^([0-9a-f]{40}|[0-9a-f]{64})(-dirty)?$")
# No walk of the history is asked for: a status of a large tree is well under this.
GIT_TIMEOUT = 60


class SourceCommitError(Exception):
    """The commit cannot be known, or the one named is not the sources'; the message says which."""


@dataclasses.dataclass(frozen=True)
class SourceCommit:
    commit: str        # the full hash
    uncommitted: bool  # the tree held changes the commit does not have

    @property
    def record(self) -> str:
        """The SOURCE_COMMIT line, without its newline."""
        return self.commit + (DIRTY if self.uncommitted else "")

    def describe(self) -> str:
        return f"commit {self.commit}" + (" with uncommitted changes" if self.uncommitted else "")


def parse(record: str, where: str) -> SourceCommit:
    """A record as SOURCE_COMMIT holds it: the hash, then "-dirty" or nothing."""
    match = _RECORD.match(record.strip())
    if match is None:
        raise SourceCommitError(f"{where} {record.strip()!r} is not a commit's full hash (40 or 64 lower-case "
                                f"hex digits, then {DIRTY} for a tree with uncommitted changes)")
    return SourceCommit(match[1], match[2] is not None)


def _git(source_dir: pathlib.Path, question: str, *arguments: str) -> str:
    """git's answer to the question (its words in the messages), asked of the checkout."""
    # Variables such as GIT_DIR would point git at another repository than the folder's own.
    environment = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}
    try:
        done = subprocess.run(["git", "--no-optional-locks", "-C", str(source_dir), *arguments],
                              capture_output=True, text=True, env=environment, timeout=GIT_TIMEOUT, check=False)
    except FileNotFoundError:
        raise SourceCommitError(f"{source_dir} is a git checkout, but git is not installed to tell "
                                f"{question}") from None
    except subprocess.TimeoutExpired:
        raise SourceCommitError(f"git took more than {GIT_TIMEOUT} s to tell {question}") from None
    if done.returncode:
        said = done.stderr.strip().splitlines()
        raise SourceCommitError(f"git cannot tell {question}: {said[0] if said else f'exit status {done.returncode}'}")
    return done.stdout


def of_checkout(source_dir: pathlib.Path) -> SourceCommit | None:
    """The checkout's HEAD and whether its tree differs from it; None for a
    folder that is no git checkout of its own (one inside another checkout
    included: that checkout's commit is not the sources')."""
    if not (source_dir / ".git").exists():
        return None
    commit = _git(source_dir, f"the commit {source_dir} is at", "rev-parse", "--verify", "HEAD^{commit}").strip()
    status = _git(source_dir, f"whether {source_dir} differs from its commit",
                  "status", "--porcelain", "-z", "--untracked-files=normal")
    return SourceCommit(commit, bool(status))


def find(source_dir: pathlib.Path, named: str | None, option: str) -> SourceCommit:
    """The commit of the sources in source_dir: the checkout's, or the one
    named (`option` says where it came from) for a folder that is no checkout."""
    given = parse(named, option) if named else None
    checkout = of_checkout(source_dir)
    if checkout is None:
        if given is None:
            raise SourceCommitError(f"{source_dir} is no git checkout of its own, so its commit is not known: name "
                                    f"it with {option} (its full hash, then {DIRTY} if the files differ from it)")
        return given
    if given is not None and given != checkout:
        raise SourceCommitError(f"{option} names {given.describe()}, but {source_dir} is a git checkout at "
                                f"{checkout.describe()}: a bundle names the commit it is built from")
    return checkout
