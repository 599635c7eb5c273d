#!/usr/bin/env bash
# The controller program prints a NetWare queue's job: on a simulated
# segment nwpeer plays the file server FS1 with print queue Q1 served by
# print server PS1; the controller, set up for that one file server, finds
# it, logs in, takes the job, prints its page and finishes it; the watchdog
# poll is answered.  tshark checks the frames in the controller's capture.
# With STRAYS, nwpeer puts that many small packets to the controller's NCP
# socket in front of each of its answers: the job prints all the same, and
# no request is sent again.  Further options go to nwpeer: with a second
# file server on the segment that answers the route request first
# (--other-mac), or with the first route answer lost (--drop-rip 1), the
# job prints all the same.  Every NCP request goes to FS1's own station.
# Usage: queueJob.sh PROGRAM NWPEER DISK WORK [STRAYS [NWPEER OPTION...]]
set -euo pipefail
program="$1" nwpeer="$2" disk="$3" work="$4" strays="${5:-0}"
shift $(($# < 5 ? $# : 5))
peerOptions=("$@")
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/controllerRun.sh"
password="PW610"
source "$(dirname "${BASH_SOURCE[0]}")/fileServerKeys.sh"
printf '%%!\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' > "$work/job.ps"
mkdir -p "$work/segment"

startPeer "$nwpeer" --segment "$work/segment" --server FS1 --queue Q1 --print-server PS1 --password "$password" \
    --job "$work/job.ps" --timeout 600 --strays "$strays" "${peerOptions[@]}"
startController --segment "$work/segment" --pcap "$work/frames.pcap" --mac 0040bc000b01
awaitPeer "nwpeer: the job was not finished"
cat "$work/peer.log"
if [ "$strays" -gt 0 ]; then
    grep -q "^nwpeer: strays sent [1-9][0-9]*, requests sent again 0$" "$work/peer.log" ||
        { echo "no strays sent, or requests sent again"; exit 1; }
fi
if [[ " ${peerOptions[*]} " == *" --other-mac "* ]]; then
    grep -q "^nwpeer: other server's RIP answers [1-9][0-9]*, requests for FS at its station 0$" "$work/peer.log" ||
        { echo "the other server did not answer first, or requests went to its station"; exit 1; }
fi
if [[ " ${peerOptions[*]} " == *" --drop-rip "* ]]; then
    grep -q "^nwpeer: RIP answers dropped [1-9]" "$work/peer.log" || { echo "no RIP answer dropped"; exit 1; }
fi
awaitPages 1
page="$(compgen -G "$work/out/*.pam" | head -n 1)"
expectInk "$page"
stop
if grep -qa -- "$password" "$log"; then echo "the password was printed"; exit 1; fi

# The frames as tshark decodes them.
fields() { tshark -n -r "$work/frames.pcap" -Y "$1" -T fields "${@:2}" 2>/dev/null; }
fail() { echo "$1"; tshark -n -r "$work/frames.pcap" 2>/dev/null | head -80; exit 1; }
# The SAP query and its answer, in raw 802.3 frames (no type field, no LLC).
[ -n "$(fields 'ipxsap.request && !eth.type && !llc' -e frame.number)" ] || fail "no SAP query in raw 802.3"
[ -n "$(fields 'ipxsap.response && !eth.type && !llc' -e frame.number)" ] || fail "no SAP answer in raw 802.3"
[ -n "$(fields 'ipxrip' -e frame.number)" ] || fail "no RIP"
ncp="$(fields 'ncp && eth.src == 00:40:bc:00:0b:01' -e ncp.type -e ncp.func -e ncp.subfunc | tr '\t' ' ')"
# (tshark gives the function in hex: 23 is 0x17, 33 is 0x21, 72 is 0x48.)
want=("0x1111" "0x2222 0x17 23" "0x2222 0x17 53" "0x2222 0x17 24" "0x2222 0x21" "0x2222 0x17 55"
      "0x2222 0x17 67" "0x2222 0x17 111" "0x2222 0x17 124" "0x2222 0x17 122" "0x2222 0x48" "0x2222 0x17 131")
for w in "${want[@]}"; do
    grep -q "^$w *\$" <<< "$ncp" || fail "no NCP request \"$w\" in: $ncp"
done
# Every NCP request goes to the file server's own station.
stations="$(fields 'ncp && eth.src == 00:40:bc:00:0b:01' -e eth.dst | sort -u | tr '\n' ' ')"
[ "$stations" = "00:40:bc:00:00:fe " ] || fail "NCP requests went to stations: $stations"
# The keyed login names a print server (object type 7).
[ -n "$(fields 'ncp.subfunc == 24 && ncp.object_type == 0x0007' -e frame.number)" ] || fail "the login is not as a print server"
echo "$name: ok"
