// Font files loaded with their glyph data left on disk.
//
// @fontfilerun runs a font file as `run` would, but reads it token by token
// itself: most tokens are executed as usual, so the file defines its font
// as it always does, while the glyph programs of a Type 1 font
// (CharStrings) and the sfnts strings of a Type 42 font are not read into
// VM.  Where each piece lies in the file is kept in a FontFileRecord
// (fontData.h) stored in the font under CharStoreRecord; CharStrings then
// map glyph names to entries of the record (or the font uses the shared
// standard glyph dictionary when all its glyph names are standard ones),
// and sfnts becomes the byte count of the TrueType data.  The pieces are
// read back on demand with fontDataGet.
//
// Whatever the scanner does not expect (an unknown header, a wrong
// FontType, a construct it cannot defer) stops it: the stacks go back to
// where they were, the file is rewound and the interpreter runs it as a
// plain PostScript file, so every font file still loads.
#pragma once

#include <cstdint>

// @fontfilerun: string (a font file's name) -> whatever the file leaves.
void fontFileRunOp();

// Adds the Type 42 kind ("%!PS-TrueTypeFont-" files, sfnts deferred); the
// TrueType FontType registration calls it once at start-up.  Without it a
// Type 42 file runs as a plain file.
void type42KindRegister();

// The scanner's start: stage 0 lets the collector see what running scans
// hold of VM.
void fontFileScannerStart(int stage);
