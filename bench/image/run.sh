#!/usr/bin/env bash
# The image benchmark: builds an optimised bench_image and runs it.  It
# prints images and sample rows a second painted into a counting device: an
# 8-bit gray image from a string, an RGB image from three procedures, and an
# 8-bit Indexed image whose 256 sample colours come from a lookup procedure.
#   bench/image/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_image vm_image >/dev/null
"$build/bench/image/bench_image" "$@"
