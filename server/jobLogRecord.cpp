/*
 * Builds a job's log record from numbered events, converts records to and from their fixed-size
 * disk form, and lists stored records as text with totals. An entry starts in newJobLogEntry and
 * is changed by applyJobLogEvent until an ending event sets its state and asks for a wake-up. The
 * caller then tests whether it is worth writing, fills the gaps and serialises it. The listing
 * goes the other way, from file bytes to records to lines. Nothing here takes a lock, so callers
 * guard shared entries and the log file themselves.
 */
#include "server/jobLogRecord.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "platform/textField.h"

namespace {

template <std::size_t N>
void setText(char (&field)[N], const char* text)
{
    setTextField(field, text);
}

template <std::size_t N>
void setText(char (&field)[N], const std::string& text)
{
    setText(field, text.c_str());
}

// Reads the leading number and ignores what follows it; null or a text without digits gives 0.
std::int32_t number(const char* text) { return std::int32_t(std::strtol(text ? text : "", nullptr, 10)); }

// Writes through p without a bounds check, so the buffer must hold a whole record of
// kJobLogRecordSize bytes.
struct Writer {
    unsigned char* p;
    template <std::size_t N>
    void text(const char (&field)[N])
    {
        // The field goes out at its full width, whatever its text length, which keeps each later
        // field at a fixed offset.
        std::memcpy(p, field, N);
        p[N - 1] = 0;
        p += N;
    }
    void word(std::int32_t v)
    {
        // Highest byte first, whatever the host's byte order: 300 is written as 0, 0, 1, 44.
        auto u = std::uint32_t(v);
        p[0] = std::uint8_t(u >> 24);
        p[1] = std::uint8_t(u >> 16);
        p[2] = std::uint8_t(u >> 8);
        p[3] = std::uint8_t(u);
        p += 4;
    }
};

struct Reader {
    const unsigned char* p;
    template <std::size_t N>
    void text(char (&field)[N])
    {
        std::memcpy(field, p, N);
        // The terminator is forced on reading too, so a damaged record cannot give a text that
        // runs past its field.
        field[N - 1] = 0;
        p += N;
    }
    void word(std::int32_t& v)
    {
        v = std::int32_t(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]);
        p += 4;
    }
};

// Every field in its disk order, for both directions.
template <class Io, class Record>
void fields(Io& io, Record& r)
{
    // Moving, adding or resizing a field changes the file format: records already in a log would
    // be read at wrong offsets, and kJobLogRecordSize must match the total.
    io.text(r.document);
    io.text(r.user);
    io.text(r.errorText);
    io.text(r.custom1);
    io.text(r.custom2);
    io.word(r.startTime);
    io.word(r.endTime);
    io.word(r.ripSeconds);
    io.word(r.coverPage);
    io.word(r.colourPages);
    io.word(r.bwPages);
    io.word(r.colourCopies);
    io.word(r.bwCopies);
    io.text(r.paperSize);
    io.text(r.media);
    io.text(r.device);
    io.text(r.text14);
    io.text(r.text15);
    io.text(r.status);
    io.word(r.jobSize);
}

} // namespace

JobLogEntry newJobLogEntry(int jobId, std::int32_t now, const JobLogTexts& texts)
{
    JobLogEntry e;
    e.jobId = jobId;
    setText(e.record.document, texts.unknown);
    setText(e.record.user, texts.unknown);
    e.record.startTime = now;
    // A job counts as ok from the start; only a status, error or cancel event changes that.
    setText(e.record.status, texts.ok);
    return e;
}

