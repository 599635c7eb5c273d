#!/usr/bin/env bash
# The Ethernet driver's receive benchmark: builds an optimised bench_ether and
# runs it.  It prints how many received frames a second the interrupt's
# classification and hand-off (copy into a driver buffer, the stack's hook)
# serve, for short and full-size frames of each delivered class.
#   bench/ether/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_ether >/dev/null
"$build/bench/ether/bench_ether" "$@"
