#!/usr/bin/env bash
# Query jobs and the query server as a printer driver and the controller's
# utilities meet them, on the framed connection:
# - a query job answers each section once, however the server's reads cut
#   it: a spooler query before 6 KB of code answers 1 alone, a driver's
#   40-section job 40 answers, the printer query and the PPD's language
#   level say what the interpreter says;
# - the font query says Yes for the fonts a job finds by name (a shipped
#   font, one a client stored in the resource library) and No for others,
#   and the locked fonts are the font directory's read-only files;
# - a held job given a job configuration (two copies on A4) and released
#   prints by it, the other held job prints its one Letter page, with no
#   error;
# - an ExitServer job as drivers send it runs, and what it leaves stays for
#   the next job.
# Usage: queryJobs.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
fail() { echo "$1"; ls -l "$work/out" || true; cat "$log"; exit 1; }

# framed QUEUE FILE: the file as one document on the queue's framed
# connection; prints what the job answered, a carriage return shown as |.
framed() {
    python3 - "$address" "$((515 + offset))" "$1" "$2" << 'END'
import socket, struct, sys
address, port, queue, path = sys.argv[1:]
data = open(path, "rb").read()
s = socket.create_connection((address, int(port)))
s.sendall(b"%" + queue.encode() + b"\n" + struct.pack(">II", len(data), 1) + data)
s.shutdown(socket.SHUT_WR)
out = b""
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    out += s.recv(length, socket.MSG_WAITALL)
sys.stdout.write(out.decode("latin-1").replace("\r", "|"))
END
}
# ask REQUEST: the query server's answer to one request.
ask() {
    printf '%%!ORV-SERVICES    RQMM%28s%s' '' "$1" > "$work/request"
    framed direct "$work/request"
}

startOnOwnAddress

# A spooler query whose end comment comes 6 KB later: its answer alone.
{
    printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginQuery: spooler\n'
    for i in $(seq 1 100); do printf 'statusdict /product get pop %% line %03d of the query code\n' "$i"; done
    printf '%%%%?EndQuery: DEF\n'
} > "$work/spooler.ps"
got="$(framed print "$work/spooler.ps")"
[ "$got" = "1|" ] || fail "the spooler query answered \"$got\", not 1 alone"

# A driver's 40 sections, 13 KB: one answer each.
{
    printf '%%!PS-Adobe-3.0 Query\n'
    for i in $(seq 1 40); do
        case $((i % 4)) in
            0) printf '%%%%?BeginQuery: spooler\n' ;;
            1) printf '%%%%?BeginFeatureQuery: *LanguageLevel\n' ;;
            2) printf '%%%%?BeginQuery: nothing-the-printer-knows\n' ;;
            3) printf '%%%%?BeginPrinterQuery\n' ;;
        esac
        for l in 1 2 3 4; do printf '  save userdict /q%02d %d put restore %% the query code of section %02d\n' "$i" "$l" "$i"; done
        printf '%%%%?EndQuery: DEF%02d\n' "$i"
    done
} > "$work/sections.ps"
[ "$(stat -c %s "$work/sections.ps")" -gt 12000 ] || fail "the 40-section job is too short"
# The interpreter's own level, version and revision, as the PPD must state them.
printf '%%!PS\nlanguagelevel == version == revision ==\n' > "$work/interpreter.ps"
answer="$(framed direct "$work/interpreter.ps")"
level="$(sed -n 1p <<< "$answer")" version="$(sed -n 2p <<< "$answer")" revision="$(sed -n 3p <<< "$answer")"
[ "$level" = 3 ] || fail "the interpreter answered \"$answer\""
printer="$revision|$version|\"(Q415)\"|"
want=""
for i in $(seq 1 40); do
    case $((i % 4)) in
        0) want+="1|" ;;
        1) want+="\"$level\"|" ;;
        2) want+="$(printf 'DEF%02d' "$i")|" ;;
        3) want+="$printer" ;;
    esac
done
got="$(framed print "$work/sections.ps")"
[ "$got" = "$want" ] || fail "the 40 sections answered \"$got\", not \"$want\""

# A font a client stores in the resource library.
cat > "$work/libfont.ps" <<'END'
%!PS-Adobe-3.0 Resource-Font
%%BeginResource: font LibT3
8 dict begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def
/Encoding 256 array def 0 1 255 { Encoding exch /.notdef put } for Encoding 65 /A put
/BuildChar { pop pop 1000 0 0 0 1000 1000 setcachedevice 0 0 1000 1000 rectfill } def
currentdict end /LibT3 exch definefont pop
%%EndResource
END
framed print "$work/libfont.ps" > /dev/null
libraryHolds() { grep -qx LibT3 "$work/disk/spool/pslib/fontlist.lib" 2> /dev/null; }
awaitThat "LibT3 in the library's font list" libraryHolds
printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery: DejaVuSans LibT3 NoSuchFont-Bold\n%%%%?EndFontQuery: *\n' \
    > "$work/fonts.ps"
