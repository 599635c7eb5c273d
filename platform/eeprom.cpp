#include "platform/eeprom.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ios.h"
#include "platform/nvramFile.h"
#include "platform/rtc.h"

namespace {

constexpr int kNetStart = 8032;
constexpr int kBufStart = 8141;
constexpr int kBoardIdByte = 8191;

struct Chip {
    std::recursive_mutex lock;
    nvram::Image image{kEepromSize, 0xFF}; // an unprogrammed chip reads 0xFF
    bool initDone = false;
    int shadowHwRev = -1;
};

Chip& chip()
{
    static Chip c;
    return c;
}

// The length an access starting at `address` may move: it ends at the end of
// the range it starts in.
int cutLength(int address, int length)
{
    int end = address < kNetStart ? kNetStart : address < kBufStart ? kBufStart : kEepromSize;
    if (address < 0 || address >= kEepromSize)
        return 0;
    return length < end - address ? length : end - address;
}

int readAt(void* buffer, int length, int address)
{
    int n = cutLength(address, length);
    if (n <= 0 || !buffer)
        return 0;
    Chip& c = chip();
    std::lock_guard<std::recursive_mutex> lk(c.lock);
    std::memcpy(buffer, c.image.bytes().data() + address, static_cast<std::size_t>(n));
    return n;
}

int writeAt(const void* data, int length, int address)
{
    int n = cutLength(address, length);
    if (n <= 0 || !data)
        return 0;
    eepromInit();
    Chip& c = chip();
    std::lock_guard<std::recursive_mutex> lk(c.lock);
    unsigned char* bytes = c.image.bytes().data();
    if (std::memcmp(bytes + address, data, static_cast<std::size_t>(n)) == 0)
        return n; // every byte already holds its value: nothing is written
    std::memcpy(bytes + address, data, static_cast<std::size_t>(n));
    if (address <= kBoardIdByte && kBoardIdByte < address + n)
        c.shadowHwRev = -1;
    c.image.store();
    return n;
}

int boardIdByte()
{
    Chip& c = chip();
    std::lock_guard<std::recursive_mutex> lk(c.lock);
    if (c.shadowHwRev < 0)
        c.shadowHwRev = c.image.bytes()[kBoardIdByte];
    return c.shadowHwRev;
}

// ---- Hardware-information record --------------------------------------------

constexpr int kHwStored = 46;
constexpr int kHwCopy = kHwStored + 4;

std::uint32_t checkWord(const unsigned char* bytes)
{
    // CRC-32 of the 46 stored bytes; a never-written store (all 0x00 or all
    // 0xFF, check word included) does not pass.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < kHwStored; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool copyValid(const unsigned char* copy)
{
    std::uint32_t stored = (std::uint32_t(copy[46]) << 24) | (std::uint32_t(copy[47]) << 16) |
                           (std::uint32_t(copy[48]) << 8) | std::uint32_t(copy[49]);
    return stored == checkWord(copy);
}

void sealCopy(unsigned char* copy)
{
    std::uint32_t w = checkWord(copy);
    copy[46] = static_cast<unsigned char>(w >> 24);
    copy[47] = static_cast<unsigned char>(w >> 16);
    copy[48] = static_cast<unsigned char>(w >> 8);
    copy[49] = static_cast<unsigned char>(w);
}

} // namespace

void eepromSetFile(const std::string& hostPath)
{
    Chip& c = chip();
    std::lock_guard<std::recursive_mutex> lk(c.lock);
    c.image.setPath(hostPath);
    c.initDone = false;
    c.shadowHwRev = -1;
}

const std::string& eepromFile()
{
    return chip().image.path();
}

int eepromInit()
{
    Chip& c = chip();
    std::lock_guard<std::recursive_mutex> lk(c.lock);
    c.initDone = true; // the simulated chip takes plain writes: no data protection
    return 0;
}

int eepromRead(void* buffer, int length)
{
    return readAt(buffer, length < kEepromNetSize ? length : kEepromNetSize, kNetStart);
}

int eepromWrite(const void* data, int length)
{
    return writeAt(data, length < kEepromNetSize ? length : kEepromNetSize, kNetStart);
}

int eepromReset()
{
    unsigned char zero[kEepromNetSize] = {};
    return writeAt(zero, kEepromNetSize, kNetStart);
}

int eepromReadBuf(void* buffer, int length, int offset)
{
    if (length < 0 || offset < 0 || offset + length > kEepromBufSize)
        return -1;
    return readAt(buffer, length, kBufStart + offset);
}

int eepromWriteBuf(const void* data, int length, int offset)
{
    if (length < 0 || offset < 0 || offset + length > kEepromBufSize)
        return -1;
    return writeAt(data, length, kBufStart + offset);
}

int updateXilinx(const char* path)
{
    char name[64];
    if (!path) {
        std::snprintf(name, sizeof name, "/scsi0/xilinx%d.bin", getBoardRevision());
        path = name;
    }
    // Only a file of exactly 8032 bytes that differs from the stored image
    // is written.
    int fd = ios::open(path, ios::RDONLY);
    if (fd == ERROR)
        return 0;
    std::vector<unsigned char> image(kEepromXilinxSize + 10);
    int n = 0;
    for (int r; n < static_cast<int>(image.size()); n += r) {
        r = ios::read(fd, image.data() + n, static_cast<int>(image.size()) - n);
        if (r <= 0)
            break;
    }
    ios::close(fd);
    if (n != kEepromXilinxSize)
        return 0;
    std::vector<unsigned char> stored(kEepromXilinxSize);
    readAt(stored.data(), kEepromXilinxSize, 0);
    if (std::memcmp(stored.data(), image.data(), kEepromXilinxSize) == 0)
        return 0;
    writeAt(image.data(), kEepromXilinxSize, 0);
    return 1;
}

int getBoardRevision()
{
    return boardIdByte() & 0x0F;
}

int serialConsole()
{
    return (boardIdByte() >> 5) & 1;
}

int setBoardRevision(int value)
{
    int old = boardIdByte();
    if (value >= 0) {
        unsigned char b = static_cast<unsigned char>(value);
        writeAt(&b, 1, kBoardIdByte);
    }
    return old;
}

int passGetInfo(unsigned char* record)
{
    unsigned char clockCopy[kHwCopy];
    unsigned char eepromCopy[kHwCopy];
    Chip& c = chip();
    std::lock_guard<std::recursive_mutex> lk(c.lock);
    bool clockRead = rtClockReadBuf(clockCopy, kHwCopy, 0) == kHwCopy;
    eepromReadBuf(eepromCopy, kHwCopy, 0);
    if (clockRead && copyValid(clockCopy)) {
        if (!copyValid(eepromCopy) || std::memcmp(eepromCopy + 46, clockCopy + 46, 4) != 0)
            eepromWriteBuf(clockCopy, kHwCopy, 0);
        if (record)
            std::memcpy(record, clockCopy, kHwInfoSize);
        return 0;
    }
    if (copyValid(eepromCopy)) {
        rtClockWriteBuf(eepromCopy, kHwCopy, 0);
        if (record)
            std::memcpy(record, eepromCopy, kHwInfoSize);
        return 0;
    }
    return -1;
}

int passWriteInfo(unsigned char* record)
{
    unsigned char copy[kHwCopy] = {};
    if (record)
        std::memcpy(copy, record, kHwInfoSize);
    sealCopy(copy);
    Chip& c = chip();
    std::lock_guard<std::recursive_mutex> lk(c.lock);
    eepromWriteBuf(copy, kHwCopy, 0);
    rtClockWriteBuf(copy, kHwCopy, 0);
    return passGetInfo(record);
}
