#!/usr/bin/env bash
# The kernel's hand-over benchmark: builds an optimised bench_handover and
# runs it.  It prints how many times a second the processor passes from task
# to task (a more urgent task woken by a message and back), for two tasks
# and for a chain of three like a job's way (producer, interpreter task,
# interpreter thread).
#   bench/handover/run.sh [seconds per measure]      (default 2)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
if [ -z "${VZT_BENCH_BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_handover >/dev/null
"$build/bench/handover/bench_handover" "$@"
