// findresource of something that is not there, in the booted image: a
// missing instance of a known category is undefinedresource, an unknown
// category is undefined, and the job can go on.
#include <gtest/gtest.h>

#include <string>

#include "interp/graphics/graphicsFixture.h"
#include "interp/streams/fileOps.h"

namespace findresourceMissingTest {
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

namespace {

// A Type 3 font named by its Which entry, defined under /F in the current
// allocation mode (the procedure is made in global VM, so that a global
// font may hold its BuildChar).
constexpr const char* kDefineF =
    "true setglobal /mkF { 10 dict begin /FontType 3 def /FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1 1] def "
    "/Encoding 256 array def /BuildChar { pop pop } def /Which exch def currentdict end /F exch definefont pop } def "
    "false setglobal ";

class FontAllocationModeTest : public FindResourceMissingTest {};

TEST_F(FontAllocationModeTest, GlobalModeSeesOnlyTheGlobalFont)
{
    std::string setUp = std::string(kDefineF) +
                        "true setglobal (global) mkF false setglobal (local) mkF";
    ASSERT_EQ(run(setUp.c_str()), ok(""));
    const struct {
        const char* program;
        const char* which;
    } cases[] = {
        {"/F findfont /Which get", "(local)"},
        {"/F /Font findresource /Which get", "(local)"},
        {"true setglobal /F findfont /Which get false setglobal", "(global)"},
        {"true setglobal /F /Font findresource /Which get false setglobal", "(global)"},
        // Back in local mode the local font is found again.
        {"/F findfont /Which get", "(local)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.program), ok(c.which)) << c.program;
}

} // namespace
} // namespace findresourceMissingTest

namespace findresourceMissingTest {
namespace {

// A resource operator that fails gives its operands back, as any operator
// does: below the offending command the stack holds what the operator was
// given, whatever the resource procedures had pushed or popped when the
// error was raised.
TEST_F(FindResourceMissingTest, AFailingResourceOperatorGivesItsOperandsBack)
{
    const struct {
        const char* program;
        const char* stack;
    } cases[] = {
        {"{ /Nope /ProcSet findresource } stopped count", "/Nope /ProcSet true 3"},
        {"{ /Nope /Encoding findresource } stopped count", "/Nope /Encoding true 3"},
        {"{ /Nope /Font findresource } stopped count", "/Nope /Font true 3"},
        {"{ (Nope) /Font findresource } stopped count", "(Nope) /Font true 3"},
        {"{ /Nope /NoCategory findresource } stopped count", "/Nope /NoCategory true 3"},
        {"{ /B 5 /Font defineresource } stopped count", "/B 5 /Font true 4"},
        {"{ /B 5 /ProcSet defineresource } stopped count", "/B 5 /ProcSet true 4"},
        {"{ /B 5 /NoCategory defineresource } stopped count", "/B 5 /NoCategory true 4"},
        {"{ /B /NoCategory undefineresource } stopped count", "/B /NoCategory true 3"},
        {"{ /B /NoCategory resourcestatus } stopped count", "/B /NoCategory true 3"},
        {"{ (*) {} (scratch) /NoCategory resourceforall } stopped count",
         "(*) {} (scratch) /NoCategory true 5"},
        // findfont and findencoding are procedures: the error is that of the
        // findresource they run, with its operands.
        {"{ /Nope findfont } stopped count $error /command get", "/Nope /Font true 3 --findresource--"},
        {"{ /Nope findencoding } stopped count", "/Nope /Encoding true 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.program), ok(c.stack)) << c.program;
}

} // namespace
} // namespace findresourceMissingTest
