#!/usr/bin/env bash
# Takes the README's picture of the window: the demo batch, scanned against the fake catalog, in
# the window under a virtual X display (Xvfb), saved as docs/window.png.
#
#   bash scripts/screenshot.sh [OUT.png]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$repo/docs/window.png}
bash "$repo/scripts/build.sh" >/dev/null
work=$(mktemp -d)
trap 'kill "${catalog_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$repo/tools/make-demo" "$work" >/dev/null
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
    "$repo/build/bin/tollbeck-screenshot" "$work/QRB260430-Demo" "$out"
echo "Saved $out"
