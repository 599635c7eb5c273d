#include "platform/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/etherChip.h"
#include "platform/kernel.h"
#include "platform/nvramFile.h"

namespace sim {
namespace {

constexpr std::uint32_t kMB = 1u << 20;
constexpr std::uint32_t kProbeConfig = 0x0C02C301;
constexpr int kAccessCost = 20; // counts a register access takes in tests
constexpr int kEepromBytes = 8192;
constexpr int kRtcMem = 50;

struct Board {
    std::recursive_mutex m;

    // processor
    std::uint64_t cycles = 0;       // counts since reset
    std::uint32_t countOffset = 0;  // count = cycles + countOffset
    std::uint32_t compare = 0;
    std::uint32_t cause = 0;        // software and external lines
    bool timerPending = false;
    std::uint32_t status = 0;
    int rate = 50000000;
    bool hostClock = false;
    std::chrono::steady_clock::time_point hostBase;
    std::uint64_t hostBaseCycles = 0;
    InterruptEntry entry;

    // memory
    int modules[2] = {16, 16};
    std::vector<unsigned char> mem;
    std::uint32_t memCtrl = 0;

    // control registers
    std::uint32_t ctrl0In = 0, ctrl0Out = 0, ctrl1Out = 0;

    // real-time clock: file = 50 memory bytes, then the offset in seconds
    nvram::Image rtcImage{kRtcMem + 8, 0};
    std::uint8_t rtcA = 0x26, rtcB = 6;
    bool rtcBroken = false, rtcValid = true;
    std::uint64_t rtcLastPeriod = 0;
    bool rtcSetting = false;
    std::tm rtcRaw{};

    // EEPROM
    nvram::Image eeImage{kEepromBytes, 0xFF};
    bool eeProtected = false, eeStuck = false, eeDirty = false;
    int eeUnlock = 0;            // unlock sequence progress
    bool eeLoading = false;      // page load window open
    std::uint32_t eeLastTick = 0;
    std::vector<std::pair<int, std::uint8_t>> eePage;
    bool eeProgramming = false;
    std::uint32_t eeProgramTick = 0;
    long eeWrites = 0;
    long eePagePrograms = 0;

    // DMA
    std::uint8_t dmaCtrl[4] = {};
    std::uint32_t dmaAddr[4] = {};
    std::uint8_t dmaHold[4][8] = {};
    std::uint32_t dmaEnd[4] = {}; // where a channel's transfer ends (0: not told)
    bool dmaAlign = false;
    std::uint32_t dma3Count = 0;
    bool dma3Done = false;
    std::uint32_t dmaTiming = 0;
    std::function<void()> dma3Hook;

    // UART
    std::uint8_t uRegs[8] = {};
    std::uint16_t uDiv = 0;
    std::deque<std::uint8_t> uRx;
    bool uThre = false;
    int uRead = -1, uWrite = -1;
    std::function<int(std::uint8_t)> uDevice;

