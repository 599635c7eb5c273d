#!/usr/bin/env bash
# The jobs written to hurt the interpreter (JOBS/hostile/*.ps, the ones
# the pstool_hostile_jobs shards run) sent to the controller with LPRng's lpr, each
# followed by the plain one-page job (JOBS/plainPage.ps): the controller
# stays up, and the plain job's page after each is byte for byte the page
# the plain job printed alone at the start.  A job that cannot run through
# the controller holds a line "% not through the controller: WHY" and is
# left out here; one that holds the line "% puts out no page" must leave
# no page of its own.  With NAMES given (job names without .ps), a run
# sends those jobs only (each test a controller of its own): the tests that
# run side by side (tests/host/system/CMakeLists.txt) send every job once
# between them.  Exits 77 (skipped) without lpr or /etc/printcap.
# Usage: hostileLprJobs.sh PROGRAM DISK JOBS WORK [NAME...]
set -euo pipefail
program="$1" disk="$2" jobs="$3" work="$4"
shift 4
names=("$@")
command -v lpr > /dev/null && [ -e /etc/printcap ] || { echo "lpr or /etc/printcap missing"; exit 77; }
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
setKey ENABLE_TCPIP Yes
# Its own loopback address, so that no other controller a test started
# holds the ports.
address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
offset=20000
# Every job of the run under one guard against a hang (see controllerRun.sh):
# each hostile job and plain page takes about a minute on the sanitized
# build of a busy machine.
guard=3300
startController --listen "$address" --port-offset "$offset"
queue="direct@$address%$((515 + offset))"
await "the controller is online"

# send FILE: the file as the next job; sets job to its job number (the
# controller numbers jobs from 1 in the order they come).
job=0
send() {
    lpr -P "$queue" -J "$(basename "$1")" "$1" || { echo "lpr refused $1"; cat "$log"; exit 1; }
    job=$((job + 1))
}
# The page with its picture (written after it).
pageOf() { [ -e "$work/out/job$1-page1.png" ]; }

send "$jobs/plainPage.ps"
alone=$job
awaitThat "page of the plain job alone" pageOf "$alone"
if [ ${#names[@]} -eq 0 ]; then
    for ps in "$jobs"/hostile/*.ps; do names+=("$(basename "$ps" .ps)"); done
fi
for hostile in "${names[@]}"; do
    ps="$jobs/hostile/$hostile.ps"
    [ -f "$ps" ] || { echo "no job $ps"; exit 1; }
    if grep -q "^% not through the controller:" "$ps"; then
        echo "$hostile: left out ($(grep "^% not through the controller:" "$ps" | head -n 1))"
        continue
    fi
    send "$ps"
    send "$jobs/plainPage.ps"
    awaitThat "page of the plain job after $hostile" pageOf "$job"
    if grep -q "^% puts out no page$" "$ps" && compgen -G "$work/out/job$((job - 1))-page*" > /dev/null; then
        echo "$hostile: put out pages of its own"; ls "$work/out"; cat "$log"; exit 1
    fi
    cmp -s "$work/out/job$job-page1.pam" "$work/out/job$alone-page1.pam" || {
        echo "$hostile: the plain job's page after it differs from the page it prints alone"; cat "$log"; exit 1; }
    # Compared, the pages go: each is some hundred megabytes.
    find "$work/out" -maxdepth 1 -type f ! -name "job$alone-page1.*" -delete
    echo "$hostile: ok"
done
kill -0 "$pid" 2> /dev/null || { echo "$name ended"; cat "$log"; exit 1; }
echo "$name: ok"
