// The job-log record: events filling it, which finished jobs are kept, and
// its 456-byte big-endian disk form.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "server/jobLogRecord.h"

namespace jobLogRecordTest {
namespace {

// Feeds numbered events to a job-log entry and checks the record that results, without a disk or a
// task. run() starts an entry and applies events in order, collecting the action each one returns;
// the tests then ask whether the job is worth keeping, compare fields, or turn the record into its
// disk bytes or its listing line. Times are passed in as plain numbers, so the results don't
// depend on the clock. The same kTexts goes to each call that takes texts.
const JobLogTexts kTexts;

// One call of applyJobLogEvent: the event's number and its text, which carries numbers as decimal
// digits too.
struct Event {
    int event;
    const char* text;
};

// The entry starts at time 1000 and each event arrives at 2000, so a test can tell a start time
// from an end time filled in by default.
JobLogEntry run(const std::vector<Event>& events, std::vector<JobLogAction>* actions = nullptr)
{
    JobLogEntry e = newJobLogEntry(7, 1000, kTexts);
    for (const Event& ev : events) {
        JobLogAction a = applyJobLogEvent(e, ev.event, ev.text, 2000, kTexts);
        if (actions)
            actions->push_back(a);
    }
    return e;
}

TEST(JobLogRecord, FinishedJobsAreKeptOnlyWhenTheyShowSomething)
{
    // Size alone counts from 3073 bytes up; a page, an error or an abort keeps a smaller job as
    // well. The last case has both size and pages but no ending event, and so is not kept yet.
    struct Case {
        const char* what;
        std::vector<Event> events;
        bool kept;
    };
    const Case cases[] = {
        {"a 200-byte status job", {{17, "200"}, {21, ""}}, false},
        {"3072 bytes is still small", {{17, "3072"}, {21, ""}}, false},
        {"3073 bytes", {{17, "3073"}, {21, ""}}, true},
        {"one page", {{17, "200"}, {6, "1"}, {21, ""}}, true},
        {"an error", {{17, "200"}, {22, "%%[ Error: undefined ]%%"}, {21, ""}}, true},
        {"interrupted: cancelled", {{17, "200"}, {22, "%%[ Error: interrupt; OffendingCommand: x ]%%"}, {21, ""}}, true},
        {"aborted, however small", {{17, "10"}, {23, ""}}, true},
        {"still in progress", {{17, "100000"}, {6, "3"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(jobLogWorthWriting(run(c.events), kTexts), c.kept);
    }
}

TEST(JobLogRecord, EventsFillTheirFieldsAsTheRulesSay)
{
    // Event 7 sets 3 copies before the page counts arrive: 2 black-and-white pages give 6 copies
    // and 1 colour page gives 3. Paper size and media are each sent twice to show that the first
    // value stays.
    std::vector<JobLogAction> actions;
    JobLogEntry e = run({{1, "report.ps"}, {1, ""}, {2, "ann"}, {7, "3"}, {6, "2"}, {5, "1"}, {8, "  A4"}, {8, "Letter"},
                         {12, "Plain"}, {12, "Glossy"}, {9, "12"}, {20, "1"}, {22, "%%[ Error: interrupt ]%%"},
                         {22, "%%[ Error: typecheck ]%%"}, {21, "5000"}},
                        &actions);
    const JobLogRecord& r = e.record;
    EXPECT_STREQ(r.document, "report.ps") << "an empty name changes nothing";
    EXPECT_STREQ(r.user, "ann");
    EXPECT_EQ(r.bwPages, 2);
    EXPECT_EQ(r.bwCopies, 6);
    EXPECT_EQ(r.colourPages, 1);
    EXPECT_EQ(r.colourCopies, 3);
    EXPECT_STREQ(r.paperSize, "A4") << "the first paper size stays, its blanks skipped";
    EXPECT_STREQ(r.media, "Plain");
    EXPECT_EQ(r.ripSeconds, 12);
    EXPECT_EQ(r.coverPage, 0) << "an error clears the cover page";
    EXPECT_STREQ(r.status, "Cancelled") << "an interrupt cancels; a later error changes nothing";
    EXPECT_STREQ(r.errorText, "");
    EXPECT_EQ(r.startTime, 1000);
    EXPECT_EQ(r.endTime, 5000);
    EXPECT_EQ(e.state, kJobLogDone);
    EXPECT_EQ(actions.back(), JobLogAction::Wake);
    // A cancelled job isn't a failed one, so neither the interrupt nor the typecheck error after
    // it may ask for the job to be marked.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), JobLogAction::MarkFailed), 0);

    // The opposite order: a real error first, then an abort. The error's text outlives the abort,
    // although the status becomes Cancelled.
    std::vector<JobLogAction> failed;
    JobLogEntry f = run({{22, "%%[ Error: undefined ]%%"}, {23, ""}}, &failed);
    EXPECT_EQ(failed[0], JobLogAction::MarkFailed);
    EXPECT_STREQ(f.record.errorText, "%%[ Error: undefined ]%%");
    EXPECT_STREQ(f.record.status, "Cancelled") << "an abort ends as cancelled";
    EXPECT_EQ(f.record.endTime, 2000) << "an empty end time is now";
    EXPECT_EQ(f.state, kJobLogAbortedState);

    // The name field has 132 bytes, so 131 characters and the ending zero fit and the rest of the
    // 200 is cut.
    std::string longName(200, 'd');
    JobLogEntry l = run({{1, longName.c_str()}});
    EXPECT_EQ(std::strlen(l.record.document), 131u);
}

TEST(JobLogRecord, TheDiskFormIs456BigEndianBytes)
{
    // The numbers are chosen for their bytes: 305419896 is 0x12345678, and 66000 is 0x000101D0.
    // Bytes in the wrong order would show in either.
    JobLogEntry e = run({{1, "doc"}, {2, "ann"}, {17, "66000"}, {6, "2"}, {21, "305419896"}});
    jobLogFillUnknowns(e.record, kTexts);
    // Four spare bytes filled with 0xEE show a write past the end of the record.
    unsigned char out[kJobLogRecordSize + 4];
    std::memset(out, 0xEE, sizeof out);
    jobLogSerialise(e.record, out);
    EXPECT_EQ(out[kJobLogRecordSize], 0xEE) << "nothing past 456 bytes";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "doc");
    EXPECT_EQ(out[131], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 132)), "ann");
    const unsigned char end[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(std::memcmp(out + 312, end, 4), 0) << "end time big-endian at 312";
    const unsigned char size[] = {0, 1, 0x01, 0xD0};
    EXPECT_EQ(std::memcmp(out + 452, size, 4), 0) << "job size at 452";
    // The count is a four-byte number at 328, and big-endian order puts a small value in its last
    // byte, 331.
    EXPECT_EQ(out[331], 2) << "black-and-white pages at 328";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 340)), "Unknown") << "paper size filled";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 372)), "Unknown") << "device filled";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 436)), "OK");
    // Reading the bytes back and writing them again must give the same 456 bytes, the ones behind
    // each text's ending zero included.
    JobLogRecord back;
    jobLogDeserialise(out, back);
    unsigned char again[kJobLogRecordSize];
    jobLogSerialise(back, again);
    EXPECT_EQ(std::memcmp(out, again, kJobLogRecordSize), 0);
}

