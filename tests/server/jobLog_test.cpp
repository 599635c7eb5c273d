// The job log on a disk: ended jobs' records appended by the "joblog" task,
// small status jobs left out, and a log that can't be written or isn't
// configured holding up nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/fileStream.h"
#include "host/system/pfile.h"
#include "server/jobLog.h"
#include "server/jobLogRecord.h"
#include "support/stepClock.h"

namespace jobLogTest {
namespace {

// Runs the job log as the server does: events go in through S_JobLogDoCommand, the "joblog" task
// appends records to a file on a test disk, and the tests read that file back. The task works
// while the test waits on the stepped clock, so a test sends its events, waits for a file size and
// then looks. Jobs removed while waiting are written by the call itself, without the task.
// jobLogInit must come after the dictionary is in place, since the log's location comes from it. A
// second fixture below writes log files directly, to test the listing and its selections.
class JobLogTest : public SystemDictTest {
protected:
    void prepareDisk() override { put("initdict", dictionary_); }
    // In VxWorks a larger number means a lower priority, and task 0 is the caller. The test gives
    // way to the log task whenever that has work.
    void SetUp() override
    {
        SystemDictTest::SetUp();
        // Below the job-log task, which then works whenever the test waits.
        taskPrioritySet(0, 150);
    }
    // The log is reset before the base class takes its fixture down, so it doesn't outlive the
    // disk it writes to.
    void TearDown() override
    {
        jobLogReset();
        SystemDictTest::TearDown();
    }

    // Lets the task work until the log holds n bytes, for up to 200 s of
    // the board's time.
    void waitForLog(std::size_t n, const std::string& name = "spool/joblog.dat")
    {
        // 20000 ticks for 200 seconds make 100 ticks a second. Running out of time is no failure
        // here, so callers check the file's size themselves afterwards.
        stepClockUntil([&] { return get(name).size() >= n; }, 20000);
    }
    void settleFor(int ticks)
    {
        // The condition is never met, so the full time passes. Tests use it to show that nothing
        // more is written once the expected records are there.
        stepClockUntil([] { return false; }, ticks);
    }
    // The system dictionary built afresh from the text.
    void useDictionary(const std::string& text)
    {
        // dictionary_ is kept in step with the file, as prepareDisk writes from it. The old
        // dictionary must be deleted before dictInit reads the new text. Call this before
        // jobLogInit, or the log starts with the old settings.
        dictionary_ = text;
        dictSetSystemName(nullptr);
        put("initdict", dictionary_);
        dictDelete(SYSDICT);
        ASSERT_EQ(dictInit(), 0);
    }
    // Sends the size, then the pages, then the end; a null page count sends no page event. The end
    // comes last because it is what completes the job, and its empty text makes the end time now.
    static void finish(int job, const char* bytes, const char* pages)
    {
        S_JobLogDoCommand(job, 17, bytes);
        if (pages)
            S_JobLogDoCommand(job, 6, pages);
        S_JobLogDoCommand(job, 21, "");
    }

    // Names just the log's location. Printing and deleting the log are switched on by the one test
    // that needs them.
    std::string dictionary_ = "JOBLOG=/scsi0/spool/joblog.dat\n";
};

TEST_F(JobLogTest, EndedJobsAreAppendedAndStatusJobsLeftOut)
{
    // Gives the disk a spool folder for the log to be created in; the file's content doesn't
    // matter.
    put("spool/keep", "");
    ASSERT_EQ(jobLogInit(), 0);
    S_JobLogDoCommand(1, 1, "query");
    finish(1, "200", nullptr); // a status query: not kept
    S_JobLogDoCommand(2, 1, "report.ps");
    S_JobLogDoCommand(2, 2, "ann");
    finish(2, "5000", "3");
    S_JobLogDoCommand(3, 17, "10");
    S_JobLogDoCommand(3, 23, ""); // aborted: always kept
    // Job 1 is small and has no pages, so two of the three jobs are kept: 912 bytes. The extra
    // time after the wait would let a wrongly kept third record show.
    waitForLog(2 * kJobLogRecordSize);
    settleFor(50);
    std::string log = get("spool/joblog.dat");
    ASSERT_EQ(log.size(), std::size_t(2 * kJobLogRecordSize));
    JobLogRecord r;
    // The first record is job 2's, which shows that job 1 left no gap behind.
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data()), r);
    EXPECT_STREQ(r.document, "report.ps");
    EXPECT_STREQ(r.user, "ann");
    EXPECT_EQ(r.bwPages, 3);
    EXPECT_EQ(r.jobSize, 5000);
    EXPECT_STREQ(r.status, "OK");
    // No event named a device, so the field was filled before the record was written.
    EXPECT_STREQ(r.device, "Unknown");
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data() + kJobLogRecordSize), r);
    EXPECT_STREQ(r.status, "Cancelled");
    EXPECT_EQ(r.jobSize, 10);
}

