// What the Ethernet interrupt's receive work costs the host: frames a second
// through classification and hand-off (one copy into a driver buffer, the
// stack's hook, which gives the buffer straight back), for a 60-byte and a
// 1514-byte frame of AppleTalk, NetWare and TCP/IP, placed one after another
// through the receive area as the controller leaves them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/bufferLib.h"
#include "board/ether.h"
#include "board/sysLib.h"
#include "platform/board.h"
#include "platform/kernel.h"
#include "platform/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returning the buffer at once keeps the pool from running dry, however many frames a measure
// sends.
void consume(int, unsigned char* buffer, int) { bufferReturn(buffer); }

// Six bytes of 0xFF as the destination, the source address, two bytes of type, then afterHeader
// from byte 14; whatever it doesn't cover stays 0x5A. The length must be at least 14 plus the size
// of afterHeader.
std::vector<unsigned char> frame(int length, const std::vector<unsigned char>& afterHeader, int type)
{
    std::vector<unsigned char> f(std::size_t(length), 0x5A);
    std::memset(f.data(), 0xFF, 6);
    const unsigned char src[6] = {0x00, 0x40, 0xBC, 0x00, 0x00, 0x02};
    std::memcpy(f.data() + 6, src, 6);
    // The high byte goes first, as on the wire: 0x8137 is stored as 0x81, 0x37.
    f[12] = std::uint8_t(type >> 8);
    f[13] = std::uint8_t(type);
    std::memcpy(f.data() + 14, afterHeader.data(), afterHeader.size());
    return f;
}

double framesPerSecond(const std::vector<unsigned char>& f, double seconds)
{
    // The distance between frame starts is the length plus 6, rounded up to even, plus 2: 68 for
    // 60 bytes and 1522 for 1514. It is always even, so each frame starts at an even offset.
    const int step = ((int(f.size()) + 6 + 1) & ~1) + 2;
    // The host's view of the receive area: frames are written through this pointer, while the
    // driver gets the board address at the same offset.
    unsigned char* area = sim::memPhys(EtherDMABuf, kEtherRxAreaSize);
    long n = 0;
    auto start = Clock::now();
    double elapsed = 0;
    std::uint32_t at = 0;
    do {
        // The clock is read once in 1000 frames, so reading it hardly weighs on the rate.
        for (int i = 0; i < 1000; ++i) {
            // Starts again at the front when a whole step no longer fits, so no frame runs over
            // the end of the area.
            if (at + std::uint32_t(step) > kEtherRxAreaSize)
                at = 0;
            // This copy stands in for the controller and is part of the measured time.
            std::memcpy(area + at, f.data(), f.size());
            // The first stage's answer goes on to the second, which is skipped for a frame that
            // isn't to be delivered. Such a frame still counts in the rate.
            int c = penetProcessIntrStage1(0x2000, EtherDMABuf + at, int(f.size()));
            if (c != kFrameNotDelivered)
                penetProcessIntrStage2(0x2000, EtherDMABuf + at, int(f.size()), c);
            at += std::uint32_t(step);
        }
        n += 1000;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return double(n) / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (seconds <= 0)
        seconds = 1.0;
    kernelInit(ClockMode::Virtual, "tBench", 100);
    sim::boardReset();
    sysBoardReset();
    boardSetMemBanks(16, 16);
    init_mem_size();
    sysHwInit();
    if (recv_area_init() != 0 || bufferInit() != 0)
        return 1;
    lapnetIntrPtr = consume;
    ipxnetIntrPtr = consume;
    eEnableAtalk = eEnableNovell = zt5netActive = 1;
    const std::vector<unsigned char> snapAppleTalk = {0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B};
    struct Case {
        const char* what;
        // The AppleTalk frames carry a length in the type field, 60 - 14 = 46 and 1514 - 14 =
        // 1500, as IEEE 802.3 has it for values up to 1500. The others carry an EtherType.
        std::vector<unsigned char> frame;
    } cases[] = {
        {"AppleTalk   60 bytes", frame(60, snapAppleTalk, 46)},
        {"AppleTalk 1514 bytes", frame(1514, snapAppleTalk, 1500)},
        {"NetWare     60 bytes", frame(60, {}, 0x8137)},
        {"NetWare   1514 bytes", frame(1514, {}, 0x8137)},
        {"TCP/IP    1514 bytes", frame(1514, {}, 0x0800)},
    };
    for (const Case& c : cases)
        std::printf("%s: %12.0f frames per host second\n", c.what, framesPerSecond(c.frame, seconds));
    std::printf("(%u frames handed over, %u of them in buffers returned)\n",
                unsigned(etherStats.appleRxCount + etherStats.novellRxCount + etherStats.tcpipRxCount),
                unsigned(driverBufferPool.bufferReturned));
    kernelLeave();
    return 0;
}
