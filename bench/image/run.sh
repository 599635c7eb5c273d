#!/usr/bin/env bash
# The image benchmark: builds an optimised bench_image and runs it.  It
# prints images and sample rows a second painted into a counting device: an
# 8-bit gray image from a string, an RGB image from three procedures, an
# 8-bit Indexed image whose 256 sample colours come from a lookup procedure,
# and a 12-bit gray image as read and as prepared by an 8-bit gray device.
# Then bench_imageMark: samples a second through the image mark entry onto
# a 1-bit band (4-bit unpacking, smoothing, ids 1 and 2 at 1:1 and 4x).
# Then bench_colourRows: pixels a second through the row colour converters,
# and bench_colourGrid: a CIE rendering dictionary's table build time and
# samples a second through its grid.  Last bench_renderers: device pixels a
# second through the multi-bit renderers (ids 16, 17, 18, 20 and 6 on the
# copier's CMYK pixels, 7, 8 and 9 on 8-bit gray; 1:1, 4x and 0.5x), and
# bench_fastPaths: device pixels a second through id 0 on a one-bit band for
# a one-bit image and a mask, through the fast paths and through the exact
# per-pixel walk (1:1, mirrored, quarter turn, 1.2x to 40x).
#   bench/image/run.sh [seconds per measure]      (default 1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_image bench_imageMark bench_colourRows bench_colourGrid bench_renderers bench_fastPaths vm_image >/dev/null
"$build/bench/image/bench_image" "$@"
"$build/bench/image/bench_imageMark" "$@"
"$build/bench/image/bench_colourRows" "$@"
"$build/bench/image/bench_colourGrid" "$@"
"$build/bench/image/bench_renderers" "$@"
"$build/bench/image/bench_fastPaths" "$@"
