#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs, from Debian's archive, the packages the build and the tests need
# and that a fresh Debian 12 machine may lack. Does nothing when all are there;
# else says in one line what it installs and why, then installs it with
# apt-get (through sudo unless run as root). With WAKE_UP_TYPE_NO_INSTALL=1 it
# installs nothing: it names what is missing and the command that would
# install it, and exits 3 (an ERROR: docs/commands.md). With package names (./run gives "python3" to read
# its options), only those.
set -eu

# package:command-or-file that shows it is installed (the last six: EDK II's
# BaseTools and the OVMF platform built from an EDK II tree)
needed="
cmake:/usr/bin/cmake
make:/usr/bin/make
ccache:/usr/bin/ccache
ninja-build:/usr/bin/ninja
clang:/usr/bin/clang++
lld:/usr/bin/lld-link
llvm:/usr/bin/llvm-objdump
g++:/usr/bin/g++
g++-multilib:/usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so
googletest:/usr/src/googletest/CMakeLists.txt
clang-format:/usr/bin/clang-format
clang-tidy:/usr/bin/clang-tidy
cppcheck:/usr/bin/cppcheck
flake8:/usr/bin/flake8
mypy:/usr/bin/mypy
python3:/usr/bin/python3
git:/usr/bin/git
qemu-system-x86:/usr/bin/qemu-system-i386
uefitool-cli:/usr/bin/UEFIExtract
ovmf-ia32:/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
ovmf:/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
mtools:/usr/bin/mcopy
g++-mingw-w64-i686:/usr/bin/i686-w64-mingw32-g++
xz-utils:/usr/bin/xz
build-essential:/usr/share/build-essential/essential-packages-list
gcc-multilib:/usr/share/doc/gcc-multilib
nasm:/usr/bin/nasm
acpica-tools:/usr/bin/iasl
uuid-dev:/usr/include/uuid/uuid.h
"

missing=""
why=""
for entry in $needed; do
    package=${entry%%:*}
    path=${entry#*:}
    if [ $# -gt 0 ]; then
        case " $* " in *" $package "*) ;; *) continue ;; esac
    fi
    [ -e "$path" ] || {
        missing="$missing $package"
        why="$why${why:+, }$package (no $path)"
    }
done

[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo "
if [ "${WAKE_UP_TYPE_NO_INSTALL:-}" = 1 ]; then
    echo "install-deps: missing$missing; WAKE_UP_TYPE_NO_INSTALL=1, so nothing is installed: ${sudo}apt-get install --no-install-recommends$missing" >&2
    exit 3
fi
echo "install-deps: installing from Debian's archive what the build and the tests need and this machine lacks: $why" >&2
as_root() { if [ -z "$sudo" ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -qq
# shellcheck disable=SC2086
as_root apt-get install -y -qq --no-install-recommends $missing >/dev/null
