// Built-in BuildChar: FontType 3 and 4 fonts whose BuildChar is the
// built-in operator (@cshowbuildchar) have their glyph programs found
// without PostScript: a CharStrings string is a charstring for the Type 1
// glyph path, a procedure runs as the glyph's procedure, and an integer
// names a 6-byte locator in CharStoreRecord that points into one of the
// font's PartSources: a file on the disk (read at its offset) or strings in
// VM.  A source's Private says how its programs run: RunInt BuiltinType1
// through the Type 1 glyph path, any other name a procedure called with the
// font, the glyph name, the program string and the Private dictionary.
//
// A file source's name comes from the job: it is confined to the font
// folders (no absolute path, drive or "..") before the font machinery
// opens it with its own access to them.
#pragma once

#include "interp/objects/object.h"

struct ShowGlyph;

// Whether a BuildChar is the built-in one.
bool fontBuildCharIsBuiltIn(const PSObject& buildChar);
// Finds and builds the glyph's program (raises invalidfont, limitcheck or
// the error of a procedure it runs).
void locatedGlyphFetch(ShowGlyph* glyph);
// @cshowbuildchar: font code -> ; inside the glyph procedure of the font's
// glyph only (undefined elsewhere).
void fontBuildCharOp();
// @verticalmetrics: w x y z t -> 0 -1000 w/2 880.
void verticalMetricsDefaultOp();
