#!/usr/bin/env bash
# Builds everything twice, with AddressSanitizer and UBSan and as users run
# it (optimised), runs every test on both builds, then fuzzes a little.
# Installs what a fresh Debian machine lacks first.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v g++ >/dev/null 2>&1 || need+=(g++)
dpkg -s libgtest-dev >/dev/null 2>&1 || need+=(libgtest-dev)
# Runs the include-order check (tools/layers.py).
command -v python3 >/dev/null 2>&1 || need+=(python3)
# Type 1 fonts as test data of eexec and segmented font files.
dpkg -s fonts-urw-base35 >/dev/null 2>&1 || need+=(fonts-urw-base35)
# The DejaVu TrueType fonts: the default disk's Type 42 fonts and the
# test data of the TrueType scaler.
dpkg -s fonts-dejavu-core >/dev/null 2>&1 || need+=(fonts-dejavu-core)
# Test pages of text, line art and images for the page codec.
dpkg -s netpbm >/dev/null 2>&1 || need+=(netpbm)
# cjpeg and djpeg: the peers of the DCT filters' tests.
dpkg -s libjpeg-turbo-progs >/dev/null 2>&1 || need+=(libjpeg-turbo-progs)
# fax2tiff, with netpbm's pbmtog3, g3topbm, pamtotiff and tifftopnm: the
# peers of the fax filters' tests.
dpkg -s libtiff-tools >/dev/null 2>&1 || need+=(libtiff-tools)
# lpr, lpq and lprm: the real clients of the LPD server's tests.
dpkg -s lprng >/dev/null 2>&1 || need+=(lprng)
# tshark: decodes the captures of frames on the simulated Ethernet segment.
dpkg -s tshark >/dev/null 2>&1 || need+=(tshark)
# The simulated copier writes an RGB preview of every printed page.
dpkg -s libpng-dev >/dev/null 2>&1 || need+=(libpng-dev)
# FreeType: the oracle of the Type 1 scaler's outline tests.
dpkg -s libfreetype-dev >/dev/null 2>&1 || need+=(libfreetype-dev)
# The CMaps of poppler-data: compiled and decoded by the CMap tests.
dpkg -s poppler-data >/dev/null 2>&1 || need+=(poppler-data)
# mkfs.fat, fsck.fat, mcopy and mdir: the oracles of the DOS file system on
# SCSI disk images.
dpkg -s dosfstools >/dev/null 2>&1 || need+=(dosfstools)
dpkg -s mtools >/dev/null 2>&1 || need+=(mtools)
# shellcheck source=tools/installMissing.sh
. tools/installMissing.sh
install_missing ${need[@]+"${need[@]}"}
# lpr, lpq and lprm refuse to start without a printcap file (they need no
# entry in it: the tests name host and port).
if [ ! -e /etc/printcap ] && [ -w /etc ]; then : > /etc/printcap; fi

# How long each phase took, printed as it ends and again at the end of the
# run (also when a phase fails).
phases=()
phase_start=$SECONDS
phase_done() {
  local took=$((SECONDS - phase_start))
  phases+=("$(printf '%-22s %3dm%02ds' "$1" $((took / 60)) $((took % 60)))")
  echo "== $1 took $((took / 60))m$((took % 60))s"
  phase_start=$SECONDS
}
phase_summary() {
  local status=$1
  echo "== phase times:"
  local p
  for p in ${phases[@]+"${phases[@]}"}; do echo "   $p"; done
  printf '   %-22s %3dm%02ds (exit %d)\n' total $((SECONDS / 60)) $((SECONDS % 60)) "$status"
}
# The fuzz targets' build, when it goes on beside the tests (below): its
# process group, ended with the run.
fuzz_build=""
on_exit() {
  local status=$?
  [ -z "$fuzz_build" ] || kill -- "-$fuzz_build" 2> /dev/null || true
  phase_summary "$status"
}
trap on_exit EXIT
phase_done "install"
# The controller tests write pages of some hundred megabytes (each test
# removes its own when it passes): the free space tells a full disk apart.
df -h . | tail -n 1

