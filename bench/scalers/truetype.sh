#!/usr/bin/env bash
# The TrueType scaler benchmark: builds an optimised bench_truetype and runs
# it.  It prints hinted outlines a second of DejaVu Sans at a 100-pixel em.
#   bench/scalers/truetype.sh [seconds] [font file]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_truetype >/dev/null
"$build/bench/scalers/bench_truetype" "$@"
