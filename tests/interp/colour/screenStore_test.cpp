// Building screens with the disk store: keyed screens are found again in
// the same run and after a new start, kept files that went bad are thrown
// away and their screens built again, and the interpreter runs on.
#include "colourFixture.h"

#include <fstream>

#include "interp/colour/screenBuild.h"
#include "interp/colour/screenKey.h"

namespace screenStoreTest {
namespace {

using ScreenStoreTest = ColourTest;

// Runs setscreen and then looks at three things: the flags of the current screen's record, the
// files in the store folder (.C kept, .T temporary) and the count of spot procedure calls, which
// tells a screen that was built from one that was found. reboot starts the interpreter again over
// the same folder, so what survives it came from disk. Several tests damage or delete files
// between such steps, so the order of reboot, damage and the next run decides which path is taken.
// The procedure here gives 1 - (x * x + y * y).
const char* const Dot = "12 30 {dup mul exch dup mul add 1 exch sub} setscreen";

TEST_F(ScreenStoreTest, KeyedScreensAreBuiltOnce)
{
    std::uint64_t before = spotEvaluationCount();
    ASSERT_EQ(run(Dot), ok(""));
    // The counter runs on through the whole process, so only differences from a reading taken just
    // before mean anything.
    std::uint64_t first = spotEvaluationCount() - before;
    EXPECT_GT(first, 0u);
    ScreenRecord* r = currentScreen();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & kScreenKeyed);
    EXPECT_TRUE(r->flags & kScreenStored);
    EXPECT_EQ(storeFiles(".C").size(), 1u);

    // Again in this run: no spot procedure runs.
    before = spotEvaluationCount();
    // Another screen has to become current first, or the next run of Dot would not show that the
    // earlier screen is found again.
    ASSERT_EQ(run("initgraphics 30 0 {pop} setscreen"), ok(""));
    // Read again, so that calls made for the screen in between are not counted.
    before = spotEvaluationCount();
    ASSERT_EQ(run(Dot), ok(""));
    EXPECT_EQ(spotEvaluationCount(), before);

    // After a new start over the same folder: none either.
    reboot();
    before = spotEvaluationCount();
    ASSERT_EQ(run(Dot), ok(""));
    EXPECT_EQ(spotEvaluationCount(), before);
    // The record is asked for again because the earlier pointer dates from before the restart.
    r = currentScreen();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & kScreenBuilt);
    EXPECT_GT(r->width * r->height, 4);
}

TEST_F(ScreenStoreTest, SpotProceduresThatCanChangeAreNotKeyed)
{
    // rand gives another value at each call, so the procedure's text does not determine the screen
    // and no key may stand for it.
    ASSERT_EQ(run("20 0 {pop pop rand 2147483647 div} setscreen"), ok(""));
    ScreenRecord* r = currentScreen();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->flags & kScreenKeyed);
    // Here the result is constant, but the procedure reaches a dictionary, whose contents can
    // change; that alone is enough to refuse a key.
    ASSERT_EQ(run("/d 1 dict def 20 0 {pop pop d pop 0} setscreen"), ok(""));
    EXPECT_FALSE(currentScreen()->flags & kScreenKeyed);
    ASSERT_EQ(run("20 0 {pop pop 0} setscreen"), ok(""));
    EXPECT_TRUE(currentScreen()->flags & kScreenKeyed);
    EXPECT_TRUE(storeFiles(".C").size() >= 1u);
}

TEST_F(ScreenStoreTest, AKeptFileCutShortIsBuiltAgain)
{
    const char* job = "20 0 {dup mul exch dup mul add 1 exch sub} setscreen currentscreen pop pop";
    ASSERT_EQ(run(job), ok("20.0"));
    ScreenRecord* r = currentScreen();
    ASSERT_NE(r, nullptr);
    // The low bits of the flags hold the byte size of the screen's data, which is also the exact
    // length of its kept file.
    std::uint32_t size = r->flags & kScreenSizeMask;
    auto kept = storeFiles(".C");
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(std::filesystem::file_size(kept[0]), size);

    reboot();
    // Cut only after the restart: start-up has already entered the file at its full size, so the
    // loss shows when the screen is fetched.
    std::filesystem::resize_file(kept[0], size / 2);
    std::uint64_t before = spotEvaluationCount();
    EXPECT_EQ(run(job), ok("20.0"));
    EXPECT_GT(spotEvaluationCount(), before); // built again
    EXPECT_EQ(std::filesystem::file_size(kept[0]), size);
    EXPECT_EQ(run("3 4 add"), ok("7"));
}