// The result tells the caller what to do outside the record: Wake when the job has ended,
// MarkFailed when an error was recorded. Unknown events change nothing.
JobLogAction applyJobLogEvent(JobLogEntry& e, int event, const char* text, std::int32_t now, const JobLogTexts& texts)
{
    JobLogRecord& r = e.record;
    const char* t = text ? text : "";
    switch (event) {
    case 1:
        if (*t)
            setText(r.document, t);
        break;
    case 2:
        if (*t)
            setText(r.user, t);
        break;
    case 3:
        if (*t)
            r.startTime = number(t);
        break;
    case 4:
    case 5:
        r.colourPages += number(t);
        // Copies are multiplied by the count in force now, so event 7 must come before the pages
        // it applies to. With 3 copies, a text of "2" adds 2 pages and 6 copies.
        r.colourCopies += number(t) * e.copies;
        break;
    case 6:
        r.bwPages += number(t);
        r.bwCopies += number(t) * e.copies;
        break;
    case 7:
        e.copies = number(t);
        break;
    case 8:
        // The first size that isn't blank stays; later ones are ignored. Event 12 treats the media
        // likewise.
        if (!r.paperSize[0]) {
            while (*t == ' ')
                ++t;
            setText(r.paperSize, t);
        }
        break;
    case 9:
        r.ripSeconds = number(t);
        break;
    case 12:
        if (!r.media[0])
            setText(r.media, t);
        break;
    case 13:
        setText(r.device, t);
        break;
    case 14:
        setText(r.text14, t);
        break;
    case 15:
        setText(r.text15, t);
        break;
    case 16:
        setText(r.status, t);
        break;
    case 17:
        r.jobSize = number(t);
        break;
    case 18:
        setText(r.custom1, t);
        break;
    case 19:
        setText(r.custom2, t);
        break;
    case 20:
        r.coverPage = number(t);
        break;
    case 21:
        // The status is left alone, so a job that had an error and then finished still shows the
        // error.
        r.endTime = *t ? number(t) : now;
        e.state = kJobLogDone;
        return JobLogAction::Wake;
    case 22:
        // Errors that arrive after a cancel are ignored, so they can't replace the cancelled
        // status.
        if (!*t || texts.cancelled == r.status)
            break;
        r.coverPage = 0;
        // An interrupt is how a cancel shows up among the errors: it sets the status but keeps no
        // error text and doesn't mark the job failed.
        if (std::strstr(t, "%%[ Error: interrupt")) {
            setText(r.status, texts.cancelled);
            break;
        }
        setText(r.errorText, t);
        setText(r.status, texts.error);
        // The job is still in progress here; event 21 or 23 has to follow before it is ended.
        return JobLogAction::MarkFailed;
    case 23:
        r.endTime = *t ? number(t) : now;
        r.coverPage = 0;
        setText(r.status, texts.cancelled);
        e.state = kJobLogAbortedState;
        return JobLogAction::Wake;
    default:
        break;
    }
    return JobLogAction::None;
}

// The entry is only scaffolding, so its job number is 0 and the actions returned are dropped. An
// empty document or user leaves the unknown text in place.
JobLogRecord jobLogWaitingRecord(const JobLogWaitingJob& job, std::int32_t now, const JobLogTexts& texts)
{
    // The events the interpreter would have sent for it: its document,
    // user, custom texts and size, then its cancel (ended now).
    JobLogEntry e = newJobLogEntry(0, job.received, texts);
    applyJobLogEvent(e, 1, job.document.c_str(), now, texts);
    applyJobLogEvent(e, 2, job.user.c_str(), now, texts);
    applyJobLogEvent(e, 18, job.custom1.c_str(), now, texts);
    applyJobLogEvent(e, 19, job.custom2.c_str(), now, texts);
    applyJobLogEvent(e, 17, std::to_string(job.bytes).c_str(), now, texts);
    applyJobLogEvent(e, 23, "", now, texts);
    return e.record;
}

// Aborted jobs are always kept. A finished one is dropped when it is small, printed no pages,
// wasn't cancelled and has no error text.
bool jobLogWorthWriting(const JobLogEntry& e, const JobLogTexts& texts)
{
    if (e.state == kJobLogAbortedState)
        return true;
    if (e.state != kJobLogDone)
        return false;
    const JobLogRecord& r = e.record;
    return r.jobSize > kJobLogSmallJob || r.colourPages + r.bwPages > 0 || texts.cancelled == r.status || r.errorText[0];
}

// Call this after the last event: events 8 and 12 fill only an empty field, so a placeholder set
// earlier would block the real value.
void jobLogFillUnknowns(JobLogRecord& r, const JobLogTexts& texts)
{
    if (!r.device[0])
        setText(r.device, texts.unknown);
    if (!r.media[0] || std::strcmp(r.media, "Unknown") == 0)
        setText(r.media, texts.unknown);
    if (!r.paperSize[0])
        setText(r.paperSize, texts.unknown);
}

void jobLogSerialise(const JobLogRecord& record, unsigned char* out)
{
    Writer w{out};
    fields(w, record);
}

void jobLogDeserialise(const unsigned char* in, JobLogRecord& record)
{
    Reader r{in};
    fields(r, record);
}

// ---- Listing ------------------------------------------------------------------

