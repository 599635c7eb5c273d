// The plain job the font page tests print after a job, to see that the
// job left the next its page alone: a page of a Type 3 glyph at two sizes,
// a fill and a pattern.
#pragma once

namespace fontPages {

inline const char* kPlain =
    "%!PS\n"
    "/P << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat]\n"
    "  /BuildGlyph { pop pop 1000 0 0 0 800 800 setcachedevice 100 100 600 600 rectfill } >> definefont pop\n"
    "0.2 0.4 0.6 0 setcmykcolor 2 2 20 10 rectfill\n"
    "/P findfont 12 scalefont setfont 4 14 moveto (ab) show /P findfont 5 scalefont setfont (a) show\n"
    "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
    "/PaintProc { pop 1 0 0 0 setcmykcolor 0 0 2 2 rectfill } >> matrix makepattern setpattern 24 2 10 10 rectfill\n"
    "showpage\n";

} // namespace fontPages
