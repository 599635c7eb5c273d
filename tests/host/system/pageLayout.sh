#!/usr/bin/env bash
# pstool on the default disk and the controller lay out a page alike: a
# table of jobs that ask for page sizes (the copier's media, a size within
# the 5 points the media list allows, one just past them, sizes no medium
# has, and a tiff2ps document of an odd size) runs through pstool on a copy
# of the default disk and through the controller with LPRng's lpr.  Each
# job gives the same page, byte for byte, or the same error in both, as the
# table says; the error of an LPD job is in the controller's job log.
# Usage: pageLayout.sh PROGRAM PSTOOL DISK WORK
set -euo pipefail
program="$1" pstool="$2" disk="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
for tool in lpr pnmtotiff tiff2ps; do
    command -v "$tool" > /dev/null || { echo "$tool is missing"; exit 1; }
done
setKey ENABLE_TCPIP Yes
jobs="$work/jobs"
mkdir -p "$jobs"

# A job asking for a page size (and anything else it names), then marking
# a square near the page's lower left corner and one near its upper right.
job() {
    printf '%%!\n<< %s >> setpagedevice\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill\n1 0 0 0 setcmykcolor currentpagedevice /PageSize get aload pop 72 sub exch 72 sub exch moveto\n-50 0 rlineto 0 -50 rlineto closepath fill showpage\n' "$2" > "$jobs/$1.ps"
}
job a4 "/PageSize [595 842]"
job letter "/PageSize [612 792]"
# Legal is the manual feeder's paper.
job legal "/ManualFeed true /PageSize [612 1008]"
job near-a4 "/PageSize [600 847]"
job past-a4 "/PageSize [601 842]"
job odd "/PageSize [400 300]"
job a4-landscape "/PageSize [842 595]"
# tiff2ps asks for the image's own size (40 x 30 points) before it sets its
# PageSize policy.
{ printf 'P5\n40 30\n255\n'; head -c 1200 /dev/zero | tr '\0' '\200'; } > "$work/grey.pgm"
pnmtotiff "$work/grey.pgm" > "$work/grey.tif" 2> /dev/null
tiff2ps -2 -p "$work/grey.tif" > "$jobs/tiff2ps.ps"
# job | the page's width x height in pixels, or the error
table=(
    "a4|4784x6750"
    "letter|4928x6333"
    "legal|4928x8133"
    "a4-landscape|4784x6750"
    "near-a4|4784x6750"
    "past-a4|configurationerror"
    "odd|configurationerror"
    "tiff2ps|configurationerror"
)

# pamSize PAM: its width x height.
pamSize() { head -c 60 "$1" | awk '$1 == "WIDTH" { w = $2 } $1 == "HEIGHT" { h = $2 } END { print w "x" h }'; }
# The error names in a text, one a line.
errorsIn() { grep -ao '%%\[ Error: [a-z]*' | sed 's/.*Error: //' || true; }

# pstool on a copy of the disk, each job a run of its own.
cp -r "$disk" "$work/pstool-disk"
for row in "${table[@]}"; do
    j="${row%%|*}" want="${row#*|}"
    mkdir -p "$work/pstool/$j"
    "$pstool" -d "$work/pstool-disk" -r pesko/ -o "$work/pstool/$j" "$jobs/$j.ps" \
        > "$work/pstool/$j.out" 2> "$work/pstool/$j.err" || { echo "pstool failed on $j"; cat "$work/pstool/$j.err"; exit 1; }
    got="$(errorsIn < "$work/pstool/$j.err")"
    if [ -e "$work/pstool/$j/job1-page1.pam" ]; then got="$got$(pamSize "$work/pstool/$j/job1-page1.pam")"; fi
    [ "$got" = "$want" ] || { echo "pstool, $j: $got, not $want"; cat "$work/pstool/$j.err"; exit 1; }
done

# The controller, the jobs one after another in the direct queue.
freePortOffset
startController --port-offset "$offset"
await "the controller is online"
number=0
for row in "${table[@]}"; do
    j="${row%%|*}" want="${row#*|}"
    number=$((number + 1))
    from=$(($(wc -l < "$log") + 1))
    lpr -P "direct@127.0.0.1%$((515 + offset))" -J "$j" "$jobs/$j.ps" || { echo "lpr refused $j"; cat "$log"; exit 1; }
    page="$work/out/job$number-page1.pam"
    # The copier writes a page's file while the controller goes on; a page
    # that waits for paper fails at once.
    if [[ $want == *x* ]]; then
        pageOrPaperWait() { [ -e "$page" ] || grep -q "^LCD |Load " <(tail -n +"$from" "$log"); }
        awaitThat "the page of $j" pageOrPaperWait
        [ -e "$page" ] || { echo "$j waits for paper:"; tail -n +"$from" "$log" | grep "^LCD |Load "; exit 1; }
    fi
    await "JOBIS: Job number $number is done printing"
    got="$(tail -n +"$from" "$log" | errorsIn)"
    if [ -e "$page" ]; then got="$got$(pamSize "$page")"; fi
    [ "$got" = "$want" ] || { echo "$name, $j: $got, not $want"; cat "$log"; exit 1; }
    if [ -e "$page" ]; then
        cmp -s "$page" "$work/pstool/$j/job1-page1.pam" || {
            echo "$j: the controller's page differs from pstool's"; exit 1; }
    fi
done

# Each refused job's error is in the job log, under the job's name.
joblog="$work/disk/spool/joblogfile"
for row in "${table[@]}"; do
    j="${row%%|*}" want="${row#*|}"
    [ "$want" = configurationerror ] || continue
    logged() { [ -e "$joblog" ] && [ "$(grep -a "$j" "$joblog" | grep -c configurationerror)" -gt 0 ]; }
    awaitThat "the error of $j in the job log" logged
done
echo "$name: ok"
