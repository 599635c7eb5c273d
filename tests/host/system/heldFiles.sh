#!/usr/bin/env bash
# A job that opens files until one fails and holds them while it waits for
# the rest of its data (on its framed connection, whose client sends it
# only when the test says so): it stops at its share of the
# board's open files with ioerror, and meanwhile a job sent with LPRng's
# lpr to the hold queue is taken and listed, and the controller reads its
# own settings.  Once the holder has its data it closes its files and
# prints its page, and a text page sent to direct then prints.
# Usage: heldFiles.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
fail() { echo "$1"; cat "$log"; exit 1; }

# The holder: its files held in an array; the rest of it comes only with
# the second segment, and the interpreter waits for it.
cat > "$work/holder1.ps" <<'END'
%!PS
/held 100 array def /n 0 def
{ { /name (held0000) def name 4 n 1000 add 4 string cvs putinterval
    held n name (w) file put /n n 1 add def } loop } stopped pop
(held ) print n 10 string cvs print ( ) print $error /errorname get == flush
END
cat > "$work/holder2.ps" <<'END'
0 1 n 1 sub { held exch get closefile } for
0 0 0 1 setcmykcolor 72 72 moveto 200 0 rlineto 0 200 rlineto closepath fill showpage
END
cat > "$work/text.ps" <<'END'
%!PS
/Helvetica findfont 36 scalefont setfont 72 600 moveto (After the holder) show
0 0 0 1 setcmykcolor 72 500 200 40 rectfill showpage
END
mkfifo "$work/release"

startOnOwnAddress
# The framed connection's client: the first segment; what the job answers
# goes to its log as it comes.  Once the job has told how many files it
# holds, the client keeps the pace an honest client keeps (comment lines,
# 4 KB each half second, which the job reads past while it holds its
# files) until the test writes to the release pipe; then the second
# segment, and it reads the answers to the end.
cat > "$work/holder.py" << 'END'
import os, select, socket, struct, sys
address, port, first, second, release = sys.argv[1:]
s = socket.create_connection((address, int(port)))
def segment(path, flags):
    data = open(path, "rb").read()
    s.sendall(struct.pack(">II", len(data), flags) + data)
def answers(until):
    text = ""
    while until not in text and (header := s.recv(8, socket.MSG_WAITALL)):
        length, flags = struct.unpack(">II", header)
        data = s.recv(length, socket.MSG_WAITALL).decode("latin-1")
        text += data
        sys.stdout.write(data)
        sys.stdout.flush()
s.sendall(b"%direct\n")
segment(first, 0)
answers("\n")
go = os.open(release, os.O_RDWR) # never at its end: it waits for the test's word
filler = (b"%" + b" " * 62 + b"\n") * 64
while not select.select([go], [], [], 0.5)[0]:
    s.sendall(struct.pack(">II", len(filler), 0) + filler)
segment(second, 1)
s.shutdown(socket.SHUT_WR)
answers("never")
END
startPeer python3 "$work/holder.py" "$address" "$((515 + offset))" "$work/holder1.ps" "$work/holder2.ps" "$work/release"
peerSaid() { grep -qF -- "$1" "$work/peer.log"; }
awaitThat "the holder's count" peerSaid "held "
held="$(grep -aoE "held [0-9]+ /[a-z]+" "$work/peer.log" | head -1)"
[ "$held" = "held 16 /ioerror" ] || fail "the holder stopped otherwise: \"$held\""

# While it holds its files: lpr to another queue is taken, lpq lists the
# job, and the controller reads its settings.
lpr -P "hold@$at" -J "beside the holder" "$work/text.ps" > "$work/lpr.out" 2>&1 || {
    cat "$work/lpr.out"; fail "lpr was refused while a job held its files"; }
listed() { lpq -P "hold@$at" 2>&1 | grep -qF "beside the holder"; }
awaitThat "the held job in the listing" listed
! grep -qF "could not open" "$log" || fail "the controller could not open its own files"

echo go > "$work/release"
awaitPeer "the holder's client"
awaitPages 1
lpr -P "direct@$at" -J text "$work/text.ps" || fail "lpr refused the text page"
awaitPages 2
for page in "$work/out"/*.pam; do expectInk "$page"; done
! grep -qF "could not open" "$log" || fail "the controller could not open its own files"
echo "$name: ok"
