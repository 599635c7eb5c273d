// Received Ethernet frames through the driver's classification and hand-off,
// wherever they lie in the receive area.  The input: where the frames stop
// (the wrap-around pointer) and where this one begins, both as 16-bit
// offsets into the 16 KB area, the receive status (16 bits) and the length
// the controller reported (16 bits), then the bytes that lie in the area
// from the frame's start on (continuing at the area's start past the
// wrap-around pointer).  Whatever the class, every driver buffer the
// hand-off checks out comes back, and no byte outside the area is read.
#include <cstdint>
#include <cstring>

#include "board/bufferLib.h"
#include "board/ether.h"
#include "fuzzSupport.h"
#include "platform/sim.h"

namespace {

// The stacks consume each frame at once.
void consume(int, unsigned char* buffer, int length)
{
    fuzz::check(length >= kEtherMinFrame && length <= kEtherMaxFrame, "a frame of a length no frame has");
    bufferReturn(buffer);
}

unsigned get16(const std::uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    fuzz::boardStart();
    if (recv_area_init() != 0 || bufferInit() != 0)
        fuzz::fail("no receive area or driver buffers");
    lapnetIntrPtr = consume;
    ipxnetIntrPtr = consume;
    eEnableAtalk = eEnableNovell = zt5netActive = 1; // TCP/IP buffers come back at once: no interface
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8 || size > 8 + kEtherRxAreaSize)
        return 0;
    unsigned wrap = get16(data) % kEtherRxAreaSize + 1;  // 1..16384 bytes of frames
    unsigned at = get16(data + 2) % wrap;
    int status = int(get16(data + 4));
    int length = int(get16(data + 6));
    const std::uint8_t* bytes = data + 8;
    std::size_t n = size - 8;

    unsigned char* area = sim::memPhys(EtherDMABuf, kEtherRxAreaSize);
    std::memset(area, 0xA5, kEtherRxAreaSize);
    for (std::size_t i = 0, p = at; i < n; ++i, p = p + 1 == wrap ? 0 : p + 1)
        area[p] = bytes[i];
    EtherDMABufWrapAroundPtr = EtherDMABuf + wrap;

    std::uint32_t before = driverBufferPool.bufferCheckedOut;
    int frameClass = penetProcessIntrStage1(status, EtherDMABuf + at, length);
    fuzz::check(frameClass >= kFrameNotDelivered && frameClass <= kFrameOther, "a class out of range");
    if (frameClass != kFrameNotDelivered)
        penetProcessIntrStage2(status, EtherDMABuf + at, length, frameClass);
    fuzz::check(driverBufferPool.bufferCheckedOut - before <= 1, "more than one buffer for a frame");
    fuzz::check(driverBufferPool.bufferCheckedOut == driverBufferPool.bufferReturned, "a driver buffer was lost");
    fuzz::check(driverBufferPool.bufferNotAvailible == 0, "the pool ran dry");
    EtherDMABufWrapAroundPtr = EtherDMABuf + kEtherRxAreaSize;
    return 0;
}
