// The Ethernet driver against the simulated controller on a segment of its
// own: frames from a test station are classified and handed to their stack,
// frames sent reach the cable padded, and the driver buffers all come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/bufferLib.h"
#include "board/ether.h"
#include "board/zt5netDrv.h"
#include "boardFixture.h"
#include "host/system/usrNetwork.h"
#include "platform/etherChip.h"
#include "support/hostTools.h"
#include "support/station.h"

namespace etherTest {
namespace {

// The console's output while it lives (start_net's progress lines).
class Console {
public:
    Console() { testing::internal::CaptureStdout(); }
    ~Console()
    {
        // A capture may be ended only once, so the destructor ends it just when str() has not. For
        // the same reason str() can be called once per object, and two Consoles must not live at
        // the same time: googletest allows a single stdout capture.
        if (!taken_)
            testing::internal::GetCapturedStdout();
    }
    std::string str()
    {
        taken_ = true;
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

const char* const kOwnMac = "0040bc000001";
const char* const kPeerMac = "0040bc000002";

// What the stacks' receive hooks got: the frames, the buffers kept.
std::mutex gotLock;
std::vector<std::vector<unsigned char>> gotFrames;
std::vector<unsigned char*> kept;
bool keepBuffers = false;

// Runs as the receive hook of both the AppleTalk and the NetWare stack. The bytes are copied
// before the buffer goes back, since the pool may hand it out again at once. With keepBuffers set
// the pointer goes to kept instead, and whoever empties that list owes the bufferReturn.
void recordFrame(int, unsigned char* buffer, int length)
{
    std::lock_guard<std::mutex> lk(gotLock);
    gotFrames.emplace_back(buffer, buffer + length);
    if (keepBuffers)
        kept.push_back(buffer);
    else
        bufferReturn(buffer);
}

class EtherTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        // The station address is passed as text in the boot parameters, so it must stand there
        // before bringUp calls start_net.
        std::memset(&sysBootParams, 0, sizeof sysBootParams);
        std::strcpy(sysBootParams.other, kOwnMac);
        sim::etherSetSegment(segment_.path());
        gotFrames.clear();
        kept.clear();
        keepBuffers = false;
    }
    void TearDown() override
    {
        sim::boardReset(); // leaves the segment
        sim::etherSetSegment("");
        sim::etherSetPcap("");
        BoardTest::TearDown();
    }

    // The hooks and class switches are set after start_net, so a test that wants a class off has
    // to clear its switch after this call. A failed ASSERT in here leaves only this helper, not
    // the test that called it.
    void bringUp()
    {
        Console out;
        ASSERT_EQ(start_net(), 0);
        lapnetIntrPtr = recordFrame;
        ipxnetIntrPtr = recordFrame;
        eEnableAtalk = eEnableNovell = 1;
    }

    // Waits until the controller has taken every frame sent to it and its
    // interrupt routine is done; the counters then.
    static EtherStats settled()
    {
        {
            HostWait w;
            EXPECT_TRUE(sim::etherChipWaitIdle(TestStation::kGuardMs));
        }
        // With interrupts locked the whole structure is copied at one moment, so a test can
        // compare counters with each other.
        int key = intLock();
        EtherStats s = etherStats;
        intUnlock(key);
        return s;
    }

    static MacAddress own() { return macOf(kOwnMac); }

    // Captures the cable into a file beside the segment's folder: its
    // path, "" when it cannot be written.
    std::string startCapture()
    {
        std::string pcap =
            segment_.path() + "/../" + std::filesystem::path(segment_.path()).filename().string() + ".pcap";
        return sim::etherSetPcap(pcap) ? pcap : "";
    }

