#!/usr/bin/env bash
# The halftone screen benchmark: builds an optimised bench_halftone and runs
# it.  For 60 lpi accurate screens at 600 dpi at three angles, with the
# built-in cosine dot and the same spot function in PostScript, it prints
# the time of a first build, of a screen-cache hit (the screen still in
# use) and of a hit on the disk store (the screen read back), and the
# ratio of the first build to the cache hit (the target is 10 or more).
#   bench/halftone/run.sh [repetitions]      (default 20)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_halftone >/dev/null
"$build/bench/halftone/bench_halftone" "$@"
