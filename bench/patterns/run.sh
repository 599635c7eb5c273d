#!/usr/bin/env bash
# The pattern and form benchmarks: builds an optimised pstool and runs each
# workload as a job on the copier's page of a copy of the default disk, so
# that patterns and forms get cells of the page device.  Each prints its
# rate, timed by the interpreter's own clock (the language benchmarks'
# prelude); no page is printed.
#   bench/patterns/run.sh [workload ...]      (default: every *.ps)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target pstool vm_image disk_layout >/dev/null
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$here"
if [ $# -eq 0 ]; then
  set -- *.ps
fi
for w in "$@"; do
  w="${w%.ps}.ps"
  rm -rf "$scratch/disk" "$scratch/out"
  mkdir -p "$scratch/disk" "$scratch/out"
  cp -r "$build/disk/pesko" "$scratch/disk/"
  (cd "$scratch" && cat "$here/../lang/prelude.ps" "$here/$w" |
    "$build/tools/pstool/pstool" -d "$scratch/disk" -o "$scratch/out" - | tr -d '\000')
done