    // As a member it outlives TearDown, so the controller leaves the segment while the path is
    // still there.
    TempSegment segment_;
};

// Fills with 0x5A up to padTo but never cuts: an empty list with padTo 46 gives 46 filler bytes,
// and a list longer than padTo stays whole. The filler is not zero, so it can't be mistaken for
// padding added by the driver.
std::vector<unsigned char> bytes(std::initializer_list<int> list, std::size_t padTo = 0)
{
    std::vector<unsigned char> v;
    for (int b : list)
        v.push_back(static_cast<unsigned char>(b));
    if (v.size() < padTo)
        v.resize(padTo, 0x5A);
    return v;
}

TEST_F(EtherTest, BringUpConfiguresTheControllerAndJoinsTheSegment)
{
    bringUp();
    unsigned char address[6], config[16];
    sim::etherChipAddress(address);
    EXPECT_EQ(std::memcmp(address, own().data(), 6), 0);
    EXPECT_EQ(std::memcmp(cmd_get_addr(), own().data(), 6), 0);
    sim::etherChipConfiguration(config);
    const unsigned char expected[16] = {0x40, 0xAA, 0x00, 0x2E, 0x00, 0x60, 0x00, 0xF2,
                                        0x40, 0x00, 0x00, 0x5B, 0x0F, 0x3F, 0x02, 0x39};
    EXPECT_EQ(std::memcmp(config, expected, 16), 0);
    EXPECT_TRUE(std::filesystem::exists(segment_.path() + "/" + kOwnMac));
    EXPECT_EQ(etherStats.ie_configure_done, 2u);
    EXPECT_EQ(etherStats.ie_setup_done, 1u);
    EXPECT_EQ(etherStats.ie_dump_done, 1u);
    EXPECT_EQ(etherStats.ie_diagnose_passed, 1u);
    EXPECT_EQ(appleTransmitPtr, cmd_transmit);
    EXPECT_EQ(ipxTransmitPtr, cmd_transmit);
    EXPECT_EQ(tcpipTransmitPtr, cmd_transmit);
    EXPECT_EQ(zt5netActive, 1);
    // A second start does nothing.
    long writes = sim::lanControlWrites();
    // The count was taken after the first start, so an equal count shows that this call did not
    // touch the control port.
    EXPECT_EQ(start_net(), 0);
    EXPECT_EQ(sim::lanControlWrites(), writes);
}

TEST_F(EtherTest, FramesAreClassedAndHandedToTheirStack)
{
    bringUp();
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    const MacAddress from = peer.address();
    const MacAddress netbios = {0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    // The order has to match the deltas array below, because an outcome's number is used as the
    // index of the one counter that may move. A new outcome needs its counter at the same place
    // and a higher bound in the loop over k.
    enum Outcome { AppleTalk, TcpIp, NetWare, Other, NetBios, BadLength, LongerThanReceived };
    // Frame sizes are the payload plus a 14-byte header: 45 gives 59 and is too short, 46 gives 60
    // and passes, 1500 gives 1514 and passes, 1501 gives 1515 and is too long. In the case whose
    // length field says 200, just 86 payload bytes follow.
    struct Case {
        const char* what;
        std::vector<unsigned char> frame;
        Outcome outcome;
    } cases[] = {
        {"59 bytes", etherFrame(kBroadcast, from, 0x0800, bytes({}, 45)), BadLength},
        {"60 bytes", etherFrame(kBroadcast, from, 0x0800, bytes({}, 46)), TcpIp},
        {"1514 bytes", etherFrame(kBroadcast, from, 0x0800, bytes({}, 1500)), TcpIp},
        {"1515 bytes", etherFrame(kBroadcast, from, 0x0800, bytes({}, 1501)), BadLength},
        {"802.3 length above the frame", etherFrame(kBroadcast, from, 200, bytes({0xE0, 0xE0, 0x03}, 86)),
         LongerThanReceived},
        {"SNAP AppleTalk", etherFrame(kBroadcast, from, 100, bytes({0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B}, 100)),
         AppleTalk},
        {"SNAP AARP", etherFrame(own(), from, 100, bytes({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x80, 0xF3}, 100)),
         AppleTalk},
        {"SNAP NetWare", etherFrame(kBroadcast, from, 100, bytes({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x81, 0x37}, 100)),
         NetWare},
        {"other SNAP", etherFrame(kBroadcast, from, 100, bytes({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x12, 0x34}, 100)),
         Other},
        {"type 0x8035", etherFrame(kBroadcast, from, 0x8035, bytes({}, 46)), TcpIp},
        {"type 0x0806 to this station", etherFrame(own(), from, 0x0806, bytes({}, 46)), TcpIp},
        {"type 0x8137", etherFrame(kBroadcast, from, 0x8137, bytes({}, 46)), NetWare},
        {"raw 802.3", etherFrame(kBroadcast, from, 46, bytes({0xFF, 0xFF}, 46)), NetWare},
        {"802.2 E0 E0 03", etherFrame(kBroadcast, from, 46, bytes({0xE0, 0xE0, 0x03}, 46)), NetWare},
        {"802.2 F0 F0", etherFrame(kBroadcast, from, 46, bytes({0xF0, 0xF0, 0x03}, 46)), Other},
        {"to the NetBIOS group", etherFrame(netbios, from, 46, bytes({0xF0, 0xF0, 0x03}, 46)), NetBios},
        {"unknown Ethernet II type", etherFrame(kBroadcast, from, 0x86DD, bytes({}, 46)), Other},
    };
    for (const Case& c : cases) {
        // A snapshot per case, so that each one is judged by its own change and the cases may
        // stand in any order.
        EtherStats before = settled();
        std::size_t framesBefore;
        {
            std::lock_guard<std::mutex> lk(gotLock);
            framesBefore = gotFrames.size();
        }
        ASSERT_EQ(peer.send(c.frame), 1) << c.what;
        EtherStats after = settled();
        const std::uint32_t deltas[] = {
            after.appleRxCount - before.appleRxCount,   after.tcpipRxCount - before.tcpipRxCount,
            after.novellRxCount - before.novellRxCount, after.rx_bad_packet - before.rx_bad_packet,
            after.unsupported_netbios - before.unsupported_netbios, after.eLenNotValid - before.eLenNotValid,
            after.eFrameLenLongerThanReceived - before.eFrameLenLongerThanReceived};
        // Checking all seven counters also catches a frame that is counted in two classes.
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(deltas[k], k == c.outcome ? 1u : 0u) << c.what << ": counter " << k;
        std::lock_guard<std::mutex> lk(gotLock);
        if (c.outcome == AppleTalk || c.outcome == NetWare) {
            ASSERT_EQ(gotFrames.size(), framesBefore + 1) << c.what;
            EXPECT_EQ(gotFrames.back(), c.frame) << c.what;
        } else {
            // TCP/IP frames end up here too: they move their counter but do not pass through
            // recordFrame.
            EXPECT_EQ(gotFrames.size(), framesBefore) << c.what;
        }
    }
    EXPECT_EQ(etherStats.rx_header_wrap_around, 0u);
    // Every buffer came back (TCP/IP ones too: no interface is attached).
    EXPECT_EQ(driverBufferPool.bufferCheckedOut, driverBufferPool.bufferReturned);
}

TEST_F(EtherTest, ClassSwitchedOffIsDroppedWithoutCounting)
{
    bringUp();
    eEnableAtalk = 0;
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    peer.send(etherFrame(kBroadcast, peer.address(), 100,
                         bytes({0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B}, 100)));
    EtherStats s = settled();
    EXPECT_EQ(s.appleRxCount, 0u);
    // The controller did deliver the frame, and the zero below shows that it was dropped before a
    // buffer was taken for it.
    EXPECT_EQ(s.rx_ok, 1u);
    EXPECT_EQ(driverBufferPool.bufferCheckedOut, 0u);
}

TEST_F(EtherTest, HeaderAcrossTheWrapAroundPointerIsJoined)
{
    bringUp();
    // Frames stop 1000 bytes into the area; one began 10 bytes before that.
    const std::vector<unsigned char> frame =
        etherFrame(kBroadcast, macOf(kPeerMac), 100, bytes({0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B}, 100));
    // The lock keeps the interrupt routine out while the wrap pointer is false and the two stages
    // are called by hand; the pointer is put back before the lock is released.
    int key = intLock();
    std::uint32_t savedWrap = EtherDMABufWrapAroundPtr;
    EtherDMABufWrapAroundPtr = EtherDMABuf + 1000;
    std::uint32_t at = EtherDMABuf + 990;
    // The frame has 114 bytes. Ten go to offsets 990 to 999, right up to the wrap pointer, and the
    // other 104 to the start of the area, so the 14-byte header itself is split and has to be
    // joined before it can be classed.
    std::memcpy(sim::memPhys(at, 10), frame.data(), 10);
    std::memcpy(sim::memPhys(EtherDMABuf, std::uint32_t(frame.size() - 10)), frame.data() + 10, frame.size() - 10);
    int frameClass = penetProcessIntrStage1(0x2000, at, int(frame.size()));
    EXPECT_EQ(frameClass, kFrameAppleTalk);
    // The second stage takes the class found by the first and hands the frame over; the hook must
    // see all 114 bytes in one piece.
    penetProcessIntrStage2(0x2000, at, int(frame.size()), frameClass);
    EtherDMABufWrapAroundPtr = savedWrap;
    intUnlock(key);
    EXPECT_EQ(etherStats.rx_header_wrap_around, 1u);
    ASSERT_EQ(gotFrames.size(), 1u);
    EXPECT_EQ(gotFrames[0], frame);
}

TEST_F(EtherTest, ReceiveAreaStartsAgainNearItsEnd)
{
    bringUp();
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // 30 frames of 1000 bytes run through the 16 KB area about twice.
    for (int i = 0; i < 30; ++i) {
        std::vector<unsigned char> payload = bytes({0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B}, 986);
        // Payload byte 20 lies behind the eight bytes that make the frame AppleTalk, so numbering
        // it leaves the class alone. In the whole frame it is byte 34, which is read back below to
        // show that no frame was lost, doubled or out of order when the area started again.
        payload[20] = static_cast<unsigned char>(i);
        ASSERT_EQ(peer.send(etherFrame(kBroadcast, peer.address(), 986, payload)), 1);
    }
    EtherStats s = settled();
    EXPECT_EQ(s.appleRxCount, 30u);
    EXPECT_GE(s.rx_last_end_wrap_around, 2u);
    EXPECT_EQ(s.rx_dma_buf_overrun, 0u);
    std::lock_guard<std::mutex> lk(gotLock);
    ASSERT_EQ(gotFrames.size(), 30u);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(gotFrames[std::size_t(i)][14 + 20], i) << i;
}

TEST_F(EtherTest, ShortFrameGoesOutPaddedWithZerosAndIsCaptured)
{
    const std::string pcap = startCapture();
    ASSERT_FALSE(pcap.empty());
    bringUp();
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // A 20-byte frame in a caller's buffer whose bytes after it are not the frame's.
    std::vector<unsigned char> frame = etherFrame(kBroadcast, own(), 0x0800, bytes({1, 2, 3, 4, 5, 6}));
    // A transmit buffer begins with the frame's length in two bytes, high byte first: 0x0014 is
    // 20, the 14-byte header and six of payload. The length passed to the call includes these two
    // bytes, hence 22.
    std::vector<unsigned char> tx = {0x00, 0x14};
    tx.insert(tx.end(), frame.begin(), frame.end());
    // Were the frame merely sent longer, these 0xEE bytes would show up on the cable in place of
    // zeros.
    tx.resize(200, 0xEE);
    appleTransmitPtr(tx.data(), 22);
    EXPECT_EQ(tx[1], 60); // the length now says what went out
    auto got = peer.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 60u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got->begin()));
    // Bytes 20 to 59 are the padding, 40 in number, and the payload's own bytes are left out of
    // the count.
    EXPECT_EQ(std::count(got->begin() + 20, got->end(), 0), 40);
    EXPECT_EQ(etherStats.tx_ok, 1u);
    EXPECT_EQ(etherStats.tx_retransmits, 0u);

