// The persistent-parameter file's text: known cache limits only, values held
// to 32 bits, and the first malformed line ends the reading.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interp/params/sysParams.h"

namespace sysParamsTest {
namespace {

using Values = std::vector<std::pair<std::string, std::int32_t>>;

TEST(PersistentText, OnlyTheCacheLimitsUntilAMalformedLine)
{
    const std::string longName(300, 'M');
    const struct {
        std::string text;
        Values values;
    } cases[] = {
        {"MaxFontCache 204800\nMaxSourceList 12345\n", {{"MaxFontCache", 204800}, {"MaxSourceList", 12345}}},
        {"MaxScreenStorage 1000\nBogus 5\nMaxHWRenderingBuffer -3\n",
         {{"MaxScreenStorage", 65536}, {"MaxHWRenderingBuffer", -3}}},
        {"MaxSourceList 12345\nMaxFontCache x\nMaxStoredScreenCache 5\n", {{"MaxSourceList", 12345}}},
        {"MaxSourceList 99999999999 MaxFontCache -99999999999",
         {{"MaxSourceList", 2147483647}, {"MaxFontCache", -2147483647 - 1}}},
        {"  MaxSourceList\n\t+7", {{"MaxSourceList", 7}}},
        // A name is at most 256 characters: the rest is no number.
        {longName + " 5\nMaxSourceList 1\n", {}},
        {std::string("MaxSourceList 1\0MaxFontCache 2", 30), {{"MaxSourceList", 1}}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(persistentTextParse(c.text), c.values) << c.text;
}

} // namespace
} // namespace sysParamsTest
