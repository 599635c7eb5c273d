// The setup dialogue: the library's value texts, the date, time and size
// editors, the password, the queues the memory allows, the language, the
// listing and the engine error log.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/service/fileStream.h"
#include "host/service/misc.h"
#include "output/q415Engine.h"
#include "panel/printerSetup.h"
#include "panel/setupLib.h"
#include "panel/systemSetup.h"
#include "setupFixture.h"

namespace systemSetupTest {
namespace {

TEST_F(SetupTest, ListingTextsOfDictionaryValues)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"Yes", GetRegularStringforIndex(6)}, {"No", GetRegularStringforIndex(7)}, {"yes", "yes"},
                 {"NO", "NO"},  {"", ""}, {"Maybe", "Maybe"}};
    for (const auto& c : cases) {
        char text[kDictValueSize];
        std::snprintf(text, sizeof text, "%s", c.in);
        EXPECT_STREQ(toNative(text), c.out) << c.in;
    }
    EXPECT_EQ(toNative(nullptr), nullptr);

    char v[kDictValueSize] = "left over";
    EXPECT_STREQ(dictGetValue("NO_SUCH_KEY", v), "");
    dictWrite(SYSDICT, "0NOVZTQUEUE", "HOLD");
    dictWrite(SYSDICT, "1NOVZTQUEUE", "NONE");
    EXPECT_STREQ(toNativeQDictValue("0NOVZTQUEUE", v), GetRegularStringforIndex(104));
    EXPECT_STREQ(toNativeQDictValue("1NOVZTQUEUE", v), "NONE");
    EXPECT_STREQ(toNativeQDictValue("NO_SUCH_KEY", v), "");

    setupSetResetFlag(1);
    EXPECT_EQ(setupGetResetFlag(), 1);
    setupSetResetFlag(0);
    EXPECT_EQ(setupGetResetFlag(), 0);
}

TEST_F(SetupTest, DateFieldsStepAndWrapByTheirCalendar)
{
    char line[17];
    FormatDate(line, 1, 1, 0); // MM/DD/YY: month at 0, year at 6
    ASSERT_EQ(gl_date_monthpos, 0);
    ASSERT_EQ(gl_date_yearpos, 6);
    const struct {
        const char* before;
        int position, key;
        const char* after;
    } cases[] = {
        {"02/28/00", 3, 4, "02/01/00"}, // year 00 has no 29th
        {"02/28/04", 3, 4, "02/29/04"}, {"02/29/04", 3, 4, "02/01/04"},
        {"04/30/25", 3, 4, "04/01/25"}, {"01/01/25", 3, 3, "01/31/25"},
        {"12/15/25", 0, 4, "01/15/25"}, {"01/15/25", 0, 3, "12/15/25"},
        {"01/15/99", 6, 4, "01/15/00"}, {"01/15/00", 6, 3, "01/15/99"},
        {"13/30/25", 3, 4, "13/01/25"}, // no month: 30 days
    };
    for (const auto& c : cases) {
        std::snprintf(line, sizeof line, "%-16s", c.before);
        int key = c.key, position = c.position, length = 8;
        dateEditFuncPtr(line, &key, &position, &length);
        EXPECT_EQ(std::string(line, 8), c.after) << c.before << " key " << c.key;
        EXPECT_EQ(key, -1);
        EXPECT_EQ(position, c.position);
    }
    int key = 1, position = 6, length = 8;
    dateEditFuncPtr(line, &key, &position, &length);
    EXPECT_EQ(position, 0) << "key 1 on the last field goes to the first";
    key = 2;
    dateEditFuncPtr(line, &key, &position, &length);
    EXPECT_EQ(position, 6);
    key = 5;
    dateEditFuncPtr(line, &key, &position, &length);
    EXPECT_EQ(key, 5) << "other keys pass";

    // International English: day first.
    dictWrite(SYSDICT, "SLANGUAGE", "1__ENGLISH");
    FormatDate(line, 2, 28, 4);
    EXPECT_STREQ(line, "28/02/04");
    EXPECT_EQ(gl_date_monthpos, 3);
    EXPECT_EQ(gl_date_yearpos, 6);
}

