/*
 * Runs the controller from two sides: CPU writes to the register carry out commands, and a reader
 * thread takes datagrams from the segment's socket. Completed commands go to the events queue and
 * frames to the rx queue, and both sides call presentNext, which raises the interrupt line for one
 * event at a time. The acknowledge command drops that event and presents the next. One mutex
 * guards this state; it is given up while the reader thread is joined and before cpuPoll is
 * called. The chip is on the cable only once a folder is set and an address is set up.
 */
#include "platform/etherChip.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/etherSegment.h"

namespace sim {
namespace {

constexpr std::uint32_t kLine = 0x0800;
constexpr int kRxChannel = 0;
constexpr int kTxChannel = 1;
constexpr int kMaxFrame = 1514;     // the longest frame the chip sends
constexpr int kMaxReceive = 2048;   // longer datagrams are not frames: dropped
constexpr int kRxQueue = 64;        // frames the chip holds before it misses one
constexpr int kDumpBytes = 86;

// Transmit status (high byte: 0x20 OK, 0x04 lost carrier; low: 0x10 too long).
constexpr std::uint16_t kTxOk = 0x2000;
constexpr std::uint16_t kTxLostCarrier = 0x0400;
constexpr std::uint16_t kTxTooLong = 0x0010;
// Receive status.
constexpr std::uint16_t kRxOk = 0x2000;
constexpr std::uint16_t kRxAddressMatch = 0x0002;
constexpr std::uint16_t kRxNoMatch = 0x0004; // a group address
constexpr std::uint16_t kRxShort = 0x0080;

// Status register 0 returns these values. Only an end of frame carries a byte count, and only it
// and a transmit carry a status; the other events are queued with zeros.
enum Event : std::uint8_t {
    kEvSetup = 1,
    kEvConfigure = 2,
    kEvTransmit = 4,
    kEvDump = 6,
    kEvDiagnosed = 7,
    kEvEndOfFrame = 8,
};

struct Pending {
    std::uint8_t code;
    std::uint16_t status;
    std::uint16_t count;
};

struct Chip {
    std::mutex m;
    std::condition_variable changed;

    // register
    long writes = 0;
    std::uint8_t last = 0;
    // Register number 0..3; presenting an event puts it back to 0.
    int selected = 0;
    bool highNext = false;
    std::deque<Pending> events; // the first is presented while the line is up
    // True from cpuRaise until the acknowledge or a reset; events is not empty while it is set.
    bool lineUp = false;

    // state
    unsigned char address[6] = {};
    unsigned char config[16] = {};
    bool receiving = false;
    // Filled only while receiving is on. Frames wait here without check sequence, count or status,
    // which presentNext appends.
    std::deque<std::vector<unsigned char>> rx;
    long sent = 0, received = 0, missed = 0;

