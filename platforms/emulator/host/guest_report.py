# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads the report the platform prints on QEMU's debug console."""

from __future__ import annotations

import dataclasses

from platforms.emulator.host.expectation import Event


@dataclasses.dataclass
class GuestReport:
    text: str
    sections: dict[str, dict[str, str]]  # platform, scenario, image, idt, return, fault
    states: dict[str, dict[str, str]]  # "before" / "after"
    events: list[Event]
    trap: str | None
    end: str | None  # "ok", "fault", "trap", "hang ...", "refused ...", "scenario-error ..."
    strays: list[dict[str, str]] = dataclasses.field(default_factory=list)  # bytes changed outside the address
    # The processor state the module does not own, "before" / "after" the call.
    systems: dict[str, dict[str, str]] = dataclasses.field(default_factory=dict)
    # One report per entry of the module, each with the lines before the first.
    entries: list[GuestReport] = dataclasses.field(default_factory=list)

    def section(self, name: str) -> dict[str, str]:
        return self.sections.get(name, {})


def _fields(words: list[str]) -> list[tuple[str, str]]:
    return [(key, value) for key, _, value in (word.partition("=") for word in words if "=" in word)]


def parse_report(text: str) -> GuestReport:
    """The whole report, and in entries the report of each entry of the module."""
    report = _parse(text)
    header: list[str] = []
    segments: list[list[str]] = []
    for line in text.splitlines():
        if line.startswith("entry: "):
            segments.append([])
        (segments[-1] if segments else header).append(line)
    report.entries = [_parse("\n".join(header + segment)) for segment in segments] or [report]
    return report


def _parse(text: str) -> GuestReport:
    report = GuestReport(text, {}, {}, [], None, None)
    for line in text.splitlines():
        tag, separator, rest = line.partition(": ")
        if not separator:
            continue
        words = rest.split()
        if tag == "event" and words:
            report.events.append(Event(words[0], tuple(_fields(words[1:]))))
        elif tag == "state":
            fields = dict(_fields(words))
            report.states[fields.get("when", "?")] = fields
        elif tag == "system":
            fields = dict(_fields(words))
            report.systems[fields.get("when", "?")] = fields
        elif tag == "stray":
            report.strays.append(dict(_fields(words)))
        elif tag == "trap":
            report.trap = rest.strip()
        elif tag == "end":
            report.end = rest.strip()
        elif tag in ("platform", "scenario", "image", "idt", "return", "fault", "hang", "memory", "convention",
                     "forbidden"):
            report.sections[tag] = dict(_fields(words))
    return report
