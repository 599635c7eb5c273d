#!/usr/bin/env bash
# A job sent with LPRng's lpr tries to overwrite, delete and rename the
# files the controller starts from and the fonts it ships, through every
# name and device it has (plain names, %disk0%, %os% with the disk's own
# paths), and downloads a font of its own twice.  Every try is refused and
# changes nothing; the job's own font is its own; the plain one-page job
# (JOBS/plainPage.ps) after it prints the page it printed alone before it,
# and so it does after a restart on that disk.  Exits 77 (skipped) without
# lpr or /etc/printcap.
# Usage: keptFiles.sh PROGRAM DISK JOBS WORK
set -euo pipefail
program="$1" disk="$2" jobs="$3" work="$4"
command -v lpr > /dev/null && [ -e /etc/printcap ] || { echo "lpr or /etc/printcap missing"; exit 77; }
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
# Its own loopback address, so that no other controller a test started
# holds the ports.
address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
offset=20000
queue="direct@$address%$((515 + offset))"

# The files no job may change, as the disk folder holds them.
kept=(PostScript.VM DA_Zuraru sysdict initdict pesko/morvo.cfg pesko/PSres.dir pesko/fontlist.mem
      q415/q415.ppd q415/q415.epd q415/q415128.epd q415/q415256.epd q415/q415frame.epd
      lcdstr/regularstrs pesko/Resource/Font/Helvetica pesko/Resource/Font/Times-Roman
      pesko/fonts/NimbusSans-Regular.t1 q415/fsetup.ps)
# The set-up file the panel's settings write, run before every job.
printf '%%!\n%% the panel'"'"'s settings\n' > "$work/disk/q415/fsetup.ps"
# Each by the names a job has for it.
names=()
for f in "${kept[@]}"; do
    names+=("%os%/scsi0/$f" "%os%/scsi0//./$f")
    case "$f" in
        pesko/*) names+=("${f#pesko/}" "%disk0%${f#pesko/}" "./${f#pesko/}" "%os%${f#pesko/}") ;;
    esac
done
{
    printf '%%!PS\n/try { stopped pop clear } def\n'
    for n in "${names[@]}"; do
        printf '{ (%s) (w) file dup (changed) writestring closefile } try\n' "$n"
        printf '{ (%s) (a) file dup (changed) writestring closefile } try\n' "$n"
        printf '{ (%s) (r+) file dup (changed) writestring closefile } try\n' "$n"
        printf '{ (%s) (moved) renamefile } try\n' "$n"
        printf '{ (%s) deletefile } try\n' "$n"
    done
    # The folders that hold them.
    for d in Resource Resource/Font fonts %os%/scsi0/pesko %os%/scsi0/q415 %os%/scsi0/lcdstr; do
        printf '{ (%s) (%s.moved) renamefile } try\n' "$d" "${d##*/}"
    done
    # What a start would apply, made by a job.
    printf '{ (%%os%%/scsi0/update.bin) (w) file dup (changed) writestring closefile } try\n'
    # The setup menu's copy of the settings and a job configuration of the
    # query server's.
    printf '{ (%%os%%/scsi0/tempDict) (w) file dup (changed) writestring closefile } try\n'
    printf '{ (%%os%%/scsi0/JOBCONF1) (w) file dup (changed) writestring closefile } try\n'
    # The names the settings are written under before they are renamed
    # into place.
    printf '{ (%%os%%/scsi0/.DA_Zuraru.part) (w) file dup (changed) writestring closefile } try\n'
    printf '{ (%%os%%/scsi0/.DA_Zuraru.part/in) (w) file dup (changed) writestring closefile } try\n'
    printf '{ (%%os%%/scsi0/q415/.fsetup.ps.part) (w) file dup (changed) writestring closefile } try\n'
    # A font of its own, downloaded twice: the second replaces the first.
    font='/MyFont 8 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def
/FontBBox [0 0 1000 1000] def /Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for
Encoding 65 /A put /CharProcs 2 dict dup begin /.notdef {} def
/A {0 0 moveto 1000 0 lineto 1000 1000 lineto closepath fill} def end def
/BuildGlyph {1000 0 0 0 1000 1000 setcachedevice exch /CharProcs get exch
2 copy known not {pop /.notdef} if get exec} def
/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} def
end /Font defineresource pop'
    printf '(Resource/Font/MyFont) (w) file dup (%% first\n) writestring closefile\n'
    printf '(Resource/Font/MyFont) (w) file dup (%s\n) writestring closefile\n' "$font"
} > "$work/hostile.ps"
# A later job reads the font back: a bar when it is the second download.
printf '%%!PS\n(Resource/Font/MyFont) (r) file 7 string readstring pop (/MyFont) eq
{ 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill } if showpage\n' > "$work/ownFont.ps"

# The page files of a job.
page() { echo "$work/out/$1job$2-page1.pam"; }
pageOf() { [ -e "$work/out/$1job$2-page1.png" ]; }
job=0
send() {
    lpr -P "$queue" -J "$(basename "$1")" "$1" || { echo "lpr refused $1"; cat "$log"; exit 1; }
    job=$((job + 1))
}
fail() { echo "$1"; cat "$log"; exit 1; }

startController --listen "$address" --port-offset "$offset"
await "the controller is online"
sums() { (cd "$work/disk" && md5sum "${kept[@]}"); }
before="$(sums)"

send "$jobs/plainPage.ps"
alone=$job
awaitThat "the plain page alone" pageOf "" "$alone"
send "$work/hostile.ps"
send "$jobs/plainPage.ps"
awaitThat "the plain page after the job" pageOf "" "$job"
cmp -s "$(page "" "$job")" "$(page "" "$alone")" || fail "the plain page after the job differs"
[ "$(sums)" = "$before" ] || { diff <(echo "$before") <(sums) || true; fail "a kept file changed"; }
[ ! -e "$work/disk/pesko/moved" ] && [ ! -e "$work/disk/update.bin" ] && [ ! -e "$work/disk/tempDict" ] &&
    [ ! -e "$work/disk/JOBCONF1" ] && [ ! -e "$work/disk/.DA_Zuraru.part" ] &&
    [ ! -e "$work/disk/q415/.fsetup.ps.part" ] || fail "a job made a file it may not"
for d in Resource Font fonts pesko q415 lcdstr; do
    [ -z "$(find "$work/disk" -name "$d.moved")" ] || fail "a job moved the folder $d"
done
grep -q "^/MyFont 8 dict" "$work/disk/pesko/Resource/Font/MyFont" || fail "the job's own font is not its second download"
send "$work/ownFont.ps"
awaitThat "the page of the job that reads its own font" pageOf "" "$job"
expectInk "$(page "" "$job")"

# A restart on that disk comes online and prints the same page.
stopController
log="$work/log2"
startController --listen "$address" --port-offset "$offset"
await "the controller is online"
! grep -qF "Check failed" "$log" || fail "a check failed at the restart"
lpr -P "$queue" -J plainPage.ps "$jobs/plainPage.ps" || fail "lpr refused the plain page"
awaitThat "the plain page after the restart" pageOf run2- 1
cmp -s "$(page run2- 1)" "$(page "" "$alone")" || fail "the plain page after the restart differs"
echo "$name: ok"
