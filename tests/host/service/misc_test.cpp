/*
 * Tests the small system services: job numbers, the disk budget, time fields, file sizes, date
 * texts and the wait for free disk space. Several of them work on state that outlives a call, such
 * as newjobid, brainAvailDiskSpace, the string tables and the hooks, so each test sets its
 * starting value first. Date tests write string tables to the disk and reload them before asking
 * for a date. The disk-space tests run the check on a second task and move the kernel clock by
 * hand, with semaphores keeping the two in step.
 */
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "diskFixture.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "host/service/strRes.h"
#include "interp/os/osLayer.h"
#include "platform/ios.h"

namespace miscTest {
namespace {

TEST(SystemServices, JobIdsCountFromOne)
{
    // The number handed out is the counter after its increase, so a start at 0 makes 1 the first
    // id.
    newjobid = 0;
    EXPECT_EQ(S_GetNewJobId(), 1);
    EXPECT_EQ(S_GetNewJobId(), 2);
    EXPECT_EQ(S_GetNewJobId(), 3);
}

TEST(SystemServices, DiskBudgetChargesWholeKilobytes)
{
    brainAvailDiskSpace = 5000;
    // The result is the budget less a reserve of 2048 KB. 1023 bytes round down to 0 KB and leave
    // 5000, 2048 bytes take 2 and leave 4998, and 3000 KB more leave 1998, which makes the last
    // result -50.
    EXPECT_EQ(S_DecrementBrainDiskSpace(1023), 5000 - 2048);
    EXPECT_EQ(S_GetBrainDiskSpace(), 5000);
    EXPECT_EQ(S_DecrementBrainDiskSpace(2048), 4998 - 2048);
    EXPECT_EQ(S_DecrementBrainDiskSpace(3000 * 1024L), 1998 - 2048); // below the reserve: refused
}

TEST(SystemServices, TimeFieldsAreLocalTime)
{
    const char* old = std::getenv("TZ");
    // Copied, because setenv may make the pointer from getenv invalid.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    std::time_t t = 857207103; // 1 March 1997, 09:05:03 UTC
    EXPECT_EQ(S_TimeYear(t), 1997);
    // Months count from 0, so March is 2; days count from 1 and the year is given in full.
    EXPECT_EQ(S_TimeMonth(t), 2);
    EXPECT_EQ(S_TimeDay(t), 1);
    EXPECT_EQ(S_TimeHour(t), 9);
    EXPECT_EQ(S_TimeMinute(t), 5);
    EXPECT_EQ(S_TimeSecond(t), 3);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

class SmallDiskTest : public DiskTest {
protected:
    // 8 * 2^20 bytes, which the services report as 8192 KB.
    std::uint64_t capacity() const override { return 8u << 20; }
};

TEST_F(SmallDiskTest, DiskSizeInKilobytes)
{
    putThroughDisk("file", std::string(100 * 1024, 'x'));
    long total = 0, freeKB = 0;
    ASSERT_EQ(S_DiskSize(&total, &freeKB), 0);
    EXPECT_EQ(total, 8192);
    EXPECT_EQ(freeKB, 8192 - 100);
    // The budget follows the disk only when it is refreshed; here it takes over the 8092 KB just
    // measured as free.
    ASSERT_EQ(S_ForceBrainAvailUpdate(), 0);
    EXPECT_EQ(S_GetBrainDiskSpace(), 8192 - 100);
}

TEST_F(DiskTest, DiskSizeNeedsTheDosDisk)
{
    // Starting the I/O system again leaves it without the disk made in SetUp, so the query finds
    // no device.
    ios::iosInit(20, 50);
    testing::internal::CaptureStdout();
    long total = 0, freeKB = 0;
    EXPECT_EQ(S_DiskSize(&total, &freeKB), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad device name.\n");
}

TEST_F(DiskTest, FileSizeOfAStream)
{
    put("f", "12345");
    FileStream* s = FileStream::open("/scsi0/f", "a");
    ASSERT_NE(s, nullptr);
    s->write("678", 1, 3);
    long size = 0;
    // The stream is still open, and its 3 appended bytes must already count with the 5 on the
    // disk. The descriptor then reports the same 8.
    EXPECT_EQ(S_FileSize(s, &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(S_Size(s->fd(), &size), 0);
    EXPECT_EQ(size, 8);
    FileStream::close(s);

    // Cleared so that the error number read below belongs to the call with the null stream.
    errnoSet(0);
    EXPECT_EQ(S_FileSize(nullptr, &size), -1);
    EXPECT_EQ(errnoGet(), 0x3D0001);
    EXPECT_EQ(S_Size(99, &size), -1);
}

class DateTest : public SystemDictTest {
protected:
    // Writes both string tables with one line for each entry and reloads them. Entry 246, counted
    // from 0, carries the layout and entry 247 the printf format; the others are filler so that
    // the table has its full length.
    void load(const std::string& layout, const std::string& format)
    {
        std::string f = "%CL: ENGLISH =ENG:\n";
        for (int i = 0; i < kStringTableSize; ++i)
            f += "ENG:" + (i == 246 ? layout : i == 247 ? format : std::string("s")) + "\n";
        put("lcdstr/sysstatus", f);
        put("lcdstr/regularstrs", f);
        ASSERT_EQ(strResetStringTable(), 0);
    }
    std::string date(int month, int day, int year, int asName)
    {
        char out[16];
        return S_DateToString(month, day, year, asName, out);
    }
};

TEST_F(DateTest, DatesFollowTheLanguagesLayout)
{
    load("MM/DD/YY", "%02d/%02d/%02d");
    // Month 0 is January and the year keeps its last two digits. With asName set, the month is a
    // name and the parts are joined by spaces; otherwise the table's format supplies the
    // separators. The layout decides the order in both cases.
    EXPECT_EQ(date(0, 7, 1997, 1), "Jan 07 97");
    EXPECT_EQ(date(0, 7, 1997, 0), "01/07/97");
    EXPECT_EQ(date(11, 31, 2005, 0), "12/31/05");

    load("DD.MM.YY", "%02d.%02d.%02d");
    EXPECT_EQ(date(0, 7, 1997, 1), "07 Jan 97");
    EXPECT_EQ(date(1, 3, 2000, 0), "03.02.00");

    load("YY-DD-MM", "%02d-%02d-%02d");
    EXPECT_EQ(date(8, 9, 1999, 1), "99 09 Sep");
}

TEST_F(DateTest, BadLayoutOrFormatFallsBackSafely)
{
    // A layout without known fields, or a format with anything beyond three numbers, gives way to
    // month/day/year. %s and %n would make printf use the numbers as pointers.
    load("XX/XX/XX", "%s %s %s");
    EXPECT_EQ(date(0, 7, 1997, 0), "01/07/97");
    load("MM/DD/YY", "%02d/%02d/%02d%n");
    EXPECT_EQ(date(0, 7, 1997, 0), "01/07/97");
    load("MM/DD/YY", "%02d/%02d/%02d");
    EXPECT_EQ(date(13, 7, 1997, 1), "??? 07 97");
}

TEST_F(DateTest, TheInterpretersCtimeTakesTheLanguagesLayout)
{
    load("DD.MM.YY", "%02d.%02d.%02d");
    int t = 851107418;
    std::time_t tt = t;
    // The expected day comes from the same local time conversion, so the test holds in any time
    // zone.
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string day = date(tm.tm_mon, tm.tm_mday, tm.tm_year + 1900, 0);
    S_InstallOsHooks();
    std::string text = os_ctime(&t);
    // Removed before the checks, so that a later test does not inherit the date hook.
    os_setDateText(nullptr);
    EXPECT_EQ(text.substr(0, day.size() + 1), day + " ") << text;
    EXPECT_EQ(day.substr(2, 1), ".");
}

// Runs the disk-space check on its own task while the test steps the clock.
class DiskSpaceTest : public SystemDictTest {
protected:
    std::uint64_t capacity() const override { return 8u << 20; }
    void SetUp() override
    {
        SystemDictTest::SetUp();
        events.clear();
        // A counting semaphore keeps every give, even one that comes before the test waits for it.
        shown = semCCreate(SEM_Q_FIFO, 0);
        ServicePanelHooks hooks;
        hooks.showPrinterError = [](const char* text) {
            events.push_back(std::string("show ") + text);
            semGive(shown);
        };
        hooks.flashRedLed = [](bool on) { events.push_back(on ? "flash on" : "flash off"); };
        S_SetPanelHooks(hooks);
    }
    void TearDown() override
    {
        S_SetPanelHooks({});
        SystemDictTest::TearDown();
    }
    // Starts the check on a task of its own, more urgent than the test; the
    // semaphore is given when it has returned its result.
    SemId startCheck(int* result)
    {
        brainAvailDiskSpace = 0;
        // A lower number is more urgent. The test drops to 200 so that the check, at 100, runs
        // until it sleeps before the test continues; otherwise the clock could be stepped before
        // the sleep has begun.
        taskPrioritySet(0, 200);
        SemId done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("tCheck", 100, 0, 8192, [result, done] {
            *result = S_CheckDiskSpace();
            semGive(done);
        });
        return done;
    }
    static std::vector<std::string> events;
    static SemId shown; // given each time the check shows its text, just before it sleeps
};
std::vector<std::string> DiskSpaceTest::events;
SemId DiskSpaceTest::shown = 0;

TEST_F(DiskSpaceTest, GivesUpAfterTenWaits)
{
    // 8 MB of disk never reaches the default minimum of 20480 KB.
    int result = 99;
    SemId done = startCheck(&result);
    for (int i = 0; i < 10; ++i) {
        // Each round waits for the text, sees that no result is there yet, and then moves the
        // clock by six seconds' worth of ticks to end the sleep.
        ASSERT_EQ(semTake(shown, WAIT_FOREVER), OK);
        EXPECT_EQ(result, 99);
        kernelClockStep(6 * sysClkRateGet());
    }
    ASSERT_EQ(semTake(done, WAIT_FOREVER), OK);
    EXPECT_EQ(result, -1);
    // Ten texts, one "flash on" and one "flash off" make 12.
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(events[1], "flash on");
    EXPECT_EQ(events.back(), "flash off");
    EXPECT_EQ(S_GetBrainDiskSpace(), 8192);
}

// The host's own disk: room enough for the minimum.
class RoomyDiskSpaceTest : public DiskSpaceTest {
protected:
    std::uint64_t capacity() const override { return 0; }
};

TEST_F(RoomyDiskSpaceTest, ClearsTheErrorOnceSpaceIsThere)
{
    // After one wait the budget is refreshed from the disk.
    int result = 99;
    SemId done = startCheck(&result);
    ASSERT_EQ(semTake(shown, WAIT_FOREVER), OK);
    kernelClockStep(6 * sysClkRateGet());
    ASSERT_EQ(semTake(done, WAIT_FOREVER), OK);
    EXPECT_EQ(result, 0);
    // The error text, "flash on", "show idle" and "flash off". The idle text gives the semaphore
    // once more, and nobody needs to take it.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], "show idle");
    EXPECT_EQ(events[3], "flash off");
}

} // namespace
} // namespace miscTest
