#!/usr/bin/env bash
# Jobs lpr was told the hold queue took survive a crash (kill -9) however
# far the controller got with them: sent all at once and the controller
# killed as the last lpr is answered, each is in the hold queue once after
# the restart, and still once after a second crash and start.
# Usage: keptLprJobs.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
ownAddress

run=0
start() { startRun; }
crash() {
    kill -KILL "$pid"
    wait "$pid" 2> /dev/null || true
    pid=""
    exec 3>&-
}
listing() { lpq -P "hold@$at" 2>&1 || true; }
fail() { echo "$1"; listing; cat "$log"; exit 1; }
jobs=20
listedOnce() {
    local text j
    text="$(listing)"
    for j in $(seq 1 "$jobs"); do
        [ "$(grep -cE " kept$j( |$)" <<< "$text")" -eq 1 ] || return 1
    done
}
spooledCount() { grep -cF "ENQUEUE: AppendJob was successful" "$log" || true; }
# The jobs the start hands to their queue: lpq lists them while they wait
# for the spooler too.
handedOn() { grep -cF "received before the controller stopped, goes to its queue" "$log" || true; }
allHandedOnSpooled() { [ "$(spooledCount)" -ge "$(handedOn)" ]; }

start
pids=()
for j in $(seq 1 "$jobs"); do
    printf '%%!PS\n%% job %d\nshowpage\n' "$j" > "$work/kept$j.ps"
    lpr -P "hold@$at" -J "kept$j" "$work/kept$j.ps" &
    pids+=($!)
done
for p in "${pids[@]}"; do
    wait "$p" || fail "an lpr was refused"
done
crash
echo "$(spooledCount) of $jobs spooled before the crash"
start
awaitThat "each job in the hold queue once" listedOnce
awaitThat "each job handed on spooled" allHandedOnSpooled
# Crashed again as soon as it is up: nothing is spooled a second time.
crash
start
listedOnce || fail "a job is lost or twice in the queue after the second start"
[ "$(spooledCount)" -eq 0 ] || fail "a job was spooled again after the second start"
crash
echo "$name: ok"
