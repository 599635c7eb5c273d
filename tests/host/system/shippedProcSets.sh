#!/usr/bin/env bash
# A job sent with LPRng's lpr to the direct queue finds the override
# procedure set the controller ships (Resource/ProcSet/MorvoOverride) with
# findresource, runs the print server's frame with it (an option that fails
# among options that define a value in its override dictionary) and draws a
# square of the size the options left there: the page carries ink and is the
# page pstool prints of the job on a copy of the default disk, byte for byte.
# Usage: shippedProcSets.sh PROGRAM PSTOOL DISK WORK
set -euo pipefail
program="$1" pstool="$2" disk="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients

# Not found, the page stays blank.
cat > "$work/override.ps" << 'EOF_JOB'
%!PS
{ /MorvoOverride /ProcSet findresource pop } stopped { clear } {
    countdictstack [ { MorvoOverride begin overridedict begin
        /side 144 def 1 2 nosuchoperator
    end end } MorvoOverride /featurecleanup get exec
    0 0 0 1 setcmykcolor 72 72 MorvoOverride /overridedict get /side get dup rectfill
} ifelse
showpage
EOF_JOB

pstoolPages "$pstool" "$work" override
expectInk "$work/pstool/override/job1-page1.pam"

freePortOffset
startController --port-offset "$offset"
await "the controller is online"
lpr -P "direct@127.0.0.1%$((515 + offset))" -J override "$work/override.ps" || { echo "lpr refused the job"; cat "$log"; exit 1; }
await "JOBIS: Job number 1 is done printing"
awaitPages 1
expectInk "$work/out/job1-page1.pam"
cmp "$work/out/job1-page1.pam" "$work/pstool/override/job1-page1.pam" || {
    echo "the controller's page differs from pstool's"; exit 1; }
echo "$name: ok"