TEST_F(SetupTest, TimeAndPrintedJobsEditorsWrap)
{
    const struct {
        const char* before;
        int position, key;
        const char* after;
    } times[] = {{"10:59", 3, 4, "10:00"}, {"00:10", 0, 3, "23:10"}, {"23:10", 0, 4, "00:10"}, {"10:00", 3, 3, "10:59"}};
    for (const auto& c : times) {
        char line[17];
        std::snprintf(line, sizeof line, "%-16s", c.before);
        int key = c.key, position = c.position, length = 5;
        timeEditFuncPtr(line, &key, &position, &length);
        EXPECT_EQ(std::string(line, 5), c.after) << c.before;
        EXPECT_EQ(key, -1);
    }

    const struct {
        const char* before;
        int key;
        const char* after;
        int length;
    } sizes[] = {{"10", 4, "0", 1}, {"0", 3, "10", 2}, {"5", 4, "6", 1}};
    for (const auto& c : sizes) {
        char line[17];
        std::snprintf(line, sizeof line, "%-16s", c.before);
        int key = c.key, position = 0, length = int(std::strlen(c.before));
        pqNumJobsEditFuncPtr(line, &key, &position, &length);
        EXPECT_EQ(std::string(line), pad(c.after)) << c.before;
        EXPECT_EQ(length, c.length);
    }
    for (int k : {1, 2}) {
        char line[17] = "10              ";
        int key = k, position = 0, length = 2;
        pqNumJobsEditFuncPtr(line, &key, &position, &length);
        EXPECT_EQ(key, -1) << "keys 1 and 2 are used up: the cursor stays";
        EXPECT_EQ(position, 0);
    }
}

// The clock counts years from 1900: 2025 shows as 25, and a new day keeps
// the year 2025; a day set in year 00 is in 2000.
TEST_F(SetupTest, DateScreenShowsTheCenturysYearAndKeepsIt)
{
    const struct {
        int year;  // years since 1900
        const char* shown;
        int setYear;
    } cases[] = {{125, "03/10/25", 125}, {100, "03/10/00", 100}, {99, "03/10/99", 99}};
    for (const auto& c : cases) {
        std::tm tm{};
        tm.tm_year = c.year;
        tm.tm_mon = 2;
        tm.tm_mday = 10;
        tm.tm_hour = 12;
        rtClockSetTime(&tm);
        int result = 1;
        Dialogue d([&] { result = doSystemDate(); });
        ASSERT_TRUE(d.waiting());
        EXPECT_EQ(panelView().line2, pad(c.shown)) << c.year;
        ASSERT_TRUE(d.keys({1, 4, 5}));
        ASSERT_TRUE(d.finished());
        EXPECT_EQ(result, 0);
        std::tm now{};
        rtClockGetTime(&now);
        EXPECT_EQ(now.tm_year, c.setYear) << c.shown;
        EXPECT_EQ(now.tm_mon, 2);
        EXPECT_EQ(now.tm_mday, 11);
    }
}

TEST_F(SetupTest, TimeScreenSetsHourAndMinute)
{
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    rtClockSetTime(&tm);
    int result = 1;
    ASSERT_TRUE(drive({4, 1, 4, 5}, [&] { result = doSystemTime(); }));
    EXPECT_EQ(result, 0);
    std::tm now{};
    rtClockGetTime(&now);
    EXPECT_EQ(now.tm_hour, 0);
    EXPECT_EQ(now.tm_min, 0);
    EXPECT_EQ(now.tm_mday, 1);
}

TEST_F(SetupTest, AWrongPasswordKeepsTheMenuClosedAndStillEndsFirstTimeSetup)
{
    dictWrite(SYSDICT, "PASSWORD", "A");
    dictWrite(SYSDICT, "FIRST_TIME", "Yes");
    // Setup; an empty entry; the wrong-password screen; no at try again.
    Dialogue d(doSetupStuff);
    ASSERT_TRUE(d.keys({5, 5}));
    ASSERT_TRUE(d.waiting());
    EXPECT_EQ(panelView().line1, shown(36));
    ASSERT_TRUE(d.keys({5, 4, 5}));
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value("FIRST_TIME"), "No");
    EXPECT_FALSE(exists("tempDict")) << "the setup menu was not opened";
    EXPECT_EQ(restarts_, 0);
}

TEST_F(SetupTest, AnEmptyPasswordRemovesThePassword)
{
    dictWrite(SYSDICT, "PASSWORD", "A");
    // Setup, password "A" (key 4 makes the blank an A), the password entry
    // (two back from the first), yes to change, empty twice, the message,
    // then out: back, yes to exit, yes to save.
    ASSERT_TRUE(drive({5, 4, 5, 3, 3, 5, 3, 5, 5, 5, 5, 6, 3, 5, 5}, doSetupStuff));
    EXPECT_EQ(value("PASSWORD"), "");
    EXPECT_FALSE(exists("tempDict"));
    // The next setup opens without asking: setup, back, yes, yes.
    Dialogue d(doSetupStuff);
    ASSERT_TRUE(d.keys({5}));
    ASSERT_TRUE(d.waiting());
    EXPECT_EQ(panelView().line1, shown(15));
    EXPECT_TRUE(exists("tempDict"));
    ASSERT_TRUE(d.keys({6, 3, 5, 5}));
    ASSERT_TRUE(d.finished());
    EXPECT_FALSE(exists("tempDict"));
}

