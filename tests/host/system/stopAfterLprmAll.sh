#!/usr/bin/env bash
# A stop with nothing at work ends at once.  500 jobs sent to hold on one
# LPD connection, every one acknowledged, then LPRng's lprm all as root at
# once, while most of them still wait in the server's list: once none is
# listed, SIGINT ends the controller because every job it took has
# printed (none is left at work, in a queue or in the server's list),
# never at the stop's bound.  Usage: stopAfterLprmAll.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
startOnOwnAddress
fail() { echo "$1"; tail -n 80 "$log"; hangReport; exit 1; }

count=500
listing() { lpq -P "hold@$at" 2>&1 || true; }
ofOwner() { grep -cE "^(active|[0-9]+(st|nd|rd|th)) +$1 " <<< "$(listing)" || true; }
noneListed() { [ "$(ofOwner h)" -eq 0 ]; }
lpdJobs hold h "$count" 0 || fail "hold: the jobs were not all acknowledged"
lprm -P "hold@$at" -U root all > "$work/lprm" 2>&1 || true
answered="$(grep -acE "Job [0-9]+ dequeued" "$work/lprm" || true)"
[ "$answered" -eq "$count" ] || fail "lprm all answered $answered of $count jobs: $(head -c 300 "$work/lprm")"
awaitThat "none of the jobs listed" noneListed
stopIdle
echo "$name: ok"