    // The capture as tshark reads it: one 60-byte frame.
    std::string out = tsharkFields(pcap, "-e frame.len -e eth.dst -e eth.src");
    std::filesystem::remove(pcap);
    EXPECT_EQ(out, "60\tff:ff:ff:ff:ff:ff\t00:40:bc:00:00:01\n");
}

// Datagrams too long to be frames are not taken, but the capture shows each
// with its real length and as many of its bytes as the capture keeps.
TEST_F(EtherTest, DatagramsTooLongForTheChipAreCapturedWithTheirLength)
{
    const std::string pcap = startCapture();
    ASSERT_FALSE(pcap.empty());
    bringUp();
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // Each payload is 14 bytes short of the wanted length, to leave room for the header. The
    // 70000-byte datagram exceeds what the capture keeps and is stored as 65535 bytes, and the
    // closing 60 shows that the controller still receives after the long ones.
    for (int length : {2049, 3000, 70000, 60}) {
        std::vector<unsigned char> payload(std::size_t(length - 14), 0x33);
        ASSERT_EQ(peer.send(etherFrame(own(), peer.address(), 0x0800, payload)), 1) << length;
    }
    settled();
    EXPECT_EQ(sim::etherChipCounts().received, 1) << "only the last is a frame";
    std::string out = tsharkFields(pcap, "-e frame.len -e frame.cap_len");
    std::filesystem::remove(pcap);
    EXPECT_EQ(out, "2049\t2049\n3000\t3000\n70000\t65535\n60\t60\n");
}

TEST_F(EtherTest, OverlongFrameIsCountedAndNotSent)
{
    bringUp();
    std::vector<unsigned char> tx(2 + 1515, 0x11);
    // One byte more than the longest frame that is sent, 1514.
    tx[0] = 0x05;
    tx[1] = 0xEB; // 1515
    cmd_transmit(tx.data(), int(tx.size()));
    EXPECT_EQ(etherStats.tx_too_long, 1u);
    // No transmit command was completed, so the frame was turned away before it got to the
    // controller.
    EXPECT_EQ(etherStats.ie_transmit_done, 0u);
    EXPECT_EQ(sim::etherChipCounts().sent, 0);
}

TEST_F(EtherTest, WithoutASegmentEveryTryLosesCarrier)
{
    // Must come before bringUp, since the controller joins its segment there.
    sim::etherSetSegment("");
    bringUp();
    // Already 60 bytes long, 14 of header and 46 of payload, so padding plays no part here.
    std::vector<unsigned char> tx = {0x00, 60};
    std::vector<unsigned char> frame = etherFrame(kBroadcast, own(), 0x0800, bytes({}, 46));
    tx.insert(tx.end(), frame.begin(), frame.end());
    cmd_transmit(tx.data(), int(tx.size()));
    // The first try and ten repeats make eleven tries. Each one completes and loses carrier, so
    // both of those counters say 11, and then the driver gives up without counting a sent frame.
    EXPECT_EQ(etherStats.tx_retransmits, 10u);
    EXPECT_EQ(etherStats.tx_lost_crs, 11u);
    EXPECT_EQ(etherStats.tx_ok, 0u);
    EXPECT_EQ(etherStats.ie_transmit_done, 11u);
    Console out;
    eDumpStat();
    std::string text = out.str();
    EXPECT_NE(text.find("tx_lost_crs: 11\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tx_retransmits: 10\n"), std::string::npos) << text;
}

TEST_F(EtherTest, BurstAgainstAStalledStackIsDroppedAndCountedThenEveryBufferReturns)
{
    bringUp();
    // The hook now keeps what it gets, so the pool of 20 runs dry: frames 1 to 20 each take a
    // buffer, and 21 to 25 find none. The receive count goes up for all 25, since a frame is
    // counted in its class even when no buffer is left for it.
    keepBuffers = true;
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(peer.send(etherFrame(kBroadcast, peer.address(), 100,
                                       bytes({0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B}, 100))),
                  1);
    EtherStats s = settled();
    EXPECT_EQ(s.appleRxCount, 25u);
    EXPECT_EQ(s.appleRxBufferNull, 5u);
    EXPECT_EQ(driverBufferPool.bufferNotAvailible, 5u);
    std::vector<unsigned char*> held;
    {
        std::lock_guard<std::mutex> lk(gotLock);
        // The list is taken over under the lock, so the buffers can be returned without holding
        // it.
        held.swap(kept);
    }
    ASSERT_EQ(held.size(), 20u);
    for (unsigned char* b : held)
        bufferReturn(b);
    Console out;
    bufferStat();
    // Requests that found no buffer are not part of the allocated total: 25 were made, 20
    // succeeded and 5 are listed on their own.
    EXPECT_EQ(out.str(), "Number of actual buffers: 20\n"
                         "Total number of buffers allocated: 20\n"
                         "Total number of buffers returned:  20\n"
                         "Number of times a buffer was not availible: 5\n");
}

TEST_F(EtherTest, ResetControllerIsSetUpAgainWhenTheInterfaceComesBackUp)
{
    bringUp();
    Console out;
    ASSERT_EQ(zt5netAttach(0), 0);
    ASSERT_EQ(zt5netIoctl(zt5net_softc[0], kZt5netSetFlags, kZt5netFlagUp), 0);
    // Only the up flag was asked for; the running flag is set by the driver as it starts the
    // controller.
    EXPECT_EQ(zt5net_softc[0]->flags & (kZt5netFlagUp | kZt5netFlagRunning), kZt5netFlagUp | kZt5netFlagRunning);
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    const std::vector<unsigned char> frame =
        etherFrame(kBroadcast, peer.address(), 100, bytes({0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B}, 100));

    // Down: the controller is reset and hears nothing.
    ASSERT_EQ(zt5netIoctl(zt5net_softc[0], kZt5netSetFlags, 0), 0);
    EXPECT_EQ(zt5net_softc[0]->flags & (kZt5netFlagUp | kZt5netFlagRunning), 0);
    std::uint8_t last = 0;
    // Fetches the last byte written to the control port. Taking the interface down and the reboot
    // hook at the end of this test are both recognized by the same byte.
    sim::lanControlWrites(&last);
    EXPECT_EQ(last, 0x1E);
    peer.send(frame);
    EXPECT_EQ(settled().appleRxCount, 0u);
    // The frame did reach the controller's side of the cable, but it is counted there as missed
    // and not in the driver's statistics.
    EXPECT_EQ(sim::etherChipCounts().missed, 1);

    // Up again: it receives again.
    ASSERT_EQ(zt5netIoctl(zt5net_softc[0], kZt5netSetFlags, kZt5netFlagUp), 0);
    peer.send(frame);
    EXPECT_EQ(settled().appleRxCount, 1u);
    EXPECT_EQ(zt5netIoctl(zt5net_softc[0], 0x1234, 0), 22);

    // The reboot hook resets it too.
    EXPECT_EQ(hwIntMaskOff(), 0);
    sim::lanControlWrites(&last);
    EXPECT_EQ(last, 0x1E);
}

TEST_F(EtherTest, TcpIpFramesPassTheInterfaceTaskAndAreDroppedThere)
{
    bringUp();
    {
        // As the network start does it: attached (which resets the
        // controller), then brought up.
        Console out;
        ASSERT_EQ(zt5netAttach(0), 0);
        ASSERT_EQ(zt5netIoctl(zt5net_softc[0], kZt5netSetFlags, kZt5netFlagUp), 0);
    }
    // Static, because the hook's lambda captures nothing and so can turn into a plain function
    // pointer. A static also outlives the test, hence the clear before use.
    static std::vector<std::vector<unsigned char>> seen;
    seen.clear();
    etherInputHookRtn = [](Zt5netSoftc*, unsigned char* frame, int length) {
        seen.emplace_back(frame, frame + length);
        return 0;
    };
    TestStation peer(segment_.path(), kPeerMac);
    ASSERT_TRUE(peer.ok()) << peer.error();
    const std::vector<unsigned char> frame = etherFrame(own(), peer.address(), 0x0800, bytes({0x45}, 46));
    peer.send(frame);
    // Two waits in this order: the first lasts until the interrupt routine has queued the frame,
    // the second lets the interface task take it from the queue.
    settled();
    settle(); // the interface task runs
    EXPECT_EQ(etherStats.tcpipRxCount, 1u);
    EXPECT_EQ(msgQNumMsgs(zt5netQ), 0);
    EXPECT_EQ(zt5netPacketCount, 1u);
    EXPECT_EQ(zt5netByteCount, 60u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], frame);
    // One out and one back: the task returned the buffer after handling the frame.
    EXPECT_EQ(driverBufferPool.bufferCheckedOut, 1u);
    EXPECT_EQ(driverBufferPool.bufferReturned, 1u);

