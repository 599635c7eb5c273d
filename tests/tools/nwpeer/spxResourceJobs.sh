#!/usr/bin/env bash
# Resource jobs over SPX: a workstation (nwpeer) sends a Type 3 font and a
# ProcSet as resource jobs straight to the controller's print queue, each
# on a connection of its own; a later job on another that names both
# prints the page of the same drawing from a job carrying them itself, and
# so does one that names them only in its list of needed resources on %%+
# lines.  A font query of 42 names, some on a %%+ line, gets every answer
# in order.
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
{
    printf '%%!PS-Adobe-3.0\n%%%%DocumentNeededResources: font Times-Roman\n%%%%+ font SpxT3F\n'
    printf '%%%%+ procset SpxProcF 1 0\n%%%%EndComments\n'
    page SpxT3F SpxProcF
} > "$work/needed.ps"
spx "$work/needed.ps" "the job naming them as needed resources"
awaitPrinted "the job naming the SPX resources as needed resources"
samePage "the job naming the SPX resources as needed resources"

names="" want=""
for i in $(seq 0 39); do
    names="$names Name$i"
    want="$want/Name$i: No"$'\n'
done
printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery:%s\n%%%%+ SpxT3F Missing\n%%%%?EndFontQuery: *\n' "$names" \
    > "$work/query.ps"
spx "$work/query.ps" "the font query"
got="$(python3 -c '
import re, sys
text = open(sys.argv[1], "rb").read().decode("latin-1")
print("\n".join(a for a in re.split(r"\r\n?|\n", text) if re.fullmatch(r"/\S+: (Yes|No)|\*", a)))' "$work/peer.log")"
[ "$got" = "$want/SpxT3F: Yes"$'\n'"/Missing: No"$'\n'"*" ] || fail "the font query over SPX was answered: $got"
echo "$name: ok"
