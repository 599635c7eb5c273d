// A NetWare workstation on the test segment that speaks SPX by hand: it
// builds each packet field by field and reads the controller's answers with
// the workstation's own reading of the SPX header (not the engine's), so the
// engine's wire behaviour and its bytes are checked against what a peer sees.  And a
// controller with the SPX engine on socket 0x4545, with the requests a
// test posts on it.
#pragma once

#include <algorithm>
#include <optional>

#include "net/netware/spx.h"
#include "netwareFixture.h"
#include "support/spxFields.h"
#include "support/stepClock.h"

namespace netware_test {

constexpr unsigned kSpxTestSocket = 0x4545;
constexpr unsigned kPeerSocket = 0x5001;

// One SPX packet as the peer reads it.
struct SpxSeen {
    nwpeer::SpxFields h;
    Bytes data;
    Bytes ipx;
};

class SpxPeer {
public:
    SpxPeer(const std::string& segment, const char* mac, const MacAddress& controller)
        : station(segment, mac), controller_(controller)
    {
    }
    TestStation station;
    std::uint16_t id = 0x7001;
    std::uint16_t sequence = 0; // the next data packet's
    std::uint16_t acknowledge = 0;
    std::uint16_t allocation = 0;

    // A packet from the peer; `from` overrides its node.
    Bytes packet(std::uint8_t control, std::uint8_t datastream, std::uint16_t to, std::uint16_t seq, std::uint16_t ack,
                 std::uint16_t alloc, const Bytes& data = {}, std::uint16_t fromId = 0)
    {
        Bytes d(12, 0);
        Bytes p = ipxPacket(5, controller_, kSpxTestSocket, station.address(), kPeerSocket, d);
        nwpeer::SpxFields h;
        h.control = control;
        h.datastream = datastream;
        h.source = fromId ? fromId : id;
        h.destination = to;
        h.sequence = seq;
        h.acknowledge = ack;
        h.allocation = alloc;
        nwpeer::putSpxFields(p.data(), h);
        p.insert(p.end(), data.begin(), data.end());
        nwpeer::put16(p.data() + 2, unsigned(p.size()));
        return p;
    }
    void send(const Bytes& ipx) { station.send(encapsulate(kIpxEthernet8023, controller_, station.address(), ipx)); }
    void connect() { send(packet(nwpeer::spx::kSystem | nwpeer::spx::kAckRequested, 0, 0xFFFF, 0, 0, allocation)); }
    // A data packet with the next sequence number.
    void data(std::uint16_t to, const Bytes& bytes, std::uint8_t datastream = 0)
    {
        send(packet(nwpeer::spx::kAckRequested | nwpeer::spx::kEndOfMessage, datastream, to, sequence++, acknowledge,
                    allocation, bytes));
    }

    // The controller's next SPX packet, letting the clock run up to maxTicks
    // for it; none when it sent nothing in that time.
    std::optional<SpxSeen> next(int maxTicks = 0)
    {
        std::optional<SpxSeen> seen;
        stepClockUntil([&] { return (seen = poll()).has_value(); }, maxTicks);
        return seen;
    }

private:
    std::optional<SpxSeen> poll()
    {
        {
            HostWait w;
            sim::etherChipWaitIdle(TestStation::kGuardMs);
        }
        taskDelay(0);
        HostWait w;
        sim::etherChipWaitIdle(TestStation::kGuardMs);
        for (;;) {
            auto f = station.receive(0);
            if (!f)
                return std::nullopt;
            // 802.3: the IPX packet follows the 14-byte header.
            if (f->size() < 14 + nwpeer::spx::kSpxHeader || (*f)[14 + 5] != 5)
                continue;
            SpxSeen s;
            s.ipx.assign(f->begin() + 14, f->end());
            int length = int(nwpeer::get16(s.ipx.data() + 2));
            s.ipx.resize(std::size_t(length));
            s.h = nwpeer::spxFieldsOf(s.ipx.data());
            s.data.assign(s.ipx.begin() + nwpeer::spx::kSpxHeader, s.ipx.end());
            return s;
        }
    }
    MacAddress controller_;
};

struct Listen {
    ECB ecb;
    std::uint8_t header[kSpxHeaderBytes] = {};
    std::uint16_t id = 0;
};

struct Receive {
    ECB ecb;
    std::uint8_t header[kSpxHeaderBytes] = {};
    std::uint8_t data[1500] = {};
    bool got() const { return ecb.inUseFlag == kEcbFree && ecb.status == 0; }
    Bytes bytes() const
    {
        return Bytes(data, data + std::max(0, int(ecb.receivedLength) - kSpxHeaderBytes));
    }
};

struct Send {
    ECB ecb;
    std::uint8_t header[kSpxHeaderBytes] = {};
    Bytes data;
    bool done() const { return ecb.inUseFlag == kEcbFree && ecb.status != kSpxStatusSending; }
};

class SpxFixture : public NetWareTest {
protected:
    void SetUp() override
    {
        NetWareTest::SetUp();
        ASSERT_EQ(SPXInternalInitialize(), 0);
        std::uint8_t n[2];
        ipxPut16(n, kSpxTestSocket);
        ASSERT_EQ(SPXOpenSocket(n), 0);
        socket_ = ipxGet16(n);
    }
    void TearDown() override
    {
        spxReset();
        NetWareTest::TearDown();
    }
    int listen(Listen& l, int retry = 0)
    {
        l.ecb.socket = std::uint16_t(socket_);
        l.ecb.fragmentCount = 1;
        l.ecb.fragment[0] = {l.header, kSpxHeaderBytes};
        return SPXListenForConnection(retry, 1, &l.id, &l.ecb);
    }
    void post(Receive& r)
    {
        r.ecb.socket = std::uint16_t(socket_);
        r.ecb.fragmentCount = 2;
        r.ecb.fragment[0] = {r.header, kSpxHeaderBytes};
        r.ecb.fragment[1] = {r.data, int(sizeof r.data)};
        ASSERT_EQ(SPXListenForSequencedPacket(&r.ecb), 0);
    }
    int send(std::uint16_t id, Send& s, const Bytes& data)
    {
        s.data = data;
        s.ecb.socket = std::uint16_t(socket_);
        s.ecb.fragmentCount = 2;
        s.ecb.fragment[0] = {s.header, kSpxHeaderBytes};
        s.ecb.fragment[1] = {s.data.data(), int(s.data.size())};
        return SPXSendSequencedPacket(id, &s.ecb);
    }
    // The peer connected through a listen; the controller's answer checked.
    std::uint16_t connect(SpxPeer& peer, Listen& l, int retry = 0)
    {
        EXPECT_EQ(listen(l, retry), 0);
        peer.connect();
        auto answer = peer.next();
        EXPECT_TRUE(answer);
        if (answer) {
            EXPECT_EQ(answer->h.control, kSpxSystemPacket);
            EXPECT_EQ(answer->h.source, l.id);
            EXPECT_EQ(answer->h.destination, peer.id);
        }
        EXPECT_EQ(l.ecb.status, 0);
        EXPECT_EQ(spxEcbConnection(&l.ecb), l.id);
        return l.id;
    }
    int openSessions()
    {
        int version = 0, max = 0;
        return SPXGetVersion(&version, &max);
    }
    bool gone(std::uint16_t id)
    {
        SpxConnectionStatus st;
        return SPXGetConnectionStatus(id, &st) == kSpxNoSuchConnection;
    }
    int socket_ = 0;
};

} // namespace netware_test
