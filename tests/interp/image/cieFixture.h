// What the CIE image tests share: the current colour space and colour
// rendering as the renderers read them, and the scratch and table failures
// given back after each test.
#pragma once

#include "interp/colour/colour.h"
#include "interp/graphics/graphicsFixture.h"
#include "interp/graphics/gstate.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/imageScratch.h"

class CieImageFixture : public GraphicsTest {
protected:
    void TearDown() override
    {
        colourTableAllocFailAfter(-1);
        imageScratchReset();
        GraphicsTest::TearDown();
    }
    static ColourSpaceDescriptor* space() { return &colourSpaceAt(colourRecordAt(gstate->colour)->space)->d; }
    static ColourRenderingBody* rendering() { return &colourRenderingAt(gstate->colourRendering)->body; }
};
