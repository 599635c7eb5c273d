/*
 * Carries bytes from a host-side queue into one of two simulated parallel ports and derives the
 * port's interrupt from its state. Bytes join the queue through parallelHostSend or from a thread
 * that reads a named pipe; parallelHostStep then moves them through take() into the chip's FIFO,
 * the one-byte latch or DMA channel 3. One Port object holds all the state, and its mutex is given
 * back before cpuPoll runs, because an interrupt routine reads registers that take the same mutex.
 * parallelInstall chooses which port is on the bus.
 */
#include "platform/parallelPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/sim.h"

namespace sim {
namespace {

constexpr std::uint32_t kLineIP5 = 0x2000;
// Checked before a read and not after it, so a queue of 65535 bytes can still grow by one
// 4096-byte read to 69631.
constexpr std::size_t kFifoReadLimit = 65536; // host bytes held before the pipe's writer waits

// The mutex guards the fields except feeder and feederStop, which stopFeeder must use without it:
// the thread takes the mutex itself, and joining it under the lock would hang.
struct Port {
    std::mutex m;
    ParallelPortKind kind = ParallelPortKind::None;
    std::deque<std::uint8_t> host; // bytes the host still has to send

    // chip
    std::uint8_t dcr = 0, ier = 0, isr = 0, pcr = 0, scr = 0;
    std::uint8_t rfifoThreshold = 0, sfifoThreshold = 0;
    std::uint8_t dsr = 0x0E; // nAutoFd, nInit, nSelectIn high
    std::uint8_t rdr = 0, cvr = 0;
    std::deque<std::uint8_t> fifo;

    // latch
    bool latchFull = false;
    // Keeps its value after a read; latchFull tells whether the byte is still a new one.
    std::uint8_t latch = 0;

