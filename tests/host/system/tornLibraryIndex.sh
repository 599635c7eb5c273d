#!/usr/bin/env bash
# A crash inside a write of the resource library's index, as a user meets
# it: fonts LibA and LibB and a ProcSet are stored with lpr resource jobs to
# the print queue, the controller stops, and its index is cut as a crash
# inside the write of LibB's entry leaves it:
# - 9 bytes short (LibB's file line ends ".../spool/pslib/lib"): the next
#   start enters LibB's file again and says so, the font query answers Yes
#   for both fonts, a job naming LibB prints the page of the job carrying
#   it, and LibB stored again is served;
# - inside LibB's key line (the index ends "%%BeginResource: font Li"): a
#   font stored at the next start gets an entry of its own, LibB is entered
#   again, and every resource is served.
# The library then holds no file its index does not name.
# Usage: tornLibraryIndex.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
source "$(dirname "${BASH_SOURCE[0]}")/libraryJobs.sh"
lprClients

ownAddress
startRun
lprReference
procSetJob LibP > "$work/libP.ps"
for f in LibA LibB LibC; do fontJob "$f" > "$work/$f.ps"; done
for f in libP LibA LibB; do
    lpr -P "print@$at" -J "$f" "$work/$f.ps" || fail "lpr refused $f"
    awaitThat "$f stored" jobsWithoutPages "$((${stored:-0} + 1))"
    stored=$((${stored:-0} + 1))
done
for r in "procset LibP 1 0" "font LibA" "font LibB"; do awaitIndexed "$r"; done

# restartWith COMMAND...: the controller stops, COMMAND cuts its index, and
# it starts again with no page printed.
restartWith() {
    stopController
    "$@"
    rm -f "$work"/out/*
    printed=0
    stored=0
    startRun
}
# printsWith FONT: a job naming FONT and the ProcSet prints the page of the
# job carrying them.
printsWith() {
    namingJob "$1" LibP > "$work/names$1.ps"
    lpr -P "print@$at" -J "names $1" "$work/names$1.ps" || fail "lpr refused the job naming $1"
    awaitPrinted "the job naming $1"
    samePage "the job naming $1"
}
fontsAnswered() {
    printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery: %s\n%%%%?EndFontQuery: *\n' "$*" > "$work/fonts.ps"
    local got
    got="$(fontAnswers "$work/fonts.ps")"
    [ "$(grep -c ': Yes$' <<< "$got")" -eq "$#" ] || fail "the font query for $* was answered: $got"
    stored=$((stored + 1))
}

# Cut 9 bytes short of its end.
restartWith truncate -s -9 "$library/pslib.map"
fontsAnswered LibA LibB
printsWith LibB
logHolds "lib00002.ps was in no whole entry of the index: entered as font LibB" || fail "the start did not say it entered LibB"
lpr -P "print@$at" -J "LibB again" "$work/LibB.ps" || fail "lpr refused LibB again"
awaitThat "LibB stored again" jobsWithoutPages "$((stored + 1))"
stored=$((stored + 1))
printsWith LibB
printsWith LibA
everyFileIndexed

# Cut inside LibB's key line, then LibC stored at the next start.
cutInKeyLine() {
    local at
    at="$(grep -boF '%%BeginResource: font LibB' "$library/pslib.map" | cut -d: -f1)"
    truncate -s "$((at + 24))" "$library/pslib.map"
    tail -c 24 "$library/pslib.map" | grep -qxF '%%BeginResource: font Li' || fail "the index was not cut in LibB's key line"
}
restartWith cutInKeyLine
lpr -P "print@$at" -J LibC "$work/LibC.ps" || fail "lpr refused LibC"
awaitIndexed "font LibC"
await "entered as font LibB"
! grep -q '%%BeginResource:.*%%BeginResource:' "$library/pslib.map" || fail "an entry was written on a torn line"
fontsAnswered LibA LibB LibC
printsWith LibB
printsWith LibC
everyFileIndexed
echo "$name: ok"
