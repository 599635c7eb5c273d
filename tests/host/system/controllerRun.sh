# Sourced by the scripts that run a controller program as a user meets it,
# once they have set program, disk and work: lays out a fresh copy of the
# default disk without the TCP and AppleTalk listeners, and gives setKey
# (a setting on that copy), startController (the program on that copy,
# its console open and silent, everything it prints in the log), startPeer
# and awaitPeer (a program playing the controller's peer), framed (a
# document on the framed connection), freePortOffset (a port offset for
# its TCP listeners), framedQuery (a query-server request on a framed
# connection), the waits for its console lines
# and pages, pstoolPages (the pages pstool prints of jobs on a copy of the
# disk) and jobLogLines (the job log's records).
name="$(basename "$program")"
rm -rf "$work" && mkdir -p "$work"
# A run that passes leaves nothing behind (its pages are some hundred
# megabytes each); one that fails keeps its folder to be looked at.
workRoot="$work"
cp -r "$disk" "$work/disk"

# setKey KEY VALUE: a setting in the disk's dictionary source (initdict)
# and in both dictionaries laid out from it (DA_Zuraru, sysdict: one record
# a line, padded with blanks to 59 characters); a key a file lacks is added.
setKey() {
    local key="$1" value="$2" f p line
    for f in initdict DA_Zuraru sysdict; do
        p="$work/disk/$f"
        [ -f "$p" ] || continue
        line="$key=$value"
        [ "$f" = initdict ] || line="$(printf '%-59s' "$line")"
        if grep -q "^$key=" "$p"; then
            awk -v k="$key=" -v l="$line" 'index($0, k) == 1 { print l; next } { print }' "$p" > "$p.new"
            mv "$p.new" "$p"
        else
            printf '%s\n' "$line" >> "$p"
        fi
    done
}
setKey ENABLE_TCPIP No # no TCP listeners: the test binds no port
# No AppleTalk listeners: their names' probes hold the start-up for a minute.
setKey ENABLE_ATALK No
log="$work/log"
mkfifo "$work/console"
# lprClients: the test talks to the TCP listeners with LPRng's lpr, lpq and
# lprm; it fails without them.
lprClients() {
    command -v lpr > /dev/null && command -v lpq > /dev/null && command -v lprm > /dev/null || {
        echo "LPRng's lpr, lpq and lprm are missing"; exit 1; }
    setKey ENABLE_TCPIP Yes
}
pid=""
# ownAddress: a loopback address of the test's own, so that no other
# controller a test started holds the ports: sets address, offset and at
# (the host and port lpr names a queue at).
ownAddress() {
    address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
    offset=20000
    at="$address%$((515 + offset))"
}

