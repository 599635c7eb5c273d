// A received NetWare frame in the IPX receive task, as the Ethernet driver
// hands it over.  The input: the configured frame type (first byte, 0..2),
// the posted listen's fragment count and sizes (one byte each, in units of
// 8 bytes), then the frame itself, exactly as long as it arrived.  A packet
// is delivered only when its length lies within the frame and 30..1500, no
// byte past the frame is read and no fragment is overrun.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "net/netware/ipx.h"
#include "net/netware/nwTrace.h"

namespace {

int socketIndex = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    setIpxTrace(0);
    const std::uint8_t address[10] = {0, 0, 0, 0, 0x00, 0x40, 0xbc, 0x00, 0x00, 0x01};
    IPXSetInternetworkAddress(address);
    std::uint8_t number[2] = {0x04, 0x52};
    if (IPXOpenSocket(number, 0) != 0)
        fuzz::fail("no socket");
    socketIndex = ipxGet16(number);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4 || size > 4 + 1514)
        return 0;
    ipxFrameType = data[0] % 3;
    int fragments = 1 + (data[1] & 1);
    std::vector<std::uint8_t> f0(std::size_t(data[2]) * 8), f1(std::size_t(data[3]) * 8);
    std::vector<std::uint8_t> frame(data + 4, data + size); // exactly what arrived: ASan sees a read past it
    ECB ecb;
    ecb.socket = std::uint16_t(socketIndex);
    ecb.fragmentCount = fragments;
    ecb.fragment[0] = {f0.data(), int(f0.size())};
    ecb.fragment[1] = {f1.data(), int(f1.size())};
    ecb.completionCode = 1;
    fuzz::check(IPXListenForPacket(&ecb, 0) == 0, "the listen was refused");
    std::uint32_t badBefore = ipxDroppedBadLength;
    ipxnetRecv(frame.data(), int(frame.size()));
    if (ecb.inUseFlag == kEcbFree && ecb.completionCode == 0) {
        fuzz::check(ecb.receivedLength >= 30 && ecb.receivedLength <= 1500, "a packet of a length no packet has");
        fuzz::check(ecb.receivedLength <= int(frame.size()) - 14, "a packet longer than its frame");
        fuzz::check(ipxDroppedBadLength == badBefore, "a dropped packet was delivered");
    } else {
        fuzz::check(IPXCancelEvent(&ecb) == 0xFC, "the listen was lost");
    }
    return 0;
}
