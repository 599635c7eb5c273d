/*
 * Reads and sets the clock chip through its registers and converts its time between std::tm,
 * time_t and DosTime. Time reads and writes hold timeLock and first wait for the chip's update to
 * end; mktime then normalises the fields as local time. The POSIX clock is separate: setTimePosix
 * stores the difference between chip and host time once, and posixClockNow adds it to the host's
 * time. The console commands at the end print or set the time through these functions.
 */
#include "platform/rtc.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sim.h"

namespace {

// Registers lie 8 bytes apart, so register 10 is at 0xb4400054.
std::uint32_t reg(int r) { return 0xb4400004u + 8u * unsigned(r); }
int get(int r) { return int(sim::regRead(reg(r)) & 0xFF); }
void set(int r, int v) { sim::regWrite(reg(r), std::uint32_t(v) & 0xFF); }

// One group of time-register accesses at a time, so no one sees or sets a
// half-written time.
std::mutex timeLock;
// Seconds to add to the host's time; zero until setTimePosix has run.
std::atomic<long long> posixOffset{0};

void readRaw(std::tm* tm)
{
    std::lock_guard<std::mutex> lk(timeLock);
    // Waits while an update is in progress, but gives up after 1000 polls so that a stuck bit
    // can't hang the caller; the registers are then read anyway.
    for (int guard = 0; guard < 1000 && (get(10) & 0x80); ++guard) {
    }
    *tm = std::tm{};
    // The register holds years since 1900 in binary, so 2024 is 124 and one byte reaches 2155.
    tm->tm_year = get(9);
    tm->tm_mon = get(8) - 1;
    tm->tm_mday = get(7);
    tm->tm_hour = get(4);
    tm->tm_min = get(2);
    tm->tm_sec = get(0);
}

} // namespace

void rtClockSetFile(const std::string& hostPath) { sim::rtcSetFile(hostPath); }
const std::string& rtClockFile() { return sim::rtcFile(); }

int rtClockOK() { return (get(13) & 0x80) ? 1 : 0; }

int rtClockReady() { return (get(10) & 0x80) ? 0 : 1; }

void rtClockStart()
{
    set(10, 0x20);
    set(11, 6);
}

std::time_t rtClockGetTime(std::tm* tm)
{
    std::tm t{};
    readRaw(&t);
    // Lets mktime decide on summer time; it also fills in the weekday and the day of the year.
    t.tm_isdst = -1;
    std::time_t r = std::mktime(&t);
    if (tm)
        *tm = t;
    return r;
}

void rtClockSetTime(std::tm* tm)
{
    if (!tm)
        return;
    tm->tm_isdst = -1;
    // Normalises the caller's structure in place, so 31 April becomes 1 May, and supplies the
    // weekday that register 6 needs whatever the caller had put there.
    std::mktime(tm);
    std::lock_guard<std::mutex> lk(timeLock);
    for (int guard = 0; guard < 1000 && (get(10) & 0x80); ++guard) {
    }
    set(9, tm->tm_year & 0xFF);
    set(8, tm->tm_mon + 1);
    set(7, tm->tm_mday);
    set(4, tm->tm_hour);
    set(2, tm->tm_min);
    set(0, tm->tm_sec);
    set(6, tm->tm_wday + 1);
    set(11, 6);
}

int setTimePosix()
{
    std::tm tm{};
    readRaw(&tm);
    // A two-digit year 5 becomes 105, which is 2005, while 124 is left alone.
    if (tm.tm_year < 70)
        tm.tm_year += 100;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // With the chip at 1000 and the host at 400 the offset is 600. Later changes to the chip's
    // time have no effect until this runs again.
    posixOffset = static_cast<long long>(t) - static_cast<long long>(std::time(nullptr));
    return 0;
}

std::time_t posixClockNow()
{
    return static_cast<std::time_t>(std::time(nullptr) + posixOffset.load());
}

std::time_t fillDate(DosTime* dos)
{
    std::tm tm{};
    std::time_t r = rtClockGetTime(&tm);
    if (dos) {
        dos->year = tm.tm_year + 1900;
        dos->month = tm.tm_mon + 1;
        dos->day = tm.tm_mday;
        dos->hour = tm.tm_hour;
        dos->minute = tm.tm_min;
        dos->second = tm.tm_sec;
    }
    return r;
}