# startController [OPTION...]: the program on the copy, with these options
# too; under VZT_SCHEDULE_SEED, with the kernel's seeded schedule of that
# seed (a run a seed failed repeats its order of events as far as the
# host's timing allows).
startController() {
    local seeded=()
    [ -z "${VZT_SCHEDULE_SEED:-}" ] || seeded=(--schedule-seed "$VZT_SCHEDULE_SEED")
    "$program" --disk "$work/disk" --out "$work/out" ${seeded[@]+"${seeded[@]}"} "$@" < "$work/console" > "$log" 2>&1 {pause}<&- &
    pid=$!
    exec 3> "$work/console" # the console stays open while the test runs
}
peer=""
# startPeer PROGRAM [ARG...]: the peer in the background, what it prints
# in $work/peer.log.
startPeer() {
    "$@" > "$work/peer.log" 2>&1 &
    peer=$!
}
# awaitPeer WHAT: until the peer ends; unless it succeeded, WHAT, its log
# and the controller's, and the test fails.
awaitPeer() {
    local rc=0
    wait "$peer" || rc=$?
    peer=""
    [ "$rc" -eq 0 ] || { echo "$1"; cat "$work/peer.log"; cat "$log"; exit 1; }
}
# framed QUEUE FILE [SECONDS [PAUSE]]: the file as one document on the
# framed connection of QUEUE at the test's own address (ownAddress), all of
# it written before any answer is read, as a client that reads its back
# channel only at the end; prints each answer segment's flags and data (a
# zero byte as \0).  With PAUSE, the data follow the command and their
# segment's header that many seconds later, and "header sent" is printed
# first, once those are.  The bound (120 s unless given) guards against a
# hang only.
framed() {
    python3 - "$address" "$((515 + offset))" "$1" "$2" "${3:-120}" "${4:-0}" << 'END'
import socket, struct, sys, time
request = open(sys.argv[4], "rb").read()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.settimeout(float(sys.argv[5]))
s.sendall(b"%" + sys.argv[3].encode() + b"\n" + struct.pack(">II", len(request), 1))
if float(sys.argv[6]) > 0:
    print("header sent", flush=True)
    time.sleep(float(sys.argv[6]))
s.sendall(request)
s.shutdown(socket.SHUT_WR)
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    data = s.recv(length, socket.MSG_WAITALL).decode("latin-1") if length else ""
    print("%d|%s" % (flags, data.replace("\0", "\\0").replace("\n", "\\n")))
END
}
# freePortOffset: sets offset to a port offset whose LPD port nobody
# listens on just now; else the test fails.
freePortOffset() {
    offset=""
    local candidate
    for _ in $(seq 1 50); do
        candidate=$((20000 + RANDOM % 20000))
        if ! (exec 9<> "/dev/tcp/127.0.0.1/$((515 + candidate))") 2> /dev/null; then
            offset=$candidate
            return
        fi
    done
    echo "no free port found"
    exit 1
}
# framedQuery QUEUE REQUEST: a request to the query server on the framed
# connection of QUEUE (at address and offset), sent whole with the last
# segment's mark; prints the answer's data.  A connection silent for 120 s
# fails it (a guard against a hang only).
framedQuery() {
    python3 - "$address" "$((515 + offset))" "$1" "$2" << 'END'
import socket, struct, sys
request = b"%!ORV-SERVICES" + b"abcdRQMM" + b"h" * 28 + sys.argv[4].encode()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.settimeout(120)
s.sendall(b"%" + sys.argv[3].encode() + b"\n" + struct.pack(">II", len(request), 1) + request)
s.shutdown(socket.SHUT_WR)
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    sys.stdout.write(s.recv(length, socket.MSG_WAITALL).decode("latin-1") if length else "")
END
}
# startOnOwnAddress: the controller with its LPD port on a loopback address
# of its own (ownAddress), and waits until it is online.
startOnOwnAddress() {
    ownAddress
    startController --listen "$address" --port-offset "$offset"
    await "the controller is online"
}
# startRun: the next start of a test that starts the controller more than
# once, on the test's own address and port offset, each start logged to
# log1, log2, ... in the work folder; waits until it is online.
startRun() {
    run=$((${run:-0} + 1))
    log="$work/log$run"
    startController --listen "$address" --port-offset "$offset"
    await "the controller is online"
}
# The test is over: the controller goes at once (a clean stop would first
# print the jobs it still holds, for up to two minutes).
stop() {
    [ -z "$peer" ] || { kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; }
    [ -z "$pid" ] || { kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
    peer="" pid=""
}
finish() {
    local rc=$?
    stop
    [ "$rc" -ne 0 ] || rm -rf "$workRoot"
}
trap finish EXIT

# Waits until the condition holds: a console line in the log, a page in
# the output folder.  It looks again every tenth of a second; the one bound,
# a guard against a hang only, is on the whole run and far beyond what a
# loaded machine needs (the test's own CTest limit lies above it).
guard=1500
# hangReport: where each of the controller's threads stands (its innermost
# frames of the program's own, through gdb when the machine has it) and
# the print engine's state, for a run that stopped making progress.
hangReport() {
    command -v gdb > /dev/null && [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || return 0
    echo "== where the threads of $name stand:"
    # The kernel's own report (each task's state and what it waits on)
    # goes to the program's output, the log: its new tail follows.
    local logSize
    logSize="$(stat -c %s "$log" 2> /dev/null || echo 0)"
    timeout 120 gdb -p "$pid" -batch -ex "set print pretty off" -ex "print q415State" \
        -ex 'printf "queues: interpreter 0x%x, its cancels 0x%x\n", (int)rodaMsgQ, (int)rodaMsgCancelQ' \
        -ex "call (void)kernelTaskReport()" -ex "thread apply all bt 16" 2> /dev/null | awk '
        /^\$1 = / { print "  engine: " substr($0, 6); next }
        /^queues: / { print "  " $0; next }
        /^Thread / { if (line != "") print line; line = "  thread " $2 ":"; n = 0; next }
        /^#[0-9]/ {
            f = $0
            gsub(/\(anonymous namespace\)::/, "", f)
            sub(/^#[0-9]+ +/, "", f); sub(/^0x[0-9a-f]+ in /, "", f)
            sub(/\(.*$/, "", f); sub(/ .*$/, "", f)
            if (f ~ /^(std::|__|_M_|\?\?|syscall|start_thread|clone|void$|waitForProcessor|pend$|schedule$|operator|taskThread|taskSpawn<|___)/) next
            if (n < 6) { line = line " " f; n++ }
        }
        END { if (line != "") print line }' || true
    tail -c +$((logSize + 1)) "$log" 2> /dev/null | sed 's/^/  /' || true
}
# The look is taken ten times a second for minutes on end, beside a
# controller that needs the processors: the wait between two looks is a
# read that times out on a pipe the shell holds both ends of (no process
# of its own), a page lost is looked for once a second, and the pages are
# counted by the shell itself.
exec {pause}<> <(:)
awaitThat() {
    local what="$1" round=0; shift
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || { echo "$name ended early"; cat "$log"; exit 1; }
        [ $((round++ % 10)) -ne 0 ] || ! grep -qF "copier: cannot write" "$log" || {
            echo "$name lost a page"; df -h "$work" || true; cat "$log"; exit 1; }
        [ "$SECONDS" -lt "$guard" ] || {
            echo "$name: no $what after ${SECONDS} s"; ls -l "$work/out" || true; cat "$log"; hangReport; exit 1; }
        read -r -t 0.1 -u "$pause" || true
    done
}
logHolds() { grep -qF -- "$1" "$log"; }
# SIGINT, and the program's end is the event waited for (with the guard
# against a hang); a clean stop ends with status 0.
stopController() {
    kill -INT "$pid"
    awaitStopped
}
# awaitStopped: the end of a controller that was sent SIGINT.
awaitStopped() {
    until ! kill -0 "$pid" 2> /dev/null; do
        [ "$SECONDS" -lt "$guard" ] || { echo "$name still runs ${SECONDS} s after SIGINT"; cat "$log"; hangReport; exit 1; }
        read -r -t 0.1 -u "$pause" || true
    done
    local rc=0
    wait "$pid" || rc=$?
    pid=""
    exec 3>&-
    [ "$rc" -eq 0 ] || { echo "$name ended with $rc on SIGINT"; cat "$log"; exit 1; }
}
# stopIdle: SIGINT to a controller with nothing at work (as its listings
# show it): the stop must end because every job it took has printed,
# never at its bound; prints the console's line of it.
stopIdle() {
    # Where the tasks stand is taken while the stop still waits (well
    # before its bound), so that a wait that should not be is named.
    kill -INT "$pid"
    local begun=$SECONDS
    until logHolds "the jobs taken have printed in" || ! kill -0 "$pid" 2> /dev/null; do
        [ $((SECONDS - begun)) -lt 60 ] || {
            echo "$name: the stop with nothing at work still waits 60 s after SIGINT"
            tail -n 80 "$log"; hangReport; exit 1; }
        read -r -t 0.1 -u "$pause" || true
    done
    awaitStopped
    logHolds "the jobs taken have printed in" || {
        echo "$name: the stop with nothing at work did not end because every job taken had printed"
        tail -n 80 "$log"; exit 1; }
    grep -a "the jobs taken have printed in" "$log" | tail -n 1
}
# filesCount FOLDER SUFFIX: sets count to the number of files in the
# folder whose names end so (hidden ones left out).
filesCount() {
    local names had=0
    shopt -q nullglob && had=1
    shopt -s nullglob
    names=("$1"/*"$2")
    [ "$had" -eq 1 ] || shopt -u nullglob
    count=${#names[@]}
}
# A page with its picture.
pagesAtLeast() {
    local count
    filesCount "$work/out" .pam
    [ "$count" -ge "$1" ] || return 1
    filesCount "$work/out" .png
    [ "$count" -ge "$1" ]
}
await() { awaitThat "\"$1\"" logHolds "$1"; }
# framedAnswers SEGMENT...: one job of one segment per argument sent to
# the framed connection on the LPD port at $offset (the first after the
# service header; "@FILE" the bytes of a file); the answer segments as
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
# pstoolPages PSTOOL JOBS NAME...: pstool on a copy of the default disk
# prints each job JOBS/NAME.ps in a run of its own, its pages into
# $work/pstool/NAME; a job it fails on or prints no page of fails the test.
pstoolPages() {
    local pstool="$1" jobs="$2" j
    shift 2
    [ -d "$work/pstool-disk" ] || cp -r "$disk" "$work/pstool-disk"
    mkdir -p "$work/pstool"
    for j in "$@"; do
        "$pstool" -d "$work/pstool-disk" -r pesko/ -o "$work/pstool/$j" "$jobs/$j.ps" \
            > "$work/pstool/$j.out" 2> "$work/pstool/$j.err" || { echo "pstool failed on $j"; cat "$work/pstool/$j.err"; exit 1; }
        [ -e "$work/pstool/$j/job1-page1.pam" ] || { echo "pstool printed no page of $j"; cat "$work/pstool/$j.err"; exit 1; }
    done
}
# jobLogLines: the controller's job log as it is on its disk (the records
# of 456 bytes the disk's JOBLOG file holds), one line a record: its
# status, user and document, tab-separated.
jobLogLines() {
    python3 - "$work/disk/spool/joblogfile" << 'END'
import sys
try:
    data = open(sys.argv[1], "rb").read()
except FileNotFoundError:
    data = b""
for at in range(0, len(data) - len(data) % 456, 456):
    record = data[at:at + 456]
    text = lambda offset, size: record[offset:offset + size].split(b"\0")[0].decode("latin-1")
    print("%s\t%s\t%s" % (text(436, 16), text(132, 32), text(0, 132)))
END
}
# directJobs: the helpers of a test that sends jobs with lpr to the direct
# queue and looks at their first pages: send FILE (the jobs sent are
# counted in $job), page N (the PAM of job N's first page), pageOf N
# (whether it is out) and fail TEXT (the test fails, its log shown).
directJobs() {
    job=0
    page() { echo "$work/out/job$1-page1.pam"; }
    pageOf() { [ -e "$work/out/job$1-page1.png" ]; }
    fail() { echo "$1"; cat "$log"; exit 1; }
    send() {
        lpr -P "direct@$at" -J "$(basename "$1")" "$1" || fail "lpr refused $1"
        job=$((job + 1))
    }
}
# The copier gives a page file its name only once the file is whole, so a
# page found is read at once.
awaitPages() { awaitThat "page $1" pagesAtLeast "$1"; }
# expectInk PAGE: some pixel of the page carries ink (a byte past the PAM
# header is not zero); else the test fails.
expectInk() {
    local size
    size="$(stat -c %s "$1")"
    # cmp stops at the first byte that differs from zero.
    [ "$size" -gt 69 ] && ! cmp -s -i 69 -n $((size - 69)) "$1" /dev/zero || { echo "$1 has no ink"; exit 1; }
}
# lpdJobs QUEUE OWNER COUNT FIRST [POSTSCRIPT]: COUNT jobs of OWNER (each
# the PostScript given, a blank page unless given) to the queue on one LPD
# connection, numbered from FIRST, named "OWNER N"; fails unless every step
# is acknowledged.
lpdJobs() {
    PYTHONDONTWRITEBYTECODE=1 python3 - "$(dirname "${BASH_SOURCE[0]}")" "$address" "$((515 + offset))" "$@" <<'END'
import sys
sys.path.insert(0, sys.argv[1])
from lpdConnection import send_jobs
host, port, queue, owner, count, first = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7])
data = sys.argv[8].encode() if len(sys.argv) > 8 else b"%!PS\nshowpage\n"
jobs = []
for n in range(first, first + count):
    df, cf = "dfA%03dhost" % (n % 1000), "cfA%03dhost" % (n % 1000)
    control = b"Hhost\nP%s\nJ%s %d\nl%s\nU%s\n" % (owner.encode(), owner.encode(), n, df.encode(), df.encode())
    jobs.append((df, data, cf, control))
sys.exit(0 if send_jobs(host, port, queue, jobs) else 1)
END
}
