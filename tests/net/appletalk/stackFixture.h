// The AppleTalk stack on a controller of its own, on a fresh segment with a
// test station as its peer: the virtual clock stepped tick by tick as the
// board's clock interrupt would, the frames the peer sends written byte by
// byte as the published formats lay them out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "board/bufferLib.h"
#include "board/ether.h"
#include "board/sysClk.h"
#include "board/boardFixture.h"
#include "host/system/usrNetwork.h"
#include "net/appletalk/atalk.h"
#include "net/appletalk/atalkPort.h"
#include "net/appletalk/frames.h"
#include "platform/etherChip.h"
#include "support/hostTools.h"
#include "support/station.h"

using Bytes = std::vector<unsigned char>;

inline void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

inline void putMac(Bytes& b, const MacAddress& m) { b.insert(b.end(), m.begin(), m.end()); }

// A Pascal string: its length byte, then its characters.  Sized first and
// filled in place: appending to a one-byte vector makes GCC 12's optimiser
// warn of an out-of-bounds copy on the growth path it cannot rule out.
inline Bytes pascal(const std::string& s)
{
    Bytes b(1 + s.size());
    b[0] = static_cast<unsigned char>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

// A frame as a peer's controller sends it: at least 60 bytes.
inline Bytes padded(Bytes f)
{
    if (f.size() < 60)
        f.resize(60, 0);
    return f;
}

inline const MacAddress kAtBroadcast = {0x09, 0x00, 0x07, 0xFF, 0xFF, 0xFF};

// An AARP frame from `from` (hardware and protocol address) about a target.
inline Bytes aarpFrame(const MacAddress& to, int function, const MacAddress& from, unsigned srcNet, unsigned srcNode,
                       const MacAddress& targetHw, unsigned dstNet, unsigned dstNode)
{
    Bytes b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x80, 0xF3, 0x00, 0x01, 0x80, 0x9B, 6, 4};
    put16(b, static_cast<unsigned>(function));
    putMac(b, from);
    b.push_back(0);
    put16(b, srcNet);
    b.push_back(static_cast<unsigned char>(srcNode));
    putMac(b, targetHw);
    b.push_back(0);
    put16(b, dstNet);
    b.push_back(static_cast<unsigned char>(dstNode));
    return padded(etherFrame(to, from, static_cast<std::uint16_t>(b.size()), b));
}

struct DdpAddr {
    unsigned net, node, socket;
};

// A long-header datagram in an EtherTalk frame; lengthField overrides the
// DDP length when given.
inline Bytes ddpFrame(const MacAddress& to, const MacAddress& from, DdpAddr dst, DdpAddr src, unsigned type,
                      const Bytes& data, int lengthField = -1)
{
    Bytes b = {0xAA, 0xAA, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9B};
    put16(b, lengthField >= 0 ? static_cast<unsigned>(lengthField) : static_cast<unsigned>(13 + data.size()));
    put16(b, 0);
    put16(b, dst.net);
    put16(b, src.net);
    b.push_back(static_cast<unsigned char>(dst.node));
    b.push_back(static_cast<unsigned char>(src.node));
    b.push_back(static_cast<unsigned char>(dst.socket));
    b.push_back(static_cast<unsigned char>(src.socket));
    b.push_back(static_cast<unsigned char>(type));
    b.insert(b.end(), data.begin(), data.end());
    return padded(etherFrame(to, from, static_cast<std::uint16_t>(b.size()), b));
}

// What the peer reads of a frame the controller sent.
struct Seen {
    bool aarp = false, ddp = false;
    int function = 0;            // AARP
    unsigned aarpNet = 0, aarpNode = 0; // AARP target (probe, request) or source
    DdpHeader h;                 // DDP
    Bytes data;                  // DDP data
    MacAddress dst{};
};

inline Seen readFrame(const Bytes& f)
{
    Seen s;
    std::copy(f.begin(), f.begin() + 6, s.dst.begin());
    if (f.size() < 22 || f[14] != 0xAA)
        return s;
    const unsigned char* p = f.data() + 22;
    if (f[17] == 0 && f[20] == 0x80 && f[21] == 0xF3 && f.size() >= 50) {
        s.aarp = true;
        s.function = p[6] << 8 | p[7];
        s.aarpNet = static_cast<unsigned>(p[25] << 8 | p[26]);
        s.aarpNode = p[27];
    } else if (f[20] == 0x80 && f[21] == 0x9B && f.size() >= 35) {
        s.ddp = true;
        s.h.length = (p[0] << 8 | p[1]) & 0x3FF;
        s.h.dstNet = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
        s.h.srcNet = static_cast<std::uint16_t>(p[6] << 8 | p[7]);
        s.h.dstNode = p[8];
        s.h.srcNode = p[9];
        s.h.dstSocket = p[10];
        s.h.srcSocket = p[11];
        s.h.type = p[12];
        s.data.assign(p + 13, p + s.h.length);
    }
    return s;
}

