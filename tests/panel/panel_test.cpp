// The panel stand-in: what the LCD and LEDs show goes to the console when
// it changes and to the status file beside the EEPROM's file; keys come
// from the injected queue.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/service/diskFixture.h"
#include "panel/panel.h"
#include "platform/eeprom.h"

namespace {

class PanelTest : public SystemDictTest {
protected:
    void SetUp() override
    {
        SystemDictTest::SetUp();
        eepromSetFile(root_ + "/eeprom.bin");
        PMInit();
    }
    void TearDown() override
    {
        eepromSetFile("");
        SystemDictTest::TearDown();
    }
    void prepareDisk() override { put("initdict", "SLANGUAGE=0__ENGLISH\n"); }

    static std::string pad(const std::string& s) { return s + std::string(16 - s.size(), ' '); }

    std::string statusFile() const
    {
        std::ifstream f(root_ + "/panel.txt");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(PanelTest, MessageScreenContinuesOnLineTwo)
{
    PMDisplayScreenNoWait("Disk full - waiting"); // 19 characters
    EXPECT_EQ(panelView().line1, "Disk full - wait");
    EXPECT_EQ(panelView().line2, pad("ing"));
    PMDisplayScreenNoWait("Short");
    EXPECT_EQ(panelView().line1, pad("Short"));
    EXPECT_EQ(panelView().line2, pad(""));
    PMDisplayStatusScreen("A line longer than sixteen", "B");
    EXPECT_EQ(panelView().line1, "A line longer th");
    EXPECT_EQ(panelView().line2, pad("B"));
}

TEST_F(PanelTest, MenuWrapsChoosesAndGoesBack)
{
    const char items[3][17] = {"One", "Two", "Three"};
    int sel = 0;
    for (int key : {3, 5}) // previous from the first is the last
        ASSERT_EQ(panelInjectKey(key), OK);
    EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 3, &sel), 0);
    EXPECT_EQ(sel, 2);
    EXPECT_EQ(panelView().line1, pad("Title"));
    EXPECT_EQ(panelView().line2, pad("Three"));

    for (int key : {4, 1, 5}) // next from the last is the first; other keys do nothing
        ASSERT_EQ(panelInjectKey(key), OK);
    EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 3, &sel), 0);
    EXPECT_EQ(sel, 0);

    ASSERT_EQ(panelInjectKey(6), OK);
    EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 3, &sel), 0);
    EXPECT_EQ(sel, -1);

    EXPECT_EQ(PMMenuScreen("Title", items[0], 17, 0, &sel), -1);
    EXPECT_EQ(sel, -1);
    EXPECT_EQ(panelInjectKey(0), ERROR);
    EXPECT_EQ(panelInjectKey(10), ERROR);
}

TEST_F(PanelTest, YesNoScreenStartsAtThePreselectedAnswer)
{
    int sel = 1;
    for (int key : {4, 5}) // next from the second answer is the first
        ASSERT_EQ(panelInjectKey(key), OK);
    EXPECT_EQ(PMSelectScreenYN("Save?", &sel), 0);
    EXPECT_EQ(sel, 0);
}

TEST_F(PanelTest, FlashingLedReturnsToItsStateAndChangesAreShown)
{
    TLCDTurnOnLED(kLedGreen);
    TLCDFlashOnLED(kLedGreen | kLedRed);
    PanelView v = panelView();
    EXPECT_EQ(v.ledsFlashing, kLedGreen | kLedRed);
    EXPECT_EQ(v.ledsOn, 0u);
    EXPECT_NE(statusFile().find("green=flashing\n"), std::string::npos) << statusFile();

    TLCDFlashOffLED(kLedGreen | kLedRed);
    v = panelView();
    EXPECT_EQ(v.ledsFlashing, 0u);
    EXPECT_EQ(v.ledsOn, kLedGreen) << "green was on before it flashed, red was off";

    testing::internal::CaptureStdout();
    PMDisplayStatusScreen("Idle", "ZTE");
    PMDisplayStatusScreen("Idle", "ZTE");
    TLCDTurnOnLED(kLedGreen); // already on: nothing changes
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "LCD |Idle            |ZTE             |\n");

    EXPECT_EQ(panelStatusFile(), root_ + "/panel.txt");
    EXPECT_EQ(statusFile(), "line1=Idle            \nline2=ZTE             \nred=off\ngreen=on\nonline=off\n"
                            "std=off\nopt=off\nmf=off\n");
}

TEST_F(PanelTest, SetupEndsTheFirstTimeSetupAndLanguageIsCached)
{
    ASSERT_EQ(dictWrite(SYSDICT, "FIRST_TIME", "Yes"), 0);
    doSetupStuff();
    char v[kDictValueSize];
    ASSERT_EQ(dictRead(SYSDICT, "FIRST_TIME", v), 0);
    EXPECT_STREQ(v, "No");

    EXPECT_EQ(isCurLangEnglish(0), 1);
    ASSERT_EQ(dictWrite(SYSDICT, "SLANGUAGE", "2__GERMAN"), 0);
    EXPECT_EQ(isCurLangEnglish(0), 1) << "read once";
    EXPECT_EQ(isCurLangEnglish(1), 0);
}

TEST_F(PanelTest, NoStatusFileWithoutEepromFile)
{
    eepromSetFile("");
    PMInit();
    EXPECT_EQ(panelStatusFile(), "");
    PMDisplayStatusScreen("x", "y");
    EXPECT_EQ(panelView().line1, pad("x"));
}

} // namespace
