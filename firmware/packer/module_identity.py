# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads firmware/module_identity.txt: the PEIM's name, its FFS file GUIDs and version."""

import pathlib
import re

from firmware.formats.guid import guid_bytes

REQUIRED_KEYS = ("BASE_NAME", "FILE_GUID", "TE_FILE_GUID", "VERSION_STRING", "BUILD_NUMBER")
# BASE_NAME becomes a C name and a file name in an EDK II build.
_BASE_NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
# Two to four decimal components: what CMake's project(VERSION) takes, and a
# plain string in the INF and the Version section.
_VERSION = re.compile(r"^(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){1,3}$")
_BUILD_NUMBER = re.compile(r"^(0|[1-9][0-9]{0,4})$")
# The build number of every Version section GenFds makes from an FDF rule: it
# passes no build number to GenSec, whatever the rule's BUILD_NUM says.
EDK2_BUILD_NUMBER = 0


def read_identity(path: pathlib.Path) -> dict[str, str]:
    """Returns {key: value} for the KEY=VALUE lines; '#' starts a comment."""
    identity: dict[str, str] = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        key, separator, value = line.partition("=")
        if not separator:
            raise ValueError(f"{path}:{number}: expected KEY=VALUE, got {line!r}")
        identity[key.strip()] = value.strip()
    missing = [key for key in REQUIRED_KEYS if not identity.get(key)]
    if missing:
        raise ValueError(f"{path}: missing {', '.join(missing)}")
    if not _BASE_NAME.match(identity["BASE_NAME"]):
        raise ValueError(f"{path}: BASE_NAME {identity['BASE_NAME']!r} is not a C identifier")
    guid_bytes(identity["FILE_GUID"])  # raises on a malformed GUID
    guid_bytes(identity["TE_FILE_GUID"])
    if not _VERSION.match(identity["VERSION_STRING"]):
        raise ValueError(f"{path}: VERSION_STRING {identity['VERSION_STRING']!r} is not major.minor[.patch[.tweak]]")
    if not _BUILD_NUMBER.match(identity["BUILD_NUMBER"]) or int(identity["BUILD_NUMBER"]) > 0xFFFF:
        raise ValueError(f"{path}: BUILD_NUMBER {identity['BUILD_NUMBER']!r} is not a decimal number from 0 to 65535")
    if int(identity["BUILD_NUMBER"]) != EDK2_BUILD_NUMBER:
        raise ValueError(f"{path}: BUILD_NUMBER {identity['BUILD_NUMBER']} would make the FFS files' Version section "
                         f"differ from the one EDK II's GenFds makes from the rules, which always says build "
                         f"{EDK2_BUILD_NUMBER}")
    if identity["FILE_GUID"].upper() == identity["TE_FILE_GUID"].upper():
        raise ValueError(f"{path}: the PE32 and the TE file need GUIDs of their own, not both {identity['FILE_GUID']}")
    return identity


def release_title(identity: dict[str, str]) -> str:
    """The module and its version, as the shipped INF and rules file name them."""
    return f"{identity['BASE_NAME']} {identity['VERSION_STRING']}"
