#!/usr/bin/env bash
# The marking benchmark: builds an optimised bench_device and runs it.  It
# prints the whole-page fill against a plain memory fill, and the rates of
# sloped trapezoids, glyph masks and run-table rows on a Letter page raster
# of 32 bits a pixel.
#   bench/device/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_device >/dev/null
"$build/bench/device/bench_device" "$@"
