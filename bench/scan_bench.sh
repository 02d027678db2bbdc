#!/usr/bin/env bash
# Times a full scan of a batch of 2,000 small files in 10 folders through tollbeck-batch, first
# on a fresh batch (every file screened, every folder and place asked of the catalog, every file
# renamed), on one screening thread and on one per core, and then unchanged (everything answered
# by the batch's caches), with hyperfine.
#
#   bench/scan_bench.sh [BUILD_DIR]        (default: build)
#
# The catalog is the fake one on a loopback port. The batch is written under a temporary folder
# and removed afterwards. Prints hyperfine's tables and the time per file of both scans.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
fixtures=$repo/tests/data/media
folders=10
per_folder=200

for program in tollbeck-batch fake-catalog; do
    [[ -x $build/bin/$program ]] || { echo "scan_bench: build $program first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "scan_bench: hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tollbeck-scan-bench.XXXXXX")
catalog_pid=
cleanup() {
    [[ -n $catalog_pid ]] && kill "$catalog_pid" 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

# The pristine batch: capture names as delivered from the field, half JPEG and half TIFF.
pristine=$work/pristine/QRB260501-Bench
mkdir -p "$work/catalog"
for ((f = 1; f <= folders; f++)); do
    item_set=$((300 + f))
    place=$((196300 + f))
    folder=$pristine/media/F$f-Street_$f-OF$item_set
    mkdir -p "$folder"
    for ((n = 1; n <= per_folder; n++)); do
        if ((n % 2)); then
            cp "$fixtures/jpeg-rgb-no-exif.jpg" "$folder/Street_$f-$n-VE-OP$place.jpg"
        else
            cp "$fixtures/tiff-rgb-lzw.tif" "$folder/Street_$f-$n-VI-OP$place.tif"
        fi
    done
    printf '[{"@type":"o:ItemSet","o:id":%d,"o:resource_template":{"o:id":8},"o:title":"Street %d"}]' \
        "$item_set" "$f" >"$work/catalog/item_set_$item_set.json"
    printf '[{"@type":"o:Item","o:id":%d,"o:resource_template":{"o:id":4},"o:item_set":[{"o:id":%d}],"quarn:placeItem":[{"type":"literal","@value":"%d Street %d"}]}]' \
        "$place" "$item_set" "$f" "$f" >"$work/catalog/place_$place.json"
done
# Each copy gets its own description, so that no two files of the batch have the same content and
# none is flagged as a copy of another.
exiftool -q -q -overwrite_original -r '-ImageDescription<FileName' "$pristine/media"

"$build/bin/fake-catalog" --port 0 "$work/catalog" >"$work/catalog.out" &
catalog_pid=$!
for _ in $(seq 100); do
    grep -q '^Catalog API at ' "$work/catalog.out" 2>/dev/null && break
    sleep 0.05
done
url=$(sed -n 's/^Catalog API at //p' "$work/catalog.out")
[[ -n $url ]] || { echo "scan_bench: the fake catalog did not start" >&2; exit 1; }
export TOLLBECK_CATALOG_API_URL=$url

batch=$work/run/QRB260501-Bench
scan="'$build/bin/tollbeck-batch' '$batch' scan >/dev/null"
fresh="rm -rf '$work/run' && mkdir -p '$work/run' && cp -a '$pristine' '$work/run/'"
files=$((folders * per_folder))

# The first scan on one screening thread and on one per core (the default), each with a settings
# file of its own so that the user's cannot interfere.
mkdir -p "$work/config-one/Tollbeck" "$work/config-all"
printf '[General]\nscreening_threads=1\n' >"$work/config-one/Tollbeck/Tollbeck.conf"
export XDG_CONFIG_HOME=$work/config-all
hyperfine --style basic --runs 3 --prepare "$fresh" --export-json "$work/first.json" \
    --command-name "first scan, $files files, one screening thread" \
    "XDG_CONFIG_HOME='$work/config-one' $scan" \
    --command-name "first scan, $files files, one screening thread per core" "$scan"
eval "$fresh"
eval "$scan"
hyperfine --style basic --warmup 1 --runs 10 --export-json "$work/rescan.json" \
    --command-name "unchanged re-scan, $files files" "$scan"

per_file() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[4])]; n=int(sys.argv[2]);
print("%-36s mean %.3f s  =  %.3f ms per file" % (sys.argv[3], r["mean"], r["mean"] * 1000 / n))' \
        "$1" "$files" "$2" "${3:-0}"
}
echo
per_file "$work/first.json" "first scan, one screening thread:" 0
per_file "$work/first.json" "first scan, one thread per core:" 1
per_file "$work/rescan.json" "unchanged re-scan:"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
