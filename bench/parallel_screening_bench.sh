#!/usr/bin/env bash
# Screening a folder of large masters on one thread and on every core, against the floor of
# decoding the same files with djpeg and tiffinfo and starting ExifTool once per file: one run
# prints the three on the same folder, with each one's ratio to the floor.
#
#   bench/parallel_screening_bench.sh [JPEGS [TIFFS [ROUNDS [WORK_DIR]]]]
#
# Writes JPEGS baseline JPEGs of 24 MP (default 16) and TIFFS RGB TIFFs of 50 MP with LZW
# (default 4) into WORK_DIR (default: a new folder under /var/tmp; an existing one is reused).
# The three are measured in turn ROUNDS times (default 3), alternating so that a change of load
# on a shared machine falls on each alike, and each one's best round is reported. Wall-clock
# seconds are what a pool saves; CPU seconds (user + system, children included) show that it
# does no more work. Needs djpeg, tiffinfo, exiftool and GNU time (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

jpegs=${1:-16}
tiffs=${2:-4}
rounds=${3:-3}
work=${4:-$(mktemp -d /var/tmp/parallel_screening.XXXXXX)}
batch=$work/QRB260101-Bench
folder=$batch/media/F1-bench
scratch=$(mktemp -d /dev/shm/parallel_screening.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

cmake --build build --target screening_floor >/dev/null
driver=build/bin/screening_floor

if [ ! -d "$folder" ]; then
  echo "Generating $jpegs JPEGs of 24 MP and $tiffs LZW TIFFs of 50 MP in $folder ..."
  "$driver" generate "$batch" "$jpegs" "$tiffs"
fi
cat "$folder"/* >/dev/null  # warm the page cache for every run alike

# Runs a command under GNU time; sets wall and cpu (user + system, children included).
measure() {
  /usr/bin/time -f "%e %U %S" -o "$scratch/times" "$@" >"$scratch/out"
  read -r wall user sys <"$scratch/times"
  cpu=$(echo "$user + $sys" | bc -l)
}
floor=(bash -c 'for f in "$1"/*.jpg; do djpeg -outfile /dev/null "$f"; done
                for f in "$1"/*.tif; do tiffinfo -D "$f" >/dev/null; done
                for f in "$1"/*; do exiftool -json -n "$f" >/dev/null; done' _ "$folder")
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }

floor_wall=999999 floor_cpu=999999 serial_wall=999999 serial_cpu=999999 pool_wall=999999 pool_cpu=999999
serial_out= pool_out=
for ((round = 1; round <= rounds; round++)); do
  measure "${floor[@]}"
  floor_wall=$(min "$floor_wall" "$wall") floor_cpu=$(min "$floor_cpu" "$cpu")
  measure "$driver" screen "$batch" --pool 1
  serial_wall=$(min "$serial_wall" "$wall") serial_cpu=$(min "$serial_cpu" "$cpu")
  serial_out=$(grep -E '^(files|accepted)=' "$scratch/out" | tr '\n' ' ')
  measure "$driver" screen "$batch" --pool 0
  pool_wall=$(min "$pool_wall" "$wall") pool_cpu=$(min "$pool_cpu" "$cpu")
  pool_out=$(grep -E '^(files|accepted)=' "$scratch/out" | tr '\n' ' ')
done

ratio() { echo "scale=2; $1 / $2" | bc -l; }
cat <<REPORT

Screening $jpegs JPEGs of 24 MP and $tiffs LZW TIFFs of 50 MP, best of $rounds alternating rounds
                                        wall s    CPU s   wall / floor
floor (djpeg, tiffinfo -D, exiftool)  $(printf '%8.2f %8.2f' "$floor_wall" "$floor_cpu")
screening on one thread               $(printf '%8.2f %8.2f %10s' "$serial_wall" "$serial_cpu" "$(ratio "$serial_wall" "$floor_wall")")
screening on $(nproc) threads                $(printf '%8.2f %8.2f %10s' "$pool_wall" "$pool_cpu" "$(ratio "$pool_wall" "$floor_wall")")
results: one thread: ${serial_out}| pool: ${pool_out}
load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores
REPORT
