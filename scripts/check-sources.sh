#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Format of every C++ file, and clang-tidy and cppcheck on the module's own
# sources as the host tests and the firmware image compile them.
set -eu
cd "$(dirname "$0")/.."

MODULE_SOURCES="wake_up_type/wake_up_type.cpp legacy_region/legacy_region.cpp pei_access/pei_access.cpp"

echo "== clang-format"
unformatted=0
for file in $(git ls-files --cached --others --exclude-standard '*.cpp' '*.h'); do
    if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
        echo "not formatted (clang-format -i $file)"
        unformatted=1
    fi
done
[ "$unformatted" -eq 0 ]

for build in build/host build/ia32; do
    echo "== clang-tidy ($build)"
    # shellcheck disable=SC2086
    if ! findings=$(clang-tidy -p "$build" --quiet $MODULE_SOURCES 2>&1); then
        printf '%s\n' "$findings" | grep -v 'warnings generated'
        exit 1
    fi
done

echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
    --inline-suppr --quiet --suppress=missingIncludeSystem -I . -I processor/ia32 \
    wake_up_type legacy_region pei_access processor/ia32
