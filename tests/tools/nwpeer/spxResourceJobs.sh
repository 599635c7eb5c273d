#!/usr/bin/env bash
# Resource jobs over SPX: a workstation (nwpeer) sends a Type 3 font and a
# ProcSet as resource jobs straight to the controller's print queue, each
# on a connection of its own; a later job on another that names both
# prints the page of the same drawing from a job carrying them itself.
# Usage: spxResourceJobs.sh PROGRAM NWPEER DISK WORK
set -euo pipefail
program="$1" nwpeer="$2" disk="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/controllerRun.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/libraryJobs.sh"
setKey ENABLE_NOVELL Yes
inlineJob > "$work/inline.ps"
fontJob SpxT3F > "$work/font.ps"
procSetJob SpxProcF > "$work/procset.ps"
namingJob SpxT3F SpxProcF > "$work/names.ps"
mkdir -p "$work/segment"
controller=0040bc000b01

# The first workstation answers the controller's start-up server query;
# the later ones connect to it at once.
startPeer "$nwpeer" --segment "$work/segment" --spx "$work/inline.ps" --queue ZTE_4303_Print --timeout 600
startController --segment "$work/segment" --mac "$controller"
awaitPeer "nwpeer: the inline job was not all acknowledged"
awaitPrinted "the inline job"
takeReference
# spx FILE WHAT: FILE to the print queue on a connection of its own.
spx() {
    startPeer "$nwpeer" --segment "$work/segment" --spx "$1" --queue ZTE_4303_Print --controller "$controller" \
        --timeout 600
    awaitPeer "nwpeer: $2 was not all acknowledged"
}
spx "$work/font.ps" "the font job"
spx "$work/procset.ps" "the ProcSet job"
awaitIndexed "font SpxT3F"
awaitIndexed "procset SpxProcF 1 0"
spx "$work/names.ps" "the job naming them"
awaitPrinted "the job naming the SPX resources"
samePage "the job naming the SPX resources"
! logHolds "not found, using Courier" || fail "a stored font was not found"
echo "$name: ok"
