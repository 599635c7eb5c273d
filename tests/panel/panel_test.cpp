// The panel screens on the panel port: menus, the yes/no screen, the
// editor, message screens and what the panel shows on the console and in
// the status file.
#include <cstring>

#include "panelFixture.h"

namespace panelTest {
namespace {

TEST_F(PanelTest, MessageScreenContinuesOnLineTwo)
{
    // The first 16 characters fill line one and the remaining three go to line two, with no regard
    // for word boundaries.
    PMDisplayScreenNoWait("Disk full - waiting"); // 19 characters
    EXPECT_EQ(panelView().line1, "Disk full - wait");
    EXPECT_EQ(panelView().line2, pad("ing"));
    // A short text must blank the rest of both lines, or the "ing" of the message before would
    // stay on line two.
    PMDisplayScreenNoWait("Short");
    EXPECT_EQ(panelView().line1, pad("Short"));
    EXPECT_EQ(panelView().line2, pad(""));
    PMDisplayScreenNoWait("Twenty characters!!!");
    EXPECT_EQ(panelView().line1, "Twenty character");
    EXPECT_EQ(panelView().line2, pad("s!!!"));
}

// The status screen cuts copies: the callers' texts keep every character.
TEST_F(PanelTest, StatusScreenCutsCopiesOfItsTexts)
{
    // Writable arrays rather than literals, so that cutting the caller's text in place would show
    // in the last check.
    char first[] = "A line longer than sixteen";
    char second[] = "B";
    PMDisplayStatusScreen(first, second);
    EXPECT_EQ(panelView().line1, "A line longer th");
    EXPECT_EQ(panelView().line2, pad("B"));
    EXPECT_STREQ(first, "A line longer than sixteen");
}

TEST_F(PanelTest, MenuWrapsChoosesAndGoesBack)
{
    // The menu takes a pointer to the first entry and the entry size, so each text sits in a fixed
    // slot of 17 bytes: 16 columns and the terminator.
    const char items[3][17] = {"One", "Two", "Three"};
    int sel = 0;
    ASSERT_TRUE(withKeys({3, 5}, [&] { EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 3, &sel), 0); }));
    EXPECT_EQ(sel, 2) << "previous from the first is the last";
    EXPECT_EQ(panelView().line1, pad("Title"));
    EXPECT_EQ(panelView().line2, pad("Three"));

    // The selection is both input and output: this menu opens at entry 2, where the one before
    // left it, and key 4 wraps to 0.
    ASSERT_TRUE(withKeys({4, 5}, [&] { EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 3, &sel), 0); }));
    EXPECT_EQ(sel, 0) << "next from the last is the first";

    // Going back also returns 0; only the selection of -1 tells it from a choice, so a caller must
    // look at both.
    ASSERT_TRUE(withKeys({6}, [&] { EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 3, &sel), 0); }));
    EXPECT_EQ(sel, -1);

    // An empty menu fails at once without reading a key, which is why it can be called outside a
    // dialogue task.
    EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 0, &sel), -1);
    EXPECT_EQ(sel, -1);
    EXPECT_EQ(panelInjectKey(0), ERROR);
    EXPECT_EQ(panelInjectKey(10), ERROR);
}

TEST_F(PanelTest, MenuOfOneEntryNeedsNoKey)
{
    // Called directly with no key queued: the single entry is chosen at once, and the out-of-range
    // starting selection of 5 is replaced by 0.
    const char items[1][17] = {"Only"};
    int sel = 5;
    EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 1, &sel), 0);
    EXPECT_EQ(sel, 0);
    EXPECT_FALSE(sim::panelPortKeyPending());
}

