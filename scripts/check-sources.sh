#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Format of every C++ file, and clang-tidy and cppcheck on the module's own
# sources as the host tests and the firmware image compile them; flake8 and
# mypy on every Python file, with the settings of setup.cfg.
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

echo "== flake8"
flake8

echo "== mypy"
# shellcheck disable=SC2046
mypy $(git ls-files --cached --others --exclude-standard '*.py')

echo "== imports: scripts/ and tests/ apart, the platforms and the product apart from the tests, the product apart from the platforms, tests/image apart from the format library"
crossing=$(
    git grep --untracked -l -E '^\s*(from|import) tests(\.|\s)' -- 'scripts/*.py' 'firmware/*.py' 'platforms/*.py' |
        sed 's/$/ imports tests/'
    git grep --untracked -l -E '^\s*(from|import) platforms(\.|\s)' -- 'firmware/*.py' | sed 's/$/ imports platforms/'
    git grep --untracked -l -E '^\s*(from|import) scripts(\.|\s)' -- 'tests/*.py' 'firmware/*.py' 'platforms/*.py' | sed 's/$/ imports scripts/'
    git grep --untracked -l -E '^\s*(from|import) firmware\.formats' -- 'tests/image/*.py' | sed 's/$/ imports firmware.formats/'
)
if [ -n "$crossing" ]; then
    printf '%s\n' "$crossing"
    exit 1
fi

echo "== licence line"
unlicensed=$(git ls-files --cached --others --exclude-standard |
    grep -v -E '(\.md|\.json|^LICENSE|^\.gitignore|run_usage\.txt)$' |
    while read -r file; do
        head -n 3 "$file" | grep -q 'SPDX-License-Identifier: BSD-2-Clause-Patent' || echo "$file"
    done)
if [ -n "$unlicensed" ]; then
    printf 'no SPDX-License-Identifier line in its first three lines: %s\n' $unlicensed
    exit 1
fi

echo "== ./run --help lists every option"
python3 -B -c '
import sys
from platforms.emulator.boot_resume import option_parser
from platforms.real_firmware import real_s3
from platforms.run_options import undocumented_options
missing = undocumented_options(option_parser()) + undocumented_options(real_s3.option_parser())
if missing:
    sys.exit("platforms/run_usage.txt does not list: " + ", ".join(missing))
'
