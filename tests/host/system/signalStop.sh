#!/usr/bin/env bash
# The controller stops on SIGINT or SIGTERM whatever the job it is running
# does: a job that never ends, sent through the parallel port, is running
# when the signal comes; the stop works off the jobs taken, and a second
# signal ends that at once.  The program ends, saying which signal stopped
# it.  Usage: signalStop.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
base="$work"
for signal in INT TERM; do
    work="$base/$signal"
    mkdir -p "$work"
    cp -r "$base/disk" "$work/disk"
    mkfifo "$work/console"
    log="$work/log"
    startController --parallel "$work/port"
    await "the controller is online"
    printf '%%!\n(looping) print flush { 1 pop } loop\n\004' > "$work/port"
    await "looping"
    kill "-$signal" "$pid"
    await "finishing the jobs taken"
    kill "-$signal" "$pid"
    # The program's end is the event waited for, under the script's guard
    # against a hang (see controllerRun.sh).
    until ! kill -0 "$pid" 2> /dev/null; do
        [ "$SECONDS" -lt "$guard" ] || { echo "$name still runs ${SECONDS} s after SIG$signal"; cat "$log"; hangReport; exit 1; }
        sleep 0.1
    done
    rc=0
    wait "$pid" || rc=$?
    pid=""
    exec 3>&-
    [ "$rc" -eq 0 ] || { echo "$name ended with $rc on SIG$signal"; cat "$log"; exit 1; }
    number="$(kill -l "$signal")"
    grep -qF "$name: stopped by signal $number" "$log" || { echo "no stop reported for SIG$signal"; cat "$log"; exit 1; }
    grep -qF "$name: stopped at once by signal $number" "$log" || { echo "no second SIG$signal seen"; cat "$log"; exit 1; }
done
echo "$name: ok"
