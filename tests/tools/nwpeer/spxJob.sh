#!/usr/bin/env bash
# The controller program prints a job a workstation sends straight to it
# over SPX: nwpeer answers the start-up's server query, connects to socket
# 0x4545, names the direct queue and sends a job that prints a page and
# "hello"; the text comes back in a frame and the page reaches --out.
# tshark checks the frames in the controller's capture.  With a number of
# terminate acknowledgements to lose, nwpeer drops that many of the
# controller's: the terminate it repeats is acknowledged again all the same.
# Usage: spxJob.sh PROGRAM NWPEER DISK WORK [LOST_TERMINATE_ACKS]
set -euo pipefail
program="$1" nwpeer="$2" disk="$3" work="$4" lost="${5:-0}"
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/controllerRun.sh"
setKey ENABLE_NOVELL Yes
printf '%%!PS\n(hello) print flush\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' \
    > "$work/job.ps"
mkdir -p "$work/segment"

startPeer "$nwpeer" --segment "$work/segment" --spx "$work/job.ps" --queue ZTE_4303_Direct --timeout 600 \
    --drop-terminate-ack "$lost"
startController --segment "$work/segment" --pcap "$work/frames.pcap" --mac 0040bc000b01
awaitPeer "nwpeer: the job was not all acknowledged"
cat "$work/peer.log"
grep -q "hello" "$work/peer.log" || { echo "no hello came back"; cat "$log"; exit 1; }
awaitPages 1
page="$(compgen -G "$work/out/*.pam" | head -n 1)"
expectInk "$page"
stop

# The frames as tshark decodes them.
controller="00:40:bc:00:0b:01"
fields() { tshark -n -r "$work/frames.pcap" -Y "$1" -T fields "${@:2}" 2>/dev/null; }
fail() { echo "$1"; tshark -n -r "$work/frames.pcap" -Y spx 2>/dev/null | head -80; exit 1; }
# The connect request (to connection FFFF) and the controller's answer.
peerId="$(fields "spx.ctl.sys == 1 && spx.dst == 0xffff && eth.dst == $controller" -e spx.src | head -n 1)"
[ -n "$peerId" ] || fail "no connect request"
[ -n "$(fields "spx.ctl.sys == 1 && eth.src == $controller && spx.dst == $peerId" -e frame.number)" ] ||
    fail "the connect request was not acknowledged"
# The application acknowledgement and the first frame: 8 bytes 00..01 twice.
acks="$(fields "eth.src == $controller && spx.ctl.sys == 0 && data.data == 00:00:00:00:00:00:00:01" -e spx.seq |
        sort -u | wc -l)"
[ "$acks" -ge 2 ] || fail "not two packets of 00..01 from the controller"
# Each side's data packets: every sequence number the one before or one more.
for side in "eth.src == $controller" "eth.dst == $controller"; do
    prev=""
    while read -r seq; do
        seq=$((seq))
        if [ -n "$prev" ] && [ "$seq" -ne "$prev" ] && [ "$seq" -ne $((prev + 1)) ]; then
            fail "sequence numbers jump from $prev to $seq ($side)"
        fi
        prev="$seq"
    done < <(fields "$side && spx.ctl.sys == 0 && spx.type != 0xff" -e spx.seq)
    [ -n "$prev" ] || fail "no data packets ($side)"
done
# The workstation's terminate request answered with a terminate acknowledgement.
req="$(fields "eth.dst == $controller && spx.type == 0xfe" -e frame.number | head -n 1)"
[ -n "$req" ] || fail "no terminate request"
[ -n "$(fields "eth.src == $controller && spx.type == 0xff && frame.number > $req" -e frame.number)" ] ||
    fail "the terminate request was not answered with 0xFF"
if [ "$lost" -gt 0 ]; then
    grep -qF "nwpeer: terminate acknowledgements dropped $lost, the terminate acknowledged" "$work/peer.log" ||
        fail "the terminate was not acknowledged again"
    # Each repeat of the one request is answered with the same acknowledgement.
    answers="$(fields "eth.src == $controller && spx.type == 0xff" -e spx.src -e spx.dst -e spx.seq -e spx.ack)"
    [ "$(wc -l <<< "$answers")" -gt "$lost" ] || fail "fewer than $((lost + 1)) terminate acknowledgements"
    [ "$(sort -u <<< "$answers" | wc -l)" -eq 1 ] || fail "the terminate acknowledgements differ: $answers"
fi
echo "$name: ok"
