// The SPX server interface over the engine: reads that keep what does not
// fit, writes cut into 534-byte packets, the application acknowledgement
// and the queue name of a first packet.
#include <cstring>
#include <string>

#include "net/netware/spxfuncs.h"
#include "spxPeer.h"

namespace spxfuncsTest {
namespace {

using namespace netware_test;

class SpxFuncsTest : public SpxFixture {
protected:
    void TearDown() override
    {
        SPXFreeServerEcbs(send_, kSpxSendEcbs);
        spxfuncsReset();
        SpxFixture::TearDown();
    }
    // A packet of the peer's received into a posted receive.
    void receiveData(SpxPeer& peer, std::uint16_t id, Receive& r, const Bytes& data)
    {
        post(r);
        peer.next(); // the window reopened
        peer.data(id, data);
        ASSERT_TRUE(peer.next()); // acknowledged
        ASSERT_TRUE(r.got());
    }
    ECB* send_[kSpxSendEcbs] = {};
};

TEST_F(SpxFuncsTest, AReadKeepsWhatDoesNotFitForTheNextRead)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    Listen l;
    std::uint16_t id = connect(peer, l);
    Receive r;
    Bytes data(1400);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 7);
    receiveData(peer, id, r, data);

    testing::internal::CaptureStdout();
    char buffer[1024];
    int bytes = sizeof buffer, offset = 0;
    EXPECT_EQ(SPXRead(&r.ecb, buffer, &bytes, &offset), 1024);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SPXRead: lengthOfData=1400 > *bytes=1024 !!!"), std::string::npos) << out;
    EXPECT_NE(out.find("0000 FF FF 05 A2"), std::string::npos) << "the header dump: " << out;
    EXPECT_EQ(offset, 1024);
    EXPECT_EQ(Bytes(buffer, buffer + 1024), Bytes(data.begin(), data.begin() + 1024));
    EXPECT_TRUE(r.got()) << "the packet is still being read";
    bytes = sizeof buffer;
    EXPECT_EQ(SPXRead(&r.ecb, buffer, &bytes, &offset), 376);
    EXPECT_EQ(Bytes(buffer, buffer + 376), Bytes(data.begin() + 1024, data.end()));
    EXPECT_EQ(offset, kSpxPacketDone);
    EXPECT_EQ(r.ecb.status, kSpxStatusListening) << "back with the engine";

    // The peer's terminate request reads as the end.
    peer.next();
    peer.data(id, {}, kSpxTerminateRequest);
    ASSERT_TRUE(peer.next());
    ASSERT_TRUE(r.got());
    bytes = sizeof buffer;
    offset = 0;
    EXPECT_EQ(SPXRead(&r.ecb, buffer, &bytes, &offset), -2);
    EXPECT_EQ(bytes, -1);
    EXPECT_EQ(r.ecb.status, kSpxStatusListening);
}

TEST_F(SpxFuncsTest, AWriteGoesInPacketsOf534)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    peer.allocation = 20;
    Listen l;
    std::uint16_t id = connect(peer, l);
    ASSERT_EQ(SPXInitServer(socket_, nullptr, nullptr, send_), 0);
    SemId sem = semMCreate(SEM_Q_PRIORITY);
    for (int endOfMessage : {1, 0}) {
        SCOPED_TRACE(endOfMessage);
        std::string text(1100, 'w');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = char('a' + i % 26);
        ASSERT_EQ(SPXWrite(send_, id, text.data(), int(text.size()), endOfMessage, sem), 1100);
        std::string got;
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 3; ++i) {
            auto d = peer.next();
            ASSERT_TRUE(d);
            sizes.push_back(d->data.size());
            got.append(d->data.begin(), d->data.end());
            EXPECT_EQ(d->h.control & kSpxEndOfMessage, endOfMessage ? kSpxEndOfMessage : 0);
            peer.send(peer.packet(kSpxSystemPacket, 0, id, 0, std::uint16_t(d->h.sequence + 1), 20));
        }
        EXPECT_EQ(sizes, (std::vector<std::size_t>{534, 534, 32}));
        EXPECT_EQ(got, text);
        EXPECT_FALSE(peer.next());
    }
    EXPECT_EQ(SPXWrite(send_, std::uint16_t(id ^ 0x0800), "x", 1, 0, sem), -1);
    semDelete(sem);
}

