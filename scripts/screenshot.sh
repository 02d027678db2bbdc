#!/usr/bin/env bash
# Takes the README's picture of the window: the demo batch, scanned against the fake catalog, in
# the window under a virtual X display (Xvfb), saved as docs/window.png. With --mid-scan, the demo
# batch gets a folder of twenty 24-MP masters besides, and the picture (docs/window-scanning.png)
# is taken while the opening scan screens them, its progress in the status bar.
#
#   bash scripts/screenshot.sh [--mid-scan] [OUT.png]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mid_scan=()
if [[ ${1:-} == --mid-scan ]]; then
    mid_scan=(--mid-scan)
    shift
fi
out=${1:-$repo/docs/window$([[ ${#mid_scan[@]} -gt 0 ]] && echo -scanning).png}
bash "$repo/scripts/build.sh" >/dev/null
work=$(mktemp -d)
trap 'kill "${catalog_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$repo/tools/make-demo" "$work" >/dev/null
if [[ ${#mid_scan[@]} -gt 0 ]]; then
    cmake --build "$repo/build" --target screening_floor >/dev/null
    "$repo/build/bin/screening_floor" generate "$work/masters" 20 0 >/dev/null
    # Capture names of the folder's own place, so that the scan renames them as it goes.
    first=$work/QRB260430-Demo/media/Smith_House-OF300
    n=0
    for f in "$work/masters/media/F1-bench"/*.jpg; do
        n=$((n + 1))
        mv "$f" "$first/Master-$n-VE-OP196301.jpg"
    done
fi
"$repo/build/bin/fake-catalog" "$work/catalog" >"$work/catalog.out" &
catalog_pid=$!
for _ in $(seq 100); do
    grep -q "Catalog API at" "$work/catalog.out" 2>/dev/null && break
    sleep 0.1
done
url=$(sed -n 's/^Catalog API at \(http[^ ]*\).*/\1/p' "$work/catalog.out" | head -n 1)
[[ -n $url ]] || { echo "screenshot: the fake catalog did not start" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
# A configuration folder of its own: the picture shows the default layout, whatever the user's.
XDG_CONFIG_HOME=$work/config TOLLBECK_CATALOG_API_URL=$url xvfb-run -a -s "-screen 0 1600x1000x24" \
    "$repo/build/bin/tollbeck-screenshot" "$work/QRB260430-Demo" "$out" "${mid_scan[@]}"
echo "Saved $out"