    // the pipe
    std::string fifoPath;
    int fifoFd = -1;
    std::thread feeder;
    std::atomic<bool> feederStop{false};
};

Port& P()
{
    static Port* p = new Port; // the feeder thread may outlive the statics
    return *p;
}

// An edge counts once its enable bit is set too: isr 0x09 with ier 0x08 is pending, with ier 0x02
// it is not.
bool chipIrq(Port& p) { return (p.isr & p.ier & 0x0F) != 0; }

// Sets the pending bits and the interrupt line from the port's state.
void updateLines(Port& p)
{
    std::uint32_t ctrl0 = ctrl0Written(), ctrl1 = ctrl1Written();
    bool done = dma3Completed();
    bool raise = false;
    if (p.kind == ParallelPortKind::Chip) {
        bool irq = chipIrq(p);
        ctrl0SetInputBits(0x20, irq);
        // Active low for the chip: the bit goes clear when channel 3 has completed.
        ctrl0SetInputBits(0x40, !done);
        raise = (irq && (ctrl1 & 0x08)) || (done && (ctrl1 & 0x10));
    } else if (p.kind == ParallelPortKind::Latch) {
        // The latch gives the same two bits other meanings: 0x40 is now the waiting byte and 0x20
        // the DMA completion.
        ctrl0SetInputBits(0x40, p.latchFull);
        ctrl0SetInputBits(0x20, done && (ctrl0 & 0x10));
        raise = (p.latchFull && (ctrl1 & 0x08)) || (done && (ctrl0 & 0x10));
    }
    // The line is worked out afresh from both causes, so a repeated call is harmless and clearing
    // one cause can't drop an interrupt the other still needs.
    if (raise)
        cpuRaise(kLineIP5);
    else
        cpuLower(kLineIP5);
}

// Moves FIFO bytes to channel 3 while the chip's request is routed to it.
void drainFifo(Port& p)
{
    if (p.kind != ParallelPortKind::Chip || p.fifo.empty() || !(ctrl0Written() & 0x40))
        return;
    while (!p.fifo.empty()) {
        std::uint8_t b = p.fifo.front();
        // The byte is popped after the channel has taken it, so a refused byte stays at the front
        // and order is kept.
        if (dma3Deliver(&b, 1) != 1)
            break;
        p.fifo.pop_front();
    }
}

// Takes host bytes the port accepts now: how many, and whether one of them
// waits for an interrupt routine to take it.
std::size_t take(Port& p, bool* needsService)
{
    *needsService = false;
    std::size_t n = 0;
    if (p.kind == ParallelPortKind::Chip) {
        drainFifo(p);
        // Draining after each push lets one call pass more than the FIFO holds. With 50 bytes
        // waiting and a channel that takes 30, those 30 go through, 16 stay in the FIFO and 4 stay
        // with the host.
        while (!p.host.empty() && !(p.dcr & 0x80) && int(p.fifo.size()) < kParallelChipFifo) {
            p.fifo.push_back(p.host.front());
            p.host.pop_front();
            ++n;
            drainFifo(p);
        }
    } else if (p.kind == ParallelPortKind::Latch) {
        std::uint32_t ctrl0 = ctrl0Written(), ctrl1 = ctrl1Written();
        if (!(ctrl1 & 0x800))
            return 0; // off line: the host waits
        // In DMA mode the bytes bypass the latch, so no interrupt routine has to run between them.
        if (ctrl0 & 0x10) {
            while (!p.host.empty()) {
                std::uint8_t b = p.host.front();
                if (dma3Deliver(&b, 1) != 1)
                    break;
                p.host.pop_front();
                ++n;
            }
        } else if ((ctrl1 & 0x08) && !p.latchFull && !p.host.empty()) {
            p.latch = p.host.front();
            p.host.pop_front();
            p.latchFull = true;
            *needsService = true;
            n = 1;
        }
    }
    // A delivery may have completed the channel, so the lines are recomputed even when no
    // interrupt byte was latched.
    updateLines(p);
    return n;
}

// ---- chip registers ----------------------------------------------------------

std::uint32_t chipRead(std::uint32_t a)
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    // Registers lie 8 bytes apart: offset 0x20 from the base is register 4.
    int r = int((a - kParallelChipBase) / 8);
    // Bit 0x80 of register 5 switches registers 1, 2 and 4 to their second meaning on a read.
    bool alt = p.pcr & 0x80;
    switch (r) {
    case 0:
        // Reading register 0 takes the byte out of the FIFO. With the FIFO empty it gives the byte
        // last strobed by parallelHostStrobe and may be repeated.
        if (!p.fifo.empty()) {
            std::uint8_t b = p.fifo.front();
            p.fifo.pop_front();
            return b;
        }
        return p.rdr;
    case 1: return alt ? p.rfifoThreshold : p.dcr;
    case 2: return alt ? p.sfifoThreshold : p.dsr;
    case 3: return p.ier;
    case 4: return alt ? p.cvr : p.isr;
    case 5: return p.pcr;
    case 6: return std::uint32_t(p.fifo.size());
    case 7: return p.scr & 0x7F;
    default: return 0;
    }
}

void chipWrite(std::uint32_t a, std::uint32_t v)
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    int r = int((a - kParallelChipBase) / 8);
    auto byte = static_cast<std::uint8_t>(v);
    bool alt = p.pcr & 0x80;
    switch (r) {
    case 1:
        if (alt)
            p.rfifoThreshold = byte;
        else
            p.dcr = byte & ~0x02; // a reset is done at once
        break;
    case 2:
        if (alt)
            p.sfifoThreshold = byte;
        break;
    case 3: p.ier = byte; break;
    case 4:
        // For example, isr 0x0B written with 0xFE becomes 0x0A; a bit written as 1 is left as it
        // was, so it can't be set from here.
        if (!alt)
            p.isr &= byte; // bits written as 0 are cleared
        break;
    case 5: p.pcr = byte; break;
    case 6: break;
    case 7: p.scr = byte & 0x7F; break;
    default: break;
    }
    // A write to ier or isr can start or end an interrupt cause, so the line has to follow at
    // once.
    updateLines(p);
}

std::uint32_t latchRead(std::uint32_t)
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    std::uint8_t b = p.latch;
    // Emptying the latch lets the next byte in and drops its interrupt; the line can stay up for a
    // DMA completion.
    p.latchFull = false;
    updateLines(p);
    return b;
}

// The port kind, the pipe and its thread survive a reset. The host lines go back to high by direct
// assignment, so no edge is latched for them.
void resetPort()
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    p.host.clear();
    p.dcr = p.ier = p.isr = p.pcr = p.scr = 0;
    p.rfifoThreshold = p.sfifoThreshold = 0;
    p.dsr = 0x0E;
    p.rdr = p.cvr = 0;
    p.fifo.clear();
    p.latchFull = false;
    p.latch = 0;
}

// Runs after a write to channel 3: a newly armed channel may now accept bytes held in the FIFO,
// and its completion state may have changed. It locks the port, so the caller must not hold the
// mutex.
void dma3Written()
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    drainFifo(p);
    updateLines(p);
}

// ---- the pipe ----------------------------------------------------------------

