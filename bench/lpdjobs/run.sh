#!/usr/bin/env bash
# Jobs sent through LPD: builds an optimised vzt5, starts it on a fresh copy
# of the default disk, and times the way of jobs from lpr to their pages.
#
#   bench/lpdjobs/run.sh [jobs] [limit seconds]
# sends N one-page Letter jobs (default 20) to the direct queue with LPRng's
# lpr all at once, and waits for their pages in --out.  It prints when each
# page appeared, how much of the wait for it the controller spent idle (the
# wait less the processor time the controller used meanwhile), the whole
# time and the longest idle wait, and fails when that exceeds the limit
# (default 10 s): printing must take as long as the work does, never a timer.
#
#   bench/lpdjobs/run.sh --big [megabytes]
# makes one big job (default 50 MB of comment lines, then one page) and
# times it three ways side by side: pstool on the file (wall and processor
# time), lpr to the direct queue and lpr to the print queue (lpr's return,
# then its page), each with the controller's processor time, after a
# one-page job whose time to its page is the controller's cost of a page.  It fails when
# a job's way from lpr to its page takes more than four times pstool's wall
# time, or pstool's wall time is more than twice its processor time: no
# stage may wait while the job's data is ready.
#
#   bench/lpdjobs/run.sh --big [megabytes] --library
# the same with a resource library: a font is first stored in the library
# by a resource job to the print queue, and the big job names library
# resources at its end (after its comment lines, before its page), as a
# driver's trailer does, so that the spool's reading of the names a
# document gives is part of the big job's way to print.
#
#   bench/lpdjobs/run.sh --big [megabytes] --busy
# the same on a busy host: first starts two busy loops per processor (ended
# when the script ends), so that a program that only computes gets about a
# third of a processor.  It prints pstool's wall time over its processor
# time and the time from lpr to the page over pstool's wall time, and fails
# when the first exceeds 4.5 or the second 4: the hand-over from task to
# task must not wait on the host's scheduler more than the work does.
#
#   bench/lpdjobs/run.sh --comments [megabytes]
# runs pstool on a job of comment lines only (default 200 MB) and `wc -l` on
# the same file, prints both processor times and their ratio, and fails
# when pstool takes more than 10 times the processor time of `wc -l`.
#
# VZT_BENCH_PORT_OFFSET picks the port offset (default 26300);
# VZT_BENCH_BUILD names a build folder to use as it is configured (default:
# build-bench, configured for an optimised build).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VZT_BENCH_BUILD:-$root/build-bench}"
big=""
busy=""
comments=""
library=""
if [ "${1:-}" = "--big" ]; then
    big="${2:-50}"
    for word in "${@:2}"; do
        case "$word" in
            --busy) busy=1 ;;
            --library) library=1 ;;
        esac
    done
    case "$big" in --*) big=50 ;; esac
elif [ "${1:-}" = "--comments" ]; then
    comments="${2:-200}"
