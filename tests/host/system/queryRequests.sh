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

# One job of one segment per argument (the first after the service
# header; "@FILE" the bytes of a file); the answer segments as
# "flags|text", one a line.
framedAnswers() {
    python3 - "$((515 + offset))" "$@" << 'END'
import socket, struct, sys
header = b"%!ORV-SERVICES" + b" " * 4 + b"RQMM" + b" " * 28
segments = [open(a[1:], "rb").read() if a.startswith("@") else a.encode() for a in sys.argv[2:]]
segments[0] = header + segments[0]
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"%direct\n" + b"".join(struct.pack(">II", len(x), 0) + x for x in segments))
s.shutdown(socket.SHUT_WR)
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    data = s.recv(length, socket.MSG_WAITALL).decode("latin-1")
    print("%d|%s" % (flags, data.replace("\t", "\\t").replace("\n", "\\n")))
END
}
fail() { echo "$1"; cat "$log"; exit 1; }

# A job log to keep: a job printed.
printf '%%!PS\n72 72 moveto 100 100 rlineto stroke showpage\n' > "$work/page.ps"
cp "$work/page.ps" "$work/disk/page.ps"
echo 'printPSFile "/scsi0/page.ps"' >&3
awaitPages 1
count="$(framedAnswers QMGetJobLogCount)"
count="${count%%$'\n'*}"
[[ $count == "0|0\\n"[0-9]*"\\n" ]] || fail "the job log count: \"$count\""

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