// "Save Changes? No" puts the backup back in the settings' place whole: the
// settings file is never empty or part-written, even for a moment (a link
// to the file the menu changed still holds it as it was).
TEST_F(SetupTest, DiscardingTheChangesPutsTheBackupBackWhole)
{
    dictWrite(SYSDICT, "PAPERSIZE", "Letter");
    Dialogue d(doSetupStuff);
    ASSERT_TRUE(d.keys({5}));
    ASSERT_TRUE(d.waiting());
    ASSERT_TRUE(exists("tempDict"));
    // A screen's change, written at once.
    dictWrite(SYSDICT, "PAPERSIZE", "A4");
    const std::string changed = get("DA_Zuraru");
    std::filesystem::create_hard_link(host("DA_Zuraru"), host("changed"));
    // Back, yes to exit, no to save.
    ASSERT_TRUE(d.keys({6, 3, 5, 4, 5}));
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value("PAPERSIZE"), "Letter");
    EXPECT_EQ(get("DA_Zuraru").size() % 60, 0u);
    EXPECT_TRUE(get("changed") == changed) << "the settings file was emptied and written in place";
    EXPECT_FALSE(exists("tempDict"));
    std::filesystem::remove(host("changed"));
}

TEST_F(SetupTest, SixteenMegabytesAllowNoQueues)
{
    dictWrite(SYSDICT, "PHYS_MEMSIZE", "16777216");
    dictWrite(SYSDICT, "ENABLEDIRECT", "Yes");
    Dialogue d(doSetupStuff);
    ASSERT_TRUE(d.keys({5, 3})); // setup, the last entry
    ASSERT_TRUE(d.waiting());
    EXPECT_EQ(panelView().line2, shown(94));
    for (const char* key : {"ENABLEQUEUES", "ENABLEHOLD", "ENABLEPRINTED"})
        EXPECT_EQ(value(key), "No") << key;
    ASSERT_TRUE(d.keys({6, 3, 5, 5}));
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value("0SERVERNAME"), "ZTE");

    dictWrite(SYSDICT, "PHYS_MEMSIZE", "16777217");
    dictWrite(SYSDICT, "ENABLEQUEUES", "Yes");
    ASSERT_TRUE(drive({6}, doSetupStuff));
    EXPECT_EQ(value("ENABLEQUEUES"), "Yes");
    EXPECT_EQ(value("0SERVERNAME"), std::string("ZTE_") + GetStringforIndex(96));
    EXPECT_EQ(value("1ORVSRVRNAME"), std::string("ZTE_") + GetStringforIndex(254));
    EXPECT_EQ(value("ORVAPPQUEUE"), "ZTE");
}

