// The IPX engine on the simulated Ethernet: a test station plays the other
// NetWare nodes; frames are built field by field, as a peer sends them.
#include <optional>

#include "netwareFixture.h"

namespace ipxTest {
namespace {

using namespace netware_test;
using IpxTest = NetWareTest;

// A socket with one posted listen of `size` bytes.
struct Listener {
    // The results of the open and the listen are kept for the test to check, as ASSERT macros
    // cannot be used in a constructor. The listen is posted with the address of ecb and points
    // into buffer, so a Listener must stay where it is while the listen is pending.
    explicit Listener(unsigned number, int size = 600) : buffer(std::size_t(size))
    {
        std::uint8_t n[2];
        ipxPut16(n, number);
        opened = IPXOpenSocket(n, 0);
        // Read back from n after the open, because IPXOpenSocket writes there the value by which
        // the other calls know the socket.
        ecb.socket = ipxGet16(n);
        ecb.fragmentCount = 1;
        ecb.fragment[0] = {buffer.data(), size};
        ecb.completionCode = 1;
        posted = IPXListenForPacket(&ecb, 0);
    }
    // Both conditions are needed: a cancelled listen is free too, but with completion code 0xFC.
    // The constructor presets the code to 1, so 0 can only come from a delivery.
    bool got() const { return ecb.inUseFlag == kEcbFree && ecb.completionCode == 0; }
    int opened, posted;
    ECB ecb;
    Bytes buffer;
};

TEST_F(IpxTest, OnlyTheConfiguredEncapsulationIsTaken)
{
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // A 30-byte header and 20 bytes of data make the 50 bytes expected in receivedLength below.
    const Bytes ipx = ipxPacket(4, own, 0x0452, peer.address(), 0x4001, Bytes(20, 0x33));
    for (int configured : {kIpxEthernetII, kIpxEthernet8023, kIpxEthernet8022}) {
        SCOPED_TRACE(configured);
        ipxFrameType = configured;
        Listener l(0x0452);
        ASSERT_EQ(l.opened, 0);
        // The counter runs on across passes, so only the difference is checked: two of the three
        // encapsulations are wrong in each pass.
        std::uint32_t droppedBefore = ipxDroppedDueToUnsupportedFrameType;
        for (int sent : {kIpxEthernetII, kIpxEthernet8023, kIpxEthernet8022}) {
            if (sent == configured)
                continue;
            ASSERT_EQ(peer.send(encapsulate(sent, own, peer.address(), ipx)), 1);
        }
        settled();
        EXPECT_FALSE(l.got());
        EXPECT_EQ(ipxDroppedDueToUnsupportedFrameType - droppedBefore, 2u);
        ASSERT_EQ(peer.send(encapsulate(configured, own, peer.address(), ipx)), 1);
        settled();
        ASSERT_TRUE(l.got());
        EXPECT_EQ(l.ecb.receivedLength, 50);
        // The listener gets the IPX header along with the data, but nothing of the Ethernet
        // framing.
        EXPECT_EQ(Bytes(l.buffer.begin(), l.buffer.begin() + 50), ipx);
        EXPECT_EQ(std::memcmp(l.ecb.immediateAddress, peer.address().data(), 6), 0);
        // The next pass opens 0x0452 again, which would be refused with 0xFF if it were still
        // open. Closing also comes before the Listener and its buffer go out of scope.
        IPXCloseSocket(l.ecb.socket);
    }
    // Dropped frames must give their driver buffers back just as delivered ones do.
    EXPECT_EQ(driverBufferPool.bufferCheckedOut, driverBufferPool.bufferReturned);
}

// An IPX length past the bytes that arrived (or past the 802.3 length, into
// a short frame's padding), or outside 30..1500, is counted and dropped:
// nothing of the driver buffer beyond the packet is delivered.
TEST_F(IpxTest, HostileLengthsAreCountedNotDelivered)
{
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // 1600 bytes is more than the largest packet, so a refusal below cannot be put down to a small
    // listen buffer.
    Listener l(0x0452, 1600);
    const MacAddress from = peer.address();
    // A long frame first leaves its bytes in the buffers.
    const Bytes big = encapsulate(1, own, from, ipxPacket(4, own, 0x0999, from, 1, Bytes(1400, 0x77)));
    ASSERT_EQ(peer.send(big), 1);
    // In turn: 40 bytes claiming 1400, 1500 bytes claiming 1501, a length one short of the 30-byte
    // header, and 32 bytes claiming 40. The last would fit the 46 bytes that a 60-byte frame
    // carries after its Ethernet header, so only the 802.3 length gives it away.
    const struct {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"length past the frame", encapsulate(1, own, from, ipxPacket(4, own, 0x0452, from, 1, Bytes(10, 1), 1400))},
        {"length 1501", encapsulate(1, own, from, ipxPacket(4, own, 0x0452, from, 1, Bytes(1470, 1), 1501))},
        {"length 29", encapsulate(1, own, from, ipxPacket(4, own, 0x0452, from, 1, Bytes(10, 1), 29))},
        // 32 bytes of packet in a frame padded to 60: the 802.3 length ends
        // the packet before the padding.
        {"length into the padding", encapsulate(1, own, from, ipxPacket(4, own, 0x0452, from, 1, Bytes(2, 1), 40))},
    };
    for (const auto& c : cases) {
        std::uint32_t before = ipxDroppedBadLength;
        ASSERT_EQ(peer.send(c.frame), 1) << c.what;
        settled();
        EXPECT_EQ(ipxDroppedBadLength - before, 1u) << c.what;
        EXPECT_FALSE(l.got()) << c.what;
    }
    // 1500 is still a packet.
    ASSERT_EQ(peer.send(encapsulate(1, own, from, ipxPacket(4, own, 0x0452, from, 1, Bytes(1470, 2)))), 1);
    settled();
    // The one listen posted at the start takes this packet, so the four refusals did not use it
    // up.
    ASSERT_TRUE(l.got());
    EXPECT_EQ(l.ecb.receivedLength, 1500);
}

TEST_F(IpxTest, BroadcastsCountOnlyForThisNetwork)
{
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    Listener l(0x0452);
    const Bytes toNet0 = ipxPacket(4, kBroadcast, 0x0452, peer.address(), 1, Bytes(4, 0));
    // Four bytes of network number, here 0x2A, followed by the six of the node address.
    const std::uint8_t net[10] = {0, 0, 0, 0x2A, 0x00, 0x40, 0xbc, 0x00, 0x00, 0x01};
    IPXSetInternetworkAddress(net);
    ASSERT_EQ(peer.send(encapsulate(1, kBroadcast, peer.address(), toNet0)), 1);
    settled();
    EXPECT_FALSE(l.got());
    const Bytes toNet2A = ipxPacket(4, kBroadcast, 0x0452, peer.address(), 1, Bytes(4, 0), -1, {0, 0, 0, 0x2A});
    ASSERT_EQ(peer.send(encapsulate(1, kBroadcast, peer.address(), toNet2A)), 1);
    settled();
    // The listen is the same one throughout; the broadcast for the other network left it posted.
    EXPECT_TRUE(l.got());
}

TEST_F(IpxTest, SendsInTheConfiguredEncapsulation)
{
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    std::uint8_t n[2] = {0, 0};
    ASSERT_EQ(IPXOpenSocket(n, 0), 0);
    // The source node and socket are left zero for the engine to fill in, as the checks at offsets
    // 22 and 28 show. Seven data bytes make the packet 37 long, an odd length chosen to bring out
    // the rounding.
    Bytes packet = ipxPacket(17, peer.address(), 0x0451, MacAddress{}, 0, Bytes(7, 0x44));
    for (int type : {kIpxEthernetII, kIpxEthernet8023, kIpxEthernet8022}) {
        SCOPED_TRACE(type);
        ipxFrameType = type;
        ECB send;
        send.socket = ipxGet16(n);
        send.fragmentCount = 1;
        send.fragment[0] = {packet.data(), int(packet.size())};
        std::memcpy(send.immediateAddress, peer.address().data(), 6);
        send.completionCode = 1;
        IPXSendPacket(&send);
        EXPECT_EQ(send.completionCode, 0);
        std::optional<Bytes> got;
        {
            HostWait w;
            got = peer.receive();
        }
        ASSERT_TRUE(got);
        const Bytes& f = *got;
        // The 802.2 header puts three bytes between the 14 of Ethernet and the packet, so the
        // packet starts at 17.
        int at = type == kIpxEthernet8022 ? 17 : 14;
        // Ethernet II carries the type 0x8137 here, the other two a length. With 802.2 that is 37
        // + 3 = 40, already even; raw 802.3 rounds 37 up to 38.
        const unsigned field = type == kIpxEthernetII ? 0x8137 : type == kIpxEthernet8022 ? 37 + 3 : 38;
        EXPECT_EQ(ipxGet16(f.data() + 12), field); // 802.3: rounded up to even
        if (type == kIpxEthernet8022) {
            EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 17), (Bytes{0xE0, 0xE0, 0x03}));
        }
        // 0xFFFF in the checksum field means that no checksum is used.
        EXPECT_EQ(ipxGet16(f.data() + at), 0xFFFF);
        // The packet's own length stays 37, even where the frame's length was rounded up.
        EXPECT_EQ(ipxGet16(f.data() + at + 2), 37);
        EXPECT_EQ(f[std::size_t(at + 5)], 17);
        EXPECT_EQ(std::memcmp(f.data() + at + 22, own.data(), 6), 0);
        // The first number of the dynamic range, given because the open asked for socket 0.
        EXPECT_EQ(ipxGet16(f.data() + at + 28), 0x4000);
        EXPECT_EQ(Bytes(f.begin() + at + 30, f.begin() + at + 37), Bytes(7, 0x44));
    }
}

