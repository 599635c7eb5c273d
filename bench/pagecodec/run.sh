#!/usr/bin/env bash
# The page codec benchmark: builds an optimised bench_pagecodec and runs it.
# On a Letter colour page at 600 dpi of text and one of images (made with
# netpbm) it prints the raster bytes per second of the encoder, of the
# expander, of the copier's ink limit and of a page squeezed into a buffer that forces the lossy stage.
#   bench/pagecodec/run.sh [seconds per measure]      (default 2)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_pagecodec >/dev/null
"$build/bench/pagecodec/bench_pagecodec" "$@"
