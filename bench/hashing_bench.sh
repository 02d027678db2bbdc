#!/usr/bin/env bash
# What taking the SHA-256 of every master costs the first scan: the screening benchmark's folder
# screened on an empty file cache with the tags prefetched, as a scan does, with and without
# hashing, the two alternating so that both meet the same load. Hashing must add less than 10 %.
#
#   bench/hashing_bench.sh [JPEGS [TIFFS [ROUNDS [WORK_DIR]]]]
#
# Writes JPEGS 24 MP JPEGs (default 40) and TIFFS 50 MP LZW TIFFs (default 10) with the
# screening benchmark's generator into WORK_DIR (default: a new folder under /var/tmp, reused
# when given), then runs ROUNDS rounds (default 3) of one screening with hashing and one without,
# on a warm page cache. Reports the median wall-clock and CPU seconds of each and the difference.
set -euo pipefail
cd "$(dirname "$0")/.."

jpegs=${1:-40}
tiffs=${2:-10}
rounds=${3:-3}
work=${4:-$(mktemp -d /var/tmp/hashing_bench.XXXXXX)}
batch=$work/QRB260101-Bench
folder=$batch/media/F1-bench

cmake --build build --target screening_floor >/dev/null
driver=build/bin/screening_floor
if [ ! -d "$folder" ]; then
  echo "Generating $jpegs JPEGs of 24 MP and $tiffs LZW TIFFs of 50 MP in $folder ..."
  "$driver" generate "$batch" "$jpegs" "$tiffs"
fi
cat "$folder"/* >/dev/null

times=$(mktemp)
trap 'rm -f "$times"' EXIT
hashed_wall=() hashed_cpu=() plain_wall=() plain_cpu=()
for ((i = 0; i < rounds; i++)); do
  for mode in --prefetch --no-hash; do
    /usr/bin/time -f "%e %U %S" -o "$times" "$driver" screen "$batch" "$mode" >/dev/null
    read -r wall user sys <"$times"
    cpu=$(echo "$user + $sys" | bc -l)
    if [ "$mode" = --prefetch ]; then hashed_wall+=("$wall") hashed_cpu+=("$cpu")
    else plain_wall+=("$wall") plain_cpu+=("$cpu"); fi
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
hw=$(median "${hashed_wall[@]}") hc=$(median "${hashed_cpu[@]}")
pw=$(median "${plain_wall[@]}") pc=$(median "${plain_cpu[@]}")
mb=$(du -sm "$folder" | cut -f1)
cat <<REPORT

First scan of $(ls "$folder" | wc -l) files ($mb MB), median of $rounds alternating rounds
                       wall s    CPU s
without hashing      $(printf '%8.2f %8.2f' "$pw" "$pc")
with SHA-256         $(printf '%8.2f %8.2f' "$hw" "$hc")
hashing adds: $(echo "scale=1; 100 * ($hw - $pw) / $pw" | bc -l) % wall, $(echo "scale=1; 100 * ($hc - $pc) / $pc" | bc -l) % CPU (limit 10 %)
load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores
REPORT
echo "Files kept in $work"
