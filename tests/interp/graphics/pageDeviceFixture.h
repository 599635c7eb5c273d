// Page-device values in tests: PostScript values made by running their
// text, and a values array that tests fill feature by feature.
#pragma once

#include "graphicsFixture.h"

#include "interp/memory/heap.h"
#include "interp/top/operatorSupport.h"
#include "interp/graphics/pageDeviceValues.h"

// The object a PostScript text leaves, popped.
inline PSObject valueOf(const char* text)
{
    EXPECT_EQ(executeCString(text), 0) << text;
    PSObject o;
    opStackPop(&o);
    return o;
}

class PageDeviceValuesTest : public GraphicsTest {
protected:
    FeatureValues* values = nullptr;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        values = featureValuesCreate();
    }

    void TearDown() override
    {
        featureValuesFree(values);
        const char* why = nullptr;
        EXPECT_TRUE(heapCheck(&why)) << why;
        GraphicsTest::TearDown();
    }

    void set(std::int32_t index, const char* text) { featureValueSet(values, index, valueOf(text)); }
};
