# Sourced by the scripts that store resources in the controller's resource
# library and print jobs that name them, once controllerRun.sh is: the
# resource jobs (a Type 3 font, a ProcSet, the ExitServer header), the page
# drawn with them, the waits for a job's page and for a library entry, and
# the check that a page is the page of the job carrying its resources
# (reference, once set), the check that the index names every library
# file, and a font query's answers.
library="$work/disk/spool/pslib"
fail() { echo "$1"; ls -l "$work/out" "$library" || true; cat "$library/pslib.map" || true; cat "$log"; exit 1; }

# fontSection NAME: a Type 3 font whose "A" is a triangle.
fontSection() {
    cat << END
%%BeginResource: font $1
8 dict begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def
/Encoding 256 array def 0 1 255 { Encoding exch /.notdef put } for Encoding 65 /A put
/BuildChar { pop pop 1000 0 0 0 1000 1000 setcachedevice 100 100 moveto 900 500 lineto 100 900 lineto closepath fill } def
currentdict end /$1 exch definefont pop
%%EndResource
END
}
# procSetSection NAME: a ProcSet whose "bars" draws two bars.
procSetSection() {
    cat << END
%%BeginResource: procset $1 1 0
/$1 2 dict dup begin /bars { 0 0 0 1 setcmykcolor 400 72 20 300 rectfill 440 72 20 200 rectfill } def end
/ProcSet defineresource pop
%%EndResource
END
}
# page FONT PROCSET: the page drawn with both.
page() {
    printf '0 0 0 1 setcmykcolor /%s findfont 200 scalefont setfont 72 400 moveto (A) show\n' "$1"
    printf '/%s /ProcSet findresource begin bars end showpage\n' "$2"
}
fontJob() { printf '%%!PS-Adobe-3.0 Resource-Font\n'; fontSection "$1"; }
procSetJob() { printf '%%!PS-Adobe-3.0 Resource-ProcSet\n'; procSetSection "$1"; }
# namingJob FONT PROCSET: a job that names both (%%IncludeResource) and
# draws the page with them.
namingJob() {
    printf '%%!PS-Adobe-3.0\n%%%%IncludeResource: font %s\n%%%%IncludeResource: procset %s 1 0\n' "$1" "$2"
    page "$1" "$2"
}
# inlineJob: a job that carries its font and ProcSet and draws the page.
inlineJob() { printf '%%!PS-Adobe-3.0\n%%%%EndComments\n'; fontSection Inline; procSetSection InlineSet; page Inline InlineSet; }
exitServer() { printf '%%!PS-Adobe-3.0 ExitServer\n%%%%BeginExitServer: 0\nserverdict begin 0 exitserver\n%%%%EndExitServer\n'; }

# pages; pageOfJob N: the pages in order, the N-th page printed (every job
# here prints one).
pages() { compgen -G "$work/out/*.pam" | sort -V || true; }
pageOfJob() { pages | sed -n "${1}p"; }
printed=0
# awaitPrinted JOB: waits for the page of the next job, or an error; fails
# on an error.
awaitPrinted() {
    printed=$((printed + 1))
    pageOrError() { pagesAtLeast "$printed" || logHolds "OffendingCommand"; }
    awaitThat "the page of $1" pageOrError
    ! logHolds "OffendingCommand" || fail "$1 ended in an error"
}
# samePage JOB: the last page is the page of the job carrying its resources.
samePage() { cmp -s "$(pageOfJob "$printed")" "$reference" || fail "$1 printed another page than the job carrying its resources"; }
indexed() { grep -qF " $1" "$library/pslib.map" 2> /dev/null; }
awaitIndexed() { awaitThat "$1 in the library's index" indexed "$1"; }
# lprReference: the job carrying its font and ProcSet, sent with lpr to
# the print queue: its page is the reference.
lprReference() {
    inlineJob > "$work/inline.ps"
    lpr -P "print@$at" -J inline "$work/inline.ps" || fail "lpr refused the inline job"
    awaitPrinted "the inline job"
    takeReference
}
# takeReference: the last page printed is the reference.
takeReference() {
    reference="$work/reference.pam"
    cp "$(pageOfJob "$printed")" "$reference"
    expectInk "$reference"
}
# everyFileIndexed: every file of the library is one its index names.
everyFileIndexed() {
    local f
    for f in "$library"/*; do
        case "$(basename "$f")" in
            pslib.map | fontlist.lib) ;;
            *) grep -qF "/spool/pslib/$(basename "$f")" "$library/pslib.map" ||
                fail "the library keeps $(basename "$f"), which its index does not name" ;;
        esac
    done
}
# fontAnswers FILE: the query job FILE on the framed connection to the
# print queue; its answers one a line, as the client reads them (lines
# ended by CR LF or CR; a NUL shown as \0).
fontAnswers() {
    framed print "$1" | python3 -c '
import re, sys
raw = sys.stdin.buffer.read().decode("latin-1")
text = "".join(line.split("|", 1)[1] for line in raw.split("\n") if "|" in line).replace("\\n", "\n")
print("\n".join(part for part in re.split(r"\r\n?|\n", text) if part))'
}
# jobsWithoutPages N: waits until N jobs that print nothing (resource and
# query jobs) were spooled since the start.
jobsWithoutPages() { [ "$(grep -c "ENQUEUE: Don't append file" "$log")" -ge "$1" ]; }