    // cable
    std::string folder;
    EtherSegmentPort port;
    PcapWriter pcap;
    std::thread reader;
    // The pipe that ends the reader's endless poll: stopReader writes to [1], the reader watches
    // [0].
    int wake[2] = {-1, -1};
    // Covers the moment when a frame has left the socket but is in neither queue yet, so that
    // etherChipWaitIdle does not take the chip for idle.
    bool readerBusy = false;
};

Chip& C()
{
    // Never deleted, so a reader still running at exit never meets the destructor of a joinable
    // std::thread, which would end the program with std::terminate.
    static Chip* c = new Chip; // outlives the program's other statics
    return *c;
}

// The CRC-32 of Ethernet's frame check sequence, bit by bit with the reflected polynomial. The
// inner mask is all ones when the low bit is set and zero otherwise, which saves a branch. The
// text "123456789" gives 0xCBF43926.
std::uint32_t crc32(const unsigned char* p, int n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A parameter block or frame from the transmit channel: its count, then
// that many bytes (at most max); false when the channel gives nothing.
bool fetchBlock(std::vector<unsigned char>& out, int max, int* count)
{
    unsigned char n[2];
    if (dmaTake(kTxChannel, n, 2) != 2)
        return false;
    *count = (n[0] << 8) | n[1];
    // A count above max returns true with an empty block and the bytes left in the channel, so
    // callers must check *count before using the block. A transmit count of 1515, for instance,
    // comes back as 1515 with no data.
    out.assign(std::size_t(*count > max ? 0 : *count), 0);
    if (*count > max)
        return true;
    return dmaTake(kTxChannel, out.data(), *count) == *count;
}

// Presents the next event when none is: a command's completion first, else
// the next received frame, written to memory now.  Under the chip's lock.
void presentNext(Chip& c)
{
    while (!c.lineUp) {
        if (c.events.empty() && c.receiving && !c.rx.empty()) {
            std::vector<unsigned char> f = std::move(c.rx.front());
            c.rx.pop_front();
            int n = int(f.size());
            // The count covers the frame, 4 check bytes and the count itself; step is the whole
            // space in memory. A 61-byte frame has count 67, padded to 68, and step 70: 61 + 4 + 2
            // + 1 filler + 2 status bytes.
            int count = n + 6;
            int step = ((count + 1) & ~1) + 2;
            // Checked before anything is delivered, so a frame is written whole or not at all. The
            // loop then tries the next queued frame, which may be shorter.
            if (dmaRoom(kRxChannel) < std::uint32_t(step)) {
                ++c.missed; // the channel ends before the frame would
                continue;
            }
            // 60 bytes is the shortest Ethernet frame without its check sequence. A 60-byte frame
            // to this station gets 0x2002, one to a group address 0x2004, and a 50-byte frame to
            // this station 0x0082.
            std::uint16_t status = n < 60 ? kRxShort : kRxOk;
            if (!etherIsGroup(f.data()))
                status |= kRxAddressMatch;
            else
                status |= kRxNoMatch;
            std::uint32_t fcs = crc32(f.data(), n);
            f.push_back(std::uint8_t(fcs));
            f.push_back(std::uint8_t(fcs >> 8));
            f.push_back(std::uint8_t(fcs >> 16));
            f.push_back(std::uint8_t(fcs >> 24));
            f.push_back(std::uint8_t(count));
            f.push_back(std::uint8_t(count >> 8));
            if (count & 1)
                f.push_back(0);
            f.push_back(std::uint8_t(status));
            f.push_back(std::uint8_t(status >> 8));
            dmaDeliver(kRxChannel, f.data(), int(f.size()));
            ++c.received;
            c.events.push_back({kEvEndOfFrame, status, std::uint16_t(count)});
        }
        if (c.events.empty())
            return;
        c.lineUp = true;
        // Each event starts at the low byte of register 0, so an interrupt handler can read the
        // event code without choosing a register first.
        c.selected = 0;
        c.highNext = false;
        cpuRaise(kLine);
    }
}

// Ends the reader thread and returns with the lock held again. The lock must be open during the
// join because the reader takes it on its way round the loop; callers must expect the chip's state
// to have changed meanwhile.
void stopReader(Chip& c, std::unique_lock<std::mutex>& lk)
{
    if (!c.reader.joinable())
        return;
    char b = 1;
    (void)!::write(c.wake[1], &b, 1);
    // Moved out before unlocking, so another caller that gets the lock finds no joinable reader
    // and does not join it twice.
    std::thread t = std::move(c.reader);
    lk.unlock();
    t.join();
    lk.lock();
    ::close(c.wake[0]);
    ::close(c.wake[1]);
    c.wake[0] = c.wake[1] = -1;
}

void readerMain()
{
    Chip& c = C();
    int fd, wake;
    {
        std::lock_guard<std::mutex> lk(c.m);
        fd = c.port.fd();
        wake = c.wake[0];
    }
    // Room for what a capture keeps of a datagram: longer ones are not
    // frames the chip takes, but the capture shows them as they came.
    std::vector<unsigned char> buf(kPcapSnapLength);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        {
            // Set before the datagram is taken out of the socket, and cleared only after cpuPoll
            // has returned.
            std::lock_guard<std::mutex> lk(c.m);
            c.readerBusy = true;
        }
        int full = 0;
        int n = c.port.receive(buf.data(), int(buf.size()), 0, &full);
        bool serve = false;
        {
            std::lock_guard<std::mutex> lk(c.m);
            if (n >= 0) {
                // The capture comes before the filter, so it also shows datagrams the chip
                // ignores.
                c.pcap.write(buf.data(), n, full);
                bool mine = n >= 6 && (etherIsGroup(buf.data()) || std::memcmp(buf.data(), c.address, 6) == 0);
                // Ignored datagrams count as neither received nor missed: a 3000-byte one appears
                // only in the capture. The test of n >= 6 keeps the address comparison within the
                // received bytes.
                if (full > kMaxReceive || n < 14 || !mine) {
                    // not a frame this chip takes
                } else if (!c.receiving || int(c.rx.size()) >= kRxQueue) {
                    ++c.missed;
                } else {
                    c.rx.emplace_back(buf.begin(), buf.begin() + n);
                    presentNext(c);
                    serve = c.lineUp;
                }
            }
        }
        // Called with the lock released: a register access made from within cpuPoll would lock the
        // same mutex, which is not recursive.
        if (serve)
            cpuPoll();
        {
            std::lock_guard<std::mutex> lk(c.m);
            c.readerBusy = false;
        }
        c.changed.notify_all();
    }
}

// Joins the segment under the set-up address (leaving it first when the
// address changed).  Under the chip's lock.
void joinSegment(Chip& c, std::unique_lock<std::mutex>& lk)
{
    if (c.folder.empty())
        return;
    stopReader(c, lk);
    std::string error;
    // Opening closes the port's earlier binding first, so a failure here leaves the chip without a
    // cable and transmits end with lost carrier.
    if (!c.port.open(c.folder, c.address, &error)) {
        std::fprintf(stderr, "Ethernet: %s; the controller is off the cable\n", error.c_str());
        return;
    }
    if (::pipe(c.wake) != 0) {
        c.port.close();
        return;
    }
    // The new thread first waits for the lock held here, so it reads the socket and pipe
    // descriptors only once they are in place.
    c.reader = std::thread(readerMain);
}

// A command byte.  Under the chip's lock.
void command(Chip& c, std::unique_lock<std::mutex>& lk, std::uint8_t byte)
{
    ++c.writes;
    c.last = byte;
    if (byte == 0x80) { // acknowledge: the presented event is done
        // An acknowledge with the line down removes nothing. The line is lowered before
        // presentNext, which raises it again when more is waiting.
        if (c.lineUp && !c.events.empty())
            c.events.pop_front();
        c.lineUp = false;
        cpuLower(kLine);
        presentNext(c);
        return;
    }
    // Matches 0x00, 0x20, 0x40 and 0x60, giving registers 0 to 3. It queues no event and leaves
    // the line alone.
    if ((byte & 0x9F) == 0) { // choose the status register for the next reads
        c.selected = byte >> 5;
        c.highNext = false;
        return;
    }
    std::vector<unsigned char> block;
    int count = 0;
    switch (byte) {
    // Drops queued work and stops reception without an event of its own. The address, the
    // configuration and the place on the segment stay, unlike in resetChip.
    case 0x1E: // reset
        c.events.clear();
        c.rx.clear();
        c.receiving = false;
        if (c.lineUp)
            cpuLower(kLine);
        c.lineUp = false;
        return;
    case 0x12:
        if (fetchBlock(block, 16, &count) && count > 0 && count <= 16)
            std::memcpy(c.config, block.data(), block.size());
        c.events.push_back({kEvConfigure, 0, 0});
        break;
    case 0x11:
        if (fetchBlock(block, 6, &count) && count == 6) {
            // Setting up the same address again keeps the open socket and the datagrams waiting in
            // it. A closed port is tried again even for the same address.
            bool same = std::memcmp(c.address, block.data(), 6) == 0 && c.port.isOpen();
            std::memcpy(c.address, block.data(), 6);
            if (!same)
                joinSegment(c, lk);
        }
        c.events.push_back({kEvSetup, 0, 0});
        break;
    case 0x14: {
        std::uint16_t status = kTxLostCarrier;
        if (!fetchBlock(block, kMaxFrame, &count) || count > kMaxFrame) {
            status = kTxTooLong;
        } else if (c.port.isOpen()) {
            // The number of stations reached is ignored: as on a cable, sending to nobody still
            // ends with OK. The send does not wait for a full peer, so the chip's lock is not held
            // for one.
            c.port.send(block.data(), count);
            c.pcap.write(block.data(), count, count);
            ++c.sent;
            status = kTxOk;
        }
        c.events.push_back({kEvTransmit, status, 0});
        break;
    }
    case 0x06: {
        unsigned char dump[kDumpBytes] = {};
        // The dump holds the configuration in bytes 0..15 and the address in 16..21; the rest is
        // zero.
        std::memcpy(dump, c.config, sizeof c.config);
        std::memcpy(dump + 16, c.address, 6);
        dmaDeliver(kRxChannel, dump, kDumpBytes);
        c.events.push_back({kEvDump, 0, 0});
        break;
    }
    case 0x17: c.events.push_back({kEvDiagnosed, 0, 0}); break;
    case 0x08:
        // Queues no event, so turning reception on raises no interrupt by itself.
        c.receiving = true;
        break;
    default: return;
    }
    presentNext(c);
}

// Reading changes state: each call flips between low and high byte. For a count of 0x0142 in
// register 2 the reads give 0x42, 0x01, then 0x42 again. Register 3, or no presented event, reads
// as zero.
std::uint32_t statusByte(Chip& c)
{
    std::uint16_t v = 0;
    if (c.lineUp && !c.events.empty()) {
        const Pending& e = c.events.front();
        v = c.selected == 0 ? e.code : c.selected == 1 ? e.status : c.selected == 2 ? e.count : 0;
    }
    std::uint32_t b = c.highNext ? v >> 8 : v & 0xFF;
    c.highNext = !c.highNext;
    return b;
}

// Back to power-on state and off the cable. The folder and the capture file are kept, so the next
// address set-up joins the same segment again.
void resetChip()
{
    Chip& c = C();
    std::unique_lock<std::mutex> lk(c.m);
    stopReader(c, lk);
    c.port.close();
    c.writes = 0;
    c.last = 0;
    c.selected = 0;
    c.highNext = false;
    c.events.clear();
    if (c.lineUp)
        cpuLower(kLine);
    c.lineUp = false;
    std::memset(c.address, 0, sizeof c.address);
    std::memset(c.config, 0, sizeof c.config);
    c.receiving = false;
    c.rx.clear();
    c.sent = c.received = c.missed = 0;
    c.changed.notify_all();
}

} // namespace

RegWindow etherChipWindow()
{
    RegWindow w;
    w.read = [](std::uint32_t) {
        Chip& c = C();
        std::lock_guard<std::mutex> lk(c.m);
        return statusByte(c);
    };
    w.write = [](std::uint32_t, std::uint32_t v) {
        Chip& c = C();
        bool poll;
        {
            std::unique_lock<std::mutex> lk(c.m);
            command(c, lk, static_cast<std::uint8_t>(v));
            // Noted under the lock, because cpuPoll may run only after it is released.
            poll = c.lineUp;
        }
        c.changed.notify_all();
        if (poll)
            cpuPoll();
    };
    w.reset = resetChip;
    return w;
}

long lanControlWrites(std::uint8_t* last)
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    if (last)
        *last = c.last;
    return c.writes;
}

