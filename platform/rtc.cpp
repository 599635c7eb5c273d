#include "platform/rtc.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/sim.h"

namespace {

std::uint32_t reg(int r) { return 0xb4400004u + 8u * unsigned(r); }
int get(int r) { return int(sim::regRead(reg(r)) & 0xFF); }
void set(int r, int v) { sim::regWrite(reg(r), std::uint32_t(v) & 0xFF); }

// One group of time-register accesses at a time, so no one sees or sets a
// half-written time.
std::mutex timeLock;
std::atomic<long long> posixOffset{0};

void readRaw(std::tm* tm)
{
    std::lock_guard<std::mutex> lk(timeLock);
    for (int guard = 0; guard < 1000 && (get(10) & 0x80); ++guard) {
    }
    *tm = std::tm{};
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

std::time_t rtClockGetTime(std::tm* tm)
{
    std::tm t{};
    readRaw(&t);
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
    if (tm.tm_year < 70)
        tm.tm_year += 100;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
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
    if (!buffer || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    auto* p = static_cast<unsigned char*>(buffer);
    for (int i = 0; i < length; ++i)
        p[i] = static_cast<unsigned char>(get(14 + offset + i));
    return length;
}

int rtClockWriteBuf(const void* data, int length, int offset)
{
    if (!data || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i)
        set(14 + offset + i, p[i]);
    return length;
}
