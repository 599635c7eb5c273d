#!/usr/bin/env bash
# lprm all, with LPRng's lprm, as root on the controller's own host, over a
# long queue.  The print queue: 500 one-page jobs on one connection, and
# once every entry of the despooler's table holds a job at work (or some
# tens of jobs have begun, where the engine keeps up), while pages print
# and the server still puts received jobs into the queue, lprm all.  It answers each job once; the jobs it did not answer are those
# that printed before it began (none handed on to the interpreter after
# its first answer), none of them is listed afterwards, and a job sent
# afterwards prints.  The hold queue: 500 jobs, then lprm all at once: it
# answers each, and none is left; then a stop (SIGINT), with nothing at
# work, ends because every job taken has printed.  Usage:
# removalsOfAll.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
startOnOwnAddress
fail() { echo "$1"; tail -n 80 "$log"; hangReport; exit 1; }

count=500
# The queue's listing, asked as lpq asks it; the waits ask often, so from
# no reserved port (LPRng's clients run as root take one each, and a busy
# host runs short of them).
listing() {
    python3 - "$address" "$((515 + offset))" "$1" << 'END' || true
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.sendall(b"\3" + sys.argv[3].encode() + b"\n")
s.shutdown(socket.SHUT_WR)
while got := s.recv(4096):
    sys.stdout.write(got.decode("latin-1"))
END
}
# lprmAll QUEUE: LPRng's lprm all as root, its answers in $work/lprm-QUEUE;
# tried again while the host has no reserved port free for it.
lprmAll() {
    local tries=0
    until lprm -P "$1@$at" -U root all > "$work/lprm-$1" 2>&1 || true
        ! grep -qF "cannot bind to port" "$work/lprm-$1"; do
        [ $((++tries)) -lt 120 ] || fail "$1: no reserved port for lprm"
        read -r -t 1 -u "$pause" || true
    done
}
ofOwner() { grep -cE "^(active|[0-9]+(st|nd|rd|th)) +$2 " <<< "$1" || true; }
noneListed() { [ "$(ofOwner "$(listing "$1")" "$2")" -eq 0 ]; }
answered() { grep -aoE "Job [0-9]+ dequeued" "$1" | awk '{ print $2 + 0 }' | sort -n || true; }
# The queue manager's numbers of the jobs handed on to the interpreter from
# line FROM of the log on.
begunFrom() { tail -n +"$1" "$log" | grep -aoE "DESTROY: REMEMBER [0-9]+, [0-9]+," | awk '{ print $4 + 0 }' || true; }
lines() { wc -l < "$log"; }
# A job may begin and print within a minute however busy the machine: a
# bound against a hang of the despooler, far above that.
within() {
    local bound="$1" saved="$guard"; shift
    guard=$((SECONDS + bound))
    awaitThat "$@"
    guard="$saved"
}

# The print queue.
lpdJobs print p "$count" 0 || fail "print: the jobs were not all acknowledged"
# Once every entry is taken, or (where interpreting is slower than the
# engine, as under the sanitizers) once jobs have printed for a while.
ripping() { grep -acE "JOBIS: Job number [0-9]+ is ripping" "$log" || true; }
busy() { logHolds "every entry holds a job at work" || [ "$(ripping)" -ge 60 ]; }
awaitThat "print: the despooler's table full, or pages printing" busy
from=$(($(lines) + 1))
lprmAll print
answers="$(answered "$work/lprm-print")"
[ -n "$answers" ] || fail "print: lprm answered nothing: $(head -c 300 "$work/lprm-print")"
twice="$(uniq -d <<< "$answers" | head -n 5 | tr '\n' ' ')"
[ -z "$twice" ] || fail "print: jobs answered twice: $twice"
within 120 "print: none of p's jobs listed" noneListed print p
# Every job that was not answered had printed, or begun to, before the removal.
unanswered=""
for j in $(begunFrom "$from"); do
    grep -qxF "$j" <<< "$answers" || unanswered="$unanswered $j"
done
[ -z "$unanswered" ] || fail "print: handed on to the interpreter after lprm began, and not answered:$unanswered"
ripped="$(ripping)"
lpdJobs print m 1 0 || fail "print: the later job was not acknowledged"
moreRipping() { [ "$(ripping)" -gt "$ripped" ]; }
within 120 "print: the later job begun" moreRipping
within 120 "print: the later job printed" noneListed print m
echo "print: $(wc -l <<< "$answers") of $count answered once each, the later job printed"

# The hold queue.
lpdJobs hold h "$count" 0 || fail "hold: the jobs were not all acknowledged"
lprmAll hold
answers="$(answered "$work/lprm-hold")"
[ "$(wc -l <<< "$answers")" -eq "$count" ] && [ -z "$(uniq -d <<< "$answers")" ] ||
    fail "hold: lprm all answered $(wc -l <<< "$answers") of $count jobs: $(head -c 300 "$work/lprm-hold")"
within 60 "hold: none of h's jobs listed" noneListed hold h
echo "hold: $count answered once each, none left"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
# Nothing is at work now: a stop ends at once.
stopIdle
echo "$name: ok"