TEST_F(PanelTest, MenuKeyNineAndOtherKeys)
{
    const char items[2][17] = {"One", "Two"};
    int sel = 1;
    // Key 1 is not a menu key: the invalid-key screen waits for 5, then the
    // menu goes on at the entry it showed.
    ASSERT_TRUE(withKeys({1, 5, 5}, [&] { EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 2, &sel), 0); }));
    EXPECT_EQ(sel, 1);

    // While this flag is set, key 9 ends the menu with 1. The flag outlasts the call, so it is
    // cleared again before the next menu, where 9 no longer does so and the 6s that follow lead
    // back out.
    PMSetNPFlag(1);
    ASSERT_TRUE(withKeys({9}, [&] { EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 2, &sel), 1); }));
    PMSetNPFlag(0);
    ASSERT_TRUE(withKeys({9, 6, 6}, [&] { EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 2, &sel), 0); }));
    EXPECT_EQ(sel, -1);
}

TEST_F(PanelTest, YesNoScreenStartsAtThePreselectedAnswer)
{
    int sel = 1;
    ASSERT_TRUE(withKeys({4, 5}, [&] { EXPECT_EQ(PMSelectScreenYN("Save?", &sel), 0); }));
    EXPECT_EQ(sel, 0);
}

TEST_F(PanelTest, EditorAcceptsTrimsAndCancels)
{
    char text[40] = "12";
    int length = 2;
    ASSERT_TRUE(withKeys({5}, [&] { EXPECT_EQ(PMEditScreen("Value", text, &length, 2, 10, nullptr), 0); }));
    EXPECT_STREQ(text, "12");
    EXPECT_EQ(length, 2);

    // Right twice, up: "121"; right and left: the left key blanks position
    // 2 again, and the trailing blank is trimmed.
    ASSERT_TRUE(withKeys({1, 1, 4, 1, 2, 5}, [&] {
        // In mode 2 with base 10 a blank steps up to 1, not 0, which gives the third character
        // here.
        EXPECT_EQ(PMEditScreen("Value", text, &length, 2, 10, nullptr), 0);
    }));
    EXPECT_STREQ(text, "12");
    EXPECT_EQ(length, 2);

    // Key 4 had already stepped the first character when 6 cancelled, so the edits must be made on
    // a copy that reaches the caller only on accept.
    ASSERT_TRUE(withKeys({4, 6}, [&] { EXPECT_EQ(PMEditScreen("Value", text, &length, 2, 10, nullptr), -1); }));
    EXPECT_STREQ(text, "12") << "cancel leaves the text";

    // A value of 39 characters: the edit line holds its first 16.
    std::memset(text, 'x', 39);
    text[39] = '\0';
    length = 39;
    // Accepting without an edit still writes the line back, so a longer value loses everything
    // past column 16 and length drops from 39 to 16.
    ASSERT_TRUE(withKeys({5}, [&] { EXPECT_EQ(PMEditScreen("Value", text, &length, 1, 0, nullptr), 0); }));
    EXPECT_EQ(std::string(text), std::string(16, 'x'));
    EXPECT_EQ(length, 16);
}

TEST_F(PanelTest, EditorCheckMayChangeTheKey)
{
    char text[17] = "ab";
    int length = 2;
    // The check runs before the editor acts on the key. Turning 4 into 5 therefore accepts the
    // text unstepped, and one key is enough to end the screen.
    auto check = [](char*, int* key, int*, int*) {
        if (*key == 4)
            *key = 5; // "up" accepts
        return 0;
    };
    ASSERT_TRUE(withKeys({4}, [&] { EXPECT_EQ(PMEditScreen("Name", text, &length, 1, 0, check), 0); }));
    EXPECT_STREQ(text, "ab");
}

