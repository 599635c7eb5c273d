#!/usr/bin/env bash
# The band benchmark: builds an optimised bench_band and runs it.  It prints
# the time of a Letter page of small glyph-sized marks and sloped
# trapezoids painted directly on the page raster and the time of the same
# marks recorded on a display list and painted band by band (128 lines),
# and their ratio.
#   bench/band/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_band >/dev/null
"$build/bench/band/bench_band" "$@"
