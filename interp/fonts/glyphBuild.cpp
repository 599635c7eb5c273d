// The running show as glyph production sees it.
#include "interp/fonts/glyphBuild.h"

namespace {

GlyphShowState* currentShow = nullptr;

} // namespace

GlyphShowState* glyphShowCurrent() { return currentShow; }

GlyphShowState* glyphShowEnter(GlyphShowState* show)
{
    GlyphShowState* previous = currentShow;
    currentShow = show;
    return previous;
}

void glyphShowLeave(GlyphShowState* previous) { currentShow = previous; }

FloatPoint glyphShowPosition(const GlyphShowState* show)
{
    if (show->flags & kGlyphShowFloat)
        return show->currentPoint;
    float x, y;
    fixedToFloat(show->positionOffset[0], &x);
    fixedToFloat(show->positionOffset[1], &y);
    return FloatPoint{x + float(show->positionOrigin[0]), y + float(show->positionOrigin[1])};
}

void glyphShowFloatSwitch(GlyphShowState* show)
{
    if (show->flags & kGlyphShowFloat)
        return;
    show->currentPoint = glyphShowPosition(show);
    show->flags |= kGlyphShowFloat;
    if (show->floatSwitch)
        show->floatSwitch(show);
}