// The stack started for the station address with the board's Ethernet on
// the segment (the port not yet open).
inline void atalkStackStart(const char* ownMac, const std::string& segment)
{
    atalkReset();
    std::memset(&sysBootParams, 0, sizeof sysBootParams);
    std::strcpy(sysBootParams.other, ownMac);
    sim::etherSetSegment(segment);
    ASSERT_EQ(start_net(), 0);
    ASSERT_EQ(_start_atalk(nullptr), 0);
}

// One tick of the board's clock; the stack runs what it readied.
inline void atalkTick()
{
    intRun([] { usrClock(0); });
    taskDelay(0);
}

// Opens the port on a task of its own while the clock ticks, calling
// beforeTick before each tick; the open's result, 1 when it did not end.
template <typename BeforeTick>
int atalkOpenPort(BeforeTick beforeTick, int maxTicks = 3000)
{
    static std::atomic<int> rc;
    static std::atomic<bool> done;
    rc = 1;
    done = false;
    taskSpawn("tOpen", 50, 0, 20000, [] {
        rc = InitAtalkPort(0, 0, 0);
        done = true;
    });
    for (int i = 0; i < maxTicks && !done; ++i) {
        beforeTick();
        atalkTick();
    }
    return done ? rc.load() : 1;
}

class AtalkStackTest : public BoardTest {
protected:
    static constexpr const char* kOwnMac = "0040bc000001";
    static constexpr const char* kPeerMac = "0040bc000002";

    void SetUp() override
    {
        BoardTest::SetUp();
        testing::internal::CaptureStdout();
        atalkStackStart(kOwnMac, segment_.path());
        ASSERT_TRUE(peer_.ok()) << peer_.error();
    }
    void TearDown() override
    {
        console();
        atalkReset();
        sim::boardReset();
        sim::etherSetSegment("");
        sim::etherSetPcap("");
        BoardTest::TearDown();
    }

    // The console's output so far (and from here on, not captured).
    std::string console()
    {
        if (captured_) {
            captured_ = false;
            std::fflush(stdout);
            out_ = testing::internal::GetCapturedStdout();
        }
        return out_;
    }

    // One tick of the board's clock; the stack runs what it readied.
    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            atalkTick();
            ++now_;
        }
    }
    // Every frame the peer sent has reached the controller and been served.
    void settle()
    {
        {
            HostWait w;
            EXPECT_TRUE(sim::etherChipWaitIdle(TestStation::kGuardMs));
        }
        taskDelay(0);
    }
    void send(const Bytes& frame)
    {
        peer_.send(frame);
        settle();
    }
    // Frames the controller has sent that the peer has not read yet.
    std::vector<Bytes> sent()
    {
        std::vector<Bytes> all;
        HostWait w;
        while (auto f = peer_.receive(0))
            all.push_back(*f);
        return all;
    }

    // Opens the port on a task of its own while the clock runs, answering
    // each frame the controller sends with answer (which may send back).
    template <typename Answer>
    int openPort(Answer answer, int maxTicks = 3000)
    {
        int rc = atalkOpenPort(
            [&] {
                for (const Bytes& f : sent())
                    answer(f, now_);
                ++now_;
            },
            maxTicks);
        for (const Bytes& f : sent())
            answer(f, now_);
        console(); // the start-up lines; failures from here on show
        return rc;
    }
    int openQuietly()
    {
        return openPort([](const Bytes&, int) {});
    }

    AtalkRequest request(int code, AtalkRequest block = {})
    {
        AtalkSyncReq(&block, code);
        return block;
    }

    TempSegment segment_;
    TestStation peer_{segment_.path(), kPeerMac};
    MacAddress peerMac_ = macOf(kPeerMac);
    MacAddress ownMac_ = macOf(kOwnMac);
    int now_ = 0;
    bool captured_ = true;
    std::string out_;
};

// Runs fn on the stack as its own task would: under the mutex, the port current.
template <typename F>
void underStack(F fn)
{
    semTake(semAtalk, WAIT_FOREVER);
    AtalkPort* saved = ThePORT;
    ThePORT = &ELAP2Tab;
    fn();
    ThePORT = saved;
    semGive(semAtalk);
}
