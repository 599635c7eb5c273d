#!/usr/bin/env bash
# Jobs of 5 MB sent with LPRng's lpr to the hold queue of a controller on a
# 150 MB disk, one connection each, until the disk is nearly full, with a
# query for the disk's space on the hold queue's framed connection after
# each: every job lpr was told was taken is spooled and stays listed in
# hold, the next ones are refused with their reason, nothing is destroyed,
# and each query is answered with the disk's room.
# Usage: fullDiskJobs.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
ownAddress
fail() { echo "$1"; cat "$log"; exit 1; }

# diskSpace: the query server's answer to QMGetDiskSpace on the hold
# queue's framed connection, one line: "status free total".
diskSpace() {
    python3 - "$address" "$((515 + offset))" << 'END'
import socket, struct, sys
address, port = sys.argv[1:]
request = b"%!ORV-SERVICES" + b" " * 4 + b"RQMM" + b" " * 28 + b"QMGetDiskSpace"
s = socket.create_connection((address, int(port)))
s.sendall(b"%hold\n" + struct.pack(">II", len(request), 1) + request)
s.shutdown(socket.SHUT_WR)
out = b""
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    out += s.recv(length, socket.MSG_WAITALL)
print(" ".join(out.decode("latin-1").split()))
END
}

printf '%%!PS\n' > "$work/job.ps"
head -c $((5 * 1024 * 1024)) /dev/zero | tr '\0' ' ' >> "$work/job.ps"

startController --disk-size 150 --listen "$address" --port-offset "$offset"
await "the controller is online"

taken=() refused=0
for i in $(seq 1 40); do
    if lpr -P "hold@$at" -J "full$i" "$work/job.ps" > "$work/lpr.out" 2>&1; then
        [ "$refused" -eq 0 ] || fail "job full$i was taken after an earlier one was refused"
        taken+=("full$i")
    else
        grep -q "no room on the printer's disk" "$work/lpr.out" || { cat "$work/lpr.out"; fail "lpr was not told why full$i was refused"; }
        refused=$((refused + 1))
    fi
    answer="$(diskSpace)"
    [[ $answer =~ ^0\ [0-9]+\ [0-9]+$ ]] || fail "QMGetDiskSpace after full$i answered \"$answer\""
    echo "full$i: ${answer#0 } MB free and total"
    [ "$refused" -lt 3 ] || break
done
[ "$refused" -eq 3 ] || fail "no job was refused on the full disk"
[ "${#taken[@]}" -ge 15 ] || fail "only ${#taken[@]} jobs were taken"

# Every job taken goes to the hold queue (or is destroyed): then the queue
# lists each of them.
queued() { [ "$(grep -c "ENQUEUE: AppendJob was successful\|SPLITTER: Destroying job" "$log")" -ge "${#taken[@]}" ]; }
awaitThat "the taken jobs in their queue" queued
! grep -q "SPLITTER: Destroying job\|SPLITTER: no room" "$log" || fail "a job lpr was told was taken was destroyed"
lpq -P "hold@$at" > "$work/lpq.out" 2>&1 || true
for job in "${taken[@]}"; do
    grep -qw "$job" "$work/lpq.out" || { cat "$work/lpq.out"; fail "$job, taken, is not listed in hold"; }
done
answer="$(diskSpace)"
[[ $answer =~ ^0\ [0-9]+\ [0-9]+$ ]] || fail "QMGetDiskSpace on the full disk answered \"$answer\""
echo "$name: ok (${#taken[@]} jobs taken)"
