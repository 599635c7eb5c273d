// findresource of something that is not there, in the booted image: a
// missing instance of a known category is undefinedresource, an unknown
// category is undefined, and the job can go on.
#include <gtest/gtest.h>

#include <string>

#include "interp/graphics/graphicsFixture.h"
#include "interp/streams/fileOps.h"

namespace {

// The booted image alone leaves the file operators unregistered (the host
// registers them as it starts): the resource machinery's look for an
// instance's file (status) would answer unregistered.  Registered here as
// the controller has them.
class FindResourceMissingTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        fileOperatorsRegister();
    }
};

TEST_F(FindResourceMissingTest, MissingInstancesAndCategoriesGiveTheirErrors)
{
    const struct {
        const char* program;
        const char* error;
    } cases[] = {
        {"/NoSuch /Font findresource", "undefinedresource"},
        {"/NoSuch /Encoding findresource", "undefinedresource"},
        {"/NoSuch /ProcSet findresource", "undefinedresource"},
        {"/NoSuch /Category findresource", "undefinedresource"},
        {"/NoSuch /Filter findresource", "undefinedresource"},
        {"(NoSuch) /Form findresource", "undefinedresource"},
        {"/NoSuch /NoCategory findresource", "undefined"},
        {"/NoSuch findfont", "undefinedresource"},
    };
    for (const auto& c : cases) {
        GraphicsRun r = run(c.program);
        EXPECT_EQ(r.error, c.error) << c.program;
        EXPECT_EQ(run("(after)"), ok("(after)")) << c.program;
    }
}

} // namespace
