#!/usr/bin/env bash
# The paint model benchmark: builds an optimised bench_paint and runs it.
# For a CMYK halftoned raster at 8 bits a pixel and four screens of
# different sizes it prints the time of one set-colour call for a colour
# met before (gray tiles and the combined pattern reused), for new colours
# (component patterns from the gray-tile cache, combined anew), and for a
# direct-pixel CMYK raster.
#   bench/paint/run.sh [calls]      (default 200000)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_paint >/dev/null
"$build/bench/paint/bench_paint" "$@"
