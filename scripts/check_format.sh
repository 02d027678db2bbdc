#!/usr/bin/env bash
# Fails, naming the files and the command that fixes them, when a C++ file differs from what
# clang-format makes of it under .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
# The layer check's crossing tree is a fixture of includes, not code.
mapfile -d '' files < <(git ls-files -z '*.cpp' '*.h' ':!:tests/build/layers/*')
differ=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || differ+=("$file")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "These files are not formatted as .clang-format says:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "Fix them with: git ls-files '*.cpp' '*.h' ':!:tests/build/layers/*' | xargs clang-format -i" >&2
  exit 1
fi