namespace {

// Day, month (from 1), year, hour, minute of a time, as one comparable number.
long long stamp(std::time_t t, bool minutes)
{
    // Putting the year first makes number order equal time order: 5 March 2024 gives 20240305, and
    // with 14:07 added 202403051407, which needs more than 32 bits.
    long long v = (S_TimeYear(t) * 100LL + S_TimeMonth(t) + 1) * 100 + S_TimeDay(t);
    return minutes ? (v * 100 + S_TimeHour(t)) * 100 + S_TimeMinute(t) : v;
}

// The fields are day, month from 1, year, hour and minute, so 5, 3, 2024, 14, 7 gives the same
// number as the time above.
long long stamp(const std::int16_t* f, bool minutes)
{
    long long v = (f[2] * 100LL + f[1]) * 100 + f[0];
    return minutes ? (v * 100 + f[3]) * 100 + f[4] : v;
}

// The whole formatted text, however long: a listing line never loses its end.
std::string textOf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string textOf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(std::size_t(std::max(n, 0)), '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

bool selected(const JobLogRecord& r, const JobLogSelection& s)
{
    if (s.mode == kJobLogDays || s.mode == kJobLogMinutes) {
        bool minutes = s.mode == kJobLogMinutes;
        long long at = stamp(std::time_t(r.startTime), minutes);
        // Both ends are included, and it is the start time that counts, not the end.
        return at >= stamp(s.from, minutes) && at <= stamp(s.to, minutes);
    }
    // Last passes every record because turboMungeJobLog has already skipped the older ones.
    return s.mode == kJobLogAll || s.mode == kJobLogLast;
}

} // namespace

// One line of 18 tab-separated columns, in the order the layout program placed before them relies
// on. The date is that of the start only, and 3725 RIP seconds show as 01:02:05.
std::string jobLogLine(const JobLogRecord& r)
{
    char date[32];
    auto start = std::time_t(r.startTime), end = std::time_t(r.endTime);
    S_DateToString(S_TimeMonth(start), S_TimeDay(start), S_TimeYear(start), 0, date);
    char device[100];
    videoPrettifyDevName(r.device, device);
    long colourAndBw = long(r.colourPages) + r.bwPages;
    long sum = long(r.colourCopies) + r.bwCopies;
    return textOf("%s\t%s\t%s\t%s\t%s\t%s\t%02ld:%02ld:%02ld\t%02ld:%02ld:%02ld\t%02ld:%02ld:%02ld\t%ld\t%s\t%s\t%s\t%ld\t%ld\t%ld\t%ld\t%s\n",
                  r.status, r.document, r.user, r.custom1, r.custom2, date, long(S_TimeHour(start)),
                  long(S_TimeMinute(start)), long(S_TimeSecond(start)), long(S_TimeHour(end)), long(S_TimeMinute(end)),
                  long(S_TimeSecond(end)), long(r.ripSeconds / 3600), long(r.ripSeconds / 60 % 60), long(r.ripSeconds % 60),
                  long(r.jobSize), device, r.paperSize, r.media, colourAndBw, long(r.colourCopies), long(r.bwCopies), sum,
                  r.errorText);
}

// Returns the number of lines written. A log that can't be opened gives an empty listing, not an
// error; out stays open for the caller, and totals may be null.
int turboMungeJobLog(FileStream* out, const char* logPath, const JobLogSelection& selection, JobLogTotals* totals)
{
    JobLogTotals t;
    FileStream* in = selection.mode == kJobLogNone ? nullptr : FileStream::open(logPath, "r");
    if (in) {
        long size = 0;
        S_FileSize(in, &size);
        // The division drops a torn record at the end of the file.
        long records = size / kJobLogRecordSize;
        long first = 0;
        // With 100 records and a count of 41, reading starts at record 59. A count that is
        // negative or covers the whole log leaves the start at 0.
        if (selection.mode == kJobLogLast && selection.count >= 0 && selection.count < records)
            first = records - selection.count;
        in->seek(first * kJobLogRecordSize, 0);
        unsigned char bytes[kJobLogRecordSize];
        for (long i = first; i < records && in->read(bytes, 1, kJobLogRecordSize) == std::size_t(kJobLogRecordSize); ++i) {
            JobLogRecord r;
            jobLogDeserialise(bytes, r);
            if (!selected(r, selection))
                continue;
            std::string line = jobLogLine(r);
            out->write(line.data(), 1, line.size());
            ++t.count;
            // -1 means no time yet; without that test the first record could not set the earliest
            // time.
            if (t.earliest == -1 || r.startTime < t.earliest)
                t.earliest = r.startTime;
            if (t.latest == -1 || r.startTime > t.latest)
                t.latest = r.startTime;
            t.ripSeconds += r.ripSeconds;
            t.pages += r.colourPages + r.bwPages;
            t.colourCopies += r.colourCopies;
            t.bwCopies += r.bwCopies;
            t.copies += r.colourCopies + r.bwCopies;
        }
        FileStream::close(in);
    }
    // With nothing listed, both times become now, so the summary never shows a date made from -1.
    if (t.count == 0)
        t.earliest = t.latest = std::int32_t(std::time(nullptr));
    if (totals)
        *totals = t;
    return t.count;
}
