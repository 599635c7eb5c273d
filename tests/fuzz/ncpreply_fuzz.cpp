// One NCP reply as a file server's answer reaches a bindery or queue request
// that waits for it: a raw 802.3 frame through the IPX receive path.  The
// input: the request (first byte: a file read, a job's full record, the
// next job, a bindery scan, a property), header damage (second byte: bit 0
// another sequence, bit 1 another sender, bit 2 another reply type, bit 3
// an IPX length field past the frame, bit 4 another task), the read's byte
// count (third byte), then the reply from its completion code on.  A
// damaged reply, one without its completion code and connection status,
// or one that answers with success in fewer bytes than the request reads
// or, for a read, than its count says (unless it tells the connection is
// gone), is not taken: the request goes
// on waiting and a plain refusal then ends it.  A request that succeeds
// decoded no byte past what arrived.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "net/netware/bindery.h"
#include "net/netware/ipx.h"
#include "net/netware/ncp.h"
#include "net/netware/nwTrace.h"

namespace {

const std::uint8_t kOwnNode[6] = {0x00, 0x40, 0xbc, 0x00, 0x00, 0x01};
const std::uint8_t kServer[12] = {0, 0, 0, 1, 0x00, 0x40, 0xbc, 0x00, 0x00, 0x02, 0x04, 0x51};
constexpr unsigned kNcpSocket = 0x4444;

// Connection 1 to the server, as an attach leaves it.
void connect()
{
    ConnectionIdEntry& e = Client_ConnectionID_Table[1];
    e = ConnectionIdEntry{};
    e.slotInUse = 0xFF;
    e.orderNumber = 1;
    std::memcpy(e.serverAddress, kServer, 12);
    std::memcpy(e.routerAddress, kServer + 4, 6);
    e.receiveTimeout = 1;
    e.connectionNumberLow = 5;
    NwLocalConnection& local = NW_localTable[1];
    local.userCount = 1;
    if (local.ncpSocket < 0) {
        std::uint8_t number[2];
        ipxPut16(number, kNcpSocket);
        if (IPXOpenSocket(number, 0) != 0)
            fuzz::fail("no NCP socket");
        local.ncpSocket = std::int16_t(ipxGet16(number));
    }
}

// The task number of the request just sent.
int requestTask = 0;

// A reply frame to the request just sent: `rest` from the completion code on.
std::vector<std::uint8_t> replyFrame(unsigned damage, const std::uint8_t* rest, std::size_t n)
{
    const ConnectionIdEntry& e = Client_ConnectionID_Table[1];
    std::vector<std::uint8_t> f(14 + 36 + n, 0);
    std::copy(rest, rest + n, f.begin() + 14 + 36);
    std::memcpy(f.data(), kOwnNode, 6);
    std::memcpy(f.data() + 6, kServer + 4, 6);
    std::uint8_t* p = f.data() + 14;
    p[5] = 17;
    std::memcpy(p + 10, kOwnNode, 6);
    ipxPut16(p + 16, kNcpSocket);
    std::memcpy(p + 18, kServer, 12);
    if (damage & 2)
        p[27] ^= 1;
    ipxPut16(p + 30, damage & 4 ? 0x3334 : 0x3333);
    p[32] = std::uint8_t(e.sequenceNumber + (damage & 1));
    p[33] = e.connectionNumberLow;
    p[34] = std::uint8_t(requestTask + (damage & 16 ? 1 : 0));
    int length = int(f.size()) - 14;
    ipxPut16(p, 0xFFFF);
    ipxPut16(p + 2, unsigned(length));
    ipxPut16(f.data() + 12, unsigned(length)); // the 802.3 length field
    if (f.size() < 60)
        f.resize(60, 0);
    if (damage & 8) // past the frame, its padding included
        ipxPut16(f.data() + 14 + 2, unsigned(f.size() - 14 + 1));
    return f;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    setIpxTrace(0);
    setNvlfTrace(0);
    std::uint8_t address[10] = {0, 0, 0, 1};
    std::memcpy(address + 4, kOwnNode, 6);
    IPXSetInternetworkAddress(address);
    ipxFrameType = kIpxEthernet8023;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3 || size > 3 + 1400)
        return 0;
    const int which = data[0] % 5;
    const unsigned damage = data[1];
    const int count = 1 + data[2] * 4;
    const std::uint8_t* rest = data + 3;
    const std::size_t n = size - 3;
    connect();
    volatile bool done = false;
    int result = -100;
    std::vector<std::uint8_t> buffer(std::size_t(count), 0);
    QueueJobRecord record;
    char name[48];
    std::uint8_t value[128];
    taskSpawn("tCall", 90, 0, 65536, [&] {
        requestTask = ncpTaskNumber();
        int completion = 0, handle = 0, a = 0, b = 0, c = 0, d = 0;
        std::uint32_t last = 0xFFFFFFFF;
        switch (which) {
        case 0: result = _readFile(1, 0x1000, buffer.data(), 0, count, &completion); break;
        case 1: result = rReadQueueJobEntry(1, 0x01000010, 7, &record); break;
        case 2: result = rServiceQueueJobAndOpenFile(1, 0x01000010, 0, &record, &handle); break;
        case 3: result = NWScanBinderyObject(1, "*", 3, &last, name, &a, &b, &c, &d); break;
        default: result = NWReadPropertyValue(1, "FS1", 4, "NET_ADDRESS", 1, value, &a, &b); break;
        }
        done = true;
    });
    std::vector<std::uint8_t> frame = replyFrame(damage & 31, rest, n);
    ipxnetRecv(frame.data(), int(frame.size()));
    taskDelay(0);
    const int arrived = 36 + int(n); // the whole reply, header included
    const int needed[] = {40, 38 + kQueueRecordBytes, 38 + kQueueRecordShortBytes, 95, 168};
    // Without its completion code and connection status it is no reply, nor
    // is a success short of the answer.
    const bool damaged = (damage & 31) != 0 || n < 2;
    const bool down = !damaged && ((rest[1] & 0x10) || (arrived == 38 && rest[0] == 0 && rest[1] == 1));
    // A read's answer counts its own bytes: short of them, or of more than
    // the read's buffer holds, it is no reply either.
    const bool shortOfItsCount =
        which == 0 && n >= 4 && std::min(arrived, 40 + count) < 40 + (rest[2] << 8 | rest[3]);
    if (damaged || (rest[0] == 0 && (arrived < needed[which] || shortOfItsCount) && !down)) {
        fuzz::check(!done, "a damaged reply ended the request");
        const std::uint8_t refusal[2] = {0xFF, 0};
        frame = replyFrame(0, refusal, 2);
        ipxnetRecv(frame.data(), int(frame.size()));
        taskDelay(0);
        fuzz::check(done, "the refusal did not end the request");
        fuzz::check(result == (which == 0 ? -1 : 0xFF), "a damaged reply was decoded");
        return 0;
    }
    fuzz::check(done, "the reply did not end the request");
    if (which == 0) {
        fuzz::check(result <= count, "a read gave more than it asked for");
        fuzz::check(result <= 0 || arrived >= 40 + result, "a read copied bytes that did not arrive");
        fuzz::check(result < 0 || rest[0] != 0 || down || result == (rest[2] << 8 | rest[3]),
                    "a read gave other than the bytes its reply counts");
    } else if (result == 0) {
        fuzz::check(arrived >= needed[which], "a short reply was decoded");
        if (which == 3)
            fuzz::check(std::memchr(name, 0, sizeof name) != nullptr, "an unterminated object name");
    }
    return 0;
}