TEST_F(ScreenStoreTest, AFailedFetchMakesTheScreenOneToBuild)
{
    ASSERT_EQ(run("20 0 {pop pop 0} setscreen"), ok(""));
    ScreenRecord* r = currentScreen();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->flags & kScreenStored);
    // Drops the copy in memory, so the fetch below has nothing but the file to go by.
    screenDataFree(r);
    auto kept = storeFiles(".C");
    ASSERT_EQ(kept.size(), 1u);
    std::filesystem::resize_file(kept[0], 3);
    // A failed fetch clears both flags and deletes the bad file, so that the record no longer
    // claims data it cannot supply.
    EXPECT_FALSE(screenStoreFetch(r));
    EXPECT_FALSE(r->flags & kScreenBuilt);
    EXPECT_FALSE(r->flags & kScreenStored);
    EXPECT_FALSE(std::filesystem::exists(kept[0]));
    ScreenSet* set = currentScreenSet();
    // The set counts as active while a screen in it still has to be built; the rebuild below ends
    // that.
    EXPECT_TRUE(screenSetAnyActive(set));
    // What marking does first: the screens are built again.
    halftoneFromOperand(halftoneAt(gstate->halftone), set);
    EXPECT_TRUE(currentScreen()->flags & kScreenBuilt);
    EXPECT_FALSE(screenSetAnyActive(set));
    // A use of a screen whose data cannot come back fails with limitcheck.
    r = currentScreen();
    // This time the data goes from memory and from disk, under either file ending, while the
    // record still counts as built.
    screenDataFree(r);
    for (const auto& f : storeFiles(".C"))
        std::filesystem::remove(f);
    for (const auto& f : storeFiles(".T"))
        std::filesystem::remove(f);
    ErrorFrame frame;
    bool raised = frame.protect([&] { screenForEachRow(r, [](void*, const std::uint8_t*, const std::uint8_t*) { return 0; }, nullptr); });
    EXPECT_TRUE(raised);
    EXPECT_EQ(PSHarness::textOf(recordedErrorName()), "limitcheck");
    EXPECT_EQ(run("1 1 add"), ok("2"));
}

TEST_F(ScreenStoreTest, StartUpListsTheFolder)
{
    // A temporary file is deleted, a kept one entered with its size; other
    // files of the folder are left alone.
    reboot();
    {
        std::ofstream(hostFolder + "0000beef.T") << "x";
        // This stream has a name, so it is closed only at the end of the block. The block must
        // therefore end before the restart for start-up to see all 5000 bytes.
        std::ofstream kept(hostFolder + "0000beef.C", std::ios::binary);
        std::string bytes(5000, '\1');
        kept.write(bytes.data(), std::streamsize(bytes.size()));
        std::ofstream(hostFolder + "notes.txt") << "x";
    }
    reboot();
    EXPECT_FALSE(std::filesystem::exists(hostFolder + "0000beef.T"));
    EXPECT_TRUE(std::filesystem::exists(hostFolder + "notes.txt"));
    bool found = false;
    // The file name is the key in hexadecimal, so 0000beef.C is entered under 0xbeef. No screen
    // has asked for it yet, hence the null screen pointer.
    for (int i = 0; i < screenCacheCount(); ++i)
        if (screenCacheEntry(i)->key == 0xbeef) {
            found = true;
            EXPECT_EQ(screenCacheEntry(i)->bytes, 5000);
            EXPECT_EQ(screenCacheEntry(i)->screen, nullptr);
        }
    EXPECT_TRUE(found);
}

TEST_F(ScreenStoreTest, StoredCacheLimitIsKeptInTheLimitFile)
{
    // A limit of -1 reads back as the largest 32-bit integer.
    EXPECT_EQ(run("<< /MaxStoredScreenCache -1 >> setsystemparams currentsystemparams /MaxStoredScreenCache get"),
              ok("2147483647"));
    std::ifstream in(hostFolder + "PSmaxscr", std::ios::binary);
    unsigned char b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    // The file holds the number with its high byte first: 2147483647 is 7f ff ff ff.
    EXPECT_EQ(b[0], 0x7f);
    EXPECT_EQ(b[3], 0xff);
    reboot();
    EXPECT_EQ(run("currentsystemparams /MaxStoredScreenCache get"), ok("2147483647"));
}

