#!/usr/bin/env bash
# The stroke benchmark: builds an optimised bench_stroke and runs it.  It
# prints strokes and trapezoids a second into a counting device for long
# polylines with miter and round joins, curves, dashes, zero width, and a
# uniform and a non-uniform matrix.
#   bench/stroke/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_stroke vm_image >/dev/null
"$build/bench/stroke/bench_stroke" "$@"