fi
jobs="${1:-20}"
limit="${2:-10}"
offset="${VZT_BENCH_PORT_OFFSET:-26300}"
command -v lpr >/dev/null || { echo "lpr (LPRng) is missing" >&2; exit 2; }
if [ -z "${VZT_BENCH_BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target vzt5 pstool vm_image disk_layout type42_fonts >/dev/null

work="$(mktemp -d)"
pid=""
loops=""
cleanup() {
    local status=${1:-$?}
    # What is stopped here ends by a signal: no failure of the benchmark.
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    # shellcheck disable=SC2086
    [ -n "$loops" ] && kill $loops 2>/dev/null && wait $loops 2>/dev/null || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

# Runs a command with its output into a file; prints its wall and
# processor time (user and system, its children's included) in seconds.
measure() {
    local out="$1"
    shift
    python3 - "$out" "$@" <<'PY'
import resource, subprocess, sys, time
out, cmd = sys.argv[1], sys.argv[2:]
start = time.monotonic()
with open(out, "wb") as f:
    status = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT).returncode
wall = time.monotonic() - start
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f" % (wall, r.ru_utime + r.ru_stime))
sys.exit(status)
PY
}

# Comment lines up to the size in megabytes, then one page (drawn with a
# standard font when the disk has them, else with one of the DejaVu fonts).
makeBigJob() {
    local font=Helvetica
    [ -e "$build/disk/pesko/Resource/Font/Helvetica" ] || font=DejaVuSans
    python3 - "$1" "$2" "$font" "$library" <<'PY'
import sys
path, mb, font, library = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
line = b"% " + b"a comment line of a long document, as a scanner or a driver writes it " + b"\n"
with open(path, "wb") as f:
    f.write(b"%!PS-Adobe-3.0\n%%Title: big\n%%EndComments\n")
    f.write(line * int(mb * 1024 * 1024 / len(line)))
    if library:
        f.write(b"%%DocumentNeededResources: font BenchLibFont NotInTheLibrary\n%%+ procset NotInTheLibrary 1 0\n"
                b"%%IncludeResource: font BenchLibFont\n%%IncludeFont: NotInTheLibrary\n")
    f.write(b"/" + font.encode() + b" findfont 24 scalefont setfont\n72 700 moveto (The page after the comments) show\n"
            b"72 72 468 600 rectstroke showpage\n")
PY
}

if [ -n "$comments" ]; then
    python3 - "$work/comments.ps" "$comments" <<'PY'
import sys
path, mb = sys.argv[1], float(sys.argv[2])
line = b"% " + b"a comment line of a long document, as a scanner or a driver writes it " + b"\n"
with open(path, "wb") as f:
    f.write(b"%!PS-Adobe-3.0\n")
    f.write(line * int(mb * 1024 * 1024 / len(line)))
PY
    cp -r "$build/disk" "$work/pdisk"
    cat "$work/comments.ps" >/dev/null # in the host's file cache for both
    read -r _ wcCpu <<<"$(measure "$work/wclog" wc -l "$work/comments.ps")"
    times=$(measure "$work/plog" "$build/tools/pstool/pstool" -v "$build/disk" -d "$work/pdisk" \
        "$work/comments.ps") || { cat "$work/plog" >&2; exit 1; }
    read -r pWall pCpu <<<"$times"
    ratio=$(echo "$pCpu / ($wcCpu + 0.001)" | bc -l)
    printf 'comments of %s MB: pstool %.2f s processor (%.2f s wall), wc -l %.3f s processor; ratio %.1f\n' \
        "$comments" "$pCpu" "$pWall" "$wcCpu" "$ratio"
    if [ "$(echo "$ratio > 10" | bc)" = 1 ]; then
        echo "pstool takes more than ten times the processor time of wc -l over comments" >&2
        exit 1
    fi
    exit 0
fi

cp -r "$build/disk" "$work/disk"
# No AppleTalk listeners: their names' probes hold the start-up for a minute.
sed -i 's/^ENABLE_ATALK=Yes/ENABLE_ATALK=No /' "$work/disk/initdict" "$work/disk/DA_Zuraru" "$work/disk/sysdict"
mkdir "$work/out"
mkfifo "$work/console"
# The console stays open (and quiet) while the controller runs.
sleep 100000 >"$work/console" &
holder=$!
trap 'rc=$?; kill $holder 2>/dev/null || true; cleanup $rc' EXIT
"$build/vzt5" --disk "$work/disk" --out "$work/out" --port-offset "$offset" <"$work/console" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
    grep -q "the controller is online" "$work/log" && break
    sleep 0.1
done
grep -q "the controller is online" "$work/log" || { echo "the controller did not come online" >&2; exit 1; }

# The controller's processor time so far, in seconds.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"; }
port=$((515 + offset))

# The busy loops start once the controller is online.
if [ -n "$busy" ]; then
    cpus=$(nproc)
    for _ in $(seq 1 $((2 * cpus))); do
        (while :; do :; done) &
        loops="$loops $!"
    done
    printf 'a busy host: %d busy loops on %d processors\n' "$((2 * cpus))" "$cpus"
fi

if [ -n "$big" ]; then
    if [ -n "$library" ]; then
        cat >"$work/libfont.ps" <<'PS'
%!PS-Adobe-3.0 Resource-Font
%%BeginResource: font BenchLibFont
8 dict begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def
/Encoding 256 array def 0 1 255 { Encoding exch /.notdef put } for
/BuildChar { pop pop 1000 0 setcharwidth } def
currentdict end /BenchLibFont exch definefont pop
%%EndResource
PS
        lpr -P "print@127.0.0.1%$port" -J "library font" "$work/libfont.ps"
        for _ in $(seq 1 600); do
            grep -qs "BenchLibFont" "$work/disk/spool/pslib/pslib.map" && break
            sleep 0.1
        done
        grep -qs "BenchLibFont" "$work/disk/spool/pslib/pslib.map" || { echo "the library font was not stored" >&2; exit 1; }
        echo "a library font stored; the big job names it at its end"
    fi
    makeBigJob "$work/big.ps" "$big"
    size=$(stat -c %s "$work/big.ps")
    printf 'a job of %.1f MB\n' "$(echo "$size / 1048576" | bc -l)"
    # pstool on the same file, on a copy of the same disk.
    cp -r "$build/disk" "$work/pdisk"
    mkdir "$work/pout"
    times=$(measure "$work/plog" "$build/tools/pstool/pstool" -v "$build/disk" -d "$work/pdisk" \
        -r pesko/ -o "$work/pout" "$work/big.ps") || { cat "$work/plog" >&2; exit 1; }
    read -r pWall pCpu <<<"$times"
    printf 'pstool big.ps:            %6.1f s wall, %6.1f s processor\n' "$pWall" "$pCpu"
    # lpr to a queue, then the page; prints lpr's return and the page's time.
    # Each job is sent once the one before is out of the copier (its
    # sheet delivered, some seconds after its page was imaged): a job sent
    # earlier would wait for the copier, which is no part of its way.
    sent=0
    toPage() {
        local queue="$1" file="$2" before start returned now used
        while [ "$(grep -c 'JOBIS: Job number [0-9]* is done printing' "$work/log")" -lt "$sent" ]; do
            sleep 0.05
        done
        sent=$((sent + 1))
        before=$(find "$work/out" -name '*.pam' | wc -l)
        used=$(cpu)
        start=$(date +%s.%N)
        lpr -P "$queue@127.0.0.1%$port" -J "$file to $queue" "$work/$file"
        returned=$(echo "$(date +%s.%N) - $start" | bc)
        local deadline
        deadline=$(echo "$start + 3600" | bc)
        while [ "$(find "$work/out" -name '*.pam' | wc -l)" -le "$before" ]; do
            [ "$(echo "$(date +%s.%N) > $deadline" | bc)" = 1 ] && { echo "no page from $queue" >&2; exit 1; }
            sleep 0.05
        done
        now=$(date +%s.%N)
        lastWall=$(echo "$now - $start" | bc)
        printf '%-8s to %-7s %6.1f s to the page (lpr returned after %.1f s), controller %.1f s processor\n' \
            "$file" "$queue:" "$lastWall" "$returned" "$(echo "$(cpu) - $used" | bc)"
    }
    # A one-page job first: the controller's set-up of its first job
    # (fonts, screens) is no part of a big job's way, and its time to the
    # page is what every page costs the simulated copier (a sheet of 125 MB
    # imaged and written as PAM and PNG).
    { echo '%!PS'; tail -n 3 "$work/big.ps"; } >"$work/small.ps"
    toPage direct small.ps
    toPage direct big.ps
    direct=$lastWall
    toPage print big.ps
    print=$lastWall
    ok=1
    printf 'ratios: pstool wall / processor %.2f; lpr to the page / pstool wall: direct %.2f, print %.2f\n' \
        "$(echo "$pWall / $pCpu" | bc -l)" "$(echo "$direct / $pWall" | bc -l)" "$(echo "$print / $pWall" | bc -l)"
    for way in direct print; do
        if [ "$(echo "${!way} > 4 * $pWall" | bc)" = 1 ]; then
            echo "lpr to $way took more than four times pstool's wall time" >&2
            ok=0
        fi
    done
    # A fair share of a busy host is a third of a processor.
    share=2
    [ -n "$busy" ] && share=4.5
    if [ "$(echo "$pWall > $share * $pCpu" | bc)" = 1 ]; then
        echo "pstool's wall time is more than $share times its processor time" >&2
        ok=0
    fi
    [ "$ok" = 1 ]
    exit
fi

cat >"$work/page.ps" <<'PS'
%!PS
/Helvetica findfont 24 scalefont setfont
72 700 moveto (A page sent with many others) show
72 72 468 600 rectstroke showpage
PS
# Taken before the jobs go: lpr returns only once the controller took its
# job, so pages print while the senders wait.
lastCpu=$(cpu)
start=$(date +%s.%N)
for i in $(seq 1 "$jobs"); do
    lpr -P "direct@127.0.0.1%$port" -J "job $i of $jobs" "$work/page.ps" &
done
wait $(jobs -p | grep -v "^$pid$" | grep -v "^$holder$") 2>/dev/null || true

last=$start
longest=0
seen=0
deadline=$(echo "$start + 60 * $jobs" | bc)
while [ "$seen" -lt "$jobs" ]; do
    now=$(date +%s.%N)
    n=$(find "$work/out" -name '*.pam' | wc -l)
    if [ "$n" -gt "$seen" ]; then
        used=$(cpu)
        gap=$(echo "$now - $last" | bc)
        idle=$(echo "g = $gap - ($used - $lastCpu); if (g < 0) 0 else g" | bc)
        printf 'page %d at %.1f s (%.1f s after the one before, %.1f s of it idle)\n' "$n" \
            "$(echo "$now - $start" | bc)" "$gap" "$idle"
        longest=$(echo "if ($idle > $longest) $idle else $longest" | bc)
        last=$now
        lastCpu=$used
        seen=$n
    fi
    if [ "$(echo "$now > $deadline" | bc)" = 1 ]; then
        echo "only $seen of $jobs pages came" >&2
        exit 1
    fi
    sleep 0.1
done
printf '%d pages in %.1f s, the longest idle wait between pages %.1f s\n' "$jobs" "$(echo "$last - $start" | bc)" "$longest"
if [ "$(echo "$longest > $limit" | bc)" = 1 ]; then
    echo "the controller waited idle more than $limit s between pages" >&2
    exit 1
fi
