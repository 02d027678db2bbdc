#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh            -> build/       (warnings as errors)
#   scripts/build.sh asan       -> build-asan/  (AddressSanitizer + UndefinedBehaviorSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-dev}
jobs=$(nproc 2>/dev/null || echo 2)
case "$flavour" in
  dev)  dir=build;      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLBECK_WERROR=ON) ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DTOLLBECK_WERROR=ON -DTOLLBECK_SANITIZE=ON -DTOLLBECK_BUILD_BENCH=OFF) ;;
  *) echo "unknown flavour: $flavour (dev or asan)" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G "Unix Makefiles" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
