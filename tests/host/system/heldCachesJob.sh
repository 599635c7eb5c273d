#!/usr/bin/env bash
# Jobs that fill a font cache with entries they still hold and then use one
# more: fonts kept in 800 gstate objects at 800 sizes (the make-font cache),
# the same through selectfont, a font kept under 1500 CTMs with its ready
# font found (the ready-font cache), 900 fonts of their own Encoding (the
# encoding cache) and eight fonts of 256 glyph names of their own (the
# glyph-name table).  Sent with LPRng's lpr, each prints the page of the
# equivalent job that needs no room in that cache (sent too), byte for
# byte, and the plain one-page job (JOBS/plainPage.ps) after them prints the
# page it printed alone before them.  Exits 77 (skipped) without lpr or
# /etc/printcap, or without the disk's DejaVuSerif font.
# Usage: heldCachesJob.sh PROGRAM DISK JOBS WORK
set -euo pipefail
program="$1" disk="$2" jobs="$3" work="$4"
command -v lpr > /dev/null && [ -e /etc/printcap ] || { echo "lpr or /etc/printcap missing"; exit 77; }
[ -e "$disk/pesko/fonts/DejaVuSerif.t42" ] || { echo "no DejaVuSerif on the disk"; exit 77; }
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients

# Each cache at its smallest, so that a page fills it.
smallest='<< /MaxFontCache 100000 >> setsystemparams'
ownEncoding='/T { << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000]
  /Encoding 256 array dup 0 1 255 { /g put dup } for pop dup 65 /A put
  /BuildGlyph { exch pop /A eq { 700 0 0 0 600 700 setcachedevice 50 0 500 700 rectfill }
    { 500 0 0 0 400 500 setcachedevice 50 0 300 300 rectfill } ifelse } >> } def'
ownNames='/names { /k exch def [ 0 1 255 { /c exch def (glyphname_000_000) dup 10 k 3 string cvs putinterval
  dup 14 c 3 string cvs putinterval cvn } for ] } def
/N { /enc exch def << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding enc
  /BuildGlyph { exch pop length 17 eq { 500 0 0 0 400 500 setcachedevice 50 0 300 300 rectfill }
  { 500 0 setcharwidth } ifelse } >> } def
/s 256 string def 0 1 255 { s exch dup put } for'
shownSizes='/DejaVuSerif findfont /F exch def
0 1 799 { /i exch def F 4 i 0.1 mul add scalefont setfont 10 i 0.3 mul moveto (Ag) show } for'
job() { printf '%%!PS\n%s\n(END) = flush showpage\n' "$2" > "$work/$1.ps"; }

job heldSizes '/DejaVuSerif findfont /F exch def
/G [ 0 1 799 { /i exch def gsave F 4 i 0.1 mul add scalefont setfont gstate grestore } for ] def
0 1 799 { /i exch def G i get setgstate 10 i 0.3 mul moveto (Ag) show } for'
job shownSizes "$shownSizes"
job heldSelections '/G [ 0 1 799 { /i exch def gsave /DejaVuSerif 4 i 0.1 mul add selectfont gstate grestore } for ] def
0 1 799 { /i exch def G i get setgstate 10 i 0.3 mul moveto (Ag) show } for'
job heldCTMs "$smallest
/DejaVuSerif findfont 9 scalefont /F exch def
/G [ 0 1 1499 { /i exch def gsave F setfont i 0.001 mul 1 add dup scale (A) stringwidth pop pop gstate grestore } for ] def
0 1 1499 { /i exch def G i get setgstate i 20 mod 14 mul i 20 idiv 3.5 mul moveto (Ag) show } for"
job shownCTMs "$smallest
/DejaVuSerif findfont 9 scalefont /F exch def
0 1 1499 { /i exch def gsave F setfont i 0.001 mul 1 add dup scale i 20 mod 14 mul i 20 idiv 3.5 mul moveto (Ag) show grestore } for"
job heldEncodings "$smallest
$ownEncoding
/G [ 0 1 899 { /i exch def gsave i 10 string cvs cvn T definefont 9 scalefont setfont gstate grestore } for ] def
0 1 899 { /i exch def G i get setgstate i 20 mod 14 mul i 20 idiv 3.5 mul moveto (Ag) show } for"
job oneEncoding "$smallest
$ownEncoding
/F0 T definefont 9 scalefont setfont
0 1 899 { /i exch def i 20 mod 14 mul i 20 idiv 3.5 mul moveto (Ag) show } for"
job ownNames "$ownNames
0 1 7 { /f exch def f 10 string cvs cvn f names N definefont 10 scalefont setfont 5 f 30 mul 20 add moveto s show } for
/0 findfont 10 scalefont setfont 5 5 moveto s show"
job sharedNames "$ownNames
0 1 7 { /f exch def f 10 string cvs cvn 0 names N definefont 10 scalefont setfont 5 f 30 mul 20 add moveto s show } for
/0 findfont 10 scalefont setfont 5 5 moveto s show"

directJobs

startOnOwnAddress
send "$jobs/plainPage.ps"
alone=$job
awaitThat "the plain page alone" pageOf "$alone"
# Each held job, then its equivalent: the same page.  The pages compared
# go at once (a copier page is 125 MB).
for pair in "heldSizes shownSizes" "heldSelections shownSizes" "heldCTMs shownCTMs" "heldEncodings oneEncoding" \
    "ownNames sharedNames"; do
    set -- $pair
    send "$work/$1.ps"
    held=$job
    send "$work/$2.ps"
    awaitThat "the page of $2" pageOf "$job"
    pageOf "$held" || fail "$1 printed no page"
    cmp -s "$(page "$held")" "$(page "$job")" || fail "the page of $1 differs from the page of $2"
    rm -f "$work/out/job$held-"* "$work/out/job$job-"*
done
send "$jobs/plainPage.ps"
awaitThat "the plain page after the jobs" pageOf "$job"
! grep -qE "Error:|interpreter failed|internal error|Fatal System Error|suspended" "$log" ||
    fail "a job ended in an error or made the interpreter fail"
cmp -s "$(page "$job")" "$(page "$alone")" || fail "the plain page after the jobs differs from its page alone"
echo "$name: ok"