    std::thread clockThread;
    std::atomic<bool> clockStop{false};
    // The clock thread sleeps until the timer is due or something it
    // reckons from changes (a line raised, the mask, the compare): `kicked`
    // under the lock, then `wake`.
    std::condition_variable_any wake;
    bool kicked = false;
    // Resting: the clock thread sleeps in poll() on `restPipe`, to which a
    // wake writes a byte once (`wakePosted`) until the thread looks again.
    std::function<std::chrono::nanoseconds()> restHook;
    int restPipe[2] = {-1, -1};
    std::atomic<bool> wakePosted{false};
    bool restOnKeys = false;
};

Board& B()
{
    static Board b;
    return b;
}

struct MappedWindow {
    std::uint32_t base, size;
    RegWindow w;
};
std::mutex windowsLock;
std::vector<MappedWindow>& windows()
{
    // The Ethernet controller is a chip of its own file.
    static auto* v = new std::vector<MappedWindow>{{0xb4000104, 4, etherChipWindow()}};
    return *v;
}

// The window holding the address, copied out of the table; false for none.
bool windowOf(std::uint32_t a, RegWindow& out)
{
    std::lock_guard<std::mutex> lk(windowsLock);
    for (const MappedWindow& m : windows()) {
        if (a - m.base < m.size) {
            out = m.w;
            return true;
        }
    }
    return false;
}

// The count this thread read (or set) last.  The code that reckons a compare
// from the count runs on one thread; others read the count meanwhile (tasks
// timing themselves while an interrupt routine sets the next tick), and a
// read of theirs must not stand for its.
thread_local std::uint32_t countReadHere = 0;

std::uint32_t countOf(Board& b) { return static_cast<std::uint32_t>(b.cycles) + b.countOffset; }

// Moves the counter to `to` cycles, latching the timer when it passes compare.
void advanceTo(Board& b, std::uint64_t to)
{
    if (to <= b.cycles)
        return;
    std::uint64_t span = to - b.cycles;
    std::uint32_t toMatch = b.compare - countOf(b);
    if (span >= (1ull << 32) || (toMatch != 0 && toMatch <= span))
        b.timerPending = true;
    b.cycles = to;
}

// The most board time one look at the host clock may count: two periods of
// the board's 100 Hz clock.
constexpr std::uint64_t kMostHostGap(int rate) { return std::uint64_t(rate) / 50; }

void syncHost(Board& b, bool rested = false)
{
    if (!b.hostClock)
        return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - b.hostBase).count();
    std::uint64_t to = b.hostBaseCycles + static_cast<std::uint64_t>(static_cast<long double>(ns) * b.rate / 1e9L);
    // The board's time runs while the host runs the board.  The clock thread
    // looks every quarter millisecond, so a longer gap is the host away (the
    // process not scheduled on a busy machine, a debugger's stop), not time
    // the board spent: counted in full, the clock interrupt would replay every
    // tick missed back to back, one a period, and starve the tasks for as
    // long as the host was away or, when the host is slow, for good.
    std::uint64_t most = b.cycles + kMostHostGap(b.rate);
    if (to > most && !rested) {
        b.hostBaseCycles -= to - most;
        to = most;
    }
    advanceTo(b, to);
}

void accessCost(Board& b)
{
    if (b.hostClock)
        syncHost(b);
    else
        advanceTo(b, b.cycles + kAccessCost);
}

void postWake(Board& b)
{
    if (b.restPipe[1] >= 0 && !b.wakePosted.exchange(true)) {
        char c = 1;
        (void)!::write(b.restPipe[1], &c, 1);
    }
}

// Tells the clock thread to look again: what it sleeps on changed.
void kick(Board& b)
{
    if (!b.hostClock)
        return;
    b.kicked = true;
    b.wake.notify_one();
    postWake(b);
}

// How long the board may rest now, asked outside the board's lock (the hook
// asks the kernel, whose routines reach the board's registers).  A wake
// posted from here on ends the rest that follows.
std::chrono::nanoseconds restLength(Board& b)
{
    if (b.restPipe[0] < 0)
        return std::chrono::nanoseconds(0);
    char drain[64];
    while (::read(b.restPipe[0], drain, sizeof drain) > 0) {
    }
    b.wakePosted = false;
    std::function<std::chrono::nanoseconds()> hook;
    {
        std::lock_guard<std::recursive_mutex> lk(b.m);
        hook = b.restHook;
    }
    return hook ? hook() : std::chrono::nanoseconds(0);
}

// Sleeps until the rest ends: the span passes, a wake is posted, or the
// terminal has a byte for the UART.  Called without the board's lock.
void rest(Board& b, std::chrono::nanoseconds span, int terminal)
{
    pollfd p[2] = {{b.restPipe[0], POLLIN, 0}, {terminal, POLLIN, 0}};
    int ms = -1;
    if (span != std::chrono::nanoseconds::max())
        ms = int(std::min<std::int64_t>((span.count() + 999999) / 1000000, 1 << 30));
    (void)::poll(p, terminal >= 0 ? 2 : 1, ms);
}

// How long the clock thread may sleep: until the counter reaches compare,
// at most a clock period (so that a look never finds more than the gap
// syncHost takes for time the board spent), and until told when a line is
// pending that the entry cannot serve now (masked, or refused).
std::chrono::nanoseconds clockSleep(Board& b)
{
    constexpr std::chrono::nanoseconds kLongest = std::chrono::milliseconds(10);
    if (b.timerPending || (b.cause & 0xFF00u))
        return kLongest;
    std::uint32_t toMatch = b.compare - countOf(b);
    if (toMatch == 0)
        return kLongest;
    auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<long double>(toMatch) * 1e9L / b.rate) + 1);
    return std::min(ns, kLongest);
}

// ---- memory ---------------------------------------------------------------

std::uint32_t memTotal(Board& b) { return std::uint32_t(b.modules[0] + b.modules[1]) * kMB; }

void memEnsure(Board& b)
{
    if (b.mem.size() != memTotal(b))
        b.mem.assign(memTotal(b), 0);
}

