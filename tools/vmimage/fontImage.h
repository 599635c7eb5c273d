// The fonts package's part of the initial VM.
#pragma once

#include "interp/objects/object.h"

// Internal array 3: the font names, in the order the fonts package
// addresses them (the build fails when the texts break it).
PSObject fontNamesArrayMake();
// The standard glyph dictionary, StandardEncoding and the Font category's
// define and undefine procedures in systemdict (global VM selected).
void fontEntriesMake();
