#include "server/jobLogRecord.h"

#include <cstdlib>
#include <cstring>

namespace {

template <std::size_t N>
void setText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text ? text : "", N - 1);
}

template <std::size_t N>
void setText(char (&field)[N], const std::string& text)
{
    setText(field, text.c_str());
}

std::int32_t number(const char* text) { return std::int32_t(std::strtol(text ? text : "", nullptr, 10)); }

struct Writer {
    unsigned char* p;
    template <std::size_t N>
    void text(const char (&field)[N])
    {
        std::memcpy(p, field, N);
        p[N - 1] = 0;
        p += N;
    }
    void word(std::int32_t v)
    {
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
    setText(e.record.status, texts.ok);
    return e;
}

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
        r.endTime = *t ? number(t) : now;
        e.state = kJobLogDone;
        return JobLogAction::Wake;
    case 22:
        if (!*t || texts.cancelled == r.status)
            break;
        r.coverPage = 0;
        if (std::strstr(t, "%%[ Error: interrupt")) {
            setText(r.status, texts.cancelled);
            break;
        }
        setText(r.errorText, t);
        setText(r.status, texts.error);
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

bool jobLogWorthWriting(const JobLogEntry& e, const JobLogTexts& texts)
{
    if (e.state == kJobLogAbortedState)
        return true;
    if (e.state != kJobLogDone)
        return false;
    const JobLogRecord& r = e.record;
    return r.jobSize > kJobLogSmallJob || r.colourPages + r.bwPages > 0 || texts.cancelled == r.status || r.errorText[0];
}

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
