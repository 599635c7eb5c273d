// Text from C++ made into strings: up to the longest string it is copied
// whole; longer text (a host's halftone text, a feature's code) is refused
// with limitcheck instead of becoming a string cut to its length modulo
// 65536, and executeCString answers that code without running any of it.
#include <gtest/gtest.h>

#include <string>

#include "interp/error/error.h"
#include "interp/objects/stringOps.h"
#include "interp/top/operatorSupport.h"
#include "interp/graphics/graphicsFixture.h"

namespace longTextTest {
namespace {

class LongTextTest : public GraphicsTest {
protected:
    // The error a raise code stands for.
    static std::string raisedName(std::int32_t code)
    {
        return code == kErrCodeRecorded ? PSHarness::textOf(recordedErrorName()) : std::to_string(code);
    }
};

TEST_F(LongTextTest, TextUpToTheLongestStringIsCopiedWholeAndLongerIsRefused)
{
    const struct {
        std::size_t length;
        bool fits;
    } cases[] = {{0, true}, {65535, true}, {65536, false}, {65536 + 5, false}, {200000, false}};
    for (const auto& c : cases) {
        std::string text(c.length, 'a');
        if (c.length)
            text.back() = 'z';
        PSObject s = NullObject;
        ErrorFrame frame;
        bool raised = frame.protect([&] { stringFromCString(0, text.c_str(), &s); });
        ASSERT_EQ(raised, !c.fits) << c.length;
        if (!c.fits) {
            EXPECT_EQ(raisedName(frame.code()), "limitcheck") << c.length;
            continue;
        }
        ASSERT_EQ(objectLength(s), c.length);
        if (c.length) {
            EXPECT_EQ(arenaAt<char>(s.value)[c.length - 1], 'z');
        }
    }
}

TEST_F(LongTextTest, ExecuteCStringAnswersLimitcheckAndRunsNothingOfALongText)
{
    // The first bytes define ran; a cut text would have run them (70000
    // bytes cut to 4464).
    std::string text = "/ran true def ";
    text += std::string(70000 - text.size() - 3, ' ');
    text += " 1 ";
    ASSERT_EQ(text.size(), 70000u);
    std::int32_t code = 1;
    ErrorFrame frame;
    EXPECT_FALSE(frame.protect([&] { code = executeCString(text.c_str()); })) << "it answers, never raises";
    EXPECT_EQ(raisedName(code), "limitcheck");
    EXPECT_EQ(interpGetError(), code) << "left pending for raisePendingError";
    interpSetError(0);
    EXPECT_EQ(run("currentdict /ran known"), ok("false"));
    // A text that fits still runs.
    EXPECT_EQ(executeCString("/ran true def"), 0);
    EXPECT_EQ(run("currentdict /ran known"), ok("true"));
}

} // namespace
} // namespace longTextTest
