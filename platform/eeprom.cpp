/*
 * Reads and writes an EEPROM one byte per register, and keeps a checked hardware record twice,
 * here and in the clock chip. Addresses fall into three ranges: the FPGA image below 8032, a
 * second range up to 8140, and a last one that includes the board-ID byte. Transfers pass through
 * readAt or writeAt, which cut the length to one range, down to chipGet and chipPut. A Hold, which
 * its holder may nest, keeps others out for a whole operation. The first write probes the chip for
 * write protection, and the answer decides how later writes are done.
 */
#include "platform/eeprom.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/board.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/rtc.h"
#include "platform/sim.h"

namespace {

constexpr int kNetStart = 8032;
constexpr int kBufStart = 8141;
constexpr int kBoardIdByte = 8191;
constexpr int kPage = 64;
constexpr std::uint32_t kWriteEnable = 0x400;
// A page write takes at most 10 ms on the chip; a protected write polled
// this many ticks without completing has failed.
constexpr int kPollTicks = 20;

// Writers hold the module for the whole write, tick waits included; the
// interrupt lock is taken only around each register access.  The holder is
// a task (or a host thread that is none), held again by the same holder
// without waiting: tasks share the processor's host thread, so a host
// mutex could not tell them apart.
struct Module {
    // Guards owner and depth only, and is held briefly; ownership itself lasts through tick waits
    // without this mutex being locked.
    std::mutex guard;
    std::condition_variable freed;
    std::uintptr_t owner = 0; // 0: free
    int depth = 0;
    bool initDone = false;
    // Set by eeProtectOn; writeAt runs eepromInit first so that this is settled before it picks a
    // way to write.
    int swProtectAvailable = 0;
    // -1 means not read yet; a byte from the chip is 0 to 255, so the two cannot be confused.
    int shadowHwRev = -1;
    int bFlag = -1; // isRev7OrAbove's answer
    std::function<void(int)> tickWait;
};

Module& mod()
{
    static Module m;
    return m;
}

// Who holds the module: the task, else the host thread.
std::uintptr_t holder()
{
    // Only the address of this variable matters: it differs between live threads. An int's address
    // is even, while a task's value has its low bit set, so the two kinds never collide and
    // neither is 0, the mark for free.
    thread_local int thread = 0;
    if (TaskId t = taskIdSelf())
        return (std::uintptr_t(std::uint32_t(t)) << 1) | 1;
    return reinterpret_cast<std::uintptr_t>(&thread);
}

// Holds the module; a task that has to wait for it gives the processor up
// meanwhile, so the writer holding it (in a tick wait) can end.
class Hold {
public:
    Hold()
    {
        Module& m = mod();
        const std::uintptr_t me = holder();
        {
            std::lock_guard<std::mutex> g(m.guard);
            if (m.owner == 0 || m.owner == me) {
                m.owner = me;
                ++m.depth;
                return;
            }
        }
        // Declared before the lock, so it is destroyed after it: the mutex is already released
        // when the task takes the processor back.
        HostWait wait;
        std::unique_lock<std::mutex> lk(m.guard);
        m.freed.wait(lk, [&] { return m.owner == 0; });
        m.owner = me;
        m.depth = 1;
    }
    ~Hold()
    {
        Module& m = mod();
        std::lock_guard<std::mutex> g(m.guard);
        // An inner Hold only lowers the count; the module becomes free when the outermost one
        // ends.
        if (--m.depth == 0) {
            m.owner = 0;
            m.freed.notify_all();
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// Each chip byte has its own 8-byte slot, at offset 4 within it: byte 0 is at 0xb5800004, byte
// 8191 at 0xb580fffc.
std::uint32_t byteAddress(int i) { return 0xb5800004u + 8u * unsigned(i); }

int chipGet(int i)
{
    int key = intLock();
    int v = int(sim::regRead(byteAddress(i)) & 0xFF);
    intUnlock(key);
    return v;
}

void chipPut(int i, int v)
{
    int key = intLock();
    sim::regWrite(byteAddress(i), std::uint32_t(v) & 0xFF);
    intUnlock(key);
}

// Returns at once when no hook is installed, so polling loops must bound themselves by count, not
// by time.
void waitTicks(int n)
{
    Module& m = mod();
    if (m.tickWait)
        m.tickWait(n);
}

// The chip's software-protection command. The order and addresses are fixed, and the write-enable
// bit must already be set. Page data may follow directly; a chip without the feature stores these
// bytes as ordinary data.
void unlockSequence()
{
    chipPut(0x1555, 0xAA);
    chipPut(0x0AAA, 0x55);
    chipPut(0x1555, 0xA0);
}

// The length an access starting at `address` may move: it ends at the end of
// the range it starts in.
int cutLength(int address, int length)
{
    // For example, 10 bytes at 8030 are cut to 2, since the first range ends at 8032. A negative
    // length passes through, and callers treat it as nothing to do.
    int end = address < kNetStart ? kNetStart : address < kBufStart ? kBufStart : kEepromSize;
    if (address < 0 || address >= kEepromSize)
        return 0;
    return length < end - address ? length : end - address;
}

// Reads hold the writers' lock: a read in the middle of a protected page
// write would get the chip's polling answers instead of data.
int readAt(void* buffer, int length, int address)
{
    int n = cutLength(address, length);
    if (n <= 0 || !buffer)
        return 0;
    Hold hold;
    auto* p = static_cast<unsigned char*>(buffer);
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(chipGet(address + i));
    return n;
}

// Writes the bytes page by page; the count, 0 when there is nothing to
// write, -1 when a protected page write never completed.
int writeAt(const void* data, int length, int address)
{
    int n = cutLength(address, length);
    eepromInit();
    if (n <= 0 || !data)
        return 0;
    Module& m = mod();
    Hold hold;
    const auto* p = static_cast<const unsigned char*>(data);
    int result = n;
    hwZt5CtrlOr(kWriteEnable);
    for (int at = 0; at < n && result > 0;) {
        int page = (address + at) / kPage;
        // Stops at the page boundary, as one unlock covers one page. For 109 bytes at 8032 the
        // counts are 32, 64 and 13.
        int count = std::min(n - at, (page + 1) * kPage - (address + at));
        if (m.swProtectAvailable) {
            unlockSequence();
            for (int i = 0; i < count; ++i)
                chipPut(address + at + i, p[at + i]);
            int last = address + at + count - 1;
            int polls = 0;
            // Until the page is finished the chip does not return the last byte written, so
            // reading that byte back as sent marks completion.
            while (chipGet(last) != p[at + count - 1]) {
                if (++polls > kPollTicks) {
                    result = -1; // the chip never finished the page
                    break;
                }
                waitTicks(1);
            }
        } else {
            // Without protection each byte is written and waited for singly; bytes that already
            // match are skipped, which saves two ticks each.
            for (int i = 0; i < count; ++i) {
                if (chipGet(address + at + i) == p[at + i])
                    continue;
                chipPut(address + at + i, p[at + i]);
                waitTicks(2);
            }
        }
        at += count;
    }
    // Reached after a failed page too, because the loop ends through result rather than returning.
    hwZt5CtrlAnd(~kWriteEnable);
    // The write touched the board-ID byte, so both cached answers are dropped and the next query
    // reads the chip.
    if (address + n > kBoardIdByte)
        m.shadowHwRev = m.bFlag = -1;
    return result;
}

int boardIdByte()
{
    Module& m = mod();
    Hold hold;
    if (m.shadowHwRev < 0)
        m.shadowHwRev = chipGet(kBoardIdByte);
    return m.shadowHwRev;
}

// ---- Hardware-information record --------------------------------------------

constexpr int kHwStored = 46;
// The stored bytes followed by their four-byte check word, high byte first.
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

// Must run after the last change to the 46 bytes, or copyValid rejects the copy.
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
    Module& m = mod();
    Hold hold;
    sim::eepromChipSetFile(hostPath);
    // Another chip image may answer the protection probe differently, so the next eepromInit has
    // to run it again.
    m.initDone = false;
    m.swProtectAvailable = 0;
    m.shadowHwRev = m.bFlag = -1;
}

const std::string& eepromFile()
{
    return sim::eepromChipFile();
}

void eepromSetTickWait(std::function<void(int)> wait)
{
    Module& m = mod();
    // Waits for a running write to end, so the hook is not replaced while that write is calling
    // it.
    Hold hold;
    m.tickWait = std::move(wait);
}

// Sends the unlock sequence, then tries a plain write: a chip that ignores it has protection on,
// and the result is 1. Otherwise the result is 0 and the bytes the probe overwrote are put back.
int eeProtectOn()
{
    Module& m = mod();
    Hold hold;
    // Saved before anything is sent: 0x1555 and 0x0AAA lie inside the FPGA image, which the probe
    // would otherwise leave altered.
    int saved[3] = {chipGet(0x1555), chipGet(0x0AAA), chipGet(8190)};
    hwZt5CtrlOr(kWriteEnable);
    unlockSequence();
    waitTicks(2);
    // The complement always differs from the saved byte (0x3C becomes 0xC3), so reading the old
    // value back proves that the write was ignored.
    chipPut(8190, ~saved[2] & 0xFF);
    waitTicks(2);
    if (chipGet(8190) == saved[2]) {
        m.swProtectAvailable = 1; // the late write was ignored
    } else {
        m.swProtectAvailable = 0;
        const int where[3] = {0x1555, 0x0AAA, 8190};
        for (int i = 0; i < 3; ++i) {
            chipPut(where[i], saved[i]);
            waitTicks(2);
        }
    }
    hwZt5CtrlAnd(~kWriteEnable);
    return m.swProtectAvailable;
}

// Returns the probe's answer on the first call and 0 on later ones, so 0 does not tell that
// protection is missing.
int eepromInit()
{
    Module& m = mod();
    Hold hold;
    if (m.initDone)
        return 0;
    m.initDone = true;
    return eeProtectOn();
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

// A request reaching outside the area is refused whole with -1, not cut short as in readAt.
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

// Ends at the range boundary, so a caller reading across ranges needs one call for each: 8192
// bytes from 0 return 8032.
int eepromReadAt(void* buffer, int length, int address)
{
    return readAt(buffer, length, address);
}

int eepromWriteAt(const void* data, int length, int address)
{
    return writeAt(data, length, address);
}

int eepromCompareAt(const void* data, int length, int address)
{
    if (!data || address < 0)
        return -1;
    // Bytes from kBufStart on are left out of the comparison: 100 bytes at 8100 compare 41.
    int n = std::min(length, kBufStart - address);
    Hold hold;
    const auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < n; ++i)
        if (chipGet(address + i) != p[i])
            return -1;
    return 0;
}

// Returns 1 when the file holds a full-size image that differs from the chip, whether or not it
// was written, and 0 when it matches, cannot be opened or has another size.
int cmpUpdateXilinx(const char* path, int write)
{
    char name[64];
    if (!path) {
        std::snprintf(name, sizeof name, "/scsi0/xilinx%d.bin", getBoardRevision());
        path = name;
    }
    int fd = ios::open(path, ios::RDONLY);
    if (fd == ERROR)
        return 0;
    // Read a little more than an image: only a file of exactly 8032 bytes counts.
    std::vector<unsigned char> image(kEepromXilinxSize + 10);
    int n = 0;
    // A read may deliver less than asked, so it repeats until the buffer is full or the file ends.
    for (int r; n < static_cast<int>(image.size()); n += r) {
        r = ios::read(fd, image.data() + n, static_cast<int>(image.size()) - n);
        if (r <= 0)
            break;
    }
    ios::close(fd);
    if (n != kEepromXilinxSize || eepromCompareAt(image.data(), kEepromXilinxSize, 0) == 0)
        return 0;
    if (write && writeAt(image.data(), kEepromXilinxSize, 0) != kEepromXilinxSize)
        std::fprintf(stderr, "EEPROM: the FPGA image from %s could not be written\n", path);
    return 1;
}

int updateXilinx(const char* path)
{
    return cmpUpdateXilinx(path, 1);
}

// Saves the chip's image to a file. The default name carries no revision number, unlike the one
// cmpUpdateXilinx looks for.
int mkxf(const char* path)
{
    if (!path)
        path = "/scsi0/xilinx.bin";
    int fd = ios::open(path, ios::WRONLY | ios::CREAT | ios::TRUNC);
    if (fd == ERROR)
        return -1;
    std::vector<unsigned char> image(kEepromXilinxSize);
    readAt(image.data(), kEepromXilinxSize, 0);
    int written = ios::write(fd, image.data(), kEepromXilinxSize);
    ios::close(fd);
    return written == kEepromXilinxSize ? 0 : -1;
}

// The board-ID byte holds the revision in bits 0 to 3 and flags in bits 4, 5 and 7: 0xB3 means
// revision 3 with all three flags set.
int getBoardRevision()
{
    return boardIdByte() & 0x0F;
}

int useScsiSyncXfer()
{
    return (boardIdByte() >> 4) & 1;
}

int serialConsole()
{
    return (boardIdByte() >> 5) & 1;
}

int SCachePresent()
{
    return (boardIdByte() >> 7) & 1;
}

int test_getBoardRevision()
{
    return boardIdByte();
}

// Gives 1 for revisions 1 to 14, and 0 for 0 and 15, the values an all-zero or all-ones byte would
// give.
int isRev7OrAbove()
{
    Module& m = mod();
    Hold hold;
    if (m.bFlag < 0) {
        int rev = getBoardRevision();
        m.bFlag = rev != 0 && rev != 15 ? 1 : 0;
    }
    return m.bFlag;
}

int serialPresent()
{
    boardIdByte();
    return boardHasSerialPort() ? 1 : 0;
}

// Replaces the whole ID byte, flags included, with the low 8 bits of value and returns the
// previous byte. A negative value only reads.
int setBoardRevision(int value)
{
    int old = boardIdByte();
    if (value >= 0) {
        unsigned char b = static_cast<unsigned char>(value);
        writeAt(&b, 1, kBoardIdByte);
    }
    return old;
}

// The clock's copy wins when valid, and the other store is brought into line with the chosen copy.
// With neither valid it returns -1 and leaves record untouched; a null record still synchronizes
// the copies.
int passGetInfo(unsigned char* record)
{
    unsigned char clockCopy[kHwCopy];
    unsigned char eepromCopy[kHwCopy];
    Hold hold;
    bool clockRead = rtClockReadBuf(clockCopy, kHwCopy, 0) == kHwCopy;
    eepromReadBuf(eepromCopy, kHwCopy, 0);
    if (clockRead && copyValid(clockCopy)) {
        // Both copies are valid when the check words are compared, so equal words are taken as
        // equal contents and the EEPROM is spared a write.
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

// Stores both copies, then reads them back through passGetInfo, whose result is the verdict and
// which refills record. A null record stores zeros under a valid check word.
int passWriteInfo(unsigned char* record)
{
    unsigned char copy[kHwCopy] = {};
    if (record)
        std::memcpy(copy, record, kHwInfoSize);
    sealCopy(copy);
    Hold hold;
    eepromWriteBuf(copy, kHwCopy, 0);
    rtClockWriteBuf(copy, kHwCopy, 0);
    return passGetInfo(record);
}

// The count is in bytes 24 to 27, high byte first: 00 01 00 02 gives 65538. The wider return type
// keeps a count of 0xFFFFFFFF distinct from -1.
long long passReadEngineCount()
{
    unsigned char rec[kHwInfoSize];
    if (passGetInfo(rec) != 0)
        return -1;
    return (std::uint32_t(rec[24]) << 24) | (std::uint32_t(rec[25]) << 16) | (std::uint32_t(rec[26]) << 8) |
           std::uint32_t(rec[27]);
}

void passWriteEngineCount(std::uint32_t count)
{
    // Held from read to write, so no other holder can change the record in between and have its
    // change overwritten.
    Hold hold;
    unsigned char rec[kHwInfoSize] = {};
    if (passGetInfo(rec) != 0)
        std::memset(rec, 0, sizeof rec); // nothing valid to keep: the count alone
    rec[24] = static_cast<unsigned char>(count >> 24);
    rec[25] = static_cast<unsigned char>(count >> 16);
    rec[26] = static_cast<unsigned char>(count >> 8);
    rec[27] = static_cast<unsigned char>(count);
    passWriteInfo(rec);
}

// Builds a fresh record from the three OUI bytes and the low 24 bits of serial (0x123456 gives 12
// 34 56), the rest zero, engine count included. Only the clock is written; the next passGetInfo
// carries a valid copy over to the EEPROM.
int passWriteRTClock(std::uint32_t serial)
{
    unsigned char copy[kHwCopy] = {};
    std::memcpy(copy, kMakerOui, 3);
    copy[3] = static_cast<unsigned char>(serial >> 16);
    copy[4] = static_cast<unsigned char>(serial >> 8);
    copy[5] = static_cast<unsigned char>(serial);
    sealCopy(copy);
    Hold hold;
    return rtClockWriteBuf(copy, kHwCopy, 0) == kHwCopy ? 0 : -1;
}
