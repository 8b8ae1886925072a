#!/usr/bin/env bash
# Preparing a 20-page 200 dpi TIFF for sending, side by side in one run:
#   cvfax-faxprep      the project's preparation (thumbnails, 1728 x 2255 canvas, 204 x 196, Group 4)
#   convert            ImageMagick doing the same work
#   tiffcp -c g4       recompression only: the floor
# Prints pages a second for each and the ratios. RUNS sets the repetitions (default 5); the best
# run of each counts. Installs ImageMagick on first use (Debian's package), nothing else.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${RUNS:-5}"
pages=20

if [ ! -x /usr/bin/convert ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends imagemagick >/dev/null \
    || { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends imagemagick >/dev/null; }
fi
command -v tiffcp >/dev/null || { echo "compare.sh: tiffcp missing (scripts/setup installs it)" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build build/release -j4 --target cvfax-faxprep >/dev/null
prep=build/release/bench/fax/cvfax-faxprep

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$prep" sample "$work/in.tif" "$pages"

best() {  # best wall time in seconds of a command over $runs runs
  local best_ns=0 t0 t1 ns
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
    ns=$((t1 - t0))
    if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}

ours=$(best "$prep" prepare "$work/in.tif" "$work/ours.tif")
im=$(best /usr/bin/convert "$work/in.tif" -units PixelsPerInch -extent 1728x2255 -density 204x196 \
  -compress Group4 "$work/im.tif")
cp=$(best tiffcp -c g4 "$work/in.tif" "$work/cp.tif")

# Check that every run really produced 20 pages (a failure would make a fast time meaningless).
for f in ours im cp; do
  n=$(tiffinfo "$work/$f.tif" 2>/dev/null | grep -c '^TIFF Directory')
  [ "$n" -eq "$pages" ] || { echo "compare.sh: $f wrote $n pages, not $pages" >&2; exit 1; }
done

python3 - "$pages" "$ours" "$im" "$cp" <<'PY'
import sys
pages = int(sys.argv[1]); ours, im, cp = (int(v) / 1e9 for v in sys.argv[2:])
for name, t in (("cvfax-faxprep", ours), ("convert", im), ("tiffcp -c g4", cp)):
    print(f"{name:15s} {t*1000:8.1f} ms  {pages / t:8.1f} pages/s")
print(f"convert / ours: {im / ours:5.2f}x  (target: at least 3x)")
print(f"ours / tiffcp:  {ours / cp:5.2f}x  (target: at most 1.5x)")
PY