// A job removed while it waited (lprm on a held job, say) never reached the
// interpreter, so no event names it: its record is appended at once, in the
// log's one format, after those the task wrote, and each such job once.
TEST_F(JobLogTest, AJobRemovedWhileItWaitedIsAppendedCancelledAtOnce)
{
    put("spool/keep", "");
    ASSERT_EQ(jobLogInit(), 0);
    S_JobLogDoCommand(1, 1, "report.ps");
    finish(1, "5000", "3");
    // The task's record must be on the disk before the removals are made, or the order of the
    // three records would depend on timing.
    waitForLog(kJobLogRecordSize);
    JobLogWaitingJob held;
    held.document = "held.ps";
    held.user = "bob";
    held.custom1 = "dept";
    held.bytes = 200; // a small job, kept all the same: it was cancelled
    held.received = 1000000000;
    // Reading the clock on both sides of the calls gives bounds for the end time, which the call
    // takes from the clock itself.
    const auto before = std::int32_t(std::time(nullptr));
    EXPECT_EQ(S_JobLogWaitingJobRemoved(held), 0);
    EXPECT_EQ(S_JobLogWaitingJobRemoved(JobLogWaitingJob{}), 0);
    const auto after = std::int32_t(std::time(nullptr));
    // No wait: both are there when the calls return.
    std::string log = get("spool/joblog.dat");
    // Three records of 456 bytes make 1368: the task's one, then one from each of the two calls.
    ASSERT_EQ(log.size(), std::size_t(3 * kJobLogRecordSize));
    JobLogRecord r;
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data()), r);
    EXPECT_STREQ(r.document, "report.ps");
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data() + kJobLogRecordSize), r);
    EXPECT_STREQ(r.document, "held.ps");
    EXPECT_STREQ(r.user, "bob");
    EXPECT_STREQ(r.custom1, "dept");
    EXPECT_STREQ(r.status, "Cancelled");
    EXPECT_STREQ(r.errorText, "");
    EXPECT_EQ(r.jobSize, 200);
    // The start time is when the job was received, since it never began to print.
    EXPECT_EQ(r.startTime, 1000000000);
    EXPECT_GE(r.endTime, before);
    EXPECT_LE(r.endTime, after);
    EXPECT_EQ(r.bwPages + r.colourPages, 0);
    EXPECT_STREQ(r.device, "Unknown");
    EXPECT_STREQ(r.paperSize, "Unknown");
    jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data() + 2 * kJobLogRecordSize), r);
    EXPECT_STREQ(r.document, "Unknown") << "a job without a name";
    EXPECT_STREQ(r.user, "Unknown");
    EXPECT_STREQ(r.status, "Cancelled");
    settleFor(50);
    EXPECT_EQ(get("spool/joblog.dat").size(), std::size_t(3 * kJobLogRecordSize)) << "the task adds nothing of them";
}

