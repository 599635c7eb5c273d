#!/usr/bin/env bash
# Query-server requests at once beside a long print queue: 700 jobs come to
# the print queue over LPD, each on a connection of its own as lpr sends
# them, many side by side, and the despooler works them off.  While they
# wait, two and then ten QMGetDiskSpace requests on the framed connection
# of the hold queue come at the same moment, the first two the query
# server has since its start: every one is answered.  Every job is
# acknowledged, and a SIGINT then stops the controller once the jobs it
# took have printed, without waiting out its bound.
# Usage: queriesAtOnce.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
setKey ENABLE_TCPIP Yes
fail() { echo "$1"; tail -n 80 "$log"; hangReport; exit 1; }
startOnOwnAddress

total=700
PYTHONDONTWRITEBYTECODE=1 python3 - "$(dirname "${BASH_SOURCE[0]}")" "$address" "$((515 + offset))" "$total" << 'END' &
import sys
sys.path.insert(0, sys.argv[1])
from lpdConnection import send_each
host, port, total = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
jobs = []
for n in range(total):
    df, cf = "dfA%03dhost" % (n % 1000), "cfA%03dhost" % (n % 1000)
    control = b"Hhost\nPq\nJsmall %d\nl%s\nU%s\n" % (n, df.encode(), df.encode())
    jobs.append((df, b"%!PS\n(small) pop\n", cf, control))
sys.exit(0 if send_each(host, port, "print", jobs, 200) else 1)
END
sender=$!
appendedAtLeast() { [ "$(grep -ac "ENQUEUE: AppendJob was successful" "$log" || true)" -ge "$1" ]; }
awaitThat "jobs in the print queue" appendedAtLeast 100

for count in 2 10; do
    pids=()
    for i in $(seq 1 "$count"); do
        framedQuery hold QMGetDiskSpace > "$work/space-$count-$i" 2>&1 &
        pids+=($!)
    done
    for i in $(seq 1 "$count"); do
        wait "${pids[$((i - 1))]}" || fail "$count at once: request $i failed: $(cat "$work/space-$count-$i")"
        grep -qzE '^0
[0-9]+
[0-9]+
$' "$work/space-$count-$i" || fail "$count at once: the answer to request $i: $(cat "$work/space-$count-$i")"
    done
    echo "$count requests at once: all answered"
done
wait "$sender" || fail "a job was not acknowledged"
stopController
grep -qF "the jobs taken have printed" "$log" || fail "the stop waited out its bound"
echo "$name: ok"
