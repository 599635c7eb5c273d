# Sourced by the scripts that run a controller program as a user meets it,
# once they have set program, disk and work: lays out a fresh copy of the
# default disk without the TCP and AppleTalk listeners, and gives
# startController (the program on that copy, its console open and silent,
# everything it prints in the log) and the waits for its console lines and
# pages.
name="$(basename "$program")"
rm -rf "$work" && mkdir -p "$work"
cp -r "$disk" "$work/disk"
# No TCP listeners: the test binds no port.
sed -i 's/^ENABLE_TCPIP=.*/ENABLE_TCPIP=No/' "$work/disk/initdict"
# The dictionaries laid out from it: each record keeps its length.
sed -i 's/^ENABLE_TCPIP=Yes/ENABLE_TCPIP=No /' "$work/disk/DA_Zuraru" "$work/disk/sysdict"
# No AppleTalk listeners: their names' probes hold the start-up for a minute.
sed -i 's/^ENABLE_ATALK=Yes/ENABLE_ATALK=No /' "$work/disk/initdict" "$work/disk/DA_Zuraru" "$work/disk/sysdict"
log="$work/log"
mkfifo "$work/console"
pid=""

# startController [OPTION...]: the program on the copy, with these options too.
startController() {
    "$program" --disk "$work/disk" --out "$work/out" "$@" < "$work/console" > "$log" 2>&1 &
    pid=$!
    exec 3> "$work/console" # the console stays open while the test runs
}
stop() { [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; }
trap stop EXIT

# Waits until the condition holds: a console line in the log, a page in
# the output folder.  It looks again every tenth of a second; the one bound,
# a guard against a hang only, is on the whole run and far beyond what a
# loaded machine needs (the test's own CTest limit lies above it).
guard=1500
awaitThat() {
    local what="$1"; shift
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || { echo "$name ended early"; cat "$log"; exit 1; }
        [ "$SECONDS" -lt "$guard" ] || { echo "$name: no $what after ${SECONDS} s"; ls -l "$work/out" || true; cat "$log"; exit 1; }
        sleep 0.1
    done
}
logHolds() { grep -qF -- "$1" "$log"; }
# A page with its picture.
pagesAtLeast() {
    [ "$(compgen -G "$work/out/*.pam" | wc -l)" -ge "$1" ] && [ "$(compgen -G "$work/out/*.png" | wc -l)" -ge "$1" ]
}
await() { awaitThat "\"$1\"" logHolds "$1"; }
# The copier gives a page file its name only once the file is whole, so a
# page found is read at once.
awaitPages() { awaitThat "page $1" pagesAtLeast "$1"; }
