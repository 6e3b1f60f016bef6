"""The compiler's own frame sizes: the .su files that clang -fstack-usage writes."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "image"))
from linker_map import identifier_of  # noqa: E402


def read_stack_usage(build_dir: pathlib.Path) -> dict[str, tuple[int, str]]:
    """{identifier: (bytes, qualifier)} from every *.su under build_dir; the
    compiler counts pushes and locals, not the return address or the arguments
    pushed for a call."""
    usage = {}
    for path in sorted(build_dir.rglob("*.su")):
        for line in path.read_text(errors="replace").splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1].strip().isdigit():
                name = fields[0].rsplit(":", 1)[-1]
                usage[identifier_of(name)] = (int(fields[1]), fields[2].strip())
    return usage
