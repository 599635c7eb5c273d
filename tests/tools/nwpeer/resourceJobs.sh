#!/usr/bin/env bash
# A resource job from a NetWare queue: a Type 3 font put in a NetWare print
# queue (nwpeer plays its file server FS1, the controller serves queue Q1
# into its print queue) goes into the resource library beside a ProcSet
# stored on the framed connection; a later job that names both prints the
# page of the same job carrying them.
# Usage: resourceJobs.sh PROGRAM NWPEER DISK WORK
set -euo pipefail
program="$1" nwpeer="$2" disk="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/controllerRun.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/libraryJobs.sh"
password="PW610"
source "$(dirname "${BASH_SOURCE[0]}")/fileServerKeys.sh"
setKey 0NOVZTQUEUE print
setKey ENABLE_TCPIP Yes # the framed connection for the jobs that name them
fontJob LibNwF > "$work/font.ps"
procSetJob LibProcF > "$work/procset.ps"
mkdir -p "$work/segment"

startPeer "$nwpeer" --segment "$work/segment" --server FS1 --queue Q1 --print-server PS1 --password "$password" \
    --job "$work/font.ps" --timeout 600
ownAddress
startController --segment "$work/segment" --mac 0040bc000b01 --listen "$address" --port-offset "$offset"
awaitPeer "nwpeer: the font job was not finished"
awaitIndexed "font LibNwF"
framed print "$work/procset.ps" > /dev/null
awaitIndexed "procset LibProcF 1 0"

inlineJob > "$work/inline.ps"
framed print "$work/inline.ps" > /dev/null
awaitPrinted "the inline job"
takeReference
namingJob LibNwF LibProcF > "$work/names.ps"
framed print "$work/names.ps" > /dev/null
awaitPrinted "the job naming the NetWare font"
samePage "the job naming the NetWare font"
echo "$name: ok"