TEST_F(SetupTest, QueueScreensRaiseTheRestartFlagOnlyForAChange)
{
    dictWrite(SYSDICT, "PHYS_MEMSIZE", "33554432");
    // Direct yes (kept), queues yes (kept), hold: no, printed yes (kept),
    // size 10 + 1 = 0, then back at colour.
    setupSetResetFlag(0);
    int result = 0;
    ASSERT_TRUE(drive({5, 5, 4, 5, 5, 4, 5, 6}, [&] { result = doQBXPrinterSetupStuff(1); }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(value("ENABLEHOLD"), "No");
    EXPECT_EQ(value("MAXPRINTED"), "0");
    EXPECT_EQ(setupGetResetFlag(), 1);

    setupSetResetFlag(0);
    ASSERT_TRUE(drive({5, 5, 5, 5, 5, 6}, [&] { result = doQBXPrinterSetupStuff(1); }));
    EXPECT_EQ(value("ENABLEHOLD"), "No");
    EXPECT_EQ(value("MAXPRINTED"), "0");
    EXPECT_EQ(setupGetResetFlag(), 0) << "the same answers change nothing";
}

TEST_F(SetupTest, LanguageChangesOnlyForAnotherEntry)
{
    dictWrite(SYSDICT, "LANGUAGE", "KEPT");
    // Language, English again, then back at the top menu.
    ASSERT_TRUE(drive({4, 5, 5, 6}, doSetupStuff));
    EXPECT_EQ(value("SLANGUAGE"), "0__ENGLISH");
    EXPECT_EQ(value("LANGUAGE"), "KEPT") << "the language already set writes nothing";
    EXPECT_EQ(isCurLangEnglish(1), 1);

    ASSERT_TRUE(drive({4, 5, 4, 4, 5, 6}, doSetupStuff));
    EXPECT_EQ(value("SLANGUAGE"), "2__FRENCH");
    EXPECT_EQ(value("LANGUAGE"), "FRENCH");
    EXPECT_EQ(value("SERVERLANG"), "French");
    EXPECT_EQ(isCurLangEnglish(0), 0);
    EXPECT_EQ(restarts_, 0) << "a language does not restart";
}

TEST_F(SetupTest, TheListingIsTheHeaderThenTheSettings)
{
    std::filesystem::remove(host("pspages/configheader.ps"));
    EXPECT_EQ(writeSetupConfig(1), -1);
    EXPECT_TRUE(exists("pspages/configlist.ps"));
    EXPECT_EQ(get("pspages/configlist.ps"), "") << "no header: an empty listing";

    put("pspages/configheader.ps", "%!HEADER\n");
    dictWrite(SYSDICT, "SLEEP_TIMER", "0");
    dictWrite(SYSDICT, "JOBLOGAUTOPRN", "Yes");
    EXPECT_EQ(writeSetupConfig(1), 0);
    std::string listing = get("pspages/configlist.ps");
    EXPECT_EQ(listing.rfind("%!HEADER\n", 0), 0u) << listing;
    auto has = [&](const std::string& line) {
        EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
    };
    has("\nORV\n");
    has(std::string("\n") + GetRegularStringforIndex(8) + "\n");
    has(std::string("\t") + GetRegularStringforIndex(24) + "\tZTE\n");
    has(std::string("\t") + GetRegularStringforIndex(218) + "\t" + GetRegularStringforIndex(219) + "\n");
    has(std::string("\t") + GetRegularStringforIndex(27) + "\t" + GetRegularStringforIndex(7) + "\n");
    has(std::string("\t\t") + GetRegularStringforIndex(92) + "\t" + GetRegularStringforIndex(7) + "\n");
    has(std::string("\t") + GetRegularStringforIndex(213) + "\t");
}

} // namespace

namespace {

TEST_F(SetupTest, SetupEndsTheFirstTimeSetupAndLanguageIsCached)
{
    ASSERT_EQ(dictWrite(SYSDICT, "FIRST_TIME", "Yes"), 0);
    ASSERT_TRUE(drive({6}, doSetupStuff)); // back at the top menu
    EXPECT_EQ(value("FIRST_TIME"), "No");

    EXPECT_EQ(isCurLangEnglish(1), 1);
    ASSERT_EQ(dictWrite(SYSDICT, "SLANGUAGE", "2__GERMAN"), 0);
    EXPECT_EQ(isCurLangEnglish(0), 1) << "read once";
    EXPECT_EQ(isCurLangEnglish(1), 0);
}

} // namespace

namespace {

// The error log page: the page program, then the count and today's date
// and time; a page that can't be opened is a failure, not a success.
TEST_F(SetupTest, TheErrorLogPageIsWrittenOrFails)
{
    EXPECT_EQ(writeErrorLogSummary("/scsi0/errors.ps"), 0);
    std::string page = get("errors.ps");
    std::string program = get("pspages/errorlog.ps");
    ASSERT_EQ(page.compare(0, program.size(), program), 0);
    EXPECT_EQ(page.substr(program.size(), 2), "0\n") << "no records";
    EXPECT_EQ(std::count(page.begin() + long(program.size()), page.end(), '\n'), 2);

    EXPECT_EQ(writeErrorLogSummary("/scsi0/no/such/folder/errors.ps"), -1);
}

// The engine's error records as the serial task logs them, the newest
// first: the page lists each, the viewer shows each as a text screen and a
// detail screen (time and date, the page count on line 2).
class ErrorLogTest : public SetupTest {
protected:
    struct Record {
        std::time_t when;
        int pages;
        std::string text;
    };
    // Older first, as the engine met them.
    const std::vector<Record> records_ = {
        {1700000000, 12, "Paper jam: open the front door and the fuser"},
        {1750000000, 345, "Cassette 1: out of A4 paper"},
    };
    void SetUp() override
    {
        SetupTest::SetUp();
        for (const Record& r : records_)
            ASSERT_EQ(q415LogErrorRecord(std::int32_t(r.when), r.pages, r.text.c_str()), 0);
    }
    static std::string date(std::time_t t)
    {
        char text[32] = {};
        S_DateToString(S_TimeMonth(t), S_TimeDay(t), S_TimeYear(t), 0, text);
        return text;
    }
    static std::string clock(std::time_t t)
    {
        std::tm local{};
        localtime_r(&t, &local);
        char text[16];
        std::snprintf(text, sizeof text, "%d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        return text;
    }
    // The two lines of record n's text or detail screen (0 the newest).
    std::pair<std::string, std::string> screen(int n, bool detail) const
    {
        const Record& r = records_[records_.size() - 1 - std::size_t(n)];
        std::string text = detail ? (clock(r.when) + " " + date(r.when) + std::string(16, ' ')).substr(0, 16) +
                                        std::to_string(r.pages)
                                  : r.text.substr(0, 33);
        std::string second = text.size() > 16 ? text.substr(16, 16) : "";
        return {pad(text.substr(0, 16)), pad(second)};
    }
    static std::pair<std::string, std::string> lines() { return {panelView().line1, panelView().line2}; }
    // The error log page's lines after its program: the count, then the
    // records' lines (today's date and time, between them, left out).
    std::vector<std::string> page()
    {
        EXPECT_EQ(writeErrorLogSummary("/scsi0/errors.ps"), 0);
        std::string program = get("pspages/errorlog.ps");
        std::istringstream text(get("errors.ps").substr(program.size()));
        std::vector<std::string> out;
        for (std::string line; std::getline(text, line);)
            out.push_back(line);
        if (out.size() >= 2)
            out.erase(out.begin() + 1);
        return out;
    }
    // What the page lists for the records: their count, then their lines,
    // newest first.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> out = {std::to_string(records_.size())};
        for (auto r = records_.rbegin(); r != records_.rend(); ++r)
            out.push_back(clock(r->when) + "\t" + date(r->when) + "\t" + std::to_string(r->pages) + "\t" + r->text);
        return out;
    }
};

TEST_F(ErrorLogTest, TheViewerStepsThroughTextAndDetailScreensBothWays)
{
    Dialogue d(showErrorLog);
    ASSERT_TRUE(d.waiting());
    EXPECT_EQ(lines(), screen(0, false)) << "the newest record's text first";
    const struct {
        int key, record;
        bool detail;
    } steps[] = {
        {3, 0, true},  {3, 1, false}, {3, 1, true}, {3, 0, false}, // key 3 ends on the first again
        {4, 1, true},  {4, 1, false}, {4, 0, true}, {4, 0, false}, // key 4 from the newest goes to the oldest
        {6, 0, false}, {1, 0, false},                              // other keys change nothing
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(d.keys({s.key}));
        ASSERT_TRUE(d.waiting());
        EXPECT_EQ(lines(), screen(s.record, s.detail)) << "key " << s.key;
    }
    ASSERT_TRUE(d.keys({5}));
    EXPECT_TRUE(d.finished());
}

TEST_F(ErrorLogTest, ThePageListsEveryRecordNewestFirst)
{
    EXPECT_EQ(page(), listing());
}

// A record the disk has no room for is not logged, and says so: the log
// keeps counting the records it holds, and the page lists them.
TEST_F(ErrorLogTest, ARecordTheDiskHasNoRoomForIsNotCounted)
{
    std::int64_t free = 0;
    int fd = ios::open("/scsi0/q415/error.log", ios::RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ios::ioctl(fd, ios::FIONFREE, reinterpret_cast<std::intptr_t>(&free)), OK);
    ios::close(fd);
    // Room for less than a record (the filler, made longer through the
    // disk, which counts it, holds no blocks on the host).
    int filler = ios::open("/scsi0/filler", ios::RDWR | ios::CREAT);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(ios::ioctl(filler, ios::FIOTRUNC, std::intptr_t(free - kErrorRecordBytes / 2)), OK);
    ios::close(filler);
    EXPECT_EQ(q415LogErrorRecord(1760000000, 400, "Toner empty"), -1);
    EXPECT_EQ(VD_GetNumberErrors(0), 2);
    ios::unlink("/scsi0/filler");
    EXPECT_EQ(page(), listing());
}

// A log that says it holds a record it has not: the viewer ends at once and
// the page is a failure.
TEST_F(ErrorLogTest, ARecordThatCannotBeReadEndsTheViewerAndThePage)
{
    std::filesystem::resize_file(host("q415/error.log"), 2 * 80);
    EXPECT_EQ(writeErrorLogSummary("/scsi0/errors.ps"), -1);
    EXPECT_TRUE(runDialogue(showErrorLog)) << "a viewer that stayed would wait for a key";
}

} // namespace
} // namespace systemSetupTest
