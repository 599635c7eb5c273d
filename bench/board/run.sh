#!/usr/bin/env bash
# The board's clock benchmark: builds an optimised bench_board and runs it.
# It prints how many simulated seconds of the system clock's interrupts the
# host serves per second, unscaled and scaled by 20 for the serial console.
#   bench/board/run.sh [seconds per measure]      (default 2)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_board >/dev/null
"$build/bench/board/bench_board" "$@"
