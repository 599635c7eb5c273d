#!/usr/bin/env bash
# A controller stopped by kill -9 while the copier wrote a page leaves the
# page's half-written file under its hidden temporary name in the output
# folder (".job<J>-page<P>.pam.part", tens of megabytes).  The next start
# removes such files, the copier's own only: the pages, other hidden files
# and what is in folders below are left as they were.
# Usage: copierLeftovers.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"

mkdir -p "$work/out/below"
unfinished=(.job1-page1.pam.part .job1-page1.png.part .run3-job7-page2.pam.part .job2-page1-copy2.pam.part)
others=(job1-page1.pam job1-page1.png .notes.part .job1-page1.pam.partial job1-page1.pam.part
        .job1-page1.ps.part below/.job1-page1.pam.part)
for f in "${unfinished[@]}"; do head -c 100000 /dev/zero > "$work/out/$f"; done
for f in "${others[@]}"; do printf 'not the copier%s\n' "'s" > "$work/out/$f"; done

startController
await "the controller is online"
fail() { echo "$1"; ls -la "$work/out" "$work/out/below"; cat "$log"; exit 1; }
for f in "${unfinished[@]}"; do
    [ ! -e "$work/out/$f" ] || fail "$f is still there after the start"
done
for f in "${others[@]}"; do
    [ "$(cat "$work/out/$f")" = "not the copier's" ] || fail "$f was touched"
done
stop
echo "$name: ok"
