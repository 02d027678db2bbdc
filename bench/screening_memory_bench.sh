#!/usr/bin/env bash
# Peak resident memory of a first scan of one folder of four 100-megapixel progressive 4:4:4
# JPEGs on two screening threads. libjpeg keeps every DCT coefficient of a progressive file until
# its last scan (about 600 MB here), so this is where the screening pool's memory budget shows.
#
#   bench/screening_memory_bench.sh [BUILD_DIR]        (default: build)
#
# The pictures are made with netpbm and cjpeg, the catalog is the fake one on a loopback port;
# everything is written under a temporary folder and removed afterwards. Prints GNU time's
# maximum resident set size and the wall time of the scan.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
for program in tollbeck-batch fake-catalog; do
    [[ -x $build/bin/$program ]] || { echo "screening_memory_bench: build $program first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tollbeck-memory-bench.XXXXXX")
catalog_pid=
cleanup() {
    [[ -n $catalog_pid ]] && kill "$catalog_pid" 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

item_set=301
place=196301
folder=$work/QRB260501-Memory/media/F1-Street_1-OF$item_set
mkdir -p "$folder" "$work/catalog"
ppmpat -camo 2000 2000 >"$work/tile.ppm"
pnmtile 10000 10000 "$work/tile.ppm" | cjpeg -progressive -sample 1x1 -quality 85 >"$work/master.jpg"
for n in 1 2 3 4; do
    # A comment of its own, so that no file is flagged as a copy of another.
    wrjpgcom -comment "master $n" "$work/master.jpg" >"$folder/Street_1-$n-VE-OP$place.jpg"
done
printf '[{"@type":"o:ItemSet","o:id":%d,"o:resource_template":{"o:id":8},"o:title":"Street 1"}]' \
    "$item_set" >"$work/catalog/item_set_$item_set.json"
printf '[{"@type":"o:Item","o:id":%d,"o:resource_template":{"o:id":4},"o:item_set":[{"o:id":%d}],"quarn:placeItem":[{"type":"literal","@value":"1 Street 1"}]}]' \
    "$place" "$item_set" >"$work/catalog/place_$place.json"

"$build/bin/fake-catalog" --port 0 "$work/catalog" >"$work/catalog.out" &
catalog_pid=$!
for _ in $(seq 100); do
    grep -q '^Catalog API at ' "$work/catalog.out" 2>/dev/null && break
    sleep 0.05
done
url=$(sed -n 's/^Catalog API at //p' "$work/catalog.out")
[[ -n $url ]] || { echo "screening_memory_bench: the fake catalog did not start" >&2; exit 1; }
export TOLLBECK_CATALOG_API_URL=$url
mkdir -p "$work/config/Tollbeck"
printf '[General]\nscreening_threads=2\n' >"$work/config/Tollbeck/Tollbeck.conf"
export XDG_CONFIG_HOME=$work/config

/usr/bin/time -f '%M %e' -o "$work/time.out" \
    "$build/bin/tollbeck-batch" "$work/QRB260501-Memory" scan >"$work/scan.out"
read -r peak_kb wall <"$work/time.out"
echo "4 progressive 4:4:4 JPEGs of 100 MP ($(stat -c %s "$work/master.jpg") bytes each), 2 screening threads:"
echo "  peak RSS $((peak_kb / 1024)) MB, wall ${wall} s"
