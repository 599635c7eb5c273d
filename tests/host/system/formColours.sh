#!/usr/bin/env bash
# Forms and coloured patterns paint in their colours through the whole
# controller.  The job paints two rows of squares: a form whose PaintProc
# only fills, in 25 % gray and then in red, a coloured pattern made while
# the colour was green painted while it is blue, and a square in the
# colour read back after nulldevice when blue was set; the first row
# through the form and pattern caches, the second (new forms and patterns
# with the caches turned off) painted directly.  pstool on a copy of the
# default disk prints it as the same squares filled plainly, byte for
# byte, and so does the controller, sent the job with LPRng's lpr; the
# plain one-page job after it prints the page pstool prints of it.
# Usage: formColours.sh PROGRAM PSTOOL DISK JOBS WORK
set -euo pipefail
program="$1" pstool="$2" disk="$3" jobs="$4" work="$5"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
mine="$work/jobs"
mkdir -p "$mine"

cat > "$mine/painted.ps" << 'EOF'
%!
/row { /y exch def
  /square << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 10 10 rectfill } >> def
  0 1 0 setrgbcolor
  /tiles << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4
    /PaintProc { pop 0 0 4 4 rectfill } >> matrix makepattern def
  0.25 setgray gsave 2 y 2 add translate square execform grestore
  1 0 0 setrgbcolor gsave 14 y 2 add translate square execform grestore
  0 0 1 setrgbcolor tiles setpattern 26 y 2 add 10 10 rectfill
  0 0 1 setrgbcolor gsave nulldevice currentrgbcolor grestore 0 setgray setrgbcolor 38 y 2 add 10 10 rectfill
} def
0 row << /MaxFormItem 0 /MaxPatternItem 0 >> setuserparams 18 row showpage
EOF
cat > "$mine/plain.ps" << 'EOF'
%!
0 1 1 { 18 mul /y exch def
  0.25 setgray 2 y 2 add 10 10 rectfill
  1 0 0 setrgbcolor 14 y 2 add 10 10 rectfill
  0 1 0 setrgbcolor 26 y 2 add 10 10 rectfill
  0 0 1 setrgbcolor 38 y 2 add 10 10 rectfill
} for showpage
EOF
cp "$jobs/plainPage.ps" "$mine/plainPage.ps"
pstoolPages "$pstool" "$mine" painted plain plainPage
expectInk "$work/pstool/plain/job1-page1.pam"

freePortOffset
startController --port-offset "$offset"
await "the controller is online"
# Each job with the pstool page its page must be: the painted squares
# come out as the plain ones.
sent=(painted plainPage)
like=(plain plainPage)
for number in 1 2; do
    j="${sent[number - 1]}"
    lpr -P "direct@127.0.0.1%$((515 + offset))" -J "$j" "$mine/$j.ps" || { echo "lpr refused $j"; cat "$log"; exit 1; }
    await "JOBIS: Job number $number is done printing"
    awaitPages "$number"
    cmp "$work/out/job$number-page1.pam" "$work/pstool/${like[number - 1]}/job1-page1.pam" || {
        echo "$j: the controller's page is not pstool's page of ${like[number - 1]}"; exit 1; }
done
[ ! -e "$work/out/job1-page2.pam" ] || { echo "painted: a second page"; exit 1; }
cmp "$work/pstool/painted/job1-page1.pam" "$work/pstool/plain/job1-page1.pam" || {
    echo "pstool: the painted squares differ from the plain ones"; exit 1; }
echo "$name: ok"
