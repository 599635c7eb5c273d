// The wildcard matcher under each set of rules its callers use, and
// templates whose wildcards a backtracking matcher would place in
// astronomically many ways.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/wildcard.h"

namespace wildcardTest {
namespace {

// One text and pattern with both expected answers. For "ac" against "a?c", whole is false, as
// nothing is left for the c, but start is true, since "acc" begins with "ac" and fits.
struct Case {
    std::string text;
    std::string pattern;
    bool whole;  // the text matches
    bool start;  // some text beginning with it matches
};

void check(const WildcardRules& rules, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        EXPECT_EQ(wildcardFits(c.text, c.pattern, rules), c.whole) << "[" << c.text << "] ~ [" << c.pattern << "]";
        // The fourth argument asks the looser question: could the text still grow into a match?
        EXPECT_EQ(wildcardFits(c.text, c.pattern, rules, true), c.start)
            << "[" << c.text << "] starts [" << c.pattern << "]";
    }
}

// Repeats part n times, so times(3, "ab") is "ababab"; zero gives an empty string.
std::string times(int n, std::string_view part)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += part;
    return s;
}

TEST(Wildcard, FileNamesWithEscapes)
{
    WildcardRules rules;
    rules.escape = '\\';
    // An escape makes the next character literal, even an ordinary one, so "a\bc" fits "abc"; one
    // at the very end of the pattern adds nothing. In the first long case, 15 of the 60 letters
    // can be chosen in about 5 * 10^13 ways, and none fits because the text has no b. It is still
    // a valid start, since adding a b completes it.
    check(rules, {
        {"abc", "a*c", true, true},        {"abc", "a?c", true, true},        {"ac", "a?c", false, true},
        {"a*c", "a\\*c", true, true},      {"abc", "a\\*c", false, false},    {"a?c", "a\\?c", true, true},
        {"abc", "a\\?c", false, false},    {"a\\c", "a\\\\c", true, true},    {"abc", "a\\bc", true, true},
        {"", "*", true, true},             {"", "", true, true},              {"x", "", false, false},
        {"", "x", false, true},            {"abc", "*", true, true},          {"abc", "*b", false, true},
        {"abcb", "*b", true, true},        {"ab", "ab\\", true, true},        {"abc", "ab\\", false, false},
        {"abc", "ab", false, false},       {"ab", "abc", false, true},        {"axxbyyc", "a*b*c", true, true},
        {"ab", "a**b", true, true},        {"abcabd", "*ab?", true, true},    {"abd", "*abc*", false, true},
        {"ABC", "abc", false, false},      {"sub/", "s?b/*.ps", false, true}, {"sab/", "sub/*", false, false},
        {"a*", "a\\*c", false, true},      {"%disk0%s/", "%d*0%s/*", true, true},
        // Stars the matcher must not try in every way: the text is long
        // and fits all but the last part.
        {times(60, "a"), times(15, "*a") + "*b", false, true},
        {times(60, "a"), times(15, "*a") + "*a", true, true},
        {times(60, "a") + "/", times(15, "*a") + "*b", false, true},
        {times(200, "ab"), times(40, "*a?") + "*c", false, true},
        {times(200, "ab") + "c", times(40, "*a?") + "*c", true, true},
    });
}

TEST(Wildcard, ScanNamesWithoutEscapes)
{
    // With the default rules a backslash is an ordinary character, so in "a\?c" the question mark
    // is still a wildcard and takes the b of "a\bc".
    check(WildcardRules{}, {
        {"a\\c", "a\\c", true, true},   {"a\\bc", "a\\?c", true, true}, {"test.ps", "*.ps", true, true},
        {"test.PS", "*.ps", false, true}, {"a", "??", false, true},
    });
}

TEST(Wildcard, AppleTalkNamesFoldCaseAndHaveOneWildcard)
{
    WildcardRules rules;
    rules.run = 0xC5;
    // No character takes the place of "?", so a question mark matches just itself: "a?c" fits
    // "A?C" but "abc" does not. The star is literal here too, as 0xC5 does its work.
    rules.one = -1;
    rules.foldCase = true;
    // The strings with a zero byte are built with a length of 3, or they would end at the "a". The
    // literal "\xC5" "a" is split because a hex escape would otherwise take the letter a as
    // another digit.
    check(rules, {
        {"zte_direct", "ZTE\xC5", true, true},  {"ZTE_Print", "\xC5print", true, true},
        {"ZTE", "Z\xC5t", false, true},        {"a?c", "A?C", true, true},
        {"abc", "a?c", false, false},           {"a*c", "A*C", true, true},
        {std::string("a\0c", 3), std::string("A\0C", 3), true, true},
        {times(32, "a"), times(15, "\xC5" "a") + "\xC5z", false, true},
    });
}

} // namespace
} // namespace wildcardTest
