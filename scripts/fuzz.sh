#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each in turn.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Seeds come from fuzz/corpus/<target>/ (never written to); the growing corpus lives in
# fuzz-corpus/<target>/ and crash inputs in fuzz-corpus/artifacts/. A target's dictionary,
# fuzz/<target>.dict, is used when present.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
shift || true

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLLBECK_BUILD_TESTS=OFF -DTOLLBECK_BUILD_BENCH=OFF -DTOLLBECK_BUILD_FUZZ=ON >/dev/null
cmake --build build-fuzz -j 2 --target "${targets[@]}"

mkdir -p fuzz-corpus/artifacts
for target in "${targets[@]}"; do
  corpus=fuzz-corpus/$target
  mkdir -p "$corpus" "fuzz/corpus/$target"
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10
           -artifact_prefix="fuzz-corpus/artifacts/$target-")
  if [ -f "fuzz/$target.dict" ]; then options+=(-dict="fuzz/$target.dict"); fi
  echo "== $target for ${seconds}s"
  "build-fuzz/bin/$target" "${options[@]}" "$corpus" "fuzz/corpus/$target"
done
