#!/usr/bin/env bash
# The glyph cache benchmark: builds an optimised bench_fonts and runs it.  It
# prints glyph cache hits per second (a page's worth of glyphs of a few
# fonts looked up over and over) and insertions per second into a full
# cache, where every insertion purges; then (bench_show) a page of cached
# 10-point text through the show loops and stringwidth, glyphs per second;
# then (bench_cmap) two-byte codes decoded through a compiled CMap and the
# compilation of that CMap.
#   bench/fonts/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_fonts bench_show bench_cmap >/dev/null
"$build/bench/fonts/bench_fonts" "$@"
"$build/bench/fonts/bench_show" "$@"
"$build/bench/fonts/bench_cmap" "$@"
