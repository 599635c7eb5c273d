// The panel driver on the panel port: display addressing, the shadow and
// what the controller shows, user characters, LEDs and the key watcher.
#include <cstring>
#include <vector>

#include "panelFixture.h"
#include "support/scheduleSeeds.h"

namespace tlcdTest {
namespace {

using Tlcd = PanelTest;

std::string hexOf(const unsigned char* bytes, int n)
{
    char buf[4];
    std::string s;
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

TEST_F(Tlcd, FortyFirstCharacterGoesToLineTwo)
{
    TLCDSetDDRAMAddress(0);
    for (int i = 0; i < 41; ++i)
        TLCDWriteData(i == 40 ? 'Z' : 'a' + i % 26);
    EXPECT_EQ(LCDcurDDRAM[64], 'Z');
    EXPECT_EQ(qLCDcurDDaddr(), 65);
    sim::PanelPortView v = sim::panelPortView();
    EXPECT_EQ(v.raw2[0], 'Z') << "the controller joins the lines the same way";
    EXPECT_EQ(v.line1, "abcdefghijklmnop");
}

TEST_F(Tlcd, AddressesOutsideTheLinesAreMapped)
{
    TLCDSetDDRAMAddress(50);
    EXPECT_EQ(qLCDcurDDaddr(), 64);
    TLCDSetDDRAMAddress(110);
    EXPECT_EQ(qLCDcurDDaddr(), 0);
    TLCDSetCGRAMAddress(8);
    EXPECT_EQ(qLCDcurDDaddr(), -1);
    EXPECT_EQ(qLCDcurDDchar(), 255);
}

// Shifting to window 39 takes the short way: one shift to the right.
TEST_F(Tlcd, DisplayWindowShiftsTheShortWay)
{
    TLCDSetWriteWindow(0, 40);
    TLCDWriteStr("0123456789012345678901234567890123456789");
    TLCDSetWaitMode(2); // a tick per instruction: the ticks count them
    ASSERT_TRUE(runDialogue([] { TLCDSetDisplayWindow(39); }, 1));
    EXPECT_EQ(LCDwindowpos, 39);
    EXPECT_EQ(sim::panelPortView().line1, "9012345678901234");
    ASSERT_TRUE(runDialogue([] { TLCDSetDisplayWindow(3); }, 4));
    EXPECT_EQ(sim::panelPortView().line1, "3456789012345678");
    EXPECT_EQ(TLCDSetDisplayWindow(40), -1);
}

TEST_F(Tlcd, WriteStrWrapsAtTheWindowAndStopsAfterLineTwo)
{
    TLCDWriteStr("Sixteen chars ok" "Second line here" "Lost");
    sim::PanelPortView v = sim::panelPortView();
    EXPECT_EQ(v.line1, "Sixteen chars ok");
    EXPECT_EQ(v.line2, "Second line here");
    EXPECT_EQ(TLCDGetCurrentX(), 0);
    EXPECT_EQ(TLCDGetCurrentY(), 0);
    TLCDCls();
    TLCDWriteStr("ab\ncd");
    EXPECT_EQ(sim::panelPortView().line2, pad("cd"));
    EXPECT_EQ(DDRAMread(1, 0), 'b');
    EXPECT_EQ(DDRAMread(16, 0), 255);
}

TEST_F(Tlcd, CursorShowsOnThePanel)
{
    TLCDLocate(3, 1);
    TLCDCursorOn();
    sim::PanelPortView v = sim::panelPortView();
    EXPECT_EQ(v.cursorLine, 1);
    EXPECT_EQ(v.cursorColumn, 3);
    TLCDBlinkOn();
    kernelClockStep(3);
    EXPECT_EQ(statusValue("cursor"), "2,4 blink");
    TLCDCursorOff();
    TLCDBlinkOff();
    TLCDDisplayOff();
    EXPECT_FALSE(sim::panelPortView().displayOn);
}

TEST_F(Tlcd, UpperHalfCharactersShowThroughRomOrUserCharacters)
{
    // 0x8A has a ROM look-alike, 0xA0 nothing, 0x80 a user character.
    TLCDWriteStr("\x8A\xA0\x80\x5C");
    sim::PanelPortView v = sim::panelPortView();
    EXPECT_EQ(v.raw1[0], 0xE1);
    EXPECT_EQ(v.raw1[1], '!');
    EXPECT_EQ(v.raw1[2], 0);
    EXPECT_EQ(v.raw1[3], 1);
    EXPECT_EQ(hexOf(v.cgram, 8), "0A000E11111F1100");
    EXPECT_EQ(v.line1, "ä!Ä\\" + std::string(12, ' '));
    EXPECT_EQ(fontCache[0].code, 0x80);
    EXPECT_EQ(fontCache[0].liveCnt, 1);
}

TEST_F(Tlcd, NinthUserCharacterShowsAsExclamationMark)
{
    const char text[] = "\x80\xE7\xAE\x81\xCC\x82\x83\xE8\xE6";
    TLCDWriteStr(text);
    sim::PanelPortView v = sim::panelPortView();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(v.raw1[i], i);
    EXPECT_EQ(v.raw1[8], '!');
    EXPECT_EQ(v.line1, "ÄÁÆÅÕÇÉË!       ");

    // The same character again shares its slot.
    TLCDWriteStr("\x80");
    EXPECT_EQ(sim::panelPortView().raw1[9], 0);
    EXPECT_EQ(fontCache[0].liveCnt, 2);
}

TEST_F(Tlcd, OverwrittenCellsFreeTheirSlotsLeastUsedFirst)
{
    TLCDWriteStr("\x80\x80\x80\xE7"); // slot 0 used three times, slot 1 once
    TLCDLocate(0, 0);
    TLCDWriteStr("abcd");             // both freed
    EXPECT_EQ(fontCache[0].liveCnt, 0);
    EXPECT_EQ(fontCache[1].liveCnt, 0);
    TLCDLocate(0, 1);
    TLCDWriteStr("\xAE");
    EXPECT_EQ(fontCache[2].code, 0xAE) << "an empty slot has the fewest uses";
    for (int slot = 3; slot < 8; ++slot)
        fontCache[slot].refCnt = 5; // pretend the others were used a lot
    TLCDWriteStr("\x81");
    EXPECT_EQ(fontCache[1].code, 0x81) << "slot 1 had one use, slot 0 three";
    EXPECT_EQ(fontCache[0].code, 0x80);
}

// Every clear of the display releases the user characters; the bitmaps
// stay until a slot is reused.
TEST_F(Tlcd, EveryClearReleasesUserCharacters)
{
    const std::function<void()> clears[] = {[] { TLCDCls(); }, [] { TLCDClearDisplay(); },
                                              [] { _TLCDClearDisplay(1); }, [] { TLCDReset(); }};
    for (const auto& clear : clears) {
        TLCDCls();
        TLCDWriteStr("\x80\xE7\xAE\x81\xCC\x82\x83\xE8");
        clear();
        for (int slot = 0; slot < 8; ++slot)
            EXPECT_EQ(fontCache[slot].liveCnt, 0) << slot;
        TLCDCls();
        TLCDWriteStr("\xE6\xEA\x84\xEE\x85\xF2\x86\xE5");
        sim::PanelPortView v = sim::panelPortView();
        EXPECT_EQ(v.line1, "ÊÍÑÓÖÚÜÂ        ");
    }
    EXPECT_EQ(hexOf(sim::panelPortView().cgram, 8), "040A1E101C101E00") << "slot 0 reloaded with Ê";
}

TEST_F(Tlcd, PreloadAndCacheListing)
{
    testing::internal::CaptureStdout();
    TLCDPreDownloadBitmap("\x80" "a\x86");
    fontCacheDisplay();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TLCDPreDownloadBitmap() char is not a font"), std::string::npos);
    EXPECT_NE(out.find("Font cache entries"), std::string::npos);
    EXPECT_NE(out.find("0: refCnt: 0   liveCnt: 0  code:  80|"), std::string::npos) << out;
    EXPECT_EQ(fontCache[2].code, 0x86);
    EXPECT_EQ(liveFontCountDown(2), -1) << "nothing shows it";
    EXPECT_EQ(liveFontCountDown(9), 0);
}

TEST_F(Tlcd, FlashedLedReturnsToItsStateAndShowsFlashing)
{
    TLCDTurnOnLED(kLedGreen);
    EXPECT_EQ(panelView().ledsOn & kLedGreen, kLedGreen);
    testing::internal::CaptureStdout();
    TLCDFlashOnLED(kLedGreen | kLedRed);
    kernelClockStep(110);
    PanelView v = panelView();
    EXPECT_EQ(v.ledsFlashing, kLedGreen | kLedRed);
    EXPECT_EQ(statusValue("green"), "flashing");

    TLCDFlashOffLED(kLedGreen | kLedRed);
    kernelClockStep(130);
    v = panelView();
    EXPECT_EQ(v.ledsFlashing, 0u);
    EXPECT_EQ(v.ledsOn & (kLedGreen | kLedRed), kLedGreen) << "green was on before it flashed, red was off";
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LED red=flashing green=flashing online=off"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.rfind("LED ")), "LED red=off green=on online=off std=off opt=off mf=off\n");
}

// Flashes started and stopped by a task at the status task's priority
// while the clock ticks, under the kernel's seeded schedule (a tick may come
// while the stop holds the flash lock, and wake the flasher onto it): the
// flasher is never left holding the lock, so every start and stop ends, and
// a flash started last still flashes.
TEST_F(Tlcd, FlashesStartedAndStoppedAsTheFlasherWakesNeverLeaveItsLockHeld)
{
    scheduleSeeds::forEachSeedAfresh(
        60,
        [this] {
            TearDown();
            SetUp();
        },
        [this](std::uint64_t) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            taskSpawn("tFlashes", 30, 0, 10000, [done] {
                for (int i = 0; i < 40; ++i) {
                    TLCDFlashOnLED(kLedGreen);
                    taskDelay(i % 7);
                    TLCDFlashOffLED(kLedGreen);
                    taskDelay(i % 5);
                }
                TLCDFlashOnLED(kLedRed);
                *done = true;
            });
            ASSERT_TRUE(stepClockUntil([&done] { return done->load(); }, 20000))
                << "a flash start or stop waits for good on the flash lock";
            ASSERT_TRUE(runDialogue([] { TLCDFlashOffLED(kLedGreen); }, 200)) << "the lock is free";
            kernelClockStep(110);
            EXPECT_EQ(panelView().ledsFlashing, unsigned(kLedRed)) << "the red LED flashes";
            ASSERT_TRUE(runDialogue([] { TLCDFlashOffLED(kLedRed); }, 200));
        });
}

// The key watcher: events at once, after 80 ticks, every 40 ticks three
// times more, then every 10 ticks.
std::vector<std::uint32_t>* watchedAt = nullptr;
std::vector<int>* watchedKeys = nullptr;

TEST_F(Tlcd, KeyWatcherRepeatsAHeldKey)
{
    std::vector<std::uint32_t> at;
    std::vector<int> keys;
    watchedAt = &at;
    watchedKeys = &keys;
    ASSERT_EQ(TLCDStartKeyWatcher(), 0);
    TLCDRegisterKeyEventHandler([](int key) {
        watchedAt->push_back(tickGet());
        watchedKeys->push_back(key);
    });
    ASSERT_TRUE(sim::panelPortPress(4, 280)); // key line 2
    kernelClockStep(320);
    ASSERT_FALSE(at.empty());
    std::vector<std::uint32_t> rel;
    for (std::uint32_t t : at)
        rel.push_back(t - at.front());
    EXPECT_EQ(rel, (std::vector<std::uint32_t>{0, 80, 120, 160, 200, 240, 250, 260, 270}));
    EXPECT_EQ(keys.front(), 3) << "line 2 is event 3";

    // An accelerator that takes the keys leaves no event.
    TLCDRegisterKeyAccelerator([](unsigned) { return 1; });
    at.clear();
    ASSERT_TRUE(sim::panelPortPress(1));
    kernelClockStep(60);
    EXPECT_TRUE(at.empty());
    EXPECT_EQ(TLCDEndKeyWatcher(), OK);
    watchedAt = nullptr;
    watchedKeys = nullptr;
}

TEST_F(Tlcd, StateListing)
{
    testing::internal::CaptureStdout();
    TLCDPrintState();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LEDstatus        = ff20\n"), std::string::npos) << out;
}

} // namespace
} // namespace tlcdTest
