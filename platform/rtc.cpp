#include "platform/rtc.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/nvramFile.h"

namespace {

// The file: the 50 memory bytes, then the clock's offset from the host's
// clock in seconds (8 bytes, most significant first).
constexpr std::size_t kFileSize = kRtcMemSize + 8;

struct Chip {
    std::mutex lock;
    nvram::Image image{kFileSize, 0}; // a fresh battery: memory cleared, clock on host time
};

Chip& chip()
{
    static Chip c;
    return c;
}

std::int64_t offsetLocked(Chip& c)
{
    const std::vector<unsigned char>& b = c.image.bytes();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b[kRtcMemSize + i];
    return static_cast<std::int64_t>(v);
}

} // namespace

void rtClockSetFile(const std::string& hostPath)
{
    Chip& c = chip();
    std::lock_guard<std::mutex> lk(c.lock);
    c.image.setPath(hostPath);
}

const std::string& rtClockFile()
{
    return chip().image.path();
}

int rtClockOK()
{
    return 1;
}

std::time_t rtClockGetTime(std::tm* tm)
{
    Chip& c = chip();
    std::time_t t;
    {
        std::lock_guard<std::mutex> lk(c.lock);
        t = static_cast<std::time_t>(std::time(nullptr) + offsetLocked(c));
    }
    std::tm local{};
    localtime_r(&t, &local);
    if (tm)
        *tm = local;
    return t;
}

void rtClockSetTime(std::tm* tm)
{
    if (!tm)
        return;
    tm->tm_isdst = -1;
    std::time_t want = std::mktime(tm);
    Chip& c = chip();
    std::lock_guard<std::mutex> lk(c.lock);
    std::vector<unsigned char>& b = c.image.bytes();
    std::uint64_t off = static_cast<std::uint64_t>(static_cast<std::int64_t>(want) - static_cast<std::int64_t>(std::time(nullptr)));
    for (int i = 7; i >= 0; --i) {
        b[kRtcMemSize + i] = static_cast<unsigned char>(off & 0xFF);
        off >>= 8;
    }
    c.image.store();
}

int rtClockReadBuf(void* buffer, int length, int offset)
{
    if (!buffer || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    Chip& c = chip();
    std::lock_guard<std::mutex> lk(c.lock);
    std::memcpy(buffer, c.image.bytes().data() + offset, static_cast<std::size_t>(length));
    return length;
}

int rtClockWriteBuf(const void* data, int length, int offset)
{
    if (!data || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    Chip& c = chip();
    std::lock_guard<std::mutex> lk(c.lock);
    std::memcpy(c.image.bytes().data() + offset, data, static_cast<std::size_t>(length));
    return c.image.store() ? length : -1;
}