// Under the probe configuration every bank is a window of 128 MB whose
// module decodes only some of the address lines: smaller modules ignore the
// 16 MB line and take the 64 MB line as their 16 MB line.  nullptr: no cell.
unsigned char* memCell(Board& b, std::uint32_t phys)
{
    memEnsure(b);
    if (b.memCtrl != kProbeConfig || memTotal(b) >= 512 * kMB)
        return phys < memTotal(b) ? &b.mem[phys] : nullptr;
    int bank = phys < 128 * kMB ? 0 : phys < 256 * kMB ? 1 : -1;
    if (bank < 0)
        return nullptr;
    std::uint32_t off = phys - std::uint32_t(bank) * 128 * kMB;
    std::uint32_t size = std::uint32_t(b.modules[bank]) * kMB;
    if (size == 0)
        return nullptr;
    if (size < 128 * kMB)
        off = (off & 0xFFFFFF) | (((off >> 26) & 1u) << 24) | (off & 0x0A000000u);
    if (off >= size)
        return nullptr;
    return &b.mem[(bank ? std::uint32_t(b.modules[0]) * kMB : 0) + off];
}

bool isMemory(std::uint32_t a) { return a >= kCached; }
std::uint32_t physOf(std::uint32_t a) { return a & 0x1FFFFFFFu; }

// ---- real-time clock ------------------------------------------------------

std::int64_t rtcOffset(Board& b)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b.rtcImage.bytes()[kRtcMem + std::size_t(i)];
    return static_cast<std::int64_t>(v);
}

