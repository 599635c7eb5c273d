#!/usr/bin/env bash
# The benchmark of many jobs on one LPD connection: builds an optimised
# bench_lpdconn and runs it.  One connection brings that many one-page jobs
# (a control file and a data file each) for the hold queue, whose marks are
# kept over a crash; it prints the jobs received a second over the first and
# the last tenth of them and the ratio of the two (a job must cost the same
# however many came before it on the connection), and the whole time.
#   bench/lpdconn/run.sh [jobs]      (default 2000)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
if [ -z "${VZT_BENCH_BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_lpdconn >/dev/null
"$build/bench/lpdconn/bench_lpdconn" "$@"
