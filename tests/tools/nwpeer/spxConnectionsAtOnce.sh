#!/usr/bin/env bash
# NetWare workstations connecting to the controller's direct queue over SPX
# at once (nwpeer, each at a station of its own).  Twenty with a job of a
# dozen packets each: every job the controller takes prints whole (none
# waits for the packets another connection holds, none is cut, and no
# queue name that came is missed), and a connection beyond the eight the
# controller serves at once is refused as soon as it has named its queue.
# Then eight workstations that name the queue and stay silent hold the
# eight, and twelve more with jobs are each refused so: the workstation
# hears its connection ended before the controller's first frame
# ("nwpeer: refused before the job was sent") and the console says
# "connection max out".
# Usage: spxConnectionsAtOnce.sh PROGRAM NWPEER DISK WORK
set -euo pipefail
program="$1" nwpeer="$2" disk="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/controllerRun.sh"
setKey ENABLE_NOVELL Yes
mkdir -p "$work/segment"
controller=0040bc000b01
count=20
for i in $(seq 1 "$count"); do
    {
        printf '%%!PS\n(=job %d=) print flush\n' "$i"
        for k in $(seq 1 80); do printf '%% a line of the job that makes it some packets long: %04d ..........\n' "$k"; done
        printf '0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n'
    } > "$work/job$i.ps"
done
startController --segment "$work/segment" --mac "$controller"
await "the controller is online"
peers=()
for i in $(seq 1 "$count"); do
    "$nwpeer" --segment "$work/segment" --spx "$work/job$i.ps" --queue ZTE_4303_Direct --controller "$controller" \
        --mac "$(printf '0040bc0002%02x' "$i")" --timeout 900 > "$work/peer$i.log" 2>&1 &
    peers+=($!)
done
printed=0 refused=0
for i in $(seq 1 "$count"); do
    rc=0
    wait "${peers[$((i - 1))]}" || rc=$?
    if [ "$rc" -eq 0 ] && grep -qF "=job $i=" "$work/peer$i.log"; then
        printed=$((printed + 1))
    elif grep -qF "nwpeer: refused before the job was sent" "$work/peer$i.log"; then
        refused=$((refused + 1))
    else
        echo "workstation $i was neither served nor refused"; cat "$work/peer$i.log"; cat "$log"; exit 1
    fi
done
echo "$printed printed, $refused refused"
[ "$printed" -ge 8 ] || { echo "fewer than eight served"; cat "$log"; exit 1; }
awaitPages "$printed"
maxedOut="$(grep -c "hearSPXListenConn: connection max out" "$log" || true)"
[ "$maxedOut" -eq "$refused" ] || { echo "$refused refused, $maxedOut said connection max out"; cat "$log"; exit 1; }
! logHolds "queuename not received" || { echo "a queue name that came was missed"; cat "$log"; exit 1; }
! logHolds "NETSPXRead: no data in" || { echo "a job waited for its data"; cat "$log"; exit 1; }
for page in "$work"/out/*.pam; do expectInk "$page"; done

# Eight silent workstations hold the eight connections.
idle=()
for i in $(seq 1 8); do
    "$nwpeer" --segment "$work/segment" --spx-idle ZTE_4303_Direct --controller "$controller" \
        --mac "$(printf '0040bc0003%02x' "$i")" --timeout 900 > "$work/idle$i.log" 2>&1 &
    idle+=($!)
done
idleHeld() {
    local i
    for i in $(seq 1 8); do grep -qF "nwpeer: queue ZTE_4303_Direct held" "$work/idle$i.log" || return 1; done
}
awaitThat "eight silent connections" idleHeld
peers=()
for i in $(seq 1 12); do
    "$nwpeer" --segment "$work/segment" --spx "$work/job$i.ps" --queue ZTE_4303_Direct --controller "$controller" \
        --mac "$(printf '0040bc0004%02x' "$i")" --timeout 900 > "$work/late$i.log" 2>&1 &
    peers+=($!)
done
for i in $(seq 1 12); do
    wait "${peers[$((i - 1))]}" || true
    grep -qF "nwpeer: refused before the job was sent" "$work/late$i.log" || {
        echo "workstation $i beyond the eight was not refused"; cat "$work/late$i.log"; cat "$log"; exit 1; }
done
maxedOut="$(grep -c "hearSPXListenConn: connection max out" "$log" || true)"
[ "$maxedOut" -eq $((refused + 12)) ] || { echo "$maxedOut said connection max out"; cat "$log"; exit 1; }
for p in "${idle[@]}"; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done
stop
echo "$name: ok"