# Every include goes down the layers (the README's Layout section): cheap,
# so before the builds.
python3 tools/layers.py
phase_done "include order"

# Both builds fail on a compiler warning: the optimiser's analysis warns of
# faults the sanitized build's compiler does not see.  The sanitized build finds
# memory and undefined-behaviour faults; the optimised build compiles the
# code as the build users run does (tools/start.sh), whose optimiser may
# break code the sanitized build lets pass.
# The fuzz phase at the end (a clang build of every library and fuzz
# target, then each target for a few seconds) runs on machines of four
# processors or more; on two it would take the command past its time
# (tools/fuzz.sh runs it there).  VZT_TEST_FUZZ=on or off decides instead.
# The fuzz corpora run under the sanitizers either way: at the start of the
# fuzz runs, or else as replay programs of the sanitized build; and once
# each in the optimised build.
fuzz="${VZT_TEST_FUZZ:-auto}"
if [ "$fuzz" = auto ]; then
  if [ "$(nproc)" -ge 4 ]; then fuzz=on; else fuzz=off; fi
fi
replays=ON
[ "$fuzz" != on ] || replays=OFF
build="${VZT_TEST_BUILD:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZT_SANITIZE=ON -DVZT_WERROR=ON -DVZT_FUZZ_REPLAYS=$replays
cmake --build "$build"
phase_done "sanitized build"
# The fuzz targets' clang build takes minutes of compiling: it goes on
# beside the tests of both builds (and the optimised build), at the lowest
# priority and on half the processors, so that it takes the processor time
# they leave idle (the controller's tests spend much of theirs waiting on
# the controller) instead of a phase of its own.  Its output is shown when
# the fuzz runs begin.
if [ "$fuzz" = on ]; then
  fuzz_log="$(mktemp)"
  VZT_BUILD_JOBS="${VZT_BUILD_JOBS:-$(( ($(nproc) + 1) / 2 ))}" setsid -w nice -n 19 bash tools/fuzz.sh build > "$fuzz_log" 2>&1 &
  fuzz_build=$!
fi
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
phase_done "sanitized tests"

# The optimised tests are built without link-time optimisation, which
# would compile the libraries again for each of the hundred programs, and
# without debugging information, which does not change the code; the
# benchmarks are left out.
optimised="${VZT_TEST_OPTIMISED_BUILD:-build-opt}"
cmake -S . -B "$optimised" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVZT_LTO=OFF -DVZT_BENCH=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DVZT_WERROR=ON
cmake --build "$optimised"
phase_done "optimised build"
# Each test leaves the state it found, whatever ran before it in its
# process: the optimised tests run their cases shuffled (GoogleTest's order
# of a fixed seed, within the same shards), so that a case that passes only
# after or before another fails here rather than when a new case changes a
# shard's make-up.  The sanitized tests above keep the cases' own order.
(cd "$optimised" && GTEST_SHUFFLE=1 GTEST_RANDOM_SEED="${VZT_TEST_SHUFFLE_SEED:-1}" \
  ctest --output-on-failure -j "$(nproc)" --timeout 600)
phase_done "optimised tests"

# Every fuzz target for a few seconds on its corpus (from a fixed seed, so a
# failure here can be repeated).
if [ "$fuzz" = on ]; then
  fuzz_status=0
  wait "$fuzz_build" || fuzz_status=$?
  fuzz_build=""
  if [ "$fuzz_status" -ne 0 ]; then
    cat "$fuzz_log"
    echo "the fuzz targets' build failed ($fuzz_status)"
    exit 1
  fi
  tail -n 3 "$fuzz_log"
  rm -f "$fuzz_log"
  phase_done "fuzz build (its rest)"
  VZT_FUZZ_ARGS="${VZT_FUZZ_ARGS:--seed=1}" bash tools/fuzz.sh all "${VZT_FUZZ_SECONDS:-5}"
  phase_done "fuzz runs"
else
  echo "== fuzz runs left out on $(nproc) processors (the corpora ran as replays): tools/fuzz.sh all runs them"
fi
