#!/usr/bin/env bash
# What drivers store in the resource library reaches the later jobs that
# name it, as a user meets it:
# - a Type 3 font and a ProcSet stored by resource jobs to the print queue,
#   on the framed connection and with lpr, are sent before a later job
#   that names them (by %%IncludeResource, by the DSC 2 forms, by a
#   resource query it holds): its page is the page of the same job carrying
#   them itself, not a page in Courier;
# - an ExitServer job to the print queue whose body is a resource section
#   is served the same way; one without is not kept (the console says so),
#   and the library holds no file its index does not name;
# - after a restart the library still serves them, and the font query
#   answers Yes for the fonts stored.
# Usage: libraryResources.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
library="$work/disk/spool/pslib"
fail() { echo "$1"; ls -l "$work/out" "$library" || true; cat "$library/pslib.map" || true; cat "$log"; exit 1; }

# fontSection NAME: a Type 3 font whose "A" is a triangle.
fontSection() {
    cat << END
%%BeginResource: font $1
8 dict begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def
/Encoding 256 array def 0 1 255 { Encoding exch /.notdef put } for Encoding 65 /A put
/BuildChar { pop pop 1000 0 0 0 1000 1000 setcachedevice 100 100 moveto 900 500 lineto 100 900 lineto closepath fill } def
currentdict end /$1 exch definefont pop
%%EndResource
END
}
# procSetSection NAME: a ProcSet whose "bars" draws two bars.
procSetSection() {
    cat << END
%%BeginResource: procset $1 1 0
/$1 2 dict dup begin /bars { 0 0 0 1 setcmykcolor 400 72 20 300 rectfill 440 72 20 200 rectfill } def end
/ProcSet defineresource pop
%%EndResource
END
}
# page FONT PROCSET: the page drawn with both.
page() {
    printf '0 0 0 1 setcmykcolor /%s findfont 200 scalefont setfont 72 400 moveto (A) show\n' "$1"
    printf '/%s /ProcSet findresource begin bars end showpage\n' "$2"
}
fontJob() { printf '%%!PS-Adobe-3.0 Resource-Font\n'; fontSection "$1"; }
procSetJob() { printf '%%!PS-Adobe-3.0 Resource-ProcSet\n'; procSetSection "$1"; }
exitServer() { printf '%%!PS-Adobe-3.0 ExitServer\n%%%%BeginExitServer: 0\nserverdict begin 0 exitserver\n%%%%EndExitServer\n'; }

# pageCount; pageOfJob N: the N-th page printed (every job here prints one).
pages() { compgen -G "$work/out/*.pam" | sort -V || true; }
pageOfJob() { pages | sed -n "${1}p"; }
printed=0
# printed JOB: waits for the page of the next job, or an error; fails on an
# error.
awaitPrinted() {
    printed=$((printed + 1))
    pageOrError() { pagesAtLeast "$printed" || logHolds "OffendingCommand"; }
    awaitThat "the page of $1" pageOrError
    ! logHolds "OffendingCommand" || fail "$1 ended in an error"
}
# samePage JOB: the last page is the page of the job carrying its resources.
samePage() { cmp -s "$(pageOfJob "$printed")" "$reference" || fail "$1 printed another page than the job carrying its resources"; }
indexed() { grep -qF " $1" "$library/pslib.map" 2> /dev/null; }
awaitIndexed() { awaitThat "$1 in the library's index" indexed "$1"; }

startOnOwnAddress

# The page of a job that carries its font and ProcSet.
{ printf '%%!PS-Adobe-3.0\n%%%%EndComments\n'; fontSection Inline; procSetSection InlineSet; page Inline InlineSet; } \
    > "$work/inline.ps"
lpr -P "print@$at" -J inline "$work/inline.ps" || fail "lpr refused the inline job"
awaitPrinted "the inline job"
reference="$work/reference.pam"
cp "$(pageOfJob 1)" "$reference"
expectInk "$reference"
# The same job without them: the page differs (Courier, no bars).
printf '%%!PS-Adobe-3.0\n%%%%EndComments\n0 0 0 1 setcmykcolor /Inline findfont 200 scalefont setfont 72 400 moveto (A) show showpage\n' \
    > "$work/courier.ps"
