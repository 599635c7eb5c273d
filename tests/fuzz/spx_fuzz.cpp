// SPX packets as "ipxTask" hands them to the SPX engine, on a socket with a
// listening session and two posted receives that go back to the engine as
// soon as they are delivered.  The input: packets, each a 2-byte length
// (high byte first, at least the 42 header bytes) and its bytes; a packet's
// own IPX length field is left as the input has it.  Whatever the packets,
// a delivery stays within its receive's buffers and says no more than it
// holds, the sessions stay within the table, and closing the socket
// completes every request.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "net/netware/nwTrace.h"
#include "net/netware/spx.h"

namespace {

int socketIndex = -1;

struct Receive {
    ECB ecb;
    std::uint8_t header[kSpxHeaderBytes] = {};
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(600);
};
Receive receives[2];
ECB listen;
std::uint8_t listenHeader[kSpxHeaderBytes];

void delivered(ECB* ecb)
{
    if (ecb->status != 0)
        return;
    fuzz::check(ecb->receivedLength >= kSpxHeaderBytes && ecb->receivedLength <= kIpxMaxPacket,
                "a delivery of a length no packet has");
    SPXListenForSequencedPacket(ecb);
}

void post(Receive& r)
{
    r.ecb = ECB{};
    r.ecb.socket = std::uint16_t(socketIndex);
    r.ecb.fragmentCount = 2;
    r.ecb.fragment[0] = {r.header, kSpxHeaderBytes};
    r.ecb.fragment[1] = {r.data.data(), int(r.data.size())};
    r.ecb.eventServiceRoutine = delivered;
    fuzz::check(SPXListenForSequencedPacket(&r.ecb) == 0, "a receive was refused");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    setIpxTrace(0);
    setSpxTrace(0);
    const std::uint8_t address[10] = {0, 0, 0, 0, 0x00, 0x40, 0xbc, 0x00, 0x00, 0x01};
    if (SPXInternalInitialize() != 0)
        fuzz::fail("no SPX");
    IPXSetInternetworkAddress(address);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t number[2] = {0x45, 0x45};
    fuzz::check(SPXOpenSocket(number) == 0, "no socket");
    socketIndex = ipxGet16(number);
    listen = ECB{};
    listen.socket = std::uint16_t(socketIndex);
    listen.fragmentCount = 1;
    listen.fragment[0] = {listenHeader, kSpxHeaderBytes};
    std::uint16_t id = 0;
    fuzz::check(SPXListenForConnection(0, 1, &id, &listen) == 0, "the listen was refused");
    for (Receive& r : receives)
        post(r);

    std::size_t at = 0;
    while (size - at >= 2) {
        std::size_t n = std::size_t(data[at] << 8 | data[at + 1]);
        at += 2;
        if (n < std::size_t(kSpxHeaderBytes) || n > std::size_t(kIpxMaxPacket) || n > size - at)
            break;
        std::vector<std::uint8_t> packet(data + at, data + at + n); // exactly its bytes
        at += n;
        packet[5] = 5;
        IpxPacketView view{packet.data(), int(n)};
        ipxLock();
        spxPacketReceived(view, socketIndex);
        ipxUnlock();
        taskDelay(0); // connect requests
        int version = 0, max = 0;
        int open = SPXGetVersion(&version, &max);
        fuzz::check(open >= 0 && open <= SPXConfiguredSessions, "more sessions than the table holds");
    }
    SPXCloseSocket(socketIndex);
    fuzz::check(listen.inUseFlag == kEcbFree, "the listen was left pending");
    for (Receive& r : receives)
        fuzz::check(r.ecb.status != kSpxStatusListening, "a receive was left posted");
    return 0;
}