// The array's size is deduced from the field, so the text is the longest that fits, with its
// ending zero, even if a field's size changes.
template <std::size_t N>
void fill(char (&field)[N], char c)
{
    std::memset(field, c, N - 1);
    field[N - 1] = 0;
}

// Starts with one empty field and adds one per tab, so empty fields count: "a", two tabs and "b"
// make three.
std::vector<std::string> tabFields(const std::string& line)
{
    std::vector<std::string> out(1);
    for (char c : line)
        if (c == '\t')
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

// Every listing line is whole, its line end last and only there, however
// full its record: an empty one, every text at its longest, the widest numbers.
TEST(JobLogRecord, AListingLineKeepsItsEndWhateverItsLength)
{
    JobLogRecord empty;
    JobLogRecord full;
    fill(full.status, 's');
    fill(full.document, 'd');
    fill(full.user, 'u');
    fill(full.custom1, '1');
    fill(full.custom2, '2');
    fill(full.paperSize, 'p');
    fill(full.media, 'm');
    fill(full.device, 'v');
    fill(full.errorText, 'e');
    JobLogRecord wide = full;
    // INT_MIN is the widest int in print, a minus sign and ten digits. The times take INT_MAX, the
    // latest a 32-bit time can hold.
    wide.startTime = wide.endTime = INT_MAX;
    wide.ripSeconds = wide.jobSize = INT_MIN;
    wide.colourPages = wide.bwPages = wide.colourCopies = wide.bwCopies = INT_MIN;
    // The cases hold references, so the three records must outlive this array.
    const struct {
        const char* name;
        const JobLogRecord& record;
    } cases[] = {{"empty", empty}, {"full texts", full}, {"widest numbers", wide}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = jobLogLine(c.record);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        // The line end goes before the split; otherwise it would be part of the last field, the
        // error text. 18 fields mean 17 tabs.
        line.pop_back();
        auto f = tabFields(line);
        ASSERT_EQ(f.size(), 18u);
        EXPECT_EQ(f[0], c.record.status);
        EXPECT_EQ(f[1], c.record.document);
        EXPECT_EQ(f[12], c.record.media);
        EXPECT_EQ(f[17], c.record.errorText) << "the last field whole";
    }
}

} // namespace
} // namespace jobLogRecordTest
