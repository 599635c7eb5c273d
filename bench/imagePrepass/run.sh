#!/usr/bin/env bash
# The image prepass benchmark: builds an optimised bench_imagePrepass and
# runs it.  It prints samples per second of unpacking 1, 2, 4 and 12-bit
# rows to bytes (apart and in place) and of enlarging gray and RGB pieces
# 2 and 4 times each way.
#   bench/imagePrepass/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_imagePrepass >/dev/null
"$build/bench/imagePrepass/bench_imagePrepass" "$@"
