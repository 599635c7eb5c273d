#!/usr/bin/env bash
# The disk-room benchmark: builds an optimised bench_diskroom and runs it.
# It prints how many files of 4 KB a job makes a second through the
# interpreter's OS layer on a fresh disk of a set size and on one that
# holds 20,000 files, and the ratio of the two.
#   bench/diskroom/run.sh [files made] [files on the full disk]   (300, 20000)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
if [ -z "${VZT_BENCH_BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_diskroom >/dev/null
"$build/bench/diskroom/bench_diskroom" "$@"
