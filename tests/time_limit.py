# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A bound on how long a step of a test may take: one that does not end fails
with a message naming it, instead of hanging the run."""

import signal
from collections.abc import Iterator
from contextlib import contextmanager
from typing import NoReturn


class DidNotEnd(AssertionError):
    """The step ran past its bound."""


@contextmanager
def ends_within(seconds: float, what: str) -> Iterator[None]:
    """Raises DidNotEnd in the block once it has run for seconds (SIGALRM: the main thread only)."""

    def stop(number: int, _: object) -> NoReturn:
        raise DidNotEnd(f"{what} did not end within {seconds:g} s")

    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
