#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UBSan) and runs them.
#
#   tools/fuzz.sh TARGET [SECONDS]   runs one target (default 60 s)
#   tools/fuzz.sh [all [SECONDS]]    runs every target (default 10 s each), as
#                                    many at once as there are processors
#   tools/fuzz.sh build              only builds them
#
# TARGET is a format name (scanner, job, vmimage, ...) or its program
# (scanner_fuzz).  Each run starts from the target's seed corpus
# (tests/fuzz/corpus/<format>/) and the inputs found so far in the build's
# work corpus (<build>/fuzz-corpus/<format>/, where new inputs go), with the
# target's dictionary when it has one; a crash, leak, hang (10 s) or
# out-of-memory (2048 MB) leaves its input in <build>/fuzz-artifacts/<format>/
# and fails the run.  Installs clang first where it is missing.
#
# Environment: VZT_FUZZ_BUILD (default build-fuzz), VZT_BUILD_JOBS (ninja's
# -j, default all processors), VZT_FUZZ_JOBS (targets run at once by all,
# default all processors), VZT_FUZZ_ARGS (more libFuzzer options),
# VZT_WERROR=ON or OFF (whether a compiler warning fails the build; the
# build keeps its setting when unset).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

target="${1:-all}"
if [ "$target" = all ] || [ "$target" = build ]; then seconds="${2:-10}"; else seconds="${2:-60}"; fi
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2;; esac

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v clang++ >/dev/null 2>&1 || need+=(clang)
# libFuzzer's driver and the sanitizers' run-time libraries.
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  need+=(libclang-rt-dev)
fi
# shellcheck source=tools/installMissing.sh
. tools/installMissing.sh
install_missing ${need[@]+"${need[@]}"}

build="${VZT_FUZZ_BUILD:-build-fuzz}"
# The build keeps the warning setting it was configured with unless told.
werror=()
[ -n "${VZT_WERROR:-}" ] && werror=(-DVZT_WERROR="$VZT_WERROR")
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DVZT_TESTS=OFF -DVZT_FUZZ=ON ${werror[@]+"${werror[@]}"} >/dev/null
formats=()
for src in tests/fuzz/*_fuzz.cpp; do
  f="$(basename "$src" .cpp)"
  formats+=("${f%_fuzz}")
done
programs=("${formats[@]/%/_fuzz}")
cmake --build "$build" -j "${VZT_BUILD_JOBS:-$(nproc)}" --target "${programs[@]}"
[ "$target" = build ] && exit 0

run() {
  local format="$1" secs="$2"
  local program="$build/tests/fuzz/${format}_fuzz"
  local work="$build/fuzz-corpus/$format" artifacts="$build/fuzz-artifacts/$format"
  mkdir -p "$work" "$artifacts"
  local dict=()
  [ -f "tests/fuzz/$format.dict" ] && dict=(-dict="tests/fuzz/$format.dict")
  echo "== $format: ${secs} s"
  # shellcheck disable=SC2086
  "$program" "$work" "tests/fuzz/corpus/$format" "${dict[@]}" -max_total_time="$secs" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    ${VZT_FUZZ_ARGS:-} 2>"$build/fuzz-$format.log" || {
    tail -n 60 "$build/fuzz-$format.log" >&2
    echo "fuzz.sh: $format found a fault; its input is in $artifacts/" >&2
    return 1
  }
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|DONE" "$build/fuzz-$format.log" || true
}

if [ "$target" = all ]; then
  # The targets run side by side, VZT_FUZZ_JOBS at once (default: one a
  # processor), each for its seconds with the same options as alone; each
  # one's report is shown whole once it ends, a failing one's on standard
  # error.
  jobs="${VZT_FUZZ_JOBS:-$(nproc)}"
  case "$jobs" in ''|*[!0-9]*|0) echo "fuzz.sh: VZT_FUZZ_JOBS must be a positive whole number" >&2; exit 2;; esac
  reports="$build/fuzz-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  declare -A running=()
  passed=0 failed=0
  # Waits for one running target to end and shows its report.
  reap() {
    local pid status=0 format
    wait -n -p pid "${!running[@]}" || status=$?
    format="${running[$pid]}"
    unset "running[$pid]"
    if [ "$status" -eq 0 ]; then
      cat "$reports/$format"
      passed=$((passed + 1))
    else
      cat "$reports/$format" >&2
      failed=$((failed + 1))
    fi
  }
  for f in "${formats[@]}"; do
    while [ "${#running[@]}" -ge "$jobs" ]; do reap; done
    run "$f" "$seconds" >"$reports/$f" 2>&1 &
    running[$!]="$f"
  done
  while [ "${#running[@]}" -gt 0 ]; do reap; done
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi
target="${target%_fuzz}"
if [ ! -f "tests/fuzz/${target}_fuzz.cpp" ]; then
  echo "fuzz.sh: no target $target (targets: ${formats[*]})" >&2
  exit 2
fi
run "$target" "$seconds"
