// Procedure glyphs: the glyph procedures of FontTypes 3, 4 and 10 (BuildGlyph
// or BuildChar) and procedure-valued glyph programs, each run with the
// glyph's font current, in a graphics state of its own whose CTM is the
// glyph matrix, with the glyph metrics operators allowed.  The show hands a
// glyph on as a ShowGlyph and keeps what production leaves in its
// ShowContext (interp/fonts/show.h).
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct ShowContext;
struct ShowGlyph;

// The glyph procedures of FontTypes 3 and 4 (BuildGlyph with the name, or
// BuildChar with the code) and of FontType 10 (BuildGlyph with the CID);
// the argument is the ShowGlyph.
void type3GlyphBuild(void* glyph);
void type10GlyphBuild(void* glyph);
// The glyph's program in CharStrings, or .notdef's (the glyph out then has
// code -1 and key 0); undefined when neither is there.
void glyphProcedureLookup(const ShowGlyph* glyph, PSObject* program, ShowGlyph* out);
// Runs a procedure-valued glyph program with the glyph's name or code.
void glyphProcedureRun(const ShowGlyph* glyph, const PSObject& program);
// Runs procedure(argument) as the glyph's procedure: the glyph's font
// current, a graphics state of its own with the glyph matrix, the glyph
// metrics operators allowed; an error is raised again after the frame is
// undone (graphics state restored, a cache device without a mark given up).
void glyphProcedureCall(ShowGlyph* glyph, void (*procedure)(ShowGlyph* glyph, void* argument), void* argument);
// The CTM becomes the glyph matrix of the glyph's font, the current path
// empty, stroke adjustment off; the whole pixels of the translation become
// the show's one-shot displacement.
void glyphMatrixInstall(const ShowGlyph* glyph);
// The glyph key as an object: the glyph name, or the CID as an integer.
void glyphKeyObject(const ShowGlyph* glyph, PSObject* out);
