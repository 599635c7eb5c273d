#!/usr/bin/env bash
# The user-path benchmark: builds an optimised bench_upath and runs it.  It
# prints ufill calls a second into a counting device for a polygon, a
# curved outline and an encoded user path, each without the cache, through
# the cache (a hit every time after the first) and at a moving translation.
#   bench/upath/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_upath vm_image >/dev/null
"$build/bench/upath/bench_upath" "$@"
