#!/usr/bin/env bash
# Jobs that fill one of the interpreter's caches with entries they still
# hold and then ask for one more (JOBS/fullCaches/NAME.ps: pattern cells,
# form cells, the user-path cache, the screen cache, transfer tables and
# colour renderings), sent with LPRng's lpr: each prints the page pstool
# prints on a copy of the default disk of NAME-room.ps beside it (the same
# job with the cache's limit raised, or the same page painted without the
# cache), byte for byte; a job of cells nested deeper than they may be
# played (patternsNestedDeep.ps) ends in an error and no more; the plain
# one-page job (JOBS/plainPage.ps) after them prints the page it printed
# alone before them; and the disk's screen store then keeps no more
# screens than its cache counts.  Exits 77 (skipped) without lpr or
# /etc/printcap.
# Usage: fullCachesJob.sh PROGRAM PSTOOL DISK JOBS WORK
set -euo pipefail
program="$1" pstool="$2" disk="$3" jobs="$4" work="$5"
command -v lpr > /dev/null && [ -e /etc/printcap ] || { echo "lpr or /etc/printcap missing"; exit 77; }
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients

names=(patternChain48 patternChain100 patternChainOfPoints patternsApart forms userPaths screens transfers
    colourRenderings)
rooms=()
for j in "${names[@]}"; do rooms+=("$j-room"); done
pstoolPages "$pstool" "$jobs/fullCaches" "${rooms[@]}"

directJobs
# storeFiles LETTER: the screen store's files of that kind (C kept, T
# temporary).
storeFiles() { find "$work/disk" -path "*/PSscreen/*.$1" | wc -l; }

startOnOwnAddress
send "$jobs/plainPage.ps"
alone=$job
awaitThat "the plain page alone" pageOf "$alone"
temporary=$(storeFiles T)
first=$((job + 1))
for j in "${names[@]}"; do send "$jobs/fullCaches/$j.ps"; done
# Cells nested deeper than they may be played: the job ends in an error.
send "$jobs/fullCaches/patternsNestedDeep.ps"
send "$jobs/plainPage.ps"
# A failed interpreter is not waited out.
plainOrFailed() { pageOf "$job" || logHolds "interpreter failed"; }
awaitThat "the plain page after the jobs" plainOrFailed
! grep -qE "interpreter failed|internal error|Fatal System Error|suspended" "$log" || fail "the interpreter failed"
! grep -a "Error:" "$log" | grep -qv "Error: limitcheck" || fail "a job failed"
for i in "${!names[@]}"; do
    n=$((first + i))
    pageOf "$n" || fail "${names[i]} printed no page"
    cmp -s "$(page "$n")" "$work/pstool/${names[i]}-room/job1-page1.pam" ||
        fail "${names[i]}: the controller's page differs from pstool's with room"
done
cmp -s "$(page "$job")" "$(page "$alone")" || fail "the plain page after the jobs differs from its page alone"
[ "$(storeFiles C)" -le 1000 ] || fail "the screen store keeps $(storeFiles C) screens, more than its cache counts"
[ "$(storeFiles T)" -le "$temporary" ] || fail "the screen store keeps the temporary screens of ended jobs"
echo "$name: ok"
