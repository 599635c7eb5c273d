#!/usr/bin/env bash
# "Save Changes? No" on the panel puts the settings back from the setup
# menu's backup whole: the settings file is replaced, never emptied and
# written again (a crash in between would leave it empty).  The settings
# file changed while the menu is open (as a screen changes it, in place)
# is linked beforehand: after the answer the link still holds it as it
# was, and the settings file holds the backup.  A damaged settings file is
# named on the console at the next start; one cut short keeps its whole
# records.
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

# A settings file cut at 2,000 bytes keeps the 33 whole records before the
# cut (AppleTalk off among them): the start takes only what it lost from
# initdict, and no later write of the start (the memory size, the board's
# keys) makes it anew from initdict, at this start or the next.
grep -qa "^ENABLE_ATALK=No" "$work/saved" || fail "the settings file does not turn AppleTalk off"
head -c 2000 "$work/saved" > "$dict"
atalkOff() { grep -qa "^ENABLE_ATALK=No" "$dict" && ! grep -qa "^ENABLE_ATALK=Yes" "$dict"; }
atalkOff || fail "the cut settings file lost AppleTalk's setting"
log="$work/log-cut"
startController
# The start made anew from initdict would stop at the first-time setup.
startEnded() { logHolds "the controller is online" || logHolds "LCD |Language        |Setup"; }
awaitThat "the end of the start" startEnded
logHolds "startup: the system dictionary /scsi0/DA_Zuraru is damaged from byte 1980 on (2000 bytes)" ||
    fail "the cut settings file was not named"
logHolds "startup: the system dictionary /scsi0/DA_Zuraru keeps its 33 whole records" ||
    fail "the cut settings file was not mended"
atalkOff || fail "the cut settings file was made anew: AppleTalk is on"
grep -qa "^JOBLOG=/scsi0/spool/joblogfile" "$dict" || fail "the settings the cut file lost were not taken from initdict"
! grep -qF "LCD |Language        |Setup" "$log" || fail "the cut settings file asked for the first-time setup"
stop
log="$work/log-after-cut"
startController
await "the controller is online"
atalkOff || fail "the settings file was made anew at the start after the cut: AppleTalk is on"
! grep -qF "damaged" "$log" || fail "the mended settings file is named damaged again"
stop
echo "$name: ok"
