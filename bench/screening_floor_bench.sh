#!/usr/bin/env bash
# Screening a folder of large masters against its floor: what decoding the same files with
# djpeg and tiffcp and starting ExifTool once per file cost on their own. Screening must cost no
# more than 1.2 times that floor.
#
#   bench/screening_floor_bench.sh [JPEGS [TIFFS [WORK_DIR]]]
#
# Writes JPEGS baseline JPEGs of 24 MP (default 200) and TIFFS RGB TIFFs of 50 MP with LZW
# (default 50) into WORK_DIR (default: a new folder under /var/tmp, about 5 GB for the defaults;
# an existing WORK_DIR is reused), then measures, each on a warm page cache:
#   floor      djpeg and tiffcp decoding every file, and one exiftool -json -n per file
#              (tiffinfo -D, which decodes without writing anything, is shown as well and the
#              cheaper of the two TIFF decoders is taken)
#   screening  the screening service on an empty file cache, starting ExifTool once per image
#   prefetch   the same with the folder's tags read ahead in one ExifTool run per 100 files
#   split      screening again, each file then decoded once more on its own, to split
#              screening's time into decoding, ExifTool and everything else under the same load
# Wall-clock and CPU seconds (user + system, children included) are reported: on a machine
# shared with other work the CPU figures are the steadier. Needs djpeg (libjpeg-turbo-progs),
# tiffcp and tiffinfo (libtiff-tools), exiftool and GNU time; see scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

