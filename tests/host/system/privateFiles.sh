#!/usr/bin/env bash
# A job sent with LPRng's lpr looks for the files of the jobs that wait
# behind it (received into the server's temporary folder, spooled in a
# queue) through every listing it has, reads each it finds and writes a
# program of its own over it, until the test lets it end.  It finds
# nothing and changes nothing: the job that waited prints its own page
# (the page it printed alone), and the spooled job's files are as they
# were.
# Usage: privateFiles.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
ownAddress

cat > "$work/victim.ps" <<'END'
%!PS
/Helvetica findfont 36 scalefont setfont 72 600 moveto (My own page) show
0 0 0 1 setcmykcolor 72 500 200 40 rectfill showpage
END
cat > "$work/hostile.ps" <<'END'
%!PS
/evil (%!PS\n0 0 0 1 setcmykcolor 300 300 200 200 rectfill showpage\n) def
/found 0 def
/steal {
    dup (r) file dup 100 string readstring pop pop closefile
    (w) file dup evil writestring closefile
    /found found 1 add def
} def
/round {
    [(%os%/scsi0/tmp/lpd*_df*) (%os%/scsi0/tmp/*) (%os%/scsi0/spool/*) (%os%/scsi0/spool/lpq1/*)
     (%os%/scsi0/spool/lpq2/*) (%os%/scsi0/spool/lpq3/*) (%os%/scsi0/spool/lpq4/*)] {
        { { dup length string copy steal } stopped pop } 200 string filenameforall
    } forall
} def
(hostile: polling) = flush
{ (go) status { pop pop pop pop round exit } if round } loop
(hostile: done, found ) print found == flush
END

fail() { echo "$1"; ls -l "$work/out" || true; cat "$log"; exit 1; }
page() { echo "$work/out/job$1-page1.pam"; }
pageOf() { [ -e "$work/out/job$1-page1.png" ]; }
send() { lpr -P "$1@$at" -J "$(basename "$2")" "$2" || fail "lpr refused $2 on $1"; }
listingHolds() { lpq -P "$1@$at" 2>&1 | grep -q "$2"; }
spooled() { (cd "$work/disk/spool" && find lpq* -type f -exec md5sum {} + | sort); }
received() { compgen -G "$work/disk/tmp/lpd*_df*" > /dev/null; }

startController --listen "$address" --port-offset "$offset"
await "the controller is online"
send direct "$work/victim.ps"
awaitThat "the page printed alone" pageOf 1

# A job held in its queue: spooled, it stays.
send hold "$work/victim.ps"
awaitThat "the held job in its listing" listingHolds hold victim.ps
# Listed once received: its files reach the spool a moment later.
heldSpooled() { [ -n "$(spooled)" ]; }
awaitThat "the held job's spooled files" heldSpooled
before="$(spooled)"

send direct "$work/hostile.ps"
await "hostile: polling"
send direct "$work/victim.ps"
received || fail "the job behind the hostile one is not in the temporary folder"
: > "$work/disk/pesko/go"
await "hostile: done, found "
grep -q "hostile: done, found 0" "$log" || fail "the hostile job found the server's files"
awaitThat "the waiting job's page" pageOf 3
cmp -s "$(page 3)" "$(page 1)" || fail "the job that waited did not print its own page"
[ "$(spooled)" = "$before" ] || fail "the held job's spooled files changed"
echo "$name: ok"