TEST_F(IpxTest, SocketsAndRequestsRefuseWhatTheyCannotDo)
{
    std::uint8_t rip[2] = {0x04, 0x53};
    ASSERT_EQ(IPXOpenSocket(rip, 0), 0);
    std::uint8_t again[2] = {0x04, 0x53};
    // 0xFF: the number is already open. The first open stays valid and is closed next.
    EXPECT_EQ(IPXOpenSocket(again, 0), 0xFF);
    IPXCloseSocket(ipxGet16(rip));
    // 4096 dynamic numbers, 0x4000..0x4FFF, never reused.
    for (int i = 0; i < 4096; ++i) {
        std::uint8_t n[2] = {0, 0};
        ASSERT_EQ(IPXOpenSocket(n, 0), 0) << i;
        std::uint8_t number[2];
        IPXGetExternalSocketNumber(ipxGet16(n), number);
        EXPECT_EQ(ipxGet16(number), 0x4000 + i);
        // Closed in every pass, so no more than one of these sockets is open at a time.
        IPXCloseSocket(ipxGet16(n));
    }
    std::uint8_t n[2] = {0, 0};
    // All 4096 sockets are closed by now, yet the open fails: the numbers have run out, not the
    // room for open sockets.
    EXPECT_EQ(IPXOpenSocket(n, 0), 0xFE);

    // The earlier open may have overwritten the array, so the number is put back before it is used
    // again.
    rip[0] = 0x04;
    rip[1] = 0x53;
    ASSERT_EQ(IPXOpenSocket(rip, 0), 0);
    Bytes data(600, 0);
    ECB send;
    send.socket = ipxGet16(rip);
    send.fragmentCount = 1;
    // 29 is one byte short of an IPX header, and 577 below is one past the 576-byte limit for
    // sending. Both end with 0xFD.
    send.fragment[0] = {data.data(), 29};
    IPXSendPacket(&send);
    EXPECT_EQ(send.completionCode, 0xFD);
    send.fragment[0] = {data.data(), 577};
    IPXSendPacket(&send);
    EXPECT_EQ(send.completionCode, 0xFD);

    // A listen with a 0-tick wait stays posted; closing marks it cancelled.
    ECB listen;
    listen.socket = ipxGet16(rip);
    listen.fragmentCount = 1;
    listen.fragment[0] = {data.data(), 600};
    listen.semaphore = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // 2 says that the wait ended without a packet, not that the listen failed: the ECB still
    // belongs to the engine, which is why posting it again gives -1.
    EXPECT_EQ(IPXListenForPacket(&listen, 0), 2);
    EXPECT_EQ(listen.inUseFlag, kEcbListening);
    EXPECT_EQ(IPXListenForPacket(&listen, 0), -1); // in use
    IPXCloseSocket(ipxGet16(rip));
    EXPECT_EQ(listen.completionCode, 0xFC);
    EXPECT_EQ(listen.inUseFlag, kEcbFree);
    // Deleted only after the close has taken the listen off the socket, since a pending listen
    // still refers to the semaphore.
    semDelete(listen.semaphore);
}