jpegs=${1:-200}
tiffs=${2:-50}
work=${3:-$(mktemp -d /var/tmp/screening_floor.XXXXXX)}
batch=$work/QRB260101-Bench
folder=$batch/media/F1-bench
scratch=$(mktemp -d /dev/shm/screening_floor.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

cmake --build build --target screening_floor >/dev/null
driver=build/bin/screening_floor

echo "Generating $jpegs JPEGs of 24 MP and $tiffs LZW TIFFs of 50 MP in $folder ..."
"$driver" generate "$batch" "$jpegs" "$tiffs"
cat "$folder"/* >/dev/null  # warm the page cache for every run alike

# Runs a command under GNU time; sets wall, cpu (user + system, children included) and rss (kB,
# the largest process).
measure() {
  local times=$scratch/times
  /usr/bin/time -f "%e %U %S %M" -o "$times" "$@" >"$scratch/out"
  read -r wall user sys rss <"$times"
  cpu=$(echo "$user + $sys" | bc -l)
}
value() { sed -n "s/^$1=//p" "$scratch/out"; }

measure bash -c 'for f in "$1"/*.jpg; do djpeg -outfile /dev/null "$f"; done' _ "$folder"
jpeg_wall=$wall jpeg_cpu=$cpu floor_rss=$rss
measure bash -c 'for f in "$1"/*.tif; do tiffcp -c none "$f" "$2/copy.tif"; done' _ "$folder" "$scratch"
tiffcp_wall=$wall tiffcp_cpu=$cpu
[ "$rss" -gt "$floor_rss" ] && floor_rss=$rss
rm -f "$scratch/copy.tif"
measure bash -c 'for f in "$1"/*.tif; do tiffinfo -D "$f" >/dev/null; done' _ "$folder"
tiffinfo_wall=$wall tiffinfo_cpu=$cpu
[ "$rss" -gt "$floor_rss" ] && floor_rss=$rss
measure bash -c 'for f in "$1"/*; do exiftool -json -n "$f" >/dev/null; done' _ "$folder"
exif_wall=$wall exif_cpu=$cpu
[ "$rss" -gt "$floor_rss" ] && floor_rss=$rss

tiff_wall=$(echo "if ($tiffinfo_wall < $tiffcp_wall) $tiffinfo_wall else $tiffcp_wall" | bc -l)
tiff_cpu=$(echo "if ($tiffinfo_cpu < $tiffcp_cpu) $tiffinfo_cpu else $tiffcp_cpu" | bc -l)
floor_wall=$(echo "$jpeg_wall + $tiff_wall + $exif_wall" | bc -l)
floor_cpu=$(echo "$jpeg_cpu + $tiff_cpu + $exif_cpu" | bc -l)

measure "$driver" screen "$batch"
screen_wall=$wall screen_cpu=$cpu screen_rss=$rss
screen_exif=$(value exiftool_seconds) files=$(value files) megapixels=$(value megapixels) accepted=$(value accepted)
measure "$driver" screen "$batch" --prefetch
prefetch_wall=$wall prefetch_cpu=$cpu prefetch_rss=$rss prefetch_exif=$(value exiftool_seconds)
measure "$driver" screen "$batch" --split
split_wall=$(value seconds) split_exif=$(value exiftool_seconds) split_decode=$(value decode_seconds)
split_cpu=$(echo "$(value screening_cpu_seconds) + $(value exiftool_cpu_seconds)" | bc -l)
split_exif_cpu=$(value exiftool_cpu_seconds) split_decode_cpu=$(value decode_cpu_seconds)

mb=$(du -sm "$folder" | cut -f1)
ratio() { echo "scale=2; $1 / $2" | bc -l; }
share() { echo "scale=0; 100 * $1 / $2" | bc -l; }
percent() { share "$1" "$2" | sed 's/^-.*/0/'; }  # measurement noise can push a remainder below 0
rate() { echo "scale=1; $1 / $2" | bc -l; }
rest_wall=$(echo "$split_wall - $split_decode - $split_exif" | bc -l)
rest_cpu=$(echo "$split_cpu - $split_decode_cpu - $split_exif_cpu" | bc -l)

cat <<EOF

Screening benchmark: $files files ($jpegs JPEG of 24 MP, $tiffs TIFF/LZW of 50 MP), $megapixels MP, $mb MB; $accepted accepted
                                   wall s    CPU s   files/s    MP/s   peak RSS
floor: djpeg                     $(printf '%8.1f %8.1f' "$jpeg_wall" "$jpeg_cpu")
floor: tiffcp -c none            $(printf '%8.1f %8.1f' "$tiffcp_wall" "$tiffcp_cpu")
floor: tiffinfo -D               $(printf '%8.1f %8.1f' "$tiffinfo_wall" "$tiffinfo_cpu")
floor: exiftool once per file    $(printf '%8.1f %8.1f' "$exif_wall" "$exif_cpu")
floor (decode + ExifTool)        $(printf '%8.1f %8.1f %9.2f %7.1f %7d kB' "$floor_wall" "$floor_cpu" "$(rate "$files" "$floor_wall")" "$(rate "$megapixels" "$floor_wall")" "$floor_rss")
screening, ExifTool per image    $(printf '%8.1f %8.1f %9.2f %7.1f %7d kB' "$screen_wall" "$screen_cpu" "$(rate "$files" "$screen_wall")" "$(rate "$megapixels" "$screen_wall")" "$screen_rss")
screening, tags prefetched       $(printf '%8.1f %8.1f %9.2f %7.1f %7d kB' "$prefetch_wall" "$prefetch_cpu" "$(rate "$files" "$prefetch_wall")" "$(rate "$megapixels" "$prefetch_wall")" "$prefetch_rss")

load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores
screening / floor: $(ratio "$screen_wall" "$floor_wall") wall, $(ratio "$screen_cpu" "$floor_cpu") CPU (limit 1.20); with prefetch $(ratio "$prefetch_wall" "$floor_wall") wall, $(ratio "$prefetch_cpu" "$floor_cpu") CPU
screening time (ExifTool per image), wall: decoding $(percent "$split_decode" "$split_wall") %, ExifTool $(percent "$split_exif" "$split_wall") %, everything else $(percent "$rest_wall" "$split_wall") %
screening time (ExifTool per image), CPU:  decoding $(percent "$split_decode_cpu" "$split_cpu") %, ExifTool $(percent "$split_exif_cpu" "$split_cpu") %, everything else $(percent "$rest_cpu" "$split_cpu") %
ExifTool with prefetch: $(printf '%.1f' "$prefetch_exif") s instead of $(printf '%.1f' "$screen_exif") s
EOF
echo "Files kept in $work"