void rtcSetOffset(Board& b, std::int64_t off)
{
    std::uint64_t v = static_cast<std::uint64_t>(off);
    for (int i = 7; i >= 0; --i) {
        b.rtcImage.bytes()[kRtcMem + std::size_t(i)] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    b.rtcImage.store();
}

std::tm rtcNow(Board& b)
{
    std::time_t t = static_cast<std::time_t>(std::time(nullptr) + rtcOffset(b));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

int* rtcField(std::tm& tm, int r)
{
    switch (r) {
    case 0: return &tm.tm_sec;
    case 2: return &tm.tm_min;
    case 4: return &tm.tm_hour;
    case 6: return &tm.tm_wday;
    case 7: return &tm.tm_mday;
    case 8: return &tm.tm_mon;
    case 9: return &tm.tm_year;
    default: return nullptr;
    }
}

std::uint64_t rtcPeriodIndex(Board& b)
{
    // rate select 6: a flag every 976.5625 microseconds of processor time
    std::uint64_t period = std::uint64_t(b.rate) * 15625 / 16000000;
    return period ? b.cycles / period : 0;
}

std::uint8_t rtcRead(Board& b, int r)
{
    if (r >= 14)
        return b.rtcImage.bytes()[std::size_t(r - 14)];
    switch (r) {
    case 10: return b.rtcA & 0x7F; // never in an update
    case 11: return b.rtcB;
    case 12: {
        std::uint64_t idx = rtcPeriodIndex(b);
        bool flag = !b.rtcBroken && (b.rtcA & 0x0F) == 6 && idx != b.rtcLastPeriod;
        b.rtcLastPeriod = idx;
        return flag ? 0x40 : 0;
    }
    case 13: return b.rtcValid ? 0x80 : 0;
    default: break;
    }
    std::tm tm = b.rtcSetting ? b.rtcRaw : rtcNow(b);
    int* f = rtcField(tm, r);
    if (!f)
        return 0;
    if (r == 6 || r == 8)
        return static_cast<std::uint8_t>(*f + 1);
    return static_cast<std::uint8_t>(*f & 0xFF);
}

void rtcWrite(Board& b, int r, std::uint8_t v)
{
    if (r >= 14) {
        b.rtcImage.bytes()[std::size_t(r - 14)] = v;
        b.rtcImage.store();
        return;
    }
    if (r == 10) {
        b.rtcA = v;
        b.rtcLastPeriod = rtcPeriodIndex(b);
        return;
    }
    if (r == 11) {
        b.rtcB = v;
        b.rtcSetting = false; // the setting of the time ends
        return;
    }
    int* f = rtcField(b.rtcRaw, r);
    if (!f)
        return;
    if (!b.rtcSetting) {
        b.rtcRaw = rtcNow(b);
        b.rtcSetting = true;
    }
    f = rtcField(b.rtcRaw, r);
    *f = (r == 6 || r == 8) ? int(v) - 1 : int(v);
    std::tm tm = b.rtcRaw;
    tm.tm_isdst = -1;
    rtcSetOffset(b, static_cast<std::int64_t>(std::mktime(&tm)) - static_cast<std::int64_t>(std::time(nullptr)));
}

// ---- EEPROM ---------------------------------------------------------------

void eeStore(Board& b)
{
    if (b.eeDirty)
        b.eeImage.store();
    b.eeDirty = false;
}

void eeProgram(Board& b, int i, std::uint8_t v)
{
    b.eeImage.bytes()[std::size_t(i)] = v;
    b.eeDirty = true;
    ++b.eeWrites;
}

std::uint8_t eeRead(Board& b, int i)
{
    if (b.eeLoading) { // a read ends the page load: programming starts
        b.eeLoading = false;
        b.eeProgramming = true;
        b.eeProgramTick = tickGet();
    }
    if (b.eeProgramming) {
        if (b.eeStuck || tickGet() == b.eeProgramTick) {
            std::uint8_t last = b.eePage.empty() ? 0 : b.eePage.back().second;
            return static_cast<std::uint8_t>(~last); // data polling: not done
        }
        // One page programs at a time: bytes loaded for another page than
        // the first one's are lost.
        int page = b.eePage.empty() ? -1 : b.eePage.front().first / 64;
        for (auto& [a, v] : b.eePage)
            if (a / 64 == page)
                eeProgram(b, a, v);
        if (page >= 0)
            ++b.eePagePrograms;
        b.eePage.clear();
        b.eeProgramming = false;
        eeStore(b);
    }
    return b.eeImage.bytes()[std::size_t(i)];
}

void eeWrite(Board& b, int i, std::uint8_t v)
{
    if (!(b.ctrl0Out & 0x400) || b.eeProgramming)
        return; // write enable low, or busy
    if (!b.eeProtected) {
        eeProgram(b, i, v);
        return;
    }
    std::uint32_t now = tickGet();
    if (b.eeLoading && now - b.eeLastTick >= 2) {
        b.eeLoading = false; // the load window closed: what was loaded programs
        b.eeProgramming = true;
        b.eeProgramTick = b.eeLastTick;
        eeRead(b, i);
        if (b.eeProgramming)
            return;
    }
    b.eeLastTick = now;
    if (b.eeLoading) {
        b.eePage.emplace_back(i, v);
        return;
    }
    static const std::pair<int, int> seq[3] = {{0x1555, 0xAA}, {0x0AAA, 0x55}, {0x1555, 0xA0}};
    if (i == seq[b.eeUnlock].first && v == seq[b.eeUnlock].second) {
        if (++b.eeUnlock == 3) {
            b.eeUnlock = 0;
            b.eeLoading = true;
            b.eePage.clear();
        }
        return;
    }
    b.eeUnlock = 0; // a plain write to a protected chip is ignored
}

// ---- UART -----------------------------------------------------------------

void uartFill(Board& b)
{
    if (b.uRead < 0 || !b.uRx.empty())
        return;
    pollfd p{b.uRead, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        unsigned char c;
        if (::read(b.uRead, &c, 1) == 1)
            b.uRx.push_back(c);
    }
}

std::uint8_t uartRead(Board& b, int r)
{
    bool latch = b.uRegs[3] & 0x80;
    switch (r) {
    case 0:
        if (latch)
            return static_cast<std::uint8_t>(b.uDiv & 0xFF);
        uartFill(b);
        if (b.uRx.empty())
            return 0;
        {
            std::uint8_t c = b.uRx.front();
            b.uRx.pop_front();
            return c;
        }
    case 1: return latch ? static_cast<std::uint8_t>(b.uDiv >> 8) : b.uRegs[1];
    case 2:
        uartFill(b);
        if ((b.uRegs[1] & 1) && !b.uRx.empty())
            return 4;
        if ((b.uRegs[1] & 2) && b.uThre) {
            b.uThre = false;
            return 2;
        }
        return 1;
    case 5:
        uartFill(b);
        return static_cast<std::uint8_t>(0x60 | (b.uRx.empty() ? 0 : 1));
    case 6: return 0;
    default: return b.uRegs[r];
    }
}

void uartWrite(Board& b, int r, std::uint8_t v)
{
    bool latch = b.uRegs[3] & 0x80;
    if (r == 0 && latch) {
        b.uDiv = static_cast<std::uint16_t>((b.uDiv & 0xFF00) | v);
    } else if (r == 1 && latch) {
        b.uDiv = static_cast<std::uint16_t>((b.uDiv & 0xFF) | (v << 8));
    } else if (r == 0) {
        if (b.uDevice) {
            int answer = b.uDevice(v);
            if (answer >= 0)
                b.uRx.push_back(static_cast<std::uint8_t>(answer));
        } else if (b.uWrite >= 0) {
            (void)!::write(b.uWrite, &v, 1);
        }
        b.uThre = true; // sent at once: the holding register is empty again
    } else if (r == 1) {
        if ((v & 2) && !(b.uRegs[1] & 2))
            b.uThre = true;
        b.uRegs[1] = v;
    } else if (r != 2) {
        b.uRegs[r] = v;
    }
}

// ---- DMA ------------------------------------------------------------------

std::uint32_t holdWord(Board& b, int c, int w)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | b.dmaHold[c][w * 4 + i];
    return v;
}

void resetChips(Board& b)
{
    b.cycles = 0;
    b.countOffset = 0;
    b.compare = 0;
    b.cause = 0;
    b.timerPending = false;
    b.status = 0;
    b.mem.assign(memTotal(b), 0);
    b.memCtrl = 0;
    b.ctrl0In = b.ctrl0Out = b.ctrl1Out = 0;
    b.rtcA = 0x26;
    b.rtcB = 6;
    b.rtcBroken = false;
    b.rtcValid = true;
    b.rtcSetting = false;
    b.eeProtected = b.eeStuck = b.eeLoading = b.eeProgramming = false;
    b.eeUnlock = 0;
    b.eePage.clear();
    b.eeWrites = 0;
    b.eePagePrograms = 0;
    std::memset(b.dmaCtrl, 0, sizeof b.dmaCtrl);
    std::memset(b.dmaAddr, 0, sizeof b.dmaAddr);
    std::memset(b.dmaHold, 0, sizeof b.dmaHold);
    std::memset(b.dmaEnd, 0, sizeof b.dmaEnd);
    b.dmaAlign = false;
    b.dma3Count = 0;
    b.dma3Done = false;
    b.dmaTiming = 0;
    std::memset(b.uRegs, 0, sizeof b.uRegs);
    b.uDiv = 0;
    b.uRx.clear();
    b.uThre = false;
}

} // namespace

