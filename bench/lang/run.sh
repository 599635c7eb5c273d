#!/usr/bin/env bash
# The language benchmarks: builds an optimised pstool and runs each workload
# as a job through the programming interface.  Each prints its rate.
#   bench/lang/run.sh [workload ...]      (default: every *.ps but the prelude)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target pstool vm_image >/dev/null
cd "$here"
if [ $# -eq 0 ]; then
  set -- $(ls *.ps | grep -v '^prelude\.ps$')
fi
for w in "$@"; do
  w="${w%.ps}.ps"
  cat prelude.ps "$w" | "$build/tools/pstool/pstool" -v "$build/disk" - | tr -d '\000'
done
