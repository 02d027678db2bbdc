#!/usr/bin/env bash
# A folder of 10,000 scans in the window's media table and thumbnail pane: time to first paint,
# time until the pictures in sight are in, the latency of each scroll step and the longest stall
# while the grid is flung from top to bottom, and the memory (resident and peak).
#
#   bench/large_folder_bench.sh [BUILD_DIR] [FILES]        (defaults: build, 10000)
#
# The scans are one 2400 x 1800 JPEG made with netpbm and cjpeg, hard-linked under FILES names,
# so every cell decodes a file of its own from the page cache (the benchmark times the window,
# not the disk). Runs under Xvfb when xvfb-run is present, else on the offscreen platform.
# Everything is written under a temporary folder and removed afterwards.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
files=${2:-10000}
driver=$build/bin/large_folder_bench
[[ -x $driver ]] || { echo "large_folder_bench: build the large_folder_bench target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tollbeck-large-folder.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
folder=$work/QRB260601-Large/media/F1-Street_1-OF301
ppmpat -camo 2400 1800 | cjpeg -quality 90 >"$work/scan.jpg"

# The driver links the scan into the folder under the file names, then shows it.
if command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1920x1200x24" "$driver" "$folder" "$files" "$work/scan.jpg"
else
    QT_QPA_PLATFORM=offscreen "$driver" "$folder" "$files" "$work/scan.jpg"
fi
