#!/usr/bin/env bash
# A host prints through the parallel port: the controller program, started
# on a fresh copy of its default disk with --parallel on a named pipe, takes
# the Letter jobs written into the pipe, each ended by 0x04, and the copier
# puts their pages into the output folder.  The first write is one job; the
# second holds two jobs, which print as two pages.  Usage: parallelJob.sh
# PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
name="$(basename "$program")"
rm -rf "$work" && mkdir -p "$work"
cp -r "$disk" "$work/disk"
# No TCP listeners: the test binds no port.
sed -i 's/^ENABLE_TCPIP=.*/ENABLE_TCPIP=No/' "$work/disk/initdict"
# The dictionaries laid out from it: each record keeps its length.
sed -i 's/^ENABLE_TCPIP=Yes/ENABLE_TCPIP=No /' "$work/disk/DA_Zuraru" "$work/disk/sysdict"
# No AppleTalk listeners: their names' probes hold the start-up for a minute.
sed -i 's/^ENABLE_ATALK=Yes/ENABLE_ATALK=No /' "$work/disk/initdict" "$work/disk/DA_Zuraru" "$work/disk/sysdict"
log="$work/log"
mkfifo "$work/console"
"$program" --disk "$work/disk" --out "$work/out" --parallel "$work/port" < "$work/console" > "$log" 2>&1 &
pid=$!
exec 3> "$work/console" # the console stays open (and silent) while the test runs
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap stop EXIT

# Waits until the condition holds, looking every tenth of a second; the one
# bound, a guard against a hang only, is on the whole run and far beyond
# what a loaded machine needs (the test's own CTest limit lies above it).
guard=1500
awaitThat() {
    local what="$1"; shift
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || { echo "$name ended early"; cat "$log"; exit 1; }
        [ "$SECONDS" -lt "$guard" ] || { echo "$name: no $what after ${SECONDS} s"; ls -l "$work/out" || true; cat "$log"; exit 1; }
        sleep 0.1
    done
}
logHolds() { grep -qF -- "$1" "$log"; }
# A page with its picture (the copier names a file only once it is whole).
pagesAtLeast() {
    [ "$(compgen -G "$work/out/*.pam" | wc -l)" -ge "$1" ] && [ "$(compgen -G "$work/out/*.png" | wc -l)" -ge "$1" ]
}
await() { awaitThat "\"$1\"" logHolds "$1"; }
awaitPages() { awaitThat "page $1" pagesAtLeast "$1"; }

job() {
    printf '%%!\n0 0 0 1 setcmykcolor 72 72 moveto %d 0 rlineto 0 100 rlineto closepath fill showpage\n\004' "$1"
}

await "the controller is online"
[ -p "$work/port" ] || { echo "--parallel made no pipe"; exit 1; }
job 100 > "$work/port"
awaitPages 1
{ job 200; job 300; } > "$work/port"
awaitPages 3
sleep 1
pages="$(compgen -G "$work/out/*.pam" | wc -l)"
[ "$pages" -eq 3 ] || { echo "$pages pages for three jobs"; ls -l "$work/out"; cat "$log"; exit 1; }
for n in 1 2 3; do
    compgen -G "$work/out/*job$n-page1.pam" > /dev/null || { echo "no page 1 of job $n"; ls -l "$work/out"; exit 1; }
    compgen -G "$work/out/*job$n-page1.png" > /dev/null || { echo "no picture of job $n"; ls -l "$work/out"; exit 1; }
done
for page in "$work"/out/*.pam; do
    head -c 200 "$page" | grep -qa "TUPLTYPE CMYK" || { echo "$page is no CMYK PAM"; exit 1; }
    ink="$(tail -c +70 "$page" | tr -d '\000' | wc -c)"
    [ "$ink" -gt 0 ] || { echo "$page has no ink"; exit 1; }
done
if grep -qa "Error:" "$log"; then echo "a job failed"; grep -a "Error:" "$log"; exit 1; fi
echo "$name: ok"