TEST_F(PanelTest, CharacterSteppingByMode)
{
    struct Case {
        int c, key, mode, base, want;
    };
    // Mode 2 cycles through the digits of base 8, 10 or 16 and leaves the character alone for base
    // 7. Mode 1 cycles blank, A to Z, a to z, 0 to 9 and back to blank; mode 3 changes nothing.
    const Case cases[] = {
        {'9', 4, 2, 16, 'A'}, {'F', 4, 2, 16, '0'}, {'A', 3, 2, 16, '9'}, {'0', 3, 2, 16, 'F'},
        {'7', 4, 2, 8, '0'},  {'0', 3, 2, 8, '7'},  {'9', 4, 2, 10, '0'}, {' ', 4, 2, 10, '1'},
        {'5', 4, 2, 7, '5'},  {'Z', 4, 1, 0, 'a'},  {'z', 4, 1, 0, '0'},  {'9', 4, 1, 0, ' '},
        {' ', 4, 1, 0, 'A'},  {'A', 3, 1, 0, ' '},  {'a', 3, 1, 0, 'Z'},  {'0', 3, 1, 0, 'z'},
        {' ', 3, 1, 0, '9'},  {'m', 4, 1, 0, 'n'},  {'m', 4, 3, 0, 'm'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(incDecChar(c.c, c.key, c.mode, c.base), c.want)
            << char(c.c) << " key " << c.key << " mode " << c.mode << " base " << c.base;
}

TEST_F(PanelTest, KeyCodesOfTheKeyLines)
{
    for (int code = 1; code <= 9; ++code) {
        int got = 0;
        ASSERT_TRUE(withKeys({code}, [&] { got = PMGetKey(); })) << code;
        EXPECT_EQ(got, code);
        // An injected key is held for 15 ticks, so 50 ticks take the clock well past its release
        // before the next code is pressed.
        kernelClockStep(50); // the press ends
    }
}

// A held key repeats after 80 ticks, then every 40 ticks three times, then
// every 10 ticks.
TEST_F(PanelTest, HeldKeyRepeats)
{
    ASSERT_TRUE(sim::panelPortPress(4, 400));
    std::vector<std::uint32_t> at;
    ASSERT_TRUE(runDialogue([&] {
        std::uint32_t start = 0;
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(PMGetKey(), 4);
            // Times count from the first read, as the tick at which the dialogue starts is not
            // fixed.
            if (i == 0)
                start = tickGet();
            at.push_back(tickGet() - start);
        }
    }));
    // The gaps are 80, four times 40, then three times 10; the 400-tick press covers them all.
    EXPECT_EQ(at, (std::vector<std::uint32_t>{0, 80, 120, 160, 200, 240, 250, 260, 270}));
}

TEST_F(PanelTest, ScreensShowOnceTheyHeldTwoTicks)
{
    testing::internal::CaptureStdout();
    PMDisplayStatusScreen("Idle", "ZTE");
    // One tick is short of the two needed, so the Idle screen is replaced before it is printed.
    kernelClockStep(1);
    PMDisplayStatusScreen("Busy", "ZTE");
    kernelClockStep(2);
    PMDisplayStatusScreen("Busy", "ZTE"); // the same again: not printed again
    kernelClockStep(3);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Idle"), std::string::npos) << out;
    EXPECT_NE(out.find("LCD |Busy            |ZTE             |\n"), std::string::npos) << out;
    // The first and last match being the same position means the screen was printed exactly once.
    EXPECT_EQ(out.find("LCD |Busy"), out.rfind("LCD |Busy")) << out;

    EXPECT_EQ(panelStatusFile(), root_ + "/panel.txt");
    EXPECT_EQ(statusValue("line1"), pad("Busy"));
    // The hex form covers all 16 columns: 42 75 73 79 is Busy, followed by twelve blanks of 20.
    EXPECT_EQ(statusValue("line1.hex"), "42757379202020202020202020202020");
    EXPECT_EQ(statusValue("line2.hex"), "5A544520202020202020202020202020");
    EXPECT_EQ(statusValue("cursor"), "off");
    EXPECT_EQ(statusValue("red"), "off");
    EXPECT_EQ(statusValue("cg0"), "0000000000000000");
}

TEST_F(PanelTest, NoStatusFileWithoutEepromFile)
{
    eepromSetFile("");
    EXPECT_EQ(panelStatusFile(), "");
    PMDisplayStatusScreen("x", "y");
    // Long enough for the screen to be shown, so the path without a status file is really taken.
    kernelClockStep(3);
    EXPECT_EQ(panelView().line1, pad("x"));
}

} // namespace
} // namespace panelTest
