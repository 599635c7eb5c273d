#!/usr/bin/env bash
# The flattening benchmark: builds an optimised bench_flatten and runs it.
# It prints curves flattened per second (16.16 and float paths) and arcs
# built per second.
#   bench/flatten/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_flatten >/dev/null
"$build/bench/flatten/bench_flatten" "$@"