void boardReset()
{
    cpuStopHostClock();
    Board& b = B();
    {
        std::lock_guard<std::recursive_mutex> lk(b.m);
        resetChips(b);
    }
    std::vector<std::function<void()>> resets;
    {
        std::lock_guard<std::mutex> lk(windowsLock);
        for (const MappedWindow& m : windows())
            if (m.w.reset)
                resets.push_back(m.w.reset);
    }
    for (auto& r : resets)
        r();
}

void regMapWindow(std::uint32_t base, std::uint32_t size, RegWindow window)
{
    std::lock_guard<std::mutex> lk(windowsLock);
    for (MappedWindow& m : windows()) {
        if (m.base == base) {
            m.size = size;
            m.w = std::move(window);
            return;
        }
    }
    windows().push_back({base, size, std::move(window)});
}

// ---- Register layer -------------------------------------------------------

std::uint32_t regRead(std::uint32_t a)
{
    if (RegWindow w; !isMemory(a) && windowOf(a, w))
        return w.read ? w.read(a) : 0;
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    accessCost(b);
    if (isMemory(a)) {
        unsigned char* p = memCell(b, physOf(a));
        if (!p || (physOf(a) & 3))
            return 0;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    if (a == 0xb0000004)
        return b.memCtrl;
    if (a == 0xb000005c)
        return b.dma3Count;
    if (a == 0xb0000064)
        return b.dmaTiming;
    if (a >= 0xb000001c && a <= 0xb000001f)
        return b.dmaCtrl[0xb000001f - a];
    for (int c = 0; c < 4; ++c) {
        if (a == 0xb0000024 + 8u * unsigned(c))
            return b.dmaAddr[c];
        if (a == 0xb0000100 + 8u * unsigned(c))
            return holdWord(b, c, 0);
        if (a == 0xb0000104 + 8u * unsigned(c))
            return holdWord(b, c, 1);
    }
    if (a == 0xb4000004)
        return b.ctrl0In;
    if (a == 0xb400000c)
        return b.ctrl1Out;
    if (a == 0xb40001f4)
        return 0;
    if (a >= 0xb4400004 && a < 0xb4400004 + 8 * 64 && (a - 0xb4400004) % 8 == 0)
        return rtcRead(b, int((a - 0xb4400004) / 8));
    if (a >= 0xb5000044 && a < 0xb5000044 + 8 * 8 && (a - 0xb5000044) % 8 == 0)
        return uartRead(b, int((a - 0xb5000044) / 8));
    if (a >= 0xb5800004 && a < 0xb5800004 + 8u * kEepromBytes && (a - 0xb5800004) % 8 == 0)
        return eeRead(b, int((a - 0xb5800004) / 8));
    return 0;
}

void regWrite(std::uint32_t a, std::uint32_t v)
{
    if (RegWindow w; !isMemory(a) && windowOf(a, w)) {
        if (w.write)
            w.write(a, v);
        return;
    }
    Board& b = B();
    if (a == 0xb000005c || a == 0xb0000064) {
        std::function<void()> hook;
        {
            std::lock_guard<std::recursive_mutex> lk(b.m);
            accessCost(b);
            if (a == 0xb000005c)
                b.dma3Count = v;
            else if (v & 1)
                b.dma3Done = false;
            hook = b.dma3Hook;
        }
        if (hook)
            hook();
        return;
    }
    std::lock_guard<std::recursive_mutex> lk(b.m);
    accessCost(b);
    std::uint8_t byte = static_cast<std::uint8_t>(v);
    if (isMemory(a)) {
        unsigned char* p = memCell(b, physOf(a));
        if (p && !(physOf(a) & 3)) {
            p[0] = std::uint8_t(v >> 24);
            p[1] = std::uint8_t(v >> 16);
            p[2] = std::uint8_t(v >> 8);
            p[3] = std::uint8_t(v);
        }
        return;
    }
    if (a == 0xb0000004) {
        // Raising bit 27 alone starts the alignment set-up of a transmit,
        // which ends at once; a new configuration is written whole.
        if ((v & (1u << 27)) && (v & 0xFFFFFF) == (b.memCtrl & 0xFFFFFF)) {
            b.dmaAlign = true;
            v &= ~(1u << 27);
        }
        b.memCtrl = v;
        return;
    }
    if (a >= 0xb000001c && a <= 0xb000001f) {
        b.dmaCtrl[0xb000001f - a] = byte;
        return;
    }
    for (int c = 0; c < 4; ++c) {
        if (a == 0xb0000024 + 8u * unsigned(c)) {
            b.dmaAddr[c] = v;
            b.dmaEnd[c] = 0;
            return;
        }
        for (int port = 0; port < 4; ++port) {
            if (a == 0xb0000104 + 0x100u * unsigned(port) + 8u * unsigned(c)) {
                b.dmaHold[c][port * 2] = std::uint8_t(v >> 8);
                b.dmaHold[c][port * 2 + 1] = std::uint8_t(v);
                return;
            }
        }
    }
    if (a == 0xb4000004) {
        bool wasEnabled = b.ctrl0Out & 0x400;
        b.ctrl0Out = v;
        if (wasEnabled && !(v & 0x400))
            eeStore(b);
        return;
    }
    if (a == 0xb400000c) {
        b.ctrl1Out = v;
        return;
    }
    if (a >= 0xb4400004 && a < 0xb4400004 + 8 * 64 && (a - 0xb4400004) % 8 == 0)
        return rtcWrite(b, int((a - 0xb4400004) / 8), byte);
    if (a >= 0xb5000044 && a < 0xb5000044 + 8 * 8 && (a - 0xb5000044) % 8 == 0)
        return uartWrite(b, int((a - 0xb5000044) / 8), byte);
    if (a >= 0xb5800004 && a < 0xb5800004 + 8u * kEepromBytes && (a - 0xb5800004) % 8 == 0)
        return eeWrite(b, int((a - 0xb5800004) / 8), byte);
}

// ---- Processor ------------------------------------------------------------

std::uint32_t cpuCause()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    syncHost(b);
    return b.cause | (b.timerPending ? kCauseIP7 : 0);
}

