#!/usr/bin/env bash
# The controller program as an operator meets it: started on a fresh copy of
# its default disk, it goes online; the console's printPSFile runs a file
# through the interpreter, whose output reaches the console, and a Letter
# page it paints (a fill, and text in a standard font found by name) comes
# out of the copier into the output folder as a PAM with the ink of the fill;
# a Legal page that asks for the manual feeder (the PPD's own code for it)
# prints from the Legal paper there without waiting for the operator;
# an unknown name is reported.  The start page, asked for under the key the
# setup menu writes, prints first, as the interpreter starts.
# Usage: consoleJob.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
printf '%%!\n(hello\\n) print flush\n' > "$work/disk/hello.ps"
# A plain job asks for no page size: it prints on the default medium, the
# Letter the copier's cassettes hold, rather than waiting for another.
printf '%%!\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' > "$work/disk/plain.ps"
printf '%%!\n<< /PageSize [612 792] >> setpagedevice newpath 72 72 moveto 200 0 rlineto 0 200 rlineto closepath fill\n/Times-Roman findfont 24 scalefont setfont 72 400 moveto (Text) show showpage\n' > "$work/disk/square.ps"
printf '%%!\n<< /ManualFeed true /MediaPosition 2 >> setpagedevice << /PageSize [612 1008] >> setpagedevice\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' > "$work/disk/legal.ps"
setKey ORVSTARTPAGE Yes
startController

await "Adding "
await "the controller is online"
echo 'printPSFile "/scsi0/hello.ps"' >&3
await "RODAOutput:hello"
echo 'printPSFile "/scsi0/square.ps"' >&3
# The start page ran before the controller went online: it is the first
# page out, the page of job 0.
awaitPages 1
start="$work/out/job0-page1.pam"
[ -f "$start" ] || { echo "no start page:"; ls "$work/out"; cat "$log"; exit 1; }
expectInk "$start"
awaitPages 2
page="$(compgen -G "$work/out/*.pam" | grep -vxF "$start" | head -n 1)" || {
    echo "no page in $work/out"; cat "$log"; exit 1; }
head -c 200 "$page" | grep -qa "TUPLTYPE CMYK" || { echo "$page is no CMYK PAM"; exit 1; }
# The fill is black: some pixel of the page carries ink.
expectInk "$page"
# The standard font is found through the disk's resource folder.
if grep -qa "Error:" "$log"; then echo "the page's job failed"; grep -a "Error:" "$log"; exit 1; fi
echo 'printPSFile "/scsi0/plain.ps"' >&3
awaitPages 3
plain="$(compgen -G "$work/out/*.pam" | grep -vxF -e "$start" -e "$page" | head -n 1)" || {
    echo "the plain job printed no page"; cat "$log"; exit 1; }
# The same medium as the page that asked for Letter.
[ "$(head -c 40 "$plain" | sed -n 2,3p)" = "$(head -c 40 "$page" | sed -n 2,3p)" ] || {
    echo "the plain page is not Letter:"; head -c 40 "$plain" | sed -n 2,3p; head -c 40 "$page" | sed -n 2,3p; exit 1; }
expectInk "$plain"
echo 'printPSFile "/scsi0/legal.ps"' >&3
awaitPages 4
legal="$(compgen -G "$work/out/*.pam" | grep -vxF -e "$start" -e "$page" -e "$plain" | head -n 1)"
# Taller than the Letter page: Legal, from the manual feeder.
[ "$(head -c 40 "$legal" | sed -n 3p | cut -d' ' -f2)" -gt "$(head -c 40 "$page" | sed -n 3p | cut -d' ' -f2)" ] || {
    echo "the manual-feed page is not Legal:"; head -c 40 "$legal" | sed -n 2,3p; exit 1; }
if grep -qa "Load Legal paper" "$log"; then echo "the manual-feed page waited for paper"; exit 1; fi
expectInk "$legal"
echo 'nosuchCommand 1' >&3
await "undefined symbol: nosuchCommand"
echo 'getFun "printPSFile"' >&3
echo 'getFun "nosuchCommand"' >&3
await "value = 0 = 0x0"
grep -q "^Adding [1-9][0-9]* symbols for standalone.$" "$log" || { echo "no symbol count"; cat "$log"; exit 1; }
echo "$name: ok"