got="$(framed print "$work/fonts.ps")"
[ "$got" = $'/DejaVuSans: Yes|\n/LibT3: Yes|\n/NoSuchFont-Bold: No|\n*|' ] || fail "the font query answered \"$got\""
# With the standard fonts on the disk, Helvetica is found by name too.
if [ -e "$work/disk/pesko/Resource/Font/Helvetica" ]; then
    printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery: Helvetica Times-Roman\n%%%%?EndFontQuery: *\n' > "$work/std.ps"
    got="$(framed print "$work/std.ps")"
    [ "$got" = $'/Helvetica: Yes|\n/Times-Roman: Yes|\n*|' ] || fail "the standard fonts: \"$got\""
fi
got="$(ask QMGetLockedFonts)"
grep -qx "DejaVuSans.t42" <<< "$got" || fail "the locked fonts: \"$got\""

# Two held jobs; the second is configured for two copies on A4.
cat > "$work/plain.ps" <<'END'
%!PS
0 0 0 1 setcmykcolor 72 72 200 200 rectfill showpage
END
lpr -P "hold@$at" -J "held plain" "$work/plain.ps" || fail "lpr refused the first held job"
lpr -P "hold@$at" -J "held configured" "$work/plain.ps" || fail "lpr refused the second held job"
numberOf() { ask "QMGetNumFromName $1" | head -1; }
bothHeld() { [ "$(numberOf 'held plain')" -ge 0 ] && [ "$(numberOf 'held configured')" -ge 0 ]; }
awaitThat "both held jobs" bothHeld
plain="$(numberOf 'held plain')" configured="$(numberOf 'held configured')"
got="$(ask "$(printf 'QMSetMorvoJobConfig %d\nnumcopies\t2\n*PageSize\tA4\n*\n' "$configured")")"
[ "$(head -1 <<< "$got")" = 0 ] || fail "QMSetMorvoJobConfig answered \"$got\""
filesCount "$work/out" .pam
before=$count
[ "$before" -eq 0 ] || fail "pages before the held jobs were released"
# pagesOrError N: N pages are out, or a job ended in an error.
pagesOrError() { pagesAtLeast "$1" || logHolds "OffendingCommand"; }
[ "$(head -1 <<< "$(ask "QMInsertJob $configured 1 0")")" = 0 ] || fail "QMInsertJob $configured refused"
awaitThat "the configured job's pages" pagesOrError $((before + 2))
[ "$(head -1 <<< "$(ask "QMInsertJob $plain 1 0")")" = 0 ] || fail "QMInsertJob $plain refused"
awaitThat "the plain job's page" pagesOrError $((before + 3))
# The pages by job: the configured job's two copies on A4 (4784 x 6750 on
# the copier), the other's one Letter page (4928 x 6333).
sizes() {
    local f
    for f in "$work"/out/*.pam; do
        head -c 40 "$f" | awk '/^WIDTH/ { w = $2 } /^HEIGHT/ { h = $2 } END { printf "%sx%s\n", w, h }'
    done | sort | uniq -c | awk '{ print $1 " " $2 }' | tr '\n' ' '
}
! grep -qE "OffendingCommand|Error:" "$log" || fail "a held job ended in an error"
got="$(sizes)"
[ "$got" = "2 4784x6750 1 4928x6333 " ] || fail "the released jobs' pages (count and size): $got"

# An ExitServer job as a driver sends it: its definition stays for the
# next job, which draws its page with it.
cat > "$work/exit.ps" <<'END'
%!PS-Adobe-3.0 ExitServer
%%BeginExitServer: 0
serverdict begin 0 exitserver
%%EndExitServer
/kept-square { 0 0 0 1 setcmykcolor 72 72 100 100 rectfill } def
END
printf '%%!PS\nkept-square showpage\n' > "$work/after.ps"
lpr -P "direct@$at" -J exit "$work/exit.ps" || fail "lpr refused the ExitServer job"
lpr -P "direct@$at" -J after "$work/after.ps" || fail "lpr refused the job after it"
awaitThat "the page after the ExitServer job" pagesOrError $((before + 4))
! grep -qE "OffendingCommand|Error:" "$log" || fail "the ExitServer job or the next ended in an error"
echo "$name: ok"
