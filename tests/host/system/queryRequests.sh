#!/usr/bin/env bash
# Query requests over the framed connection, one request a segment: a
# segment holding a long name and then a second command gets one answer
# and runs nothing of it (the job log is kept); a segment of a megabyte
# gets one answer; the requests before and after are answered as ever.
# The request log stays bounded however much the requests bring.
# Usage: queryRequests.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
setKey ENABLE_TCPIP Yes
freePortOffset
startController --port-offset "$offset"
await "the controller is online"

fail() { echo "$1"; cat "$log"; exit 1; }

# A job log to keep: a job printed.
printf '%%!PS\n72 72 moveto 100 100 rlineto stroke showpage\n' > "$work/page.ps"
cp "$work/page.ps" "$work/disk/page.ps"
echo 'printPSFile "/scsi0/page.ps"' >&3
awaitPages 1
# The page is out before the job's end is logged: the count is looked at
# until it holds the job.
loggedCount() {
    count="$(framedAnswers QMGetJobLogCount)"
    count="${count%%$'\n'*}"
    [[ $count == "0|0\\n"[1-9]*"\\n" ]]
}
awaitThat "the printed job in the job log" loggedCount

# As a client sent it: the header, the name and its 4,029 letters fill
# 4,096 bytes, the second command follows in the same segment.
long="QMGetNumFromName $(head -c 4029 /dev/zero | tr '\0' x)QMDeleteJobLog"
answers="$(framedAnswers "$long" QMGetJobLogCount)"
expected="0|-1\\n
1|
${count}
1|
1|
1|"
[ "$answers" = "$expected" ] || fail "a long request: \"$answers\""
grep -qF "MORVOQUERY: a request longer than 4096 bytes is refused" "$log" || fail "no refusal on the console"

head -c 1048576 /dev/zero | tr '\0' Q > "$work/huge"
answers="$(framedAnswers QMMaxJobNum "@$work/huge" QMMaxJobNum)"
expected="0|9999
1|
0|-1\\n
1|
0|9999
1|
1|
1|"
[ "$answers" = "$expected" ] || fail "a request of a megabyte: $(head -c 300 <<< "$answers")"
size="$(stat -c %s "$work/disk/tmp/rqmbuf")"
[ "$size" -le 262144 ] || fail "the request log holds $size bytes"
stop
echo "$name: ok"
