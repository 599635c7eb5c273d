#!/usr/bin/env bash
# lpq and lprm at once, with LPRng's clients, on a long hold queue: jobs of
# one owner stay all along while six others' are removed, each owner's by
# an lprm of its own, beside eight listings.  Every listing shows every job
# that stays, each once; every lprm answers once for each of its owner's
# jobs and removes them all; afterwards only the jobs that stay are listed,
# and the job log holds each job removed once, cancelled, by the time its
# lprm was answered (and none of the jobs that stay).  Two rounds, the
# removed owners' jobs sent again before the second (their numbers may be
# those of the jobs removed before).  Usage:
# listingsAndRemovals.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; tail -n 50 "$log"; exit 1; }
startOnOwnAddress

stay=200   # jobs of "keep"
each=100   # jobs of each owner removed
owners="ra rb rc rd re rf"

# jobs OWNER COUNT FIRST: COUNT one-line jobs of OWNER to hold on one
# connection, numbered from FIRST; fails unless every step is acknowledged.
jobs() {
    PYTHONDONTWRITEBYTECODE=1 python3 - "$(dirname "${BASH_SOURCE[0]}")" "$address" "$((515 + offset))" "$1" "$2" "$3" <<'END'
import sys
sys.path.insert(0, sys.argv[1])
from lpdConnection import send_jobs
host, port, owner, count, first = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
jobs = []
for n in range(first, first + count):
    df, cf = "dfA%03dhost" % (n % 1000), "cfA%03dhost" % (n % 1000)
    control = b"Hhost\nP%s\nJ%s %d\nl%s\nU%s\n" % (owner.encode(), owner.encode(), n, df.encode(), df.encode())
    jobs.append((df, b"%!PS\nshowpage\n", cf, control))
sys.exit(0 if send_jobs(host, port, "hold", jobs) else 1)
END
}
listing() { lpq -P "hold@$at" 2>&1 || true; }
# The lines of a listing of one owner's jobs.
ofOwner() { grep -cE "^[0-9]+(st|nd|rd|th) +$2 " <<< "$1" || true; }
# COUNT jobs listed, APPENDED put into the queue since the start.
allSpooled() {
    [ "$(grep -c "ENQUEUE: AppendJob was successful" "$log" || true)" -ge "$2" ] &&
        [ "$(ofOwner "$(listing)" '[a-z]+')" -eq "$1" ]
}

jobs keep "$stay" 1 || fail "the jobs that stay were not all acknowledged"
appended=$stay
for round in 1 2; do
    for o in $owners; do
        jobs "$o" "$each" $((round * 1000)) || fail "round $round: $o's jobs were not all acknowledged"
    done
    appended=$((appended + 6 * each))
    total=$((stay + 6 * each))
    awaitThat "round $round: $total jobs in the hold queue" allSpooled "$total" "$appended"

    pids=()
    for o in $owners; do
        lprm -P "hold@$at" -U "$o" "$o" > "$work/lprm-$o" 2>&1 &
        pids+=($!)
    done
    for n in 1 2 3 4 5 6 7 8; do
        lpq -P "hold@$at" > "$work/lpq-$n" 2>&1 &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || true; done

    for n in 1 2 3 4 5 6 7 8; do
        text="$(cat "$work/lpq-$n")"
        kept="$(ofOwner "$text" keep)"
        [ "$kept" -eq "$stay" ] || fail "round $round: listing $n shows $kept of the $stay jobs that stay"
        twice="$(grep -oE "^[0-9]+(st|nd|rd|th) +[a-z]+ +[0-9]+ " "$work/lpq-$n" | awk '{ print $3 }' | sort | uniq -d | head -n 3)"
        [ -z "$twice" ] || fail "round $round: listing $n shows jobs twice: $twice"
    done
    for o in $owners; do
        answers="$(grep -c " dequeued" "$work/lprm-$o" || true)"
        [ "$answers" -eq "$each" ] || fail "round $round: lprm of $o's $each jobs answered $answers: $(head -c 300 "$work/lprm-$o")"
    done
    text="$(listing)"
    [ "$(ofOwner "$text" '[a-z]+')" -eq "$stay" ] && [ "$(ofOwner "$text" keep)" -eq "$stay" ] ||
        fail "round $round: after the removals the listing is not the $stay jobs that stay: $(head -n 5 <<< "$text")"
    logged="$(jobLogLines)"
    want="$(for o in $owners; do
        for n in $(seq $((round * 1000)) $((round * 1000 + each - 1))); do printf 'Cancelled\t%s\t%s %d\n' "$o" "$o" "$n"; done
    done | sort)"
    got="$(awk -F '\t' -v r="$round" '$3 ~ ("^r[a-f] " r "[0-9][0-9][0-9]$")' <<< "$logged" | sort)"
    [ "$got" = "$want" ] || fail "round $round: the job log does not hold each job removed once, cancelled:
$(diff <(echo "$want") <(echo "$got") | head -n 8)"
    ! grep -qE $'^[^\t]*\tkeep\t' <<< "$logged" || fail "round $round: the job log holds jobs that stay"
    echo "round $round: 8 listings whole, 6 removals of $each jobs each exact and logged once"
done
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
