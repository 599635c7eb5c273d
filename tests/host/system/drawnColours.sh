#!/usr/bin/env bash
# Pages of many colours come out of the copier as pstool prints them on a
# copy of the default disk, byte for byte, the copier's ink limit (toner
# reduction, on as the controller starts) on both: 200 small rectangles
# each in a CMYK colour of its own and 150 overlapping curves in as many
# colours (heavy ink among both), and the rectangles in light colours,
# through pstool and through the controller with LPRng's lpr to the direct
# queue.  The console reports each page compressed without loss, and says
# that toner reduction changed the colours of the heavy pages and of no
# other.
# Usage: drawnColours.sh PROGRAM PSTOOL DISK WORK
set -euo pipefail
program="$1" pstool="$2" disk="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
jobs="$work/jobs"
mkdir -p "$jobs"

cat > "$jobs/rectangles.ps" << 'EOF'
%!
0 1 199 {
  /i exch def
  i 97 mod 97 div  i 89 mod 89 div  i 83 mod 83 div 0 setcmykcolor
  i 10 mod 50 mul 36 add  i 10 idiv 30 mul 72 add 40 20 rectfill
} for
showpage
EOF
cat > "$jobs/curves.ps" << 'EOF'
%!
0 1 149 {
  /i exch def
  i 37 mul 101 mod 101 div  i 53 mul 103 mod 103 div  i 71 mul 107 mod 107 div  i 13 mod 26 div setcmykcolor
  newpath
  i 97 mul 450 mod 50 add  i 61 mul 600 mod 80 add moveto
  i 7 mod 30 mul 40 add  i 11 mod 20 mul 80 add  i 5 mod 40 mul -60 add
  i 13 mod 15 mul 20 add  i 3 mod 50 mul 30 add  i 17 mod -4 mul rcurveto
  closepath fill
} for
showpage
EOF
cat > "$jobs/light.ps" << 'EOF'
%!
0 1 199 {
  /i exch def
  i 97 mod 194 div  i 89 mod 178 div  i 83 mod 166 div  i 7 mod 14 div setcmykcolor
  i 10 mod 50 mul 36 add  i 10 idiv 30 mul 72 add 40 20 rectfill
} for
showpage
EOF
# Each job with whether its colours are lowered.
names=(rectangles curves light)
lowered=(yes yes no)

pstoolPages "$pstool" "$jobs" "${names[@]}"

freePortOffset
startController --port-offset "$offset"
await "the controller is online"
number=0
for j in "${names[@]}"; do
    number=$((number + 1))
    from=$(($(wc -l < "$log") + 1))
    lpr -P "direct@127.0.0.1%$((515 + offset))" -J "$j" "$jobs/$j.ps" || { echo "lpr refused $j"; cat "$log"; exit 1; }
    await "JOBIS: Job number $number is done printing"
    awaitPages "$number"
    console="$(tail -n +"$from" "$log")"
    grep -qF "[Non-Lossy compression only.]" <<< "$console" || {
        echo "$j: not reported lossless"; echo "$console"; exit 1; }
    if [ "${lowered[number - 1]}" = yes ]; then
        grep -qF "[Toner reduction changed the page's colours.]" <<< "$console" || {
            echo "$j: not reported lowered by toner reduction"; echo "$console"; exit 1; }
    else
        ! grep -qF "[Toner reduction" <<< "$console" || { echo "$j: its colours were changed"; echo "$console"; exit 1; }
    fi
    cmp "$work/out/job$number-page1.pam" "$work/pstool/$j/job1-page1.pam" || {
        echo "$j: the controller's page differs from pstool's"; exit 1; }
done
echo "$name: ok"
