#!/usr/bin/env bash
# The printer's own page and the offline stop, as an operator meets them on
# the panel: a job starts on the paper the panel's set-up file chooses; Print Page, Configuration prints the configuration listing (the
# values the controller appends to the page's program are what it reads);
# then the printer goes offline with no job, and a SIGINT stops the
# controller at once, with nothing left to work off.
# Usage: panelPages.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
# With the LPD server: offline, its task is suspended.
lprClients
# A4 chosen on the panel and saved: every job starts on that paper, which
# the set-up file run before each job sets.
setKey PageSize A4
startOnOwnAddress
printf '%%!\n(size ) print currentpagedevice /PageSize get == flush\n' > "$work/size.ps"
lpr -P "direct@$at" "$work/size.ps" || { echo "lpr refused the job"; cat "$log"; exit 1; }
await "RODAOutput:size"
grep -qaF "RODAOutput:size [595 842]" "$log" || {
    echo "the job did not start on the set-up file's A4:"; grep -a "RODAOutput:size" "$log"; exit 1; }
# Print Page (6), down twice to Configuration (4, 4), chosen (5).
for key in 6 4 4 5; do echo "panelKey $key" >&3; done
awaitPages 1
page="$(compgen -G "$work/out/*.pam" | head -n 1)"
expectInk "$page"
if grep -qa "Error:" "$log"; then echo "the configuration page's job failed:"; grep -a "Error:" "$log"; exit 1; fi
echo "panelKey 8" >&3
await "Offline"
stopController
grep -qF "the jobs taken have printed" "$log" || {
    echo "the offline controller with no job did not stop at once:"; tail -n 20 "$log"; exit 1; }
echo "$name: ok"