void cpuSetCause(std::uint32_t v)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.cause = (b.cause & ~0x300u) | (v & 0x300u);
    kick(b);
}

void cpuRaise(std::uint32_t lines)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.cause |= lines & 0x7F00u;
    kick(b);
}

void cpuLower(std::uint32_t lines)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.cause &= ~(lines & 0x7F00u);
}

std::uint32_t cpuStatus()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.status;
}

void cpuSetStatus(std::uint32_t v)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.status = v;
    kick(b);
}

std::uint32_t cpuCount()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    syncHost(b);
    countReadHere = countOf(b);
    return countReadHere;
}

void cpuSetCount(std::uint32_t v)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    syncHost(b);
    b.countOffset = v - static_cast<std::uint32_t>(b.cycles);
    countReadHere = v;
    kick(b);
}

std::uint32_t cpuCompare()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.compare;
}

void cpuSetCompare(std::uint32_t v)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    std::uint32_t read = countReadHere;
    syncHost(b);
    b.compare = v;
    b.timerPending = false;
    // On the board a compare value is written a few instructions after the
    // count it is reckoned from was read.  On the host any span of time may
    // pass between the two, and the count runs on with it: a compare the
    // count passed meanwhile is one the board reached with the count still
    // short of it, so its interrupt is due now, not once the count wraps
    // (2^32 counts, some 86 s at 50 MHz, with no tick).
    if (b.hostClock && v != read && v - read <= countOf(b) - read)
        b.timerPending = true;
    kick(b);
}

int cpuRate()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.rate;
}

void cpuSetRate(int r)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    syncHost(b);
    if (r > 0)
        b.rate = r;
    b.hostBase = std::chrono::steady_clock::now();
    b.hostBaseCycles = b.cycles;
    kick(b);
}

void cpuSetEntry(InterruptEntry entry)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.entry = std::move(entry);
    kick(b);
}

