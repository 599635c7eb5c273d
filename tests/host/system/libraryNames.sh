#!/usr/bin/env bash
# The names drivers give reach the resource library, as a user meets it,
# on the framed connection and with lpr:
# - a document that names a stored font and ProcSet only in its
#   %%DocumentNeededResources: list, on %%+ lines, or a font in its
#   %%DocumentNeededFonts: list, prints the page of the same document
#   carrying them; so does one whose font query section names the font on
#   a %%+ line, and one that names a library font after 300 other names;
# - a font query of 41 names gets 41 answers in order, and one whose names
#   go on in %%+ lines answers those too;
# - a ProcSet of a 300-character name and a font whose name holds a NUL
#   are refused with a console line and leave no file in the library; the
#   font query answers the NUL name as one name.
# Usage: libraryNames.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
source "$(dirname "${BASH_SOURCE[0]}")/libraryJobs.sh"
lprClients

startOnOwnAddress
lprReference

fontJob NeedF > "$work/needF.ps"
procSetJob NeedP > "$work/needP.ps"
fontJob OldF > "$work/oldF.ps"
fontJob QueryF > "$work/queryF.ps"
fontJob LastF > "$work/lastF.ps"
framed print "$work/needF.ps" > /dev/null
framed print "$work/queryF.ps" > /dev/null
for f in needP oldF lastF; do lpr -P "print@$at" -J "$f" "$work/$f.ps" || fail "lpr refused $f"; done
for r in "font NeedF" "procset NeedP 1 0" "font OldF" "font QueryF" "font LastF"; do awaitIndexed "$r"; done

# printNamed VIA WHAT FILE: the document on the framed connection or with
# lpr; its page must be the page of the document carrying its resources.
printNamed() {
    if [ "$1" = framed ]; then
        framed print "$3" > /dev/null
    else
        lpr -P "print@$at" -J named "$3" || fail "lpr refused $2"
    fi
    awaitPrinted "$2"
    samePage "$2"
}
{
    printf '%%!PS-Adobe-3.0\n%%%%DocumentNeededResources: font Times-Roman\n%%%%+ font NeedF\n'
    printf '%%%%+ procset NeedP 1 0\n%%%%EndComments\n'
    page NeedF NeedP
} > "$work/needed.ps"
printNamed framed "the document naming its font and ProcSet as needed resources" "$work/needed.ps"
printNamed lpr "the same by lpr" "$work/needed.ps"
{
    printf '%%!PS-Adobe-3.0\n%%%%DocumentNeededFonts: Times-Roman\n%%%%+ OldF\n'
    printf '%%%%DocumentNeededResources: procset NeedP 1 0\n%%%%EndComments\n'
    page OldF NeedP
} > "$work/neededFonts.ps"
printNamed lpr "the document naming its font as a needed font" "$work/neededFonts.ps"
{
    printf '%%!PS-Adobe-3.0\n%%%%EndComments\n%%%%?BeginFontQuery: Missing\n%%%%+ QueryF\n%%%%?EndFontQuery: *\n'
    printf '%%%%IncludeResource: procset NeedP 1 0\n'
    page QueryF NeedP
} > "$work/querySection.ps"
printNamed framed "the document whose font query names its font on a %%+ line" "$work/querySection.ps"
{
    printf '%%!PS-Adobe-3.0\n'
    for i in $(seq 1 300); do printf '%%%%IncludeResource: font Unknown%d\n' "$i"; done
    printf '%%%%IncludeResource: font LastF\n%%%%IncludeResource: procset NeedP 1 0\n'
    page LastF NeedP
} > "$work/after300.ps"
printNamed lpr "the document naming its font after 300 other names" "$work/after300.ps"

# Font queries: every name answered, in order.
names="" want=""
for i in $(seq 0 40); do
    case "$i" in
        20) n=NeedF a=Yes ;;
        40) n=LastF a=Yes ;;
        *) n="Name$i" a=No ;;
    esac
    names="$names $n"
    want="$want/$n: $a"$'\n'
done
printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery:%s\n%%%%?EndFontQuery: *\n' "$names" > "$work/query41.ps"
got="$(fontAnswers "$work/query41.ps")"
[ "$got" = "$want*" ] || fail "the font query of 41 names was answered: $got"
printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery: Missing1\n%%%%+ QueryF Missing2\n%%%%+ OldF\n%%%%?EndFontQuery: *\n' \
    > "$work/queryContinued.ps"
got="$(fontAnswers "$work/queryContinued.ps")"
[ "$got" = $'/Missing1: No\n/QueryF: Yes\n/Missing2: No\n/OldF: Yes\n*' ] ||
    fail "the font query on %%+ lines was answered: $got"

# Names the index cannot hold whole.
procSetJob "$(printf 'P%.0s' $(seq 1 300))" > "$work/longName.ps"
lpr -P "print@$at" -J long "$work/longName.ps" || fail "lpr refused the long name"
await "is longer than an index line holds: not kept"
printf '%%!PS-Adobe-3.0 Resource-Font\n%%%%BeginResource: font Nul\0Name\n/x 1 def\n%%%%EndResource\n' > "$work/nulName.ps"
framed print "$work/nulName.ps" > /dev/null
await 'font Nul\000Name holds a NUL: not kept'
printf '%%!PS-Adobe-3.0 Query\n%%%%?BeginFontQuery: Nul\0Name NeedF\n%%%%?EndFontQuery: *\n' > "$work/queryNul.ps"
got="$(fontAnswers "$work/queryNul.ps")"
[ "$got" = $'/Nul\\0Name: No\n/NeedF: Yes\n*' ] || fail "the font query with a NUL in a name was answered: $got"
everyFileIndexed
echo "$name: ok"