// A crash in an append leaves the log short of a whole record: the start
// names it, the next record goes over the torn tail on the record boundary,
// and every record after it reads as written, in the file and in the
// listing.
TEST_F(JobLogTest, ATornLastRecordIsWrittenOverAndLaterRecordsReadRight)
{
    // Built and turned into bytes by the same functions the log uses, so the record on the disk is
    // a genuine one with a known start time.
    JobLogEntry kept = newJobLogEntry(1, 1000000000, JobLogTexts{});
    applyJobLogEvent(kept, 1, "kept.ps", 1000000000, JobLogTexts{});
    unsigned char bytes[kJobLogRecordSize];
    jobLogSerialise(kept.record, bytes);
    std::string whole(reinterpret_cast<const char*>(bytes), kJobLogRecordSize);
    // The first 200 bytes of the next record.
    put("spool/joblog.dat", whole + whole.substr(0, 200));
    // The file has 656 bytes, one whole record and 200 bytes of the next, and the start-up message
    // must give that remainder.
    testing::internal::CaptureStdout();
    ASSERT_EQ(jobLogInit(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "JOBLOG: the job log /scsi0/spool/joblog.dat ends in a torn record (200 of 456 bytes): the next record "
              "is written over it\n");

    const auto before = std::int32_t(std::time(nullptr));
    // Job numbers start at 2 because one whole record is there already: after job n the file
    // should hold n records. Waiting for each before sending the next keeps them in order. For job
    // 2 that is 912 bytes, more than the 656 present, so the torn tail can't end the wait early.
    for (int job = 2; job <= 6; ++job) {
        std::string name = "failed" + std::to_string(job) + ".ps";
        S_JobLogDoCommand(job, 1, name.c_str());
        S_JobLogDoCommand(job, 17, "7000");
        S_JobLogDoCommand(job, 23, ""); // aborted
        waitForLog(std::size_t(job) * kJobLogRecordSize);
    }
    settleFor(50);
    const std::string log = get("spool/joblog.dat");
    ASSERT_EQ(log.size(), std::size_t(6 * kJobLogRecordSize));
    EXPECT_EQ(log.substr(0, kJobLogRecordSize), whole) << "the whole record before the tear is kept";
    // Record 0 is the old one, so record n belongs to job n + 1. Had the first append gone after
    // the torn tail, each of these would be read 200 bytes off.
    for (int n = 1; n < 6; ++n) {
        SCOPED_TRACE(n);
        JobLogRecord r;
        jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data() + n * kJobLogRecordSize), r);
        EXPECT_EQ(std::string(r.document), "failed" + std::to_string(n + 1) + ".ps");
        EXPECT_STREQ(r.status, "Cancelled");
        EXPECT_EQ(r.jobSize, 7000);
        EXPECT_GE(r.startTime, before);
    }

    FileStream* out = FileStream::open("/scsi0/list.txt", "w");
    JobLogTotals totals;
    // The listing reads the file on its own, so it has to find the same six records, with the kept
    // one as the earliest.
    EXPECT_EQ(turboMungeJobLog(out, "/scsi0/spool/joblog.dat", JobLogSelection{}, &totals), 6);
    FileStream::close(out);
    EXPECT_EQ(totals.earliest, 1000000000);
    EXPECT_GE(totals.latest, before);
    const std::string listing = get("list.txt");
    EXPECT_NE(listing.find("\tkept.ps\t"), std::string::npos) << listing;
    for (int job = 2; job <= 6; ++job)
        EXPECT_NE(listing.find("\tfailed" + std::to_string(job) + ".ps\t"), std::string::npos) << listing;
    // A start time of zero would be listed as this date, so its absence shows that no line was
    // made from misplaced bytes.
    EXPECT_EQ(listing.find("01/01/70"), std::string::npos) << listing;
}

