#!/usr/bin/env bash
# A host prints through the parallel port: the controller program, started
# on a fresh copy of its default disk with --parallel on a named pipe, takes
# the Letter jobs written into the pipe, each ended by 0x04, and the copier
# puts their pages into the output folder.  The first write is one job; the
# second holds two jobs, which print as two pages.  Usage: parallelJob.sh
# PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
startController --parallel "$work/port"

job() {
    printf '%%!\n0 0 0 1 setcmykcolor 72 72 moveto %d 0 rlineto 0 100 rlineto closepath fill showpage\n\004' "$1"
}

await "the controller is online"
[ -p "$work/port" ] || { echo "--parallel made no pipe"; exit 1; }
job 100 > "$work/port"
awaitPages 1
{ job 200; job 300; } > "$work/port"
awaitPages 3
# The third job is over: its pages are all out.
await "DESTORY: FINISHED 3,"
pages="$(compgen -G "$work/out/*.pam" | wc -l)"
[ "$pages" -eq 3 ] || { echo "$pages pages for three jobs"; ls -l "$work/out"; cat "$log"; exit 1; }
for n in 1 2 3; do
    compgen -G "$work/out/*job$n-page1.pam" > /dev/null || { echo "no page 1 of job $n"; ls -l "$work/out"; exit 1; }
    compgen -G "$work/out/*job$n-page1.png" > /dev/null || { echo "no picture of job $n"; ls -l "$work/out"; exit 1; }
done
for page in "$work"/out/*.pam; do
    head -c 200 "$page" | grep -qa "TUPLTYPE CMYK" || { echo "$page is no CMYK PAM"; exit 1; }
    expectInk "$page"
done
if grep -qa "Error:" "$log"; then echo "a job failed"; grep -a "Error:" "$log"; exit 1; fi
echo "$name: ok"
