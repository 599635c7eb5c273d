#!/usr/bin/env bash
# Bursts of four jobs to the print queue at once, round after round: two
# lpr jobs and two jobs on the framed connection, the second framed one
# sent as soon as the first has sent its command, whose data follow a
# second later.  Every job prints once (its output on the console once),
# the framed jobs in the order they came, and lpq lists none of them
# afterwards.
# Usage: lprAndFramedBursts.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; printed | tail -n 12; tail -n 80 "$log"; hangReport; exit 1; }
startOnOwnAddress

rounds=10
# job NAME: a job of no page that prints NAME on the console.
job() { printf '%%!PS\n(%s) print flush\n' "$1" > "$work/$1.ps"; }
# The jobs' outputs on the console, one a line, in the order they printed.
printed() { grep -aoE "RODAOutput:[lf][0-9]+[ab]" "$log" | cut -d: -f2 || true; }
allPrinted() {
    outputs="$(printed)"
    local j
    for j in "$@"; do grep -qxF "$j" <<< "$outputs" || return 1; done
}
for round in $(seq 1 "$rounds"); do
    names=(l${round}a l${round}b f${round}a f${round}b)
    for j in "${names[@]}"; do job "$j"; done
    pids=()
    lpr -P "print@$at" -J "l${round}a" "$work/l${round}a.ps" & pids+=($!)
    lpr -P "print@$at" -J "l${round}b" "$work/l${round}b.ps" & pids+=($!)
    framed print "$work/f${round}a.ps" 300 1 > "$work/f${round}a.out" 2>&1 & pids+=($!)
    awaitThat "round $round: the first framed job's command" grep -qF "header sent" "$work/f${round}a.out"
    framed print "$work/f${round}b.ps" 300 > "$work/f${round}b.out" 2>&1 & pids+=($!)
    for p in "${pids[@]}"; do wait "$p" || fail "round $round: a client failed: $(cat "$work"/f${round}?.out)"; done
    awaitThat "round $round: the four jobs' output" allPrinted "${names[@]}"
    for j in "${names[@]}"; do
        times="$(grep -cxF "$j" <<< "$outputs" || true)"
        [ "$times" -eq 1 ] || fail "round $round: $j printed $times times"
    done
    first="$(grep -nxF "f${round}a" <<< "$outputs" | cut -d: -f1)"
    second="$(grep -nxF "f${round}b" <<< "$outputs" | cut -d: -f1)"
    [ "$first" -lt "$second" ] || fail "round $round: the framed job sent second printed first"
done
listing="$(lpq -P "print@$at" 2>&1 || true)"
grep -qF "no entries" <<< "$listing" || fail "jobs still listed: $listing"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok ($rounds rounds)"