void cpuPoll()
{
    static thread_local bool inEntry = false;
    if (inEntry)
        return; // an interrupt routine's own register accesses
    Board& b = B();
    for (;;) {
        InterruptEntry entry;
        {
            std::lock_guard<std::recursive_mutex> lk(b.m);
            syncHost(b);
            std::uint32_t pending = (b.cause | (b.timerPending ? kCauseIP7 : 0)) & b.status & 0xFF00u;
            if (!pending || !(b.status & 1) || !b.entry)
                return;
            entry = b.entry;
        }
        bool served = false;
        // Only while the routine runs: the switch of tasks after it may
        // run another task that polls.
        intRun([&] {
            inEntry = true;
            served = entry();
            inEntry = false;
        });
        if (!served)
            return;
    }
}

void cpuAdvance(std::uint32_t counts)
{
    Board& b = B();
    {
        std::lock_guard<std::recursive_mutex> lk(b.m);
        advanceTo(b, b.cycles + counts);
    }
    cpuPoll();
}

void cpuRun(std::uint64_t counts)
{
    Board& b = B();
    std::uint64_t end;
    {
        std::lock_guard<std::recursive_mutex> lk(b.m);
        end = b.cycles + counts;
    }
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lk(b.m);
            if (b.cycles >= end)
                break;
            std::uint32_t toMatch = b.compare - countOf(b);
            std::uint64_t step = toMatch ? toMatch : (1ull << 32);
            advanceTo(b, std::min(end, b.cycles + step));
        }
        cpuPoll();
    }
}

void cpuStartHostClock()
{
    Board& b = B();
    {
        std::lock_guard<std::recursive_mutex> lk(b.m);
        if (b.hostClock)
            return;
        b.hostClock = true;
        b.hostBase = std::chrono::steady_clock::now();
        b.hostBaseCycles = b.cycles;
    }
    // The thread must be stopped before the program's statics go away.
    static const bool stopAtExit = std::atexit([] { cpuStopHostClock(); }) == 0;
    (void)stopAtExit;
    b.clockStop = false;
    if (b.restPipe[0] < 0 && ::pipe2(b.restPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        b.restPipe[0] = b.restPipe[1] = -1;
    b.clockThread = std::thread([&b] {
        while (!b.clockStop) {
            cpuPoll();
            std::chrono::nanoseconds restFor = restLength(b);
            std::unique_lock<std::recursive_mutex> lk(b.m);
            if (b.clockStop)
                break;
            b.kicked = false;
            syncHost(b);
            // Nothing waits on the timer: rest, unless a line is pending
            // (served at once or as soon as it is unmasked).
            if (restFor.count() > 0 && !b.kicked && !(b.cause & 0xFF00u)) {
                int terminal = b.restOnKeys && !b.uDevice ? b.uRead : -1;
                lk.unlock();
                rest(b, restFor, terminal);
                lk.lock();
                syncHost(b, true);
                continue;
            }
            b.wake.wait_for(lk, clockSleep(b), [&b] { return b.kicked; });
        }
    });
}

void cpuStopHostClock()
{
    Board& b = B();
    if (b.clockThread.joinable()) {
        {
            std::lock_guard<std::recursive_mutex> lk(b.m);
            b.clockStop = true;
            kick(b);
        }
        b.clockThread.join();
    }
    std::lock_guard<std::recursive_mutex> lk(b.m);
    syncHost(b);
    b.hostClock = false;
}

void cpuSetRestHook(std::function<std::chrono::nanoseconds()> hook)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.restHook = std::move(hook);
    kick(b);
}

void cpuWake() { postWake(B()); }

void cpuRestWakesOnKeys(bool on)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.restOnKeys = on;
    kick(b);
}

void cpuHostAway(std::chrono::nanoseconds span)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.hostBase -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
    kick(b);
}

// ---- Memory ---------------------------------------------------------------

void memSetModules(int bank0MB, int bank1MB)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.modules[0] = bank0MB < 0 ? 0 : bank0MB;
    b.modules[1] = bank1MB < 0 ? 0 : bank1MB;
    b.mem.clear();
}

unsigned char* memPhys(std::uint32_t address, std::uint32_t length)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    if (address < kCached)
        return nullptr;
    std::uint32_t phys = physOf(address);
    memEnsure(b);
    if (phys >= memTotal(b) || length > memTotal(b) - phys)
        return nullptr;
    return &b.mem[phys];
}

// ---- Control registers ------------------------------------------------------

void ctrl0SetInputs(std::uint32_t v)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.ctrl0In = v;
}

void ctrl0SetInputBits(std::uint32_t mask, bool on)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.ctrl0In = on ? (b.ctrl0In | mask) : (b.ctrl0In & ~mask);
}

std::uint32_t ctrl0Written()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.ctrl0Out;
}

std::uint32_t ctrl1Written()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.ctrl1Out;
}

