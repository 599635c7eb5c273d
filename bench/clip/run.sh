#!/usr/bin/env bash
# The clip benchmark: builds an optimised bench_clip and runs it.  It prints
# the seconds a clip of 20,000 and of 80,000 small squares and circles (and
# of squares on a grid, overlapping and reaching over the page's edge), with
# a rectfill of the page through it, takes in a counting device, the same
# for the paths filled, and the ratio of the two counts' times.
#   bench/clip/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_clip vm_image >/dev/null
"$build/bench/clip/bench_clip" "$@"
