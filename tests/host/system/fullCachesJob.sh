#!/usr/bin/env bash
# Jobs that fill one of the interpreter's caches with entries they still
# hold and then ask for one more, sent with LPRng's lpr: each prints the
# page pstool prints on a copy of the default disk of the same job with
# the cache's limit raised (byte for byte), and the plain one-page job
# (JOBS/plainPage.ps) after them prints the page it printed alone before
# them.  Exits 77 (skipped) without lpr or /etc/printcap.
# Usage: fullCachesJob.sh PROGRAM PSTOOL DISK JOBS WORK
set -euo pipefail
program="$1" pstool="$2" disk="$3" jobs="$4" work="$5"
command -v lpr > /dev/null && [ -e /etc/printcap ] || { echo "lpr or /etc/printcap missing"; exit 77; }
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
mine="$work/jobs"
mkdir -p "$mine"

# patternChain N STEP PAINT: N patterns, each made while the one before is
# the current colour (so its cell paints with that one's) and kept in an
# array, each filled once.
patternChain() {
    cat << END
%!PS
/A $1 array def
0 1 $(($1 - 1)) { /i exch def
  << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 $2 $2] /XStep $2 /YStep $2 /PaintProc { pop $3 } >>
  [i 0.001 mul 1 add 0 0 1 0 0] makepattern /P exch def A i P put
  [/Pattern] setcolorspace P setcolor i 10 mod 20 mul i 10 idiv 20 mul 15 15 rectfill
} for
(END) = flush showpage
END
}
patternChain 48 5 "0 0 2 2 rectfill" > "$mine/patterns48.ps"
patternChain 100 5 "0 0 2 2 rectfill" > "$mine/patterns100.ps"
patternChain 48 1 "0 0 0.5 0.5 rectfill" > "$mine/patternPoints.ps"

# Each job with the system parameters that raise its cache's limit.
names=(patterns48 patterns100 patternPoints)
raise=("/MaxPatternCache 10000000" "/MaxPatternCache 10000000" "/MaxPatternCache 10000000")
for i in "${!names[@]}"; do
    { echo "%!PS"; echo "<< ${raise[i]} >> setsystemparams"; cat "$mine/${names[i]}.ps"; } > "$mine/${names[i]}-raised.ps"
done
raised=()
for j in "${names[@]}"; do raised+=("$j-raised"); done
pstoolPages "$pstool" "$mine" "${raised[@]}"

page() { echo "$work/out/job$1-page1.pam"; }
pageOf() { [ -e "$work/out/job$1-page1.png" ]; }
fail() { echo "$1"; cat "$log"; exit 1; }
job=0
send() {
    lpr -P "direct@$at" -J "$(basename "$1")" "$1" || fail "lpr refused $1"
    job=$((job + 1))
}

startOnOwnAddress
send "$jobs/plainPage.ps"
alone=$job
awaitThat "the plain page alone" pageOf "$alone"
first=$((job + 1))
for j in "${names[@]}"; do send "$mine/$j.ps"; done
send "$jobs/plainPage.ps"
# A failed interpreter is not waited out.
plainOrFailed() { pageOf "$job" || logHolds "interpreter failed"; }
awaitThat "the plain page after the jobs" plainOrFailed
! grep -qE "interpreter failed|internal error|Fatal System Error|suspended|Error:" "$log" ||
    fail "a job failed"
for i in "${!names[@]}"; do
    n=$((first + i))
    pageOf "$n" || fail "${names[i]} printed no page"
    cmp -s "$(page "$n")" "$work/pstool/${names[i]}-raised/job1-page1.pam" ||
        fail "${names[i]}: the controller's page differs from pstool's with the limit raised"
done
cmp -s "$(page "$job")" "$(page "$alone")" || fail "the plain page after the jobs differs from its page alone"
echo "$name: ok"
