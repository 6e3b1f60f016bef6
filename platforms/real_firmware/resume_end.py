# SPDX-License-Identifier: BSD-2-Clause-Patent
"""When a resume has ended, from instruction-pointer samples. With no waking
vector the firmware ends an S3 resume in a dead loop of its S3 resume module;
other PEIMs poll in small loops on the way (the TPM configuration PEIM of
both test firmwares for 1.6 s, measured), and a faulting or hanging module
leaves the processor in a loop of its own or of the exception handler. So a
loop ends the wait quickly only inside the S3 resume module's image; a loop
anywhere else ends it only after ELSEWHERE_SECONDS, well past any poll, or
after END_SECONDS once the console has printed (a resume here prints
nothing: the run fails on the console anyway)."""

from __future__ import annotations

import dataclasses
from typing import Callable

SAMPLE_SECONDS = 0.1
LOOP_BYTES = 64  # a loop: every sample within this many bytes
END_SECONDS = 0.5
ELSEWHERE_SECONDS = 4.0
MIN_SAMPLES = 5


@dataclasses.dataclass(frozen=True)
class Sample:
    seconds: float  # since the wake-up
    form: str  # "EIP" or "RIP", as QEMU printed it (RIP in long mode)
    address: int


@dataclasses.dataclass(frozen=True)
class ResumeEnd:
    sample: Sample  # the last sample of the loop
    in_s3_resume: bool
    where: str  # the address and the module whose image holds it
    settled_seconds: float  # how long the samples stayed in the loop
    samples: int


class Settling:
    """Feed samples in order; add() returns the end once the processor has settled."""

    def __init__(self, in_s3_resume: Callable[[Sample], bool], describe: Callable[[Sample], str],
                 console_printed: Callable[[], bool]):
        self.in_s3_resume = in_s3_resume
        self.describe = describe
        self.console_printed = console_printed
        self.loop: list[Sample] = []

    def restart(self) -> None:
        self.loop.clear()

    def add(self, sample: Sample) -> ResumeEnd | None:
        # Keep the longest run of recent samples that lies in one small loop.
        self.loop.append(sample)
        while self.loop and (any(s.form != sample.form for s in self.loop) or
                             max(s.address for s in self.loop) - min(s.address for s in self.loop) >= LOOP_BYTES):
            self.loop.pop(0)
        if len(self.loop) < MIN_SAMPLES:
            return None
        settled = sample.seconds - self.loop[0].seconds
        inside = all(self.in_s3_resume(s) for s in self.loop)
        needed = END_SECONDS if inside or self.console_printed() else ELSEWHERE_SECONDS
        if settled < needed:
            return None
        return ResumeEnd(sample, inside, self.describe(sample), settled, len(self.loop))
