/*
 * Builds the texts of the graphics names at compile time and looks up the matching name objects in
 * the VM image. Both sides use the index values of GraphicsNameIndex, so a text and its object
 * stay paired only while the enum matches the image.
 */
#include "interp/graphics/graphicsNames.h"

#include "interp/memory/vmImage.h"

namespace {

constexpr auto makeTexts()
{
    struct Table {
        // The empty initializer makes entries without a text null, for example 75, between arct
        // and closepath.
        const char* texts[kGraphicsNameCount] = {};
    } t;
    t.texts[kGraphicsNameBeginPage] = "BeginPage";
    t.texts[kGraphicsNameEndPage] = "EndPage";
    t.texts[kGraphicsNameNumCopies] = "NumCopies";
    t.texts[kGraphicsNameInstall] = "Install";
    t.texts[kGraphicsNameCopies] = "#copies";
    t.texts[kGraphicsNamePaintType] = "PaintType";
    t.texts[kGraphicsNameArc] = "arc";
    t.texts[kGraphicsNameArcn] = "arcn";
    t.texts[kGraphicsNameArct] = "arct";
    t.texts[kGraphicsNameClosepath] = "closepath";
    t.texts[kGraphicsNameCurveto] = "curveto";
    t.texts[kGraphicsNameLineto] = "lineto";
    t.texts[kGraphicsNameMoveto] = "moveto";
    t.texts[kGraphicsNameRcurveto] = "rcurveto";
    t.texts[kGraphicsNameRlineto] = "rlineto";
    t.texts[kGraphicsNameRmoveto] = "rmoveto";
    t.texts[kGraphicsNameSetbbox] = "setbbox";
    t.texts[kGraphicsNameUcache] = "ucache";
    return t;
}

constexpr auto kTable = makeTexts();

} // namespace

// Twelve blocks of ten cover 0 to 119 and E(120) adds the last; a new kGraphicsNameCount needs
// this list changed too.
const char* const GraphicsNameTexts[kGraphicsNameCount] = {
#define E(i) kTable.texts[i]
#define E10(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7), E(i + 8), E(i + 9)
    E10(0), E10(10), E10(20), E10(30), E10(40), E10(50), E10(60), E10(70), E10(80), E10(90), E10(100), E10(110), E(120),
#undef E10
#undef E
};

const PSObject& graphicsName(GraphicsNameIndex index)
{
    return internalArrayGet(kInternalGraphics, kGraphicsNameCount)[index];
}