int rtClockReadBuf(void* buffer, int length, int offset)
{
    // A range must end inside the 50 bytes: offset 48 with length 2 passes, length 3 is refused as
    // a whole. The memory starts at register 14, after the time and control registers.
    if (!buffer || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    auto* p = static_cast<unsigned char*>(buffer);
    for (int i = 0; i < length; ++i)
        p[i] = static_cast<unsigned char>(get(14 + offset + i));
    return length;
}

int rtClockWriteBuf(const void* data, int length, int offset)
{
    // Same limits as the read; a refused call has written nothing.
    if (!data || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i)
        set(14 + offset + i, p[i]);
    return length;
}

std::time_t convTm2Dos(const std::tm* tm, DosTime* dos)
{
    // mktime works on a copy, so the caller's structure stays unchanged and the record gets its
    // fields as given, not normalised.
    std::tm t = *tm;
    t.tm_isdst = -1;
    std::time_t r = std::mktime(&t);
    dos->year = tm->tm_year + 1900;
    dos->month = tm->tm_mon + 1;
    dos->day = tm->tm_mday;
    dos->hour = tm->tm_hour;
    dos->minute = tm->tm_min;
    dos->second = tm->tm_sec;
    return r;
}

std::time_t convDos2Tm(const DosTime* dos, std::tm* tm)
{
    *tm = std::tm{};
    tm->tm_year = dos->year - 1900;
    tm->tm_mon = dos->month - 1;
    tm->tm_mday = dos->day;
    tm->tm_hour = dos->hour;
    tm->tm_min = dos->minute;
    tm->tm_sec = dos->second;
    tm->tm_isdst = -1;
    // Normalises tm in place, so it may differ from the record: day 0 becomes the last day of the
    // month before.
    return std::mktime(tm);
}

void convFifo2Dos(std::uint32_t seconds, DosTime* dos)
{
    // The sum wraps at 32 bits on purpose: 0 gives 0x7C53CD90, and 0x83AC3270 gives 0, the start
    // of 1970.
    std::time_t t = static_cast<std::time_t>(static_cast<std::uint32_t>(seconds + 0x7C53CD90u));
    std::tm tm{};
    localtime_r(&t, &tm);
    convTm2Dos(&tm, dos);
}

void getTime()
{
    std::tm tm{};
    rtClockGetTime(&tm);
    char text[32];
    if (asctime_r(&tm, text))
        std::fputs(text, stdout);
    else
        std::printf("Nothing returned by asctime_r!\n");
}

void getTime2()
{
    std::tm tm{};
    std::time_t t = rtClockGetTime(&tm);
    std::fputs(std::ctime(&t), stdout);
}

void getTimePosix()
{
    std::time_t t = posixClockNow();
    char text[32];
    if (ctime_r(&t, text))
        std::fputs(text, stdout);
    else
        std::printf("Nothing returned by ctime_r!\n");
}

std::string dosTimeText(const DosTime& d)
{
    char text[64];
    // The hour is padded with a space and the rest with zeros: "3/7/2024  9:05:02" and a line end.
    std::snprintf(text, sizeof text, "%d/%d/%d %2d:%02d:%02d\n", d.month, d.day, d.year, d.hour, d.minute,
                  d.second);
    return text;
}

void getTimeDos()
{
    DosTime dos{};
    fillDate(&dos);
    std::fputs(dosTimeText(dos).c_str(), stdout);
}

void setTime(std::FILE* in, std::FILE* out)
{
    static const char* const prompts[6] = {"year: ", "month[1-12]: ", "day: ",
                                           "hour[0-23]: ", "minute: ", "second: "};
    int v[6] = {};
    std::fputs("set the real time clock\n", out);
    for (int i = 0; i < 6; ++i) {
        std::fputs(prompts[i], out);
        std::fflush(out);
        // An answer that is not a number stops here too, before anything has been written.
        if (std::fscanf(in, "%d", &v[i]) != 1)
            return; // the console closed: the clock is left alone
    }
    std::tm tm{};
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    tm.tm_wday = 7;
    tm.tm_isdst = -1;
    rtClockSetTime(&tm);
    // Read back from the chip, so the text shows what it now holds and not what was typed.
    std::tm back{};
    rtClockGetTime(&back);
    char text[32];
    if (asctime_r(&back, text))
        std::fputs(text, out);
}