std::uint32_t memCtrl()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.memCtrl;
}

// ---- Real-time clock ------------------------------------------------------

void rtcSetFile(const std::string& hostPath)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.rtcImage.setPath(hostPath);
}

const std::string& rtcFile() { return B().rtcImage.path(); }

void rtcSetPeriodicBroken(bool broken)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.rtcBroken = broken;
}

void rtcSetValid(bool valid)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.rtcValid = valid;
}

// ---- EEPROM ---------------------------------------------------------------

void eepromChipSetFile(const std::string& hostPath)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.eeImage.setPath(hostPath);
    b.eeDirty = false;
}

const std::string& eepromChipFile() { return B().eeImage.path(); }

void eepromChipSetProtected(bool on)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.eeProtected = on;
}

void eepromChipSetStuck(bool stuck)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.eeStuck = stuck;
}

long eepromChipByteWrites()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.eeWrites;
}

long eepromChipPagePrograms()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.eePagePrograms;
}

// ---- DMA ------------------------------------------------------------------

void dmaDeliver(int c, const unsigned char* bytes, int n)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    if (c < 0 || c > 3 || !(b.dmaCtrl[c] & 0x20))
        return;
    std::uint32_t unit = b.dmaAddr[c] & 0x1FFFFFF8u;
    std::uint32_t got = b.dmaAddr[c] & 7u;
    for (int i = 0; i < n; ++i) {
        b.dmaHold[c][got++] = bytes[i];
        if (got == 8) {
            memEnsure(b);
            if (unit + 8 <= memTotal(b))
                std::memcpy(&b.mem[unit], b.dmaHold[c], 8);
            unit += 8;
            got = 0;
        }
    }
    b.dmaAddr[c] = unit | got;
}

int dmaTake(int c, unsigned char* bytes, int n)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    if (c < 0 || c > 3 || !(b.dmaCtrl[c] & 0x20) || n <= 0)
        return 0;
    memEnsure(b);
    std::uint32_t at = physOf(b.dmaAddr[c]);
    if (at >= memTotal(b))
        return 0;
    int got = int(std::min<std::uint32_t>(std::uint32_t(n), memTotal(b) - at));
    std::memcpy(bytes, &b.mem[at], std::size_t(got));
    b.dmaAddr[c] = (b.dmaAddr[c] & ~0x1FFFFFFFu) | (at + std::uint32_t(got));
    return got;
}

std::uint32_t memAddressOf(const void* p, std::uint32_t length)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    memEnsure(b);
    auto* c = static_cast<const unsigned char*>(p);
    if (!c || b.mem.empty() || c < b.mem.data() || c >= b.mem.data() + b.mem.size() ||
        length > std::size_t(b.mem.data() + b.mem.size() - c))
        return 0;
    return kUncached | std::uint32_t(c - b.mem.data());
}

void dmaSetLength(int c, std::uint32_t length)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    if (c >= 0 && c <= 3)
        b.dmaEnd[c] = (b.dmaAddr[c] & 0x1FFFFFFFu) + length;
}

std::uint32_t dmaRoom(int c)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    if (c < 0 || c > 3)
        return 0;
    if (!b.dmaEnd[c])
        return 0xFFFFFFFFu;
    std::uint32_t at = b.dmaAddr[c] & 0x1FFFFFFFu;
    return at < b.dmaEnd[c] ? b.dmaEnd[c] - at : 0;
}

int dma3Deliver(const unsigned char* bytes, int n)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    if (!(b.dmaCtrl[3] & 0x20) || b.dma3Count == 0 || n <= 0)
        return 0;
    int k = int(std::min<std::uint32_t>(b.dma3Count, std::uint32_t(n)));
    dmaDeliver(3, bytes, k);
    b.dma3Count -= std::uint32_t(k);
    if (b.dma3Count == 0)
        b.dma3Done = true;
    return k;
}

bool dma3Completed()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.dma3Done;
}

void dma3SetWriteHook(std::function<void()> hook)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.dma3Hook = std::move(hook);
}

void dmaSetTimingWord(std::uint32_t value)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.dmaTiming = value;
}

bool dmaAlignmentSetUpRan()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.dmaAlign;
}

// ---- UART -----------------------------------------------------------------

void uartSetFarSide(int readFd, int writeFd)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.uRead = readFd;
    b.uWrite = writeFd;
}

void uartSetFarDevice(std::function<int(std::uint8_t)> device)
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    b.uDevice = std::move(device);
}

std::uint16_t uartDivisor()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.uDiv;
}

std::uint8_t uartLineControl()
{
    Board& b = B();
    std::lock_guard<std::recursive_mutex> lk(b.m);
    return b.uRegs[3];
}

} // namespace sim
