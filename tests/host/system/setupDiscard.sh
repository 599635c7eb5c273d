#!/usr/bin/env bash
# "Save Changes? No" on the panel puts the settings back from the setup
# menu's backup whole: the settings file is replaced, never emptied and
# written again (a crash in between would leave it empty).  The settings
# file changed while the menu is open (as a screen changes it, in place)
# is linked beforehand: after the answer the link still holds it as it
# was, and the settings file holds the backup.  A damaged settings file is
# named on the console at the next start.
# Usage: setupDiscard.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
dict="$work/disk/DA_Zuraru"
fail() { echo "$1"; cat "$log"; exit 1; }
screen() { await "LCD |$1|"; }
# press KEY: a panel key, once the screen before it is shown, and waits
# for the screen it brings.
screens() { grep -c "^LCD |" "$log" || true; }
moreScreens() { [ "$(screens)" -gt "$1" ]; }
press() {
    local before
    before="$(screens)"
    echo "panelKey $1" >&3
    awaitThat "a screen after key $1" moreScreens "$before"
}

startController
await "the controller is online"
cp "$dict" "$work/saved"
press 8
screen "Offline         |                "
press 6
screen "Language        |Setup           "
press 5
awaitThat "the setup menu's backup" test -e "$work/disk/tempDict"
# A screen's change, written in place.
python3 - "$dict" << 'END'
import sys
with open(sys.argv[1], "r+b") as f:
    data = f.read()
    at = data.index(b"ENABLE_PARALLEL=Yes")
    f.seek(at)
    f.write(b"ENABLE_PARALLEL=No\0")
END
cp "$dict" "$work/changed"
ln "$dict" "$work/link"
press 6
screen "Exit Setup?     |No              "
press 3
screen "Exit Setup?     |Yes             "
press 5
screen "Save Changes?   |Yes             "
press 4
screen "Save Changes?   |No              "
press 5
awaitThat "the end of the setup menu" test ! -e "$work/disk/tempDict"
cmp -s "$work/link" "$work/changed" || fail "the settings file was emptied and written in place"
grep -qa "ENABLE_PARALLEL=Yes" "$dict" || fail "the backup was not put back"
stop

# A settings file cut in a record is named at the next start.
head -c 90 "$work/saved" > "$dict"
startController
await "startup: the system dictionary /scsi0/DA_Zuraru is damaged from byte 60 on"
stop
echo "$name: ok"
