#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds everything and runs every test: first the
# normal build, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer. Ends
# with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_format.sh
bash scripts/build.sh dev
(cd build && ctest --output-on-failure -j 2)
bash scripts/build.sh asan
cd build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j 2