// The route is taken only from a RIP response about the network asked for.
TEST_F(IpxTest, LocalTargetTakesOnlyTheRipResponseForThatNetwork)
{
    TestStation peer(segment_.path(), kPeerMac);
    // The misleading packets come from a second station, so the router address returned shows
    // whose answer was taken.
    TestStation other(segment_.path(), "0040bc000003");
    ASSERT_TRUE(peer.ok() && other.ok());
    const std::uint8_t wanted[4] = {0, 0, 0, 0x2A};
    // -100 is none of the results checked for, so finding it later means that the task is still
    // waiting.
    int result = -100, ticks = 0;
    std::uint8_t router[6] = {};
    TaskId t = taskSpawn("tRip", 90, 0, 8192, [&] { result = IPXGetLocalTarget(wanted, router, &ticks); });
    ASSERT_GT(t, 0);
    std::optional<Bytes> req;
    {
        HostWait w;
        req = peer.receive();
    }
    ASSERT_TRUE(req);
    // 14 bytes of Ethernet header, then offset 16 for the destination socket (0x0453, RIP). Offset
    // 30 is the first word of the RIP data, where 1 means a request.
    ASSERT_EQ(ipxGet16(req->data() + 14 + 16), 0x0453);
    ASSERT_EQ(ipxGet16(req->data() + 14 + 30), 1);
    // The sender goes on once the controller has reported the transmit.
    awaitTransmits(1);
    // Ten bytes of RIP data: operation, four bytes of network number, hops (1 here) and ticks.
    // Each call below uses a different tick count, so the value returned also tells which packet
    // was believed.
    auto rip = [&](const MacAddress& from, int op, std::uint8_t net, int t) {
        Bytes d(10, 0);
        ipxPut16(d.data(), unsigned(op));
        d[2] = d[3] = d[4] = 0;
        d[5] = net;
        ipxPut16(d.data() + 6, 1);
        ipxPut16(d.data() + 8, unsigned(t));
        return encapsulate(1, own, from, ipxPacket(1, own, 0x0453, from, 0x0453, d));
    };
    ASSERT_EQ(other.send(rip(other.address(), 2, 0x2B, 9)), 1); // another network
    ASSERT_EQ(other.send(rip(other.address(), 1, 0x2A, 8)), 1); // a request, not a response
    settled();
    // Neither packet may end the wait, so the task must still be blocked here.
    EXPECT_EQ(result, -100);
    ASSERT_EQ(peer.send(rip(peer.address(), 2, 0x2A, 3)), 1);
    settled();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(std::memcmp(router, peer.address().data(), 6), 0);
}

TEST_F(IpxTest, LocalTargetGivesUpAfterFiveSeconds)
{
    const std::uint8_t wanted[4] = {0, 0, 0, 0x2A};
    int result = -100, ticks = 0;
    std::uint8_t router[6] = {};
    taskSpawn("tRip", 90, 0, 8192, [&] { result = IPXGetLocalTarget(wanted, router, &ticks); });
    // Lets the task send its request and begin its wait before the clock moves, so that the five
    // seconds are counted from here.
    taskDelay(0);
    // Stops one tick short of the limit, so the two checks pin the timeout to the exact tick: at
    // 60 ticks a second, still waiting after 299 and given up at 300.
    kernelClockStep(5 * sysClkRateGet() - 1);
    taskDelay(0);
    EXPECT_EQ(result, -100);
    kernelClockStep(1);
    taskDelay(0);
    EXPECT_EQ(result, 0xFA);
    // The call uses the RIP socket for itself. Had it left the socket open after the timeout, this
    // open would give 0xFF.
    std::uint8_t rip[2] = {0x04, 0x53};
    EXPECT_EQ(IPXOpenSocket(rip, 0), 0); // closed again
}

} // namespace
} // namespace ipxTest
