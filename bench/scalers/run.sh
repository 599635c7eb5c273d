#!/usr/bin/env bash
# The Type 1 scaler benchmark: builds an optimised bench_scalers and runs it.
# It prints uncached hinted glyphs per second (charstring run and
# rasterising) of a standard font at 100- and 10-pixel ems.
#   bench/scalers/run.sh [seconds per measure] [font file]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_scalers >/dev/null
"$build/bench/scalers/bench_scalers" "$@"
