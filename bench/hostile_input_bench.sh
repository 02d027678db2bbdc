#!/usr/bin/env bash
# Peak memory and time of every crafted file of the hostile-input tests through tollbeck-inspect
# (which screens the file as a scan does, then inspects it), and of a catalog answer of 1.5 GB
# and one that drips a byte every half second through tollbeck-lookup against the fake catalog.
#
#   bench/hostile_input_bench.sh [BUILD_DIR [PROGRAMS_DIR]]      (default: build, BUILD_DIR/bin)
#
# PROGRAMS_DIR may hold the tollbeck-inspect and tollbeck-lookup of another build (an older
# version, to compare with); the crafted files and the fake catalog always come from BUILD_DIR.
# Each run is capped at MEMORY_LIMIT_KB of address space (default 12 GB) and TIME_LIMIT_S
# seconds (default 300) so that an unbounded reader cannot take the machine down with it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
programs=$(cd "${2:-$build/bin}" && pwd)
memory_limit_kb=${MEMORY_LIMIT_KB:-12582912}
time_limit_s=${TIME_LIMIT_S:-300}

for program in "$build/bin/write_hostile_inputs" "$build/bin/fake-catalog" \
               "$programs/tollbeck-inspect" "$programs/tollbeck-lookup"; do
    [[ -x $program ]] || { echo "hostile_input_bench: build $program first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tollbeck-hostile-bench.XXXXXX")
catalog_pid=
cleanup() {
    [[ -n $catalog_pid ]] && kill "$catalog_pid" 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

# One bounded run: prints wall seconds, peak resident MB and how it ended.
measure() {
    local label=$1
    shift
    local status=0
    ( ulimit -v "$memory_limit_kb"
      exec /usr/bin/time -f '%e %M' -o "$work/time" timeout "$time_limit_s" "$@" \
          >"$work/out" 2>&1 ) || status=$?
    local wall rss
    read -r wall rss < <(tail -n 1 "$work/time")
    local ended=ok
    ((status == 124)) && ended="stopped after ${time_limit_s} s"
    ((status != 0 && status != 124)) && ended="exit $status"
    printf '| %-26s | %8s | %8d | %s |\n' "$label" "$wall" "$((rss / 1024))" "$ended"
}

"$build/bin/write_hostile_inputs" "$work/files" >/dev/null
echo "| input | wall s | peak MB | ended |"
echo "|---|---:|---:|---|"
for file in "$work"/files/*; do
    measure "$(basename "$file")" "$programs/tollbeck-inspect" "$file"
done

# The fake catalog prints its address on its first line.
"$build/bin/fake-catalog" --oversized 1=1500000000 --drip 2=500 \
    "$repo/tests/data/catalog/place_196223.json" >"$work/catalog.out" &
catalog_pid=$!
for _ in $(seq 50); do
    grep -q 'http://' "$work/catalog.out" 2>/dev/null && break
    sleep 0.1
done
url=$(grep -o 'http://[^ ]*' "$work/catalog.out" | head -n 1)
export TOLLBECK_CATALOG_API_URL=$url
measure "catalog answer of 1.5 GB" "$programs/tollbeck-lookup" place 1
measure "catalog answer dripping" "$programs/tollbeck-lookup" place 2
