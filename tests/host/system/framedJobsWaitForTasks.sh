#!/usr/bin/env bash
# Framed jobs sent whole to the direct queue, more than the controller holds
# connections, while an lpr job keeps the interpreter for 15 s, and listings
# asked beside them: each framed client writes all of its job and ends its
# sending side, so none of them is silent.  None is given up for the
# connections that wait to be taken: every framed job prints once and its
# client reads its answers to a plain end (no reset), the listings are
# answered, and the console names no connection ended.
# Usage: framedJobsWaitForTasks.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; tail -n 40 "$log"; hangReport; exit 1; }
startOnOwnAddress

jobs=80
printf '%%!PS\n(holding) print flush realtime 15000 add { dup realtime le { exit } if } loop pop (held) print flush\n' \
    > "$work/hold.ps"
lpr -P "direct@$at" -J hold "$work/hold.ps" || fail "lpr refused the holding job"
await "RODAOutput:holding"
names=()
for n in $(seq 1 "$jobs"); do names+=("job$n"); done
python3 "$(dirname "${BASH_SOURCE[0]}")/framedCrowd.py" "$address" "$((515 + offset))" direct --jobs "${names[@]}" \
    > "$work/framed.out" 2>&1 &
framedPid=$!
# Listings beside them, once the framed connections are all there.
awaitThat "the framed jobs sent" grep -sqxF "ALL SENT" "$work/framed.out"
listings=()
for n in 1 2 3; do
    timeout 120 lpq -P "direct@$at" > "$work/lpq$n.out" 2>&1 & listings+=($!)
done
wait "$framedPid" || fail "the framed clients failed: $(cat "$work/framed.out")"
for n in 1 2 3; do
    wait "${listings[$((n - 1))]}" || true
    grep -qE "^Rank|no entries" "$work/lpq$n.out" || fail "listing $n unanswered: $(cat "$work/lpq$n.out")"
done
answered="$(grep -c " answered in " "$work/framed.out" || true)"
[ "$answered" -eq "$jobs" ] || fail "$answered of $jobs framed jobs answered: $(grep -v " answered in " "$work/framed.out")"
logHolds "held" || fail "no end of the holding job"
# The jobs' outputs on the console, one a line.
printed() { grep -aoE "RODAOutput:job[0-9]+" "$log" | cut -d: -f2 || true; }
allPrinted() { [ "$(printed | wc -l)" -ge "$jobs" ]; }
awaitThat "the framed jobs' output" allPrinted
outputs="$(printed)"
for j in "${names[@]}"; do
    times="$(grep -cxF "$j" <<< "$outputs" || true)"
    [ "$times" -eq 1 ] || fail "$j printed $times times"
done
! grep -aE "tcpserver: .*(connection|client)" "$log" || fail "the console names a connection ended"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
