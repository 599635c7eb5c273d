#!/usr/bin/env bash
# A host prints through the parallel port: the controller program, started
# on a fresh copy of its default disk with --parallel on a named pipe, takes
# the Letter jobs written into the pipe, each ended by 0x04, and the copier
# puts their pages into the output folder.  The first write is one job; the
# second holds two jobs, which print as two pages.  Noise from the host
# then leaves it printing the next job.  Usage: parallelJob.sh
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

# noise SEED BYTES [KEEP]: random bytes, the same for a seed every run,
# ended by 0x04; without KEEP none of them is a byte that ends a job (0x04,
# or on the vzt5e also 0x0C and 0x1A).
noise() {
    perl -e 'my ($seed, $n, $keep) = @ARGV; srand($seed);
        my $s = pack("C*", map { int(rand(256)) } 1 .. $n);
        $s =~ tr/\x04\x0c\x1a//d unless $keep;
        print $s, "\x04"' "$@"
}
# A megabyte of noise as one job, then 16 KB of it as jobs that fail back
# to back (some 60, or on the vzt5e some 190): the controller goes on and
# prints the job after them.
{ noise 5 1048576; noise 6 16384 keep; job 400; } > "$work/port"
awaitPages 4
pages="$(compgen -G "$work/out/*.pam" | wc -l)"
[ "$pages" -eq 4 ] || { echo "$pages pages after the noise"; ls -l "$work/out"; exit 1; }
last="$(grep -a "is done printing" "$log" | tail -1)"
[ "$(grep -ac "is done printing" "$log")" -gt 50 ] || { echo "the noise was not taken as many jobs: $last"; exit 1; }
for page in "$work"/out/*.pam; do expectInk "$page"; done
echo "$name: ok"
