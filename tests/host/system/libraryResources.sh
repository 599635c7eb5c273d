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
source "$(dirname "${BASH_SOURCE[0]}")/libraryJobs.sh"
lprClients

startOnOwnAddress

# The page of a job that carries its font and ProcSet.
lprReference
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
namingJob LibExitF LibProcF > "$work/exitNames.ps"
framed print "$work/exitNames.ps" > /dev/null
awaitPrinted "the job naming the ExitServer font"
samePage "the job naming the ExitServer font"
everyFileIndexed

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
