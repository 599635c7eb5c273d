#!/usr/bin/env bash
# Jobs whose fonts held by graphics states fill the font cache: one of a
# pattern whose PaintProc (run for every tile) defines a Type 3 font whose
# BuildGlyph makes and fills with a pattern and leaves the font's
# dictionary begun, then shows a glyph (each run leaves a font held by a
# pattern's state until the collector takes it), and one that keeps a
# gstate object of a font at each of 300 translations (all under one hash);
# then one that keeps a page device of another size in a gstate object,
# sets its own page device again and lets the gstate object go, and prints
# its page.
# Sent with LPRng's lpr, each ends in an ordinary error or prints: the
# interpreter does not fail and is not restarted, and the plain one-page
# job (JOBS/plainPage.ps) after them prints the page it printed alone
# before them.  Exits 77 (skipped) without lpr or /etc/printcap.
# Usage: heldFontsJob.sh PROGRAM DISK JOBS WORK
set -euo pipefail
program="$1" disk="$2" jobs="$3" work="$4"
command -v lpr > /dev/null && [ -e /etc/printcap ] || { echo "lpr or /etc/printcap missing"; exit 77; }
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients

cat > "$work/heldFonts.ps" << 'END'
%!PS
gsave
<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1e5 1e5] /XStep 10 /YStep 1e5 /PaintProc { pop {
  /F1 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat]
    /BuildGlyph { exch begin pop
      << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 3 /YStep 20 /PaintProc { pop 0 0 1 1 rectfill } >>
      [1 0 0 1 0 0] makepattern [/Pattern] setcolorspace setcolor 0 0 40 40 rectfill } >> definefont pop
  /F1 findfont 30 scalefont setfont 0 0 moveto (a) show } stopped pop } >> matrix makepattern [/Pattern] setcolorspace setcolor
0 0 300 300 rectfill grestore
(END) = flush
END

cat > "$work/heldTranslations.ps" << 'END'
%!PS
/G << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat]
  /BuildGlyph { pop pop 1000 0 setcharwidth } >> definefont pop
/keep 300 array def
0 1 299 { dup /G findfont exch [10 0 0 10 0 0] dup 4 4 -1 roll put makefont setfont gstate keep 3 1 roll put } for
(END) = flush
END

cat > "$work/heldDevice.ps" << 'END'
%!PS
gsave << /PageSize [595 842] >> setpagedevice /kept gstate def grestore
<< /PageSize [612 792] >> setpagedevice /kept null def 2 vmreclaim
0 0 100 100 rectfill showpage
END

directJobs

startOnOwnAddress
send "$jobs/plainPage.ps"
alone=$job
awaitThat "the plain page alone" pageOf "$alone"
send "$work/heldFonts.ps"
send "$work/heldTranslations.ps"
send "$work/heldDevice.ps"
device=$job
send "$jobs/plainPage.ps"
# A failed interpreter is not waited out.
plainOrFailed() { pageOf "$job" || logHolds "interpreter failed"; }
awaitThat "the plain page after the jobs" plainOrFailed
! grep -qE "interpreter failed|internal error|Fatal System Error|suspended" "$log" ||
    fail "a job made the interpreter fail"
cmp -s "$(page "$job")" "$(page "$alone")" || fail "the plain page after the jobs differs from its page alone"
# Neither put out a page of its own.
[ ! -e "$(page 2)" ] && [ ! -e "$(page 3)" ] || fail "a job that ended in an error put out a page"
pageOf "$device" || fail "the job that kept a page device printed no page"
echo "$name: ok"
