#!/usr/bin/env bash
# Jobs sent at once through LPD: builds an optimised vzt5, starts it on a
# fresh copy of the default disk, sends N one-page Letter jobs (default 20)
# to the direct queue with LPRng's lpr all at once, and waits for their
# pages in --out.  It prints when each page appeared, how much of the wait
# for it the controller spent idle (the wait less the processor time the
# controller used meanwhile), the whole time and the longest idle wait, and
# fails when that exceeds the limit (default 10 s): printing must take as
# long as the work does, never a timer.
#   bench/lpdjobs/run.sh [jobs] [limit seconds]
# VZT_BENCH_PORT_OFFSET picks the port offset (default 26300).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
jobs="${1:-20}"
limit="${2:-10}"
offset="${VZT_BENCH_PORT_OFFSET:-26300}"
command -v lpr >/dev/null || { echo "lpr (LPRng) is missing" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
cmake --build "$build" --target vzt5 vm_image disk_layout >/dev/null

work="$(mktemp -d)"
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cp -r "$build/disk" "$work/disk"
# No AppleTalk listeners: their names' probes hold the start-up for a minute.
sed -i 's/^ENABLE_ATALK=Yes/ENABLE_ATALK=No /' "$work/disk/initdict" "$work/disk/DA_Zuraru" "$work/disk/sysdict"
mkdir "$work/out"
mkfifo "$work/console"
# The console stays open (and quiet) while the controller runs.
sleep 100000 >"$work/console" &
holder=$!
trap 'kill $holder 2>/dev/null; cleanup' EXIT
"$build/vzt5" --disk "$work/disk" --out "$work/out" --port-offset "$offset" <"$work/console" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
    grep -q "the controller is online" "$work/log" && break
    sleep 0.1
done
grep -q "the controller is online" "$work/log" || { echo "the controller did not come online" >&2; exit 1; }

cat >"$work/page.ps" <<'PS'
%!PS
/Helvetica findfont 24 scalefont setfont
72 700 moveto (A page sent with many others) show
72 72 468 600 rectstroke showpage
PS
# The controller's processor time so far, in seconds.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"; }
port=$((515 + offset))
# Taken before the jobs go: lpr returns only once the controller took its
# job, so pages print while the senders wait.
lastCpu=$(cpu)
start=$(date +%s.%N)
for i in $(seq 1 "$jobs"); do
    lpr -P "direct@127.0.0.1%$port" -J "job $i of $jobs" "$work/page.ps" &
done
wait $(jobs -p | grep -v "^$pid$" | grep -v "^$holder$") 2>/dev/null || true

last=$start
longest=0
seen=0
deadline=$(echo "$start + 60 * $jobs" | bc)
while [ "$seen" -lt "$jobs" ]; do
    now=$(date +%s.%N)
    n=$(find "$work/out" -name '*.pam' | wc -l)
    if [ "$n" -gt "$seen" ]; then
        used=$(cpu)
        gap=$(echo "$now - $last" | bc)
        idle=$(echo "g = $gap - ($used - $lastCpu); if (g < 0) 0 else g" | bc)
        printf 'page %d at %.1f s (%.1f s after the one before, %.1f s of it idle)\n' "$n" \
            "$(echo "$now - $start" | bc)" "$gap" "$idle"
        longest=$(echo "if ($idle > $longest) $idle else $longest" | bc)
        last=$now
        lastCpu=$used
        seen=$n
    fi
    if [ "$(echo "$now > $deadline" | bc)" = 1 ]; then
        echo "only $seen of $jobs pages came" >&2
        exit 1
    fi
    sleep 0.1
done
printf '%d pages in %.1f s, the longest idle wait between pages %.1f s\n' "$jobs" "$(echo "$last - $start" | bc)" "$longest"
if [ "$(echo "$longest > $limit" | bc)" = 1 ]; then
    echo "the controller waited idle more than $limit s between pages" >&2
    exit 1
fi
