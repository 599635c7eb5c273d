#!/usr/bin/env bash
# A job sent with LPRng's lpr fills a small disk with files of its own
# (10 MB each, written until the interpreter refuses one), first through
# "%os%" in the interpreter's own folder, then in its own.  Its writes stop
# with the room the print server keeps for the next job still free (a
# quarter of this disk), whatever the folder: a text page sent to the
# direct queue and one sent to the spooled print queue then print, and so
# they do after a restart on that disk, whose files the job left.  The
# interpreter's working files (spill lists, screens, parameters) are no
# job's by any name.  A job too large for the room left is refused with its
# reason, on the console and to lpr.
# Usage: diskRoom.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
ownAddress
sizeMB=128
keptMB=$((sizeMB / 4))

# fillJob FOLDER FILE: a job that writes files of 10 MB into FOLDER (a
# prefix of the file names) until a write fails; the name of the error that
# stopped it goes to the console.
fillJob() {
    cat > "$2" <<END
%!PS
/chunk 65535 string def
/name ($1fill00.bin) def
/at name length 6 sub def
0 1 99 {
    100 add 3 string cvs 1 2 getinterval name exch at exch putinterval
    { /f name (w) file def 160 { f chunk writestring } repeat f closefile } stopped {
        \$error /errorname get (fill stopped: ) print == flush
        { f closefile } stopped pop exit
    } if
} for
END
}
fillJob "" "$work/fill.ps"
fillJob "%os%/scsi0/q415/q415/" "$work/fillOwn.ps"
# The interpreter's working files, by the names a job might try: each
# refusal goes to the console.
cat > "$work/working.ps" <<'END'
%!PS
[ [(%os%/scsi0/q415/q415/PSslist.999) (r)] [(%os%/scsi0/q415/q415/PSslist.0) (w)]
  [(%os%/scsi0/q415/q415/PSeerom) (w)] [(%os%/scsi0/q415/q415/PSscreen/fill.bin) (w)]
  [(%os%/scsi0/q415//q415/./PSparams) (r)] ] {
    aload pop { file closefile (working reached: ) print } stopped {
        pop pop (working refused: /) print $error /errorname get 30 string cvs print ( ) print
    } if
} forall
(working done) = flush
END
cat > "$work/text.ps" <<'END'
%!PS
/Helvetica findfont 36 scalefont setfont 72 600 moveto (Room for the next job) show
0 0 0 1 setcmykcolor 72 500 200 40 rectfill showpage
END

job=0
send() {
    lpr -P "$1@$at" -J "$(basename "$2")" "$2" || fail "lpr refused $2 on $1"
}
fail() { echo "$1"; ls -l "$work/out" || true; cat "$log"; exit 1; }
page() { echo "$work/out/$1job$2-page1.pam"; }
pageOf() { [ -e "$work/out/$1job$2-page1.png" ]; }
usedKB() { du -sk --apparent-size "$work/disk" | cut -f1; }

startController --disk-size "$sizeMB" --listen "$address" --port-offset "$offset"
await "the controller is online"
send direct "$work/text.ps"
awaitThat "the text page alone" pageOf "" 1

send direct "$work/working.ps"
await "working done"
[ "$(grep -o "working refused: /invalidaccess" "$log" | wc -l)" -eq 5 ] && ! grep -q "working reached" "$log" ||
    fail "a job reached the interpreter's working files"
[ ! -e "$work/disk/q415/q415/PSscreen/fill.bin" ] && [ ! -e "$work/disk/q415/q415/PSeerom" ] ||
    fail "a job made files among the interpreter's working files"

# The job's files stop at the server's room, in the interpreter's folder
# and in the job's own.
fills=0
fillsEnded() { [ "$(grep -o "fill stopped: " "$log" | wc -l)" -ge "$fills" ]; }
for job in fillOwn fill; do
    send direct "$work/$job.ps"
    fills=$((fills + 1))
    awaitThat "the $job job's end" fillsEnded
    [ "$(grep -o "fill stopped: /ioerror" "$log" | wc -l)" -eq "$fills" ] || fail "the $job job's writes stopped otherwise"
    free=$((sizeMB * 1024 - $(usedKB)))
    echo "free after the $job job: $free KB"
    [ "$free" -ge $((keptMB * 1024 - 1024)) ] || fail "the $job job's files took the server's room: $free KB free"
done
filled=$(du -ck --apparent-size "$work/disk/q415/q415"/fill*.bin | tail -1 | cut -f1)
[ "$filled" -ge $((10 * 1024)) ] || fail "the job wrote only $filled KB"

send direct "$work/text.ps"
awaitThat "the text page on the full disk" pageOf "" 5
cmp -s "$(page "" 5)" "$(page "" 1)" || fail "the text page on the full disk differs"
send print "$work/text.ps"
awaitThat "the spooled text page on the full disk" pageOf "" 6
cmp -s "$(page "" 6)" "$(page "" 1)" || fail "the spooled text page differs"

# A job larger than the room left: refused, and the console and lpr say why.
head -c $(( (keptMB + 4) * 1024 * 1024 )) /dev/zero | tr '\0' ' ' > "$work/large.ps"
sed -i '1s/^ /%/' "$work/large.ps"
! lpr -P "direct@$at" -J large "$work/large.ps" > "$work/lpr.out" 2>&1 || fail "a job larger than the room was taken"
grep -q "no room on the printer's disk" "$work/lpr.out" || { cat "$work/lpr.out"; fail "lpr was not told why"; }
grep -q "tcpserver: job for direct refused: " "$log" || fail "the console does not say why a job was refused"
rm -f "$work/large.ps"

stopController
log="$work/log2"
startController --disk-size "$sizeMB" --listen "$address" --port-offset "$offset"
await "the controller is online"
send direct "$work/text.ps"
awaitThat "the text page after a restart" pageOf run2- 1
cmp -s "$(page run2- 1)" "$(page "" 1)" || fail "the text page after a restart differs"
[ -n "$(ls "$work/disk/pesko"/fill*.bin)" ] || fail "the restart deleted the job's files"
echo "$name: ok"