    // A message of a 13-byte frame is refused and its buffer comes back.
    Console out;
    // Receiving draws on the same pool, so a check-out from the test is made with interrupts
    // locked.
    int key = intLock();
    unsigned char* b = bufferCheckOut();
    intUnlock(key);
    ASSERT_NE(b, nullptr);
    // The message names its buffer by index, not by pointer. A length of 13 is one less than an
    // Ethernet header.
    Zt5netMsg msg{13, 0x2000, bufferIndex(b)};
    unsigned char m[kZt5netMsgBytes];
    // Copies kZt5netMsgBytes bytes out of msg, so the structure must not become smaller than that.
    std::memcpy(m, &msg, sizeof m);
    ASSERT_EQ(msgQSend(zt5netQ, m, kZt5netMsgBytes, NO_WAIT, MSG_PRI_NORMAL), OK);
    settle();
    EXPECT_EQ(out.str(), "zt5netMain: MSG NOT VALID\n");
    EXPECT_EQ(driverBufferPool.bufferReturned, 2u);
    // The refused message gave its buffer back without being counted as a packet.
    EXPECT_EQ(zt5netPacketCount, 1u);
}

// ---- The pool by itself ---------------------------------------------------

using DriverPool = BoardTest;

TEST_F(DriverPool, TwentyBuffersThenNoneUntilOneReturns)
{
    ASSERT_EQ(bufferInit(), 0);
    unsigned char* first = bufferAt(0);
    ASSERT_EQ(bufferInit(), 0); // built once
    EXPECT_EQ(bufferAt(0), first);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 32, 0u);

    std::vector<unsigned char*> out;
    for (int i = 0; i < 20; ++i) {
        out.push_back(bufferCheckOut());
        ASSERT_NE(out.back(), nullptr) << i;
        // A newly built pool hands its buffers out in index order, 0 to 19.
        EXPECT_EQ(bufferIndex(out.back()), i);
    }
    EXPECT_EQ(bufferCheckOut(), nullptr);
    EXPECT_EQ(driverBufferPool.bufferNotAvailible, 1u);
    bufferReturn(out[7]);
    // Number 7 is the only free buffer at this point, so it has to be the one that comes.
    EXPECT_EQ(bufferCheckOut(), out[7]);

    // Returned in another order, all twenty come out again, each once.
    for (int i : {3, 19, 0, 7, 11, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18})
        bufferReturn(out[std::size_t(i)]);
    std::vector<unsigned char*> again;
    for (int i = 0; i < 20; ++i)
        again.push_back(bufferCheckOut());
    // The free list is first in, first out: 3 was returned first and comes first, 18 was returned
    // last and comes last.
    EXPECT_EQ(again[0], out[3]);
    EXPECT_EQ(again[19], out[18]);
    std::sort(again.begin(), again.end());
    // std::unique finds only neighbours that are equal, so the sort has to come first; getting
    // end() back then means that no buffer was handed out twice.
    EXPECT_EQ(std::unique(again.begin(), again.end()), again.end());
    EXPECT_EQ(again.front(), out.front());
    EXPECT_EQ(bufferCheckOut(), nullptr);
    // Twenty, then one, then twenty check-outs make 41, and one plus twenty returns make 21. The
    // two requests that got nullptr are not in the total.
    EXPECT_EQ(driverBufferPool.bufferCheckedOut, 41u);
    EXPECT_EQ(driverBufferPool.bufferReturned, 21u);
}

TEST_F(DriverPool, ForeignOrTwiceReturnedBufferLeavesTheListAlone)
{
    ASSERT_EQ(bufferInit(), 0);
    unsigned char* a = bufferCheckOut();
    bufferReturn(a);
    Console out;
    // Three bad returns follow: a buffer that is already free, memory outside the pool, and an
    // address inside the pool that is not the start of a buffer. A check of the pool's bounds
    // alone would let the first and the third through.
    bufferReturn(a);
    unsigned char local[16];
    bufferReturn(local);
    bufferReturn(a + 1);
    EXPECT_EQ(driverBufferPool.bufferReturned, 1u);
    EXPECT_NE(out.str().find("is not a checked-out driver buffer"), std::string::npos);
    std::vector<unsigned char*> all;
    // Emptying the pool tests the list itself: a buffer entered twice would come out more than
    // once, and a broken link would end the loop early.
    while (unsigned char* b = bufferCheckOut())
        all.push_back(b);
    EXPECT_EQ(all.size(), 20u);
}

} // namespace
} // namespace etherTest
