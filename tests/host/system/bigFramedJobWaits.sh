#!/usr/bin/env bash
# A big job on the framed connection of the direct queue (50 MB of comment
# lines, then one line of output) from a client that writes all of it
# before it reads its back channel, sent while an lpr job to the direct
# queue keeps the interpreter for 20 s: the server reads none of it while
# the job waits for its turn, and that wait is not the client's silence.
# The big job runs once the other has ended, its output comes back on its
# back channel, and the console names no connection ended.
# Usage: bigFramedJobWaits.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; tail -n 60 "$log"; hangReport; exit 1; }
startOnOwnAddress

printf '%%!PS\n(holding) print flush realtime 20000 add { dup realtime le { exit } if } loop pop (held) print flush\n' \
    > "$work/hold.ps"
python3 - "$work/big.ps" << 'END'
import sys
line = b"%" + b" " * 62 + b"\n"
with open(sys.argv[1], "wb") as f:
    f.write(b"%!PS\n")
    chunk = line * 16384 # 1 MB
    for _ in range(50):
        f.write(chunk)
    f.write(b"(big job done) print flush\n")
END
lpr -P "direct@$at" -J hold "$work/hold.ps" || fail "lpr refused the holding job"
await "RODAOutput:holding"
framed direct "$work/big.ps" 900 > "$work/big.out" 2>&1 || fail "the big framed job failed: $(cat "$work/big.out")"
grep -qF "big job done" "$work/big.out" || fail "no output of the big job on its back channel: $(cat "$work/big.out")"
logHolds "held" || fail "the big job ran before the holding job ended"
! grep -aE "tcpserver: .*(connection|client)" "$log" || fail "the console names a connection ended"
echo "$name: ok"
