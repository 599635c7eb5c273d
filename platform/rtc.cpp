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
    std::string path;
    bool loaded = false;
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kFileSize, 0);
};

Chip& chip()
{
    static Chip c;
    return c;
}

void loadLocked(Chip& c)
{
    if (c.loaded)
        return;
    if (!nvram::load(c.path, c.bytes, kFileSize))
        c.bytes.assign(kFileSize, 0); // a fresh battery: memory cleared, clock on host time
    c.loaded = true;
}

std::int64_t offsetLocked(const Chip& c)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | c.bytes[kRtcMemSize + i];
    return static_cast<std::int64_t>(v);
}

} // namespace

void rtClockSetFile(const std::string& hostPath)
{
    Chip& c = chip();
    std::lock_guard<std::mutex> lk(c.lock);
    c.path = hostPath;
    c.loaded = false;
}

const std::string& rtClockFile()
{
    return chip().path;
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
        loadLocked(c);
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
    loadLocked(c);
    std::uint64_t off = static_cast<std::uint64_t>(static_cast<std::int64_t>(want) - static_cast<std::int64_t>(std::time(nullptr)));
    for (int i = 7; i >= 0; --i) {
        c.bytes[kRtcMemSize + i] = static_cast<unsigned char>(off & 0xFF);
        off >>= 8;
    }
    nvram::store(c.path, c.bytes);
}

int rtClockReadBuf(void* buffer, int length, int offset)
{
    if (!buffer || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    Chip& c = chip();
    std::lock_guard<std::mutex> lk(c.lock);
    loadLocked(c);
    std::memcpy(buffer, c.bytes.data() + offset, static_cast<std::size_t>(length));
    return length;
}

int rtClockWriteBuf(const void* data, int length, int offset)
{
    if (!data || length < 0 || offset < 0 || offset + length > kRtcMemSize || !rtClockOK())
        return -1;
    Chip& c = chip();
    std::lock_guard<std::mutex> lk(c.lock);
    loadLocked(c);
    std::memcpy(c.bytes.data() + offset, data, static_cast<std::size_t>(length));
    return nvram::store(c.path, c.bytes) ? length : -1;
}