class NoStoreTest : public ColourTest {
protected:
    void SetUp() override
    {
        // Set before the base class's SetUp, which would otherwise run with the store switched on.
        withStore = false;
        ColourTest::SetUp();
    }
};

TEST_F(NoStoreTest, StorageSizeStaysAndScreensStayResident)
{
    // The size it started with: the default raised to the least.
    EXPECT_EQ(run("<< /MaxScreenStorage 70000 >> setsystemparams currentsystemparams /MaxScreenStorage get"),
              ok("65536"));
    ASSERT_EQ(run("30 0 {pop pop 0} setscreen"), ok(""));
    ScreenRecord* r = currentScreen();
    ASSERT_NE(r, nullptr);
    // The same procedure is keyed when there is a store; without one the screen gets no key and
    // its data has to stay in memory.
    EXPECT_FALSE(r->flags & kScreenKeyed);
    EXPECT_FALSE(r->flags & kScreenStored);
    EXPECT_NE(r->data, nullptr);
}

} // namespace

namespace {

// Collects the thresholds of one tile row by row, without the replicated copies. The vector
// travels through the callback's argument because the lambda captures nothing.
std::vector<std::uint8_t> tileOf(ScreenRecord* r)
{
    std::vector<std::uint8_t> bytes;
    screenForEachRow(
        r,
        [](void* arg, const std::uint8_t* p, const std::uint8_t* end) {
            static_cast<std::vector<std::uint8_t>*>(arg)->insert(static_cast<std::vector<std::uint8_t>*>(arg)->end(),
                                                                 p, end);
            return 0;
        },
        &bytes);
    return bytes;
}

TEST_F(ScreenStoreTest, KeysTakeTheWholeProcedure)
{
    // The two procedures differ only in their last operator.
    ASSERT_EQ(run("12 0 {dup mul exch dup mul add 0.5 mul neg} setscreen"), ok(""));
    // Copied out at once, since the next setscreen replaces the current screen.
    std::vector<std::uint8_t> a = tileOf(currentScreen());
    std::uint32_t keyA = currentScreen()->screenId;
    ASSERT_EQ(run("12 0 {dup mul exch dup mul add 0.5 mul abs} setscreen"), ok(""));
    std::vector<std::uint8_t> b = tileOf(currentScreen());
    // Half of x * x + y * y is never negative, so abs leaves it alone while neg turns the order of
    // the pixels round. A key that missed the last operator would hand back the first tile.
    EXPECT_NE(currentScreen()->screenId, keyA);
    EXPECT_NE(a, b);
}

} // namespace

namespace {

TEST_F(ScreenStoreTest, FreedScreensKeepKeptFilesAndDropTemporaryOnes)
{
    std::uint8_t bytes[6 * 4];
    // Gives thresholds 1, 11, 21 up to 1 + 23 * 10 = 231, which still fit in a byte.
    for (int i = 0; i < 24; ++i)
        bytes[i] = std::uint8_t(1 + i * 10);
    ScreenDescription d{};
    d.width = 6;
    d.height = 4;
    d.source = reinterpret_cast<std::intptr_t>(bytes);
    // A screen made from given thresholds goes into a temporary file, which disappears with the
    // release of its set.
    ScreenSet* set = screenSetPrepare(&d, 1, 5, 4000, nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(storeFiles(".T").size(), 1u);
    screenSetRelease(set);
    EXPECT_EQ(storeFiles(".T").size(), 0u);

    ASSERT_EQ(run("12 0 {pop pop 0.5} setscreen"), ok(""));
    std::uint32_t key = currentScreen()->screenId;
    ASSERT_EQ(run("initgraphics 12 0 {pop} setscreen"), ok("")); // the first screen's last use goes
    EXPECT_EQ(storeFiles(".C").size(), 2u);
    bool detached = false;
    // The first screen's entry must still be in the cache under its key, but no longer point to a
    // screen; its file stays for a later use.
    for (int i = 0; i < screenCacheCount(); ++i)
        if (screenCacheEntry(i)->key == key)
            detached = screenCacheEntry(i)->screen == nullptr;
    EXPECT_TRUE(detached);
}

} // namespace
} // namespace screenStoreTest