lpr -P "print@$at" -J courier "$work/courier.ps" || fail "lpr refused the Courier job"
awaitPrinted "the Courier job"
! cmp -s "$(pageOfJob "$printed")" "$reference" || fail "a page without the resources is the page with them"

# Stored on the framed connection and with lpr.
fontJob LibT3F > "$work/libT3F.ps"
procSetJob LibProcF > "$work/libProcF.ps"
fontJob LibLprF > "$work/libLprF.ps"
procSetJob LibLprP > "$work/libLprP.ps"
framed print "$work/libT3F.ps" > /dev/null
framed print "$work/libProcF.ps" > /dev/null
lpr -P "print@$at" -J font "$work/libLprF.ps" || fail "lpr refused the font job"
lpr -P "print@$at" -J procset "$work/libLprP.ps" || fail "lpr refused the ProcSet job"
for r in "font LibT3F" "procset LibProcF 1 0" "font LibLprF" "procset LibLprP 1 0"; do awaitIndexed "$r"; done

# Jobs that name them.
{
    printf '%%!PS-Adobe-3.0\n%%%%DocumentNeededResources: font LibT3F\n%%%%+ procset LibProcF 1 0\n%%%%EndComments\n'
    printf '%%%%BeginSetup\n%%%%IncludeResource: font LibT3F\n%%%%IncludeResource: procset LibProcF 1 0\n%%%%EndSetup\n'
    page LibT3F LibProcF
} > "$work/names.ps"
{
    printf '%%!PS-Adobe-2.0\n%%%%EndComments\n%%%%IncludeFont: LibLprF\n'
    printf '%%%%?BeginResourceQuery: procset LibLprP 1 0\n/LibLprP /ProcSet resourcestatus { pop pop } if\n%%%%?EndResourceQuery: 0\n'
    page LibLprF LibLprP
} > "$work/dsc2.ps"
framed print "$work/names.ps" > /dev/null
awaitPrinted "the framed job naming the framed resources"
samePage "the framed job naming the framed resources"
lpr -P "print@$at" -J dsc2 "$work/dsc2.ps" || fail "lpr refused the job naming the lpr resources"
awaitPrinted "the lpr job naming the lpr resources"
samePage "the lpr job naming the lpr resources"

# ExitServer jobs to the print queue.
{ exitServer; fontSection LibExitF; } > "$work/exitFont.ps"
{ exitServer; printf '/kept-square { 72 72 100 100 rectfill } def\n'; } > "$work/exitPlain.ps"
lpr -P "print@$at" -J exitfont "$work/exitFont.ps" || fail "lpr refused the ExitServer font"
framed print "$work/exitPlain.ps" > /dev/null
awaitIndexed "font LibExitF"
await "not kept"
{ printf '%%!PS-Adobe-3.0\n%%%%IncludeResource: font LibExitF\n%%%%IncludeResource: procset LibProcF 1 0\n'; page LibExitF LibProcF; } \
    > "$work/exitNames.ps"
framed print "$work/exitNames.ps" > /dev/null
awaitPrinted "the job naming the ExitServer font"
samePage "the job naming the ExitServer font"
# Every library file is one its index names.
for f in "$library"/*; do
    case "$(basename "$f")" in
        pslib.map | fontlist.lib) ;;
        *) grep -qF "/spool/pslib/$(basename "$f")" "$library/pslib.map" ||
            fail "the library keeps $(basename "$f"), which its index does not name" ;;
    esac
done

# After a restart.
stopController
rm -f "$work"/out/*
startRun
printed=0
fonts="$(printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery: LibT3F LibLprF LibExitF\n%%%%?EndFontQuery: *\n' > "$work/fonts.ps"
    framed print "$work/fonts.ps")"
[ "$(grep -o ': Yes' <<< "$fonts" | wc -l)" -eq 3 ] || fail "the font query answered \"$fonts\""
lpr -P "print@$at" -J names "$work/names.ps" || fail "lpr refused the job after the restart"
awaitPrinted "the job naming the framed resources after the restart"
samePage "the job naming the framed resources after the restart"
framed print "$work/dsc2.ps" > /dev/null
awaitPrinted "the job naming the lpr resources after the restart"
samePage "the job naming the lpr resources after the restart"
echo "$name: ok"
