#!/usr/bin/env bash
# The fill benchmark: builds an optimised bench_fill and runs it.  It prints
# fills and trapezoids a second into a counting device for a 1000-vertex
# star (the edge walker), small curved shapes (the run filler), a rectfill
# of 1000 rectangles and an image outline scaled far past the page, cut to
# the page.
#   bench/fill/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_fill vm_image >/dev/null
"$build/bench/fill/bench_fill" "$@"
