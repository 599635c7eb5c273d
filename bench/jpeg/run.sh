#!/usr/bin/env bash
# The JPEG benchmark: DCTDecode of a large RGB file (cjpeg, 4:2:0, made of a
# synthetic photograph) beside the peer decoder `djpeg -dct int` on the same
# file.  Our decoder runs as a job in an optimised pstool: the job reads the
# file in-line, once per round, through `currentfile /DCTDecode filter`.
# Prints both rates in output samples per second and their ratio.
#   bench/jpeg/run.sh [rounds]      (default 5)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
rounds="${1:-5}"
command -v cjpeg >/dev/null && command -v djpeg >/dev/null || { echo "bench/jpeg: needs cjpeg and djpeg (libjpeg-turbo-progs)" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target pstool vm_image >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
width=2048 height=1536
python3 "$here/image.py" "$width" "$height" > "$work/image.ppm"
cjpeg -quality 85 -sample 2x2 "$work/image.ppm" > "$work/image.jpg"
samples=$((width * height * 3))

# The peer: whole decodes to nowhere, timed by the processor time the
# decoding processes used (user and system), so that starting them on a
# busy machine does not count.
TIMEFORMAT='%3U %3S'
cpu="$( { time (for ((i = 0; i < rounds; i++)); do djpeg -dct int -outfile /dev/null "$work/image.jpg"; done) ; } 2>&1 )"
peer_ms=$(awk '{ printf "%d", ($1 + $2) * 1000 }' <<<"$cpu")

# Ours: the job reads each copy of the file that follows its call, timed
# by the interpreter's own clock around the decodes alone.
{
  cat "$here/decode.ps"
  printf '/rounds %d def usertime /t0 exch def\n' "$rounds"
  for ((i = 0; i < rounds; i++)); do
    printf 'decodeOne\n'
    cat "$work/image.jpg"
  done
  printf '\nusertime t0 sub /ms exch def (dctdecode-ms: ) print ms 20 string cvs print (\\n) print\n'
  printf '(dctdecode-samples: ) print total 20 string cvs print (\\n) print flush\n'
} > "$work/job.ps"
out="$("$build/tools/pstool/pstool" -v "$build/disk" - < "$work/job.ps" | tr -d '\000')"
ours_ms="$(sed -n 's/^dctdecode-ms: //p' <<<"$out")"
ours_samples="$(sed -n 's/^dctdecode-samples: //p' <<<"$out")"
if [ -z "$ours_ms" ] || [ "$ours_samples" != $((samples * rounds)) ]; then
  echo "bench/jpeg: the job did not decode every sample:" >&2
  echo "$out" >&2
  exit 1
fi
rate() { [ "$2" -gt 0 ] && echo $(( $1 * 1000 / $2 )) || echo "over $(( $1 * 1000 ))"; }
echo "dctdecode: $((samples * rounds)) samples in $ours_ms ms, $(rate $((samples * rounds)) "$ours_ms") samples/s"
echo "djpeg -dct int: $((samples * rounds)) samples in $peer_ms ms, $(rate $((samples * rounds)) "$peer_ms") samples/s"
[ "$peer_ms" -gt 0 ] && echo "ratio (ours / peer time): $(( ours_ms * 100 / peer_ms ))%"
