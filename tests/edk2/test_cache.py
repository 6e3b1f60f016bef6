# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Two runs at once on one EDK II cache: the entry one run uses outlives the other run's prune, and is
removed by a prune once that run has ended; a partial entry under its builder's lock is left alone."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from platforms.edk2 import cache

ROOT = pathlib.Path(__file__).resolve().parents[2]
# A second run: takes the entry for its use, says so, and holds it until its input closes.
USER = ("import pathlib, sys\n"
        "from platforms.edk2 import cache\n"
        "entry = pathlib.Path(sys.argv[1])\n"
        "with cache.locked(entry):\n"
        "    pass\n"
        "print('using', flush=True)\n"
        "sys.stdin.read()\n")


class PruneBesideAnotherRun(unittest.TestCase):
    def setUp(self) -> None:
        scratch = tempfile.TemporaryDirectory(prefix="wake-up-type-cache-")
        self.addCleanup(scratch.cleanup)
        self.boards = pathlib.Path(scratch.name) / "boards"
        self.kept = self.boards / "board-new"
        for entry in (self.kept, self.boards / "board-old"):
            entry.mkdir(parents=True)
            (entry / "OVMF_CODE.fd").write_bytes(b"\xff" * 16)

    def start_user(self, entry: pathlib.Path) -> subprocess.Popen[str]:
        user = subprocess.Popen([sys.executable, "-B", "-c", USER, str(entry)], cwd=ROOT, text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=dict(os.environ, PYTHONSAFEPATH="", PYTHONPATH=str(ROOT)))
        self.addCleanup(user.wait)
        self.addCleanup(user.kill)
        assert user.stdout is not None
        self.assertEqual(user.stdout.readline().strip(), "using")
        return user

    def test_an_entry_in_use_survives_a_prune_until_its_run_ends(self) -> None:
        old = self.boards / "board-old"
        user = self.start_user(old)
        cache.prune(self.kept, "board-")
        self.assertTrue((old / "OVMF_CODE.fd").is_file(), "a prune removed an entry another run was using")
        user.communicate("")
        cache.prune(self.kept, "board-")
        self.assertFalse(old.exists(), "a prune left an entry nobody used any more")
        self.assertTrue(self.kept.is_dir(), "a prune removed the entry it keeps")

    def test_a_partial_entry_being_built_survives_a_prune(self) -> None:
        building = self.boards / "board-building"
        with cache.locked(building):
            partial = cache.fresh_partial(building)
            cache.prune(self.kept, "board-")
            self.assertTrue(partial.is_dir(), "a prune removed an entry another run was building")
        cache.prune(self.kept, "board-")
        self.assertFalse(partial.exists(), "a prune left a partial entry nobody builds")


if __name__ == "__main__":
    unittest.main()