void feederLoop()
{
    Port& p = P();
    unsigned char buf[4096];
    while (!p.feederStop) {
        bool roomy;
        int fd;
        {
            std::lock_guard<std::mutex> lk(p.m);
            roomy = p.host.size() < kFifoReadLimit;
            fd = p.fifoFd;
        }
        if (roomy && fd >= 0) {
            pollfd pf{fd, POLLIN, 0};
            // A zero timeout keeps a silent pipe from holding up bytes that are already queued.
            // The descriptor stays valid outside the lock because stopFeeder joins this thread
            // before closing it.
            if (::poll(&pf, 1, 0) == 1 && (pf.revents & POLLIN)) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> lk(p.m);
                    p.host.insert(p.host.end(), buf, buf + n);
                }
            }
        }
        // Called even when the pipe gave nothing, since the port may have become ready for older
        // bytes; the thread sleeps when none was taken.
        if (parallelHostStep() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Does nothing harmful without a running feeder, so parallelSetFifo can call it first in any case.
void stopFeeder()
{
    Port& p = P();
    if (p.feeder.joinable()) {
        p.feederStop = true;
        p.feeder.join();
    }
    std::lock_guard<std::mutex> lk(p.m);
    if (p.fifoFd >= 0)
        ::close(p.fifoFd);
    p.fifoFd = -1;
    p.fifoPath.clear();
}

} // namespace

void parallelInstall(ParallelPortKind kind)
{
    {
        Port& p = P();
        std::lock_guard<std::mutex> lk(p.m);
        p.kind = kind;
    }
    resetPort();
    // An empty function takes the hook off when no port is installed.
    dma3SetWriteHook(kind == ParallelPortKind::None ? std::function<void()>() : dma3Written);
    RegWindow off{};
    RegWindow chip{chipRead, chipWrite, resetPort};
    RegWindow latch{latchRead, nullptr, resetPort};
    // Both windows are mapped on every call, the unwanted one with empty handlers, so a change of
    // kind leaves no old registers behind.
    regMapWindow(kParallelChipBase, 8 * 8, kind == ParallelPortKind::Chip ? chip : off);
    regMapWindow(kParallelLatch, 4, kind == ParallelPortKind::Latch ? latch : off);
}

ParallelPortKind parallelInstalled()
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    return p.kind;
}

void parallelHostSend(const void* bytes, std::size_t n)
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    auto* b = static_cast<const std::uint8_t*>(bytes);
    p.host.insert(p.host.end(), b, b + n);
}

std::size_t parallelHostWaiting()
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    return p.host.size();
}

// Ends when take() asks for no service. If the routine leaves the latch full, the next take()
// moves nothing and the loop stops instead of spinning; three bytes that are each read give
// 1+1+1+0 = 3.
std::size_t parallelHostStep()
{
    Port& p = P();
    std::size_t total = 0;
    for (;;) {
        bool service = false;
        std::size_t n;
        {
            std::lock_guard<std::mutex> lk(p.m);
            n = take(p, &service);
        }
        total += n;
        cpuPoll();
        if (!service)
            return total;
    }
}

bool parallelSetFifo(const std::string& path, std::string* message)
{
    // The old pipe is given up before the new path is checked, so a failure leaves no pipe at all.
    stopFeeder();
    if (path.empty())
        return true;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            if (message)
                *message = path + ": cannot make the pipe: " + std::strerror(errno);
            return false;
        }
    } else if (!S_ISFIFO(st.st_mode)) {
        if (message)
            *message = path + ": not a named pipe";
        return false;
    }
    // Opened for writing too, so that a writer's close is no end of file.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (message)
            *message = path + ": " + std::strerror(errno);
        return false;
    }
    Port& p = P();
    {
        std::lock_guard<std::mutex> lk(p.m);
        p.fifoFd = fd;
        p.fifoPath = path;
    }
    // stopFeeder leaves the flag set; a thread started before this line could end at once.
    p.feederStop = false;
    p.feeder = std::thread(feederLoop);
    return true;
}

void parallelHostSetLines(bool nSelectIn, bool nAutoFd, bool nInit)
{
    Port& p = P();
    {
        std::lock_guard<std::mutex> lk(p.m);
        std::uint8_t now = std::uint8_t((nAutoFd ? 0x02 : 0) | (nInit ? 0x04 : 0) | (nSelectIn ? 0x08 : 0));
        // The exclusive-or finds the lines that changed, in either direction: from 0x0E to 0x0C it
        // latches 0x02. It must run before dsr takes the new levels.
        p.isr |= std::uint8_t((now ^ p.dsr) & 0x0E);
        p.dsr = std::uint8_t((p.dsr & ~0x0E) | now);
        updateLines(p);
    }
    cpuPoll();
}

void parallelHostStrobe(std::uint8_t byte)
{
    Port& p = P();
    {
        std::lock_guard<std::mutex> lk(p.m);
        p.rdr = byte;
        // A default answer for the request byte, set before the interrupt is served so that the
        // routine can replace it through parallelChipSetCvr.
        p.cvr = byte == 0x00 ? 0x08 : byte == 0x01 ? 0x10 : 0;
        p.isr |= 0x01;
        updateLines(p);
    }
    cpuPoll();
}

std::uint8_t parallelChipLines()
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    return p.dcr;
}

void parallelChipSetCvr(std::uint8_t value)
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    p.cvr = value;
}

std::size_t parallelChipFifoCount()
{
    Port& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    return p.fifo.size();
}

} // namespace sim