TEST_F(JobLogTest, AnUnwritableLogLosesRecordsButNeverBlocksTheSenders)
{
    // The folder doesn't exist, so the log starts normally and fails later, when it opens the
    // file.
    useDictionary("JOBLOG=/scsi0/nowhere/joblog.dat\n");
    ASSERT_EQ(jobLogInit(), 0);
    testing::internal::CaptureStdout();
    // The jobs are sent without a wait between them; a sender that waited for room in the queue
    // would hang the test here.
    for (int job = 1; job <= 12; ++job) // more than the task's queue holds
        finish(job, "9000", "1");
    settleFor(200);
    std::string console = testing::internal::GetCapturedStdout();
    // Searched for rather than compared whole, as several jobs may each print the message.
    EXPECT_NE(console.find("JOBLOG: Unable to open job log file\n"), std::string::npos);
    EXPECT_NE(taskNameToId("joblog"), ERROR) << "the task goes on";
    testing::internal::CaptureStdout();
    // A removed job is written by the caller, so here the failure comes back as a result, where an
    // event's sender never hears of it.
    EXPECT_EQ(S_JobLogWaitingJobRemoved(JobLogWaitingJob{}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "JOBLOG: Unable to open job log file\n");
}

TEST_F(JobLogTest, WithoutALogLocationNoTaskRunsAndNobodyWaits)
{
    useDictionary("OTHER=1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(jobLogInit(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "JOBLOG: Unable to get joblog location\n");
    // The start gives up before it makes a task, so the events below have nobody to receive them.
    EXPECT_EQ(taskNameToId("joblog"), ERROR);
    for (int job = 1; job <= 12; ++job)
        finish(job, "9000", "1"); // returns: no wake-up waits for room
    EXPECT_EQ(S_JobLogWaitingJobRemoved(JobLogWaitingJob{}), -1) << "no log: nothing kept";
}

} // namespace

namespace {

TEST_F(JobLogTest, TheFortyFirstJobPrintsTheLogAndMayDeleteIt)
{
    // Both settings are spelled in different case, yes and YES, and both must take effect.
    useDictionary("JOBLOG=/scsi0/spool/joblog.dat\nJOBLOGAUTOPRN=yes\nJOBLOGAUTODEL=YES\n");
    put("spool/joblogheader.ps", "%!PS header code\n");
    put("tmp/keep", "");
    ASSERT_EQ(PRINTFILEInit(), 0);
    // Clears requests left by earlier use, so the count below is this test's own.
    printFileRequestsClear();
    jobLogSetPrinter(printPSFileWHeader); // as the start-up sets it
    ASSERT_EQ(jobLogInit(), 0);
    // Forty jobs fill the log right up to the limit. The test waits for all of their records, then
    // a little longer, to show that reaching the limit prints nothing.
    for (int job = 1; job <= 40; ++job)
        finish(job, "9000", "1");
    waitForLog(40 * kJobLogRecordSize);
    settleFor(20);
    EXPECT_TRUE(printFileRequests().empty()) << "40 jobs print nothing";
    finish(41, "9000", "1");
    // Printing is done by the task, so the test waits for the request to turn up instead of
    // expecting it at once.
    stepClockUntil([] { return !printFileRequests().empty(); }, 20000);
    std::vector<PrintFileRequest> r = printFileRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/scsi0/tmp/printjoblog");
    // rfind from position 0 finds the text at the very start or not at all, so it serves as a test
    // for how the string begins.
    EXPECT_EQ(r[0].header.rfind("%!PS-Adobe-3.0\n%%Title: ", 0), 0u);
    std::string printed = get("tmp/printjoblog");
    // The layout program comes first, and the data's first line is the number of jobs, 41: the job
    // that set off the printing is in the printed log.
    EXPECT_EQ(printed.rfind("%!PS header code\n41\n", 0), 0u) << printed.substr(0, 80);
    // The request can be seen before the log is deleted, so the deletion gets a wait of its own.
    stepClockUntil([&] { return !exists("spool/joblog.dat"); }, 20000);
    EXPECT_FALSE(exists("spool/joblog.dat")) << "automatic deletion";
    EXPECT_FALSE(exists("tmp/mungedjl2"));
    // The log goes before the print service it hands its files to. TearDown resets the log once
    // more.
    jobLogReset();
    PRINTFILEEnd();
}

TEST_F(JobLogTest, ThePrintedLogIsTheLayoutProgramThenTheData)
{
    put("tmp/keep", "");
    std::string log;
    // The records are put into the file directly and no log task is started: S_JobLogPrint needs
    // just the dictionary, the log and the layout program.
    for (const char* doc : {"first", "second"}) {
        JobLogEntry e = newJobLogEntry(1, 1000000000, JobLogTexts{});
        applyJobLogEvent(e, 1, doc, 1000000000, JobLogTexts{});
        applyJobLogEvent(e, 9, "3725", 1000000000, JobLogTexts{});
        unsigned char bytes[kJobLogRecordSize];
        jobLogSerialise(e.record, bytes);
        log.append(reinterpret_cast<char*>(bytes), kJobLogRecordSize);
    }
    put("spool/joblog.dat", log);
    // Called before the layout program is on the disk, to see it refused; the same call succeeds
    // once the file is there.
    EXPECT_EQ(S_JobLogPrint("/scsi0/tmp/jl.ps"), -1) << "no layout program";
    put("spool/joblogheader.ps", "%!layout\njlMain\n");
    ASSERT_EQ(S_JobLogPrint("/scsi0/tmp/jl.ps"), 0);
    std::string printed = get("tmp/jl.ps");
    std::vector<std::string> lines;
    // Cuts the text at each line end. Anything after the last one would be left out, so the count
    // below also relies on the final line being ended.
    for (std::size_t at = 0, nl; (nl = printed.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(printed.substr(at, nl - at));
    // Two lines of the program, twelve that describe the log as a whole, and one for each of the
    // two records.
    ASSERT_EQ(lines.size(), 2u + 12u + 2u) << printed;
    EXPECT_EQ(lines[1], "jlMain") << "the data follows the program's last line";
    EXPECT_EQ(lines[2], "2");
    EXPECT_EQ(lines[4], "Date");
    EXPECT_EQ(lines[5], "Ascending");
    // Each job took 3725 seconds, so the sum is 7450: 2 hours, 4 minutes and 10 seconds.
    EXPECT_EQ(lines[9], "02:04:10") << "the total interpreter time";
    EXPECT_NE(lines[14].find("\tfirst\t"), std::string::npos) << lines[14];
    EXPECT_NE(lines[15].find("\tsecond\t"), std::string::npos) << lines[15];
    EXPECT_FALSE(exists("tmp/mungedjl2"));
    useDictionary("");
    EXPECT_EQ(S_JobLogPrint("/scsi0/tmp/jl2.ps"), -1) << "no log location";
}

} // namespace

namespace {

// A log of records started at the given local times, built on the disk.
class JobLogListTest : public DiskTest {
protected:
    // Counts years from 1900 and months from 0, as std::tm does. The -1 leaves it to mktime
    // whether summer time applies, so the given hour is the local one on any date.
    static std::int32_t at(int year, int month, int day, int hour = 12, int minute = 0)
    {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = -1;
        return std::int32_t(std::mktime(&tm));
    }
    // Numbers the jobs from 1 in the order given, so a document's name tells its place in the
    // file. Each has 2 pages and 3725 seconds, which makes the totals easy to work out.
    void writeLog(const std::vector<std::int32_t>& starts)
    {
        std::string log;
        int n = 0;
        for (std::int32_t s : starts) {
            JobLogEntry e = newJobLogEntry(++n, s, JobLogTexts{});
            std::string doc = "doc" + std::to_string(n);
            applyJobLogEvent(e, 1, doc.c_str(), s, JobLogTexts{});
            applyJobLogEvent(e, 6, "2", s, JobLogTexts{});
            applyJobLogEvent(e, 9, "3725", s, JobLogTexts{});
            unsigned char bytes[kJobLogRecordSize];
            jobLogSerialise(e.record, bytes);
            log.append(reinterpret_cast<char*>(bytes), kJobLogRecordSize);
        }
        put("joblog.dat", log);
    }
    // The documents listed, and the totals.
    std::vector<std::string> list(const JobLogSelection& s, JobLogTotals* totals = nullptr)
    {
        // Writes the listing to a file and takes the second field of each line, the text between
        // the first two tabs. The returned count must match the number of lines, which is checked
        // on each call.
        FileStream* out = FileStream::open("/scsi0/list.txt", "w");
        int n = turboMungeJobLog(out, "/scsi0/joblog.dat", s, totals);
        FileStream::close(out);
        std::vector<std::string> docs;
        std::string text = get("list.txt");
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text.substr(start, nl - start);
            std::size_t a = line.find('\t') + 1;
            docs.push_back(line.substr(a, line.find('\t', a) - a));
        }
        EXPECT_EQ(std::size_t(n), docs.size());
        return docs;
    }
};

TEST_F(JobLogListTest, SelectionsTakeTheirRecords)
{
    // The first two records lie a minute apart on either side of midnight, and the third is late
    // on the same day as the second, so a selection off by a minute or a day shows.
    writeLog({at(2026, 2, 28, 23, 59), at(2026, 3, 1, 0, 0), at(2026, 3, 1, 18, 30), at(2026, 3, 2, 8, 0)});
    JobLogSelection all;
    JobLogTotals totals;
    EXPECT_EQ(list(all, &totals), (std::vector<std::string>{"doc1", "doc2", "doc3", "doc4"}));
    EXPECT_EQ(totals.count, 4);
    // Four records of 2 pages make 8, and with one copy each the copies are 8 too.
    EXPECT_EQ(totals.pages, 8);
    EXPECT_EQ(totals.bwCopies, 8);
    EXPECT_EQ(totals.ripSeconds, 4 * 3725);
    EXPECT_EQ(totals.earliest, at(2026, 2, 28, 23, 59));
    EXPECT_EQ(totals.latest, at(2026, 3, 2, 8, 0));

    // The last two records are listed in the file's order, oldest first, not newest first.
    JobLogSelection last;
    last.mode = kJobLogLast;
    last.count = 2;
    EXPECT_EQ(list(last), (std::vector<std::string>{"doc3", "doc4"}));
    last.count = 55;
    EXPECT_EQ(list(last).size(), 4u) << "more than the log holds: all";

    // The five numbers are day, month, year, hour and minute. By days the time is ignored, so the
    // same day at both ends, each with time 0:00, still takes in the record from 18:30.
    JobLogSelection days;
    days.mode = kJobLogDays;
    const std::int16_t march1[5] = {1, 3, 2026, 0, 0};
    std::copy(std::begin(march1), std::end(march1), days.from);
    std::copy(std::begin(march1), std::end(march1), days.to);
    EXPECT_EQ(list(days), (std::vector<std::string>{"doc2", "doc3"}));

    // Here the time counts. The start at 23:59 takes in doc1, which began in that minute, and the
    // end at 18:29 leaves out doc3, begun one minute later.
    JobLogSelection minutes;
    minutes.mode = kJobLogMinutes;
    const std::int16_t from[5] = {28, 2, 2026, 23, 59}, to[5] = {1, 3, 2026, 18, 29};
    std::copy(std::begin(from), std::end(from), minutes.from);
    std::copy(std::begin(to), std::end(to), minutes.to);
    EXPECT_EQ(list(minutes), (std::vector<std::string>{"doc1", "doc2"}));

    // The totals still hold the first listing's numbers at this point, so a count of 0 shows that
    // they are set afresh on each call.
    JobLogSelection none;
    none.mode = kJobLogNone;
    EXPECT_TRUE(list(none, &totals).empty());
    EXPECT_EQ(totals.count, 0);
    EXPECT_NE(totals.earliest, -1) << "now when nothing was listed";
}

TEST_F(JobLogListTest, ALineHoldsEveryFieldTabSeparated)
{
    writeLog({at(2026, 3, 1, 9, 5)});
    list(JobLogSelection{});
    std::string line = get("list.txt");
    std::vector<std::string> f;
    // Stops at the line end rather than at the last tab, so the last field is taken even when it
    // is empty, as the error text is here.
    for (std::size_t start = 0, tab;; start = tab + 1) {
        tab = line.find_first_of("\t\n", start);
        f.push_back(line.substr(start, tab - start));
        if (line[tab] == '\n')
            break;
    }
    ASSERT_EQ(f.size(), 18u) << line;
    EXPECT_EQ(f[0], "OK");
    EXPECT_EQ(f[1], "doc1");
    EXPECT_EQ(f[6], "09:05:00");
    EXPECT_EQ(f[8], "01:02:05") << "interpreter time as hours, minutes, seconds";
    EXPECT_EQ(f[13], "2") << "pages";
    // No event set the copies, and the product is still 2, so a new entry counts one copy.
    EXPECT_EQ(f[15], "2") << "black-and-white pages times copies";
    EXPECT_EQ(f[16], "2") << "the sum of the products";
    EXPECT_EQ(line.back(), '\n');
    // A missing log lists nothing.
    std::remove(host("joblog.dat").c_str());
    // list() also compares the returned count with the number of lines, so this expects 0 for a
    // log that isn't there, not an error.
    EXPECT_TRUE(list(JobLogSelection{}).empty());
}

} // namespace
} // namespace jobLogTest
