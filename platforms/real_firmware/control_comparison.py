# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The runs with the module held to the control run of their firmware (the
same firmware with the test platform PEIM but without the module), once every
run has ended:

- the processor's state at the end of the resume, where both end in the S3
  resume module's dead loop: each piece of state the module does not own must
  be as at the control's end (processor_state.end_problems);
- the bytes written to I/O port 0x80 (POST codes), on the boot and from the
  wake-up on, must be the control's;
- a machine that boots instead of resuming, or a normal boot that never reaches
  the shell, is the module's FAIL where the control resumed, or reached the
  shell; where the control did the same, the platform's ERROR."""

from __future__ import annotations

from collections.abc import Sequence

from platforms.real_firmware import console
from platforms.real_firmware.processor_state import StateError, end_problems, parse_state
from platforms.real_firmware.real_firmware import Outcome
from platforms.real_firmware.s3_session import SessionResult


def _post_codes(written: bytes | None) -> str:
    return "nothing" if not written else " ".join(f"0x{byte:02X}" for byte in written)


def _post_code_problems(run: SessionResult, control: SessionResult) -> list[str]:
    problems = []
    for when, mine, theirs in (("on the normal boot", run.post_codes_boot, control.post_codes_boot),
                               ("from the wake-up on", run.post_codes, control.post_codes)):
        if mine is not None and theirs is not None and mine != theirs:
            problems.append(f"port 0x80 (POST codes) was written {when}: {_post_codes(mine)}, the control run's "
                            f"firmware without the module wrote {_post_codes(theirs)}")
    return problems


def _did_not_resume(session: SessionResult) -> bool:
    """The machine reset, or booted, instead of resuming."""
    return session.reset_after_wake or (session.woken and console.booted(session.console_after_wake))


def _held_to(outcome: Outcome, control: Outcome) -> None:
    session, reference = outcome.session, control.session
    # A normal boot that never reached the shell, before anything of the scenario ran.
    if outcome.setup_errors and not session.boot_reached_shell and not session.woken:
        if reference.boot_reached_shell:
            outcome.problems += [f"the normal boot with the module in the image never reached the shell, the "
                                 f"control run's without it did: {error}" for error in outcome.setup_errors]
            outcome.setup_errors.clear()
        return
    if outcome.setup_errors or control.setup_errors:
        return
    if _did_not_resume(session):
        if _did_not_resume(reference):
            outcome.setup_errors.append("the machine did not resume without the module either (the control run): "
                                        "the platform's failure")
        else:
            outcome.problems.append("with the module in the image the machine did not resume; the control run's "
                                    "firmware without it resumed")
        return
    outcome.problems += _post_code_problems(session, reference)
    if outcome.run.scenario.action != "s3" or session.end is None or not session.end.in_s3_resume:
        return
    if reference.end is None or not reference.end.in_s3_resume:
        return
    try:
        problems = end_problems(parse_state(session.end_state), parse_state(reference.end_state))
    except StateError as error:
        outcome.setup_errors.append(f"the state at the end of the resume could not be read: {error}")
        return
    outcome.problems += problems
    if not problems:
        outcome.found.append("end state: as at the end of the control run's resume (EFLAGS' system bits, CR0, CR3, "
                             "CR4, the segment and descriptor-table registers, EFER, the debug registers, FCW, MXCSR)")


def compare_with_controls(outcomes: Sequence[Outcome]) -> None:
    """Each run with the module held to its firmware's control run, where there is one; the outcomes changed in
    place."""
    controls = {outcome.run.firmware.key: outcome for outcome in outcomes if outcome.run.module_ffs is None}
    for outcome in outcomes:
        if outcome.run.module_ffs is None:
            continue
        control = controls.get(outcome.run.firmware.key)
        if control is None:
            outcome.found.append("end state: not compared, no control run on this firmware")
            continue
        _held_to(outcome, control)
