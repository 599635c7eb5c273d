#!/usr/bin/env bash
# The run-array band benchmark: builds an optimised bench_runbands and runs
# it.  It prints the time to paint a 128-line band of the copier's width
# with glyph-sized marks into run rows, left to right and in random order.
#   bench/runbands/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_runbands >/dev/null
"$build/bench/runbands/bench_runbands" "$@"
