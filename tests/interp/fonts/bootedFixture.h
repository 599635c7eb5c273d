// The built VM image booted in this test program, which also runs tests
// on the small VM: what the booted interpreter keeps in its memory is
// forgotten before that memory goes.
#pragma once

#include "interp/exec/contextData.h"
#include "interp/memory/save.h"
#include "interp/device/markCache.h"
#include "interp/device/markClip.h"
#include "interp/device/polygon.h"
#include "interp/device/region.h"
#include "interp/graphics/graphicsFixture.h"

class BootedTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        // The region pools and the polygon converter belong to the previous
        // test's interpreter memory.
        regionModuleReset();
        polyModuleReset();
        markingModuleInit();
    }
    void TearDown() override
    {
        markCacheReset();
        vmCoreRelease();
        vmReset();
        nameReset();
        dictReset();
        contextDataRegistryReset();
        GraphicsTest::TearDown();
    }
};
