#!/usr/bin/env bash
# The TrueType scaler benchmark: builds an optimised bench_truetype and runs
# it.  It prints hinted outlines a second of DejaVu Sans at a 100-pixel em;
# with "bitmaps" first, hinted bitmaps a second through the scaler interface.
#   bench/scalers/truetype.sh [bitmaps] [seconds] [font file]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
program=bench_truetype
if [ "${1:-}" = bitmaps ]; then program=bench_truetype_bitmaps; shift; fi
cmake --build "$build" --target "$program" >/dev/null
"$build/bench/scalers/$program" "$@"