// A connection that stops acknowledging: the writer gives up once the
// engine has aborted it, not after 100 waits of 50 ticks.
TEST_F(SpxFuncsTest, AWriterStopsWaitingForALostConnection)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    peer.allocation = 20;
    Listen l;
    std::uint16_t id = connect(peer, l, 3);
    ASSERT_EQ(SPXInitServer(socket_, nullptr, nullptr, send_), 0);
    std::string text(kSpxSendData * kSpxSendEcbs + 10, 'z');
    volatile int result = 99;
    taskSpawn("tWrite", 90, 0, 8192, [&] { result = SPXWrite(send_, id, text.data(), int(text.size()), 0, 0); });
    std::uint32_t start = tickGet();
    ASSERT_TRUE(stepClockUntil(
        [&] {
            HostWait w; // the peer hears the retransmissions and says nothing
            while (peer.station.receive(0)) {
            }
            return result != 99;
        },
        100 * kSpxWriteRetryTicks));
    EXPECT_EQ(result, -1);
    EXPECT_LT(int(tickGet() - start), 20 * kSpxWriteRetryTicks);
}

TEST_F(SpxFuncsTest, TheApplicationAcknowledgementIsAwaitedOrRefusedAtOnce)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    peer.allocation = 5;
    Listen l;
    std::uint16_t id = connect(peer, l);
    volatile int result = 99;
    taskSpawn("tAck", 90, 0, 8192, [&] { result = SPXSendAppAckSync(id, socket_); });
    auto d = peer.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(result, 99) << "waits for the peer";
    peer.send(peer.packet(kSpxSystemPacket, 0, id, 0, 1, 5));
    // The acknowledgement reaches the engine only once the chip has taken it
    // from the cable: the ticks pass after that, not while it is on the way.
    ASSERT_TRUE(stepClockUntil([&] { return result != 99; }, 20, settled));
    EXPECT_EQ(result, 0);
    // No such connection: refused without waiting.
    EXPECT_EQ(SPXSendAppAckSync(std::uint16_t(id ^ 0x0800), socket_), kSpxNoSuchConnection);
}

TEST_F(SpxFuncsTest, AQueueNameIsBoundedByTheBufferAndThePacket)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    Listen l;
    std::uint16_t id = connect(peer, l);
    const struct {
        const char* what;
        Bytes packet;
        std::string name;
    } cases[] = {
        {"1400 bytes", Bytes(1400, 'Q'), std::string(63, 'Q')},
        {"a zero inside", Bytes{'Z', 'T', 'E', 0, 'x', 'y'}, "ZTE"},
        {"no zero at the end", Bytes{'A', 'B', 'C'}, "ABC"},
        {"empty", Bytes{}, ""},
    };
    Receive r;
    post(r);
    peer.next(); // the window reopened
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(r.data, 'X', sizeof r.data); // an earlier, longer packet
        peer.data(id, c.packet);
        ASSERT_TRUE(peer.next());
        ASSERT_TRUE(r.got());
        char name[64 + 8];
        std::memset(name, 0xAA, sizeof name);
        SPXGetQueueName(&r.ecb, name, 64);
        EXPECT_EQ(std::string(name), c.name);
        for (std::size_t i = 64; i < sizeof name; ++i)
            EXPECT_EQ(std::uint8_t(name[i]), 0xAA);
        EXPECT_EQ(r.ecb.status, kSpxStatusListening);
        peer.next(); // the window reopened
    }
}

} // namespace
} // namespace spxfuncsTest