void etherSetSegment(const std::string& folder)
{
    Chip& c = C();
    std::unique_lock<std::mutex> lk(c.m);
    if (folder == c.folder)
        return;
    stopReader(c, lk);
    c.port.close();
    c.folder = folder;
    // With an address already set up the chip joins at once; an all-zero address means none yet,
    // and the set-up command joins later.
    if (!folder.empty() && (c.address[0] | c.address[1] | c.address[2] | c.address[3] | c.address[4] | c.address[5]))
        joinSegment(c, lk);
}

void etherLeaveSegment()
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    c.port.removeName();
}

bool etherSetPcap(const std::string& path, std::string* error)
{
    Chip& c = C();
    // The chip's lock is not needed here, since PcapWriter has a mutex of its own.
    if (path.empty()) {
        c.pcap.close();
        return true;
    }
    return c.pcap.open(path, error);
}

EtherChipCounts etherChipCounts()
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    return {c.sent, c.received, c.missed};
}

// Idle means nothing in the socket, no frame queued, no event unacknowledged and the reader
// between frames. Something must acknowledge the events meanwhile, or the wait lasts until the
// guard.
bool etherChipWaitIdle(int guardMs)
{
    Chip& c = C();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    std::unique_lock<std::mutex> lk(c.m);
    for (;;) {
        bool waiting = false;
        if (c.port.isOpen()) {
            pollfd p{c.port.fd(), POLLIN, 0};
            waiting = ::poll(&p, 1, 0) == 1;
        }
        bool queued = c.receiving && !c.rx.empty();
        if (!waiting && !queued && c.events.empty() && !c.readerBusy)
            return true;
        // Waits in slices of at most 5 ms, because a datagram reaching the socket does not signal
        // the condition variable. With guardMs 0 the state is normally checked once.
        if (c.changed.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= end)
            return false;
    }
}

void etherChipAddress(unsigned char out[6])
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    std::memcpy(out, c.address, 6);
}

void etherChipConfiguration(unsigned char out[16])
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    std::memcpy(out, c.config, 16);
}

} // namespace sim
