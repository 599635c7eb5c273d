// The network layer against a peer on the segment: a router's RTMP and ZIP
// answers, the echo responder, the routing cache, and frames that do not
// hold what they claim.
#include "stackFixture.h"

#include <optional>
#include <set>
#include <string>

namespace ddpTest {
namespace {

// Feeds hand-built frames from a simulated peer into the stack and checks what it sends back.
// SetUp opens the port and reads the node's address into me_; fromRouter carries RTMP and ZIP
// payloads from one fixed router address, and echo sends a request and picks out its reply.
// Calling sent() both returns and empties the captured output, so a call whose result is ignored
// keeps one step's frames out of the next. Several tests also read the stack's own routing table,
// drop counters and buffer pool.
constexpr unsigned kRouterNet = 100, kRouterNode = 50;

// Sender's network, the length of its node id in bits, the node id, then one range. The high bit
// in the byte after start marks a network range in RTMP, which is why a second network number
// follows.
Bytes rtmpData(unsigned start, unsigned end)
{
    Bytes d;
    put16(d, kRouterNet);
    d.push_back(8);
    d.push_back(kRouterNode);
    put16(d, start);
    d.push_back(0x80);
    put16(d, end);
    d.push_back(0x82);
    return d;
}

Bytes zipReply(unsigned flags, unsigned start, unsigned end, const std::string& zone, const Bytes& multicast,
               const std::string& defaultZone)
{
    Bytes d = {6, static_cast<unsigned char>(flags)};
    put16(d, start);
    put16(d, end);
    Bytes z = pascal(zone);
    d.insert(d.end(), z.begin(), z.end());
    d.push_back(static_cast<unsigned char>(multicast.size()));
    d.insert(d.end(), multicast.begin(), multicast.end());
    // Without a default zone the field is left out altogether, not sent as a zero length; an empty
    // multicast address, by contrast, still sends its length byte of 0.
    if (!defaultZone.empty()) {
        Bytes dz = pascal(defaultZone);
        d.insert(d.end(), dz.begin(), dz.end());
    }
    return d;
}

class AtalkDdpTest : public AtalkStackTest {
protected:
    void SetUp() override
    {
        AtalkStackTest::SetUp();
        ASSERT_EQ(openQuietly(), 0);
        // A snapshot: once the stack takes another address it has to be read again, or later
        // frames go to the old one.
        me_ = request(kAtNetInfo);
    }
    // Datagrams from the router's node: RTMP, ZIP.
    void fromRouter(DdpAddr dst, unsigned srcSocket, unsigned type, const Bytes& data,
                    const MacAddress& to = kAtBroadcast)
    {
        send(ddpFrame(to, peerMac_, dst, {kRouterNet, kRouterNode, srcSocket}, type, data));
    }
    std::string myZone()
    {
        unsigned char buffer[40] = {};
        AtalkRequest zone;
        zone.data = buffer;
        zone.length = sizeof buffer;
        EXPECT_EQ(AtalkSyncReq(&zone, kAtMyZone), 0);
        EXPECT_EQ(zone.count, 1);
        // The answer is a Pascal string: for "Lab", buffer[0] is 3 and the characters start at
        // buffer[1].
        return std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]);
    }
    // An echo request from a node of the peer; the reply, if one came.
    std::optional<Seen> echo(const MacAddress& to, DdpAddr dst, const Bytes& data = {1, 'h', 'i'})
    {
        // Empties earlier output, so that an old reply cannot pass for the answer to this request.
        sent();
        send(ddpFrame(to, peerMac_, dst, {me_.net, 200, 0x80}, 4, data));
        for (const Bytes& f : sent()) {
            Seen s = readFrame(f);
            // Other traffic, such as AARP, may be captured as well; type 4 is the echo protocol.
            if (s.ddp && s.h.type == 4)
                return s;
        }
        return std::nullopt;
    }
    AtalkRequest me_;
};

TEST_F(AtalkDdpTest, APeerRouterGivesTheRangeAndTheZone)
{
    // RTMP data for 100-110: the next period probes there, then asks the zone.
    fromRouter({0, 255, 1}, 1, 1, rtmpData(100, 110));
    EXPECT_EQ(request(kAtNetInfo).routerNode, kRouterNode);
    // Drops what was sent so far; the count of probes below must start from nothing.
    sent();
    std::vector<Seen> frames;
    for (int period = 0; period < 14; ++period) {
        tick(51);
        for (const Bytes& f : sent())
            frames.push_back(readFrame(f));
    }
    int probes = 0;
    bool asked = false;
    unsigned net = 0, node = 0;
    for (const Seen& s : frames) {
        if (s.aarp && s.function == 3) {
            ++probes;
            net = s.aarpNet;
            node = s.aarpNode;
            EXPECT_GE(s.aarpNet, 100u);
            EXPECT_LE(s.aarpNet, 110u);
        }
        // The count is part of the condition: a zone request sent before the tenth probe leaves
        // asked false.
        if (s.ddp && s.h.type == 6 && probes == 10) {
            asked = true;
            EXPECT_EQ(s.h.dstNet, kRouterNet);
            EXPECT_EQ(s.h.dstNode, kRouterNode);
            EXPECT_EQ(s.h.dstSocket, 6);
            // The request must already come from the newly probed address, not from the one taken
            // at open.
            EXPECT_EQ(s.h.srcNet, net);
            EXPECT_EQ(s.h.srcNode, node);
            ASSERT_GE(s.data.size(), 8u);
            EXPECT_EQ(s.data[0], 5);
            // The zone name follows six bytes of function and unused fields; "*" asks without
            // naming a zone.
            EXPECT_EQ(Bytes(s.data.begin() + 6, s.data.end()), pascal("*"));
        }
    }
    EXPECT_EQ(probes, 10);
    EXPECT_TRUE(asked);
    // The address has changed to one in 100-110, and everything below is addressed to it.
    me_ = request(kAtNetInfo);
    EXPECT_EQ(me_.net, net);
    EXPECT_EQ(me_.node, node);

    // The reply: zone "*" is no zone, "Lab" is the default, with its multicast address.
    const MacAddress labCast = {0x09, 0x00, 0x07, 0x00, 0x00, 0x42};
    fromRouter({me_.net, me_.node, 6}, 6, 6, zipReply(0x80, 100, 110, "*", Bytes(labCast.begin(), labCast.end()), "Lab"),
               ownMac_);
    EXPECT_EQ(myZone(), "Lab");
    auto reply = echo(labCast, {0, 255, 4});
    ASSERT_TRUE(reply) << "the zone's multicast address is taken";
    EXPECT_EQ(reply->dst, peerMac_);

    // A reply about another zone is not ours.
    fromRouter({me_.net, me_.node, 6}, 6, 6, zipReply(0x80, 100, 110, "Elsewhere", {}, "Other"), ownMac_);
    EXPECT_EQ(myZone(), "Lab");

    // 100 silent periods: the router is forgotten; while it is known nobody
    // asks for one.
    sent();
    int rtmpRequests = 0;
    for (int period = 0; period < 100; ++period) {
        tick(51);
        for (const Bytes& f : sent()) {
            Seen s = readFrame(f);
            // Adds 1 for each RTMP request (type 5, to socket 1).
            rtmpRequests += s.ddp && s.h.type == 5 && s.h.dstSocket == 1;
        }
    }
    EXPECT_EQ(rtmpRequests, 0);
    // Losing the router takes the zone and its multicast address along, as the next checks show.
    EXPECT_EQ(request(kAtNetInfo).routerNode, 0);
    EXPECT_EQ(myZone(), "*");
    EXPECT_FALSE(echo(labCast, {0, 255, 4})) << "the zone's multicast address is dropped";
}

TEST_F(AtalkDdpTest, EchoRequestsComeBackFromSocketFour)
{
    struct Case {
        DdpAddr dst;
        Bytes data;
        bool answered;
    } cases[] = {
        {{me_.net, me_.node, 4}, {1, 'h', 'i'}, true},
        {{0, 255, 4}, {1, 7}, true},
        {{me_.net, me_.node, 4}, {2, 'h', 'i'}, false},                        // a reply is not answered
        {{static_cast<unsigned>(me_.net ^ 1), me_.node, 4}, {1, 'h'}, false}, // another network's node
        {{me_.net, me_.node == 9 ? 10u : 9u, 4}, {1, 'h'}, false},             // another node
    };
    for (const Case& c : cases) {
        // The cases for another node or network still go to ownMac_, so only the DDP destination
        // can explain their silence.
        auto reply = echo(c.dst.node == 255 ? kAtBroadcast : ownMac_, c.dst, c.data);
        ASSERT_EQ(reply.has_value(), c.answered) << c.dst.net << "/" << c.dst.node << " " << int(c.data[0]);
        if (!reply)
            continue;
        EXPECT_EQ(reply->h.srcSocket, 4);
        EXPECT_EQ(reply->h.dstSocket, 0x80);
        EXPECT_EQ(reply->h.dstNode, 200);
        // Holds for the broadcast case too: the reply comes from the node's own address, not from
        // 255.
        EXPECT_EQ(reply->h.srcNode, me_.node);
        Bytes want = c.data;
        // A reply is the request with its first byte turned from 1 to 2: {1, 7} comes back as {2,
        // 7}.
        want[0] = 2;
        EXPECT_EQ(reply->data, want);
    }
}

TEST_F(AtalkDdpTest, TheSeventeenthRemoteNetworkIsNotCached)
{
    // This is the start-up range, where the address taken at open already lies, so me_ stays
    // valid.
    fromRouter({0, 255, 1}, 1, 1, rtmpData(0xFF00, 0xFFFE));
    // Source networks 200 to 216, one datagram each; the last finds 16 entries taken and must not
    // push out an older one.
    for (unsigned i = 0; i < 17; ++i)
        send(ddpFrame(ownMac_, peerMac_, {me_.net, me_.node, 0x90}, {200 + i, 60, 0x90}, 9, {1}));
    std::set<unsigned> cached;
    // An entry whose net is 0 is free.
    for (const RouteEntry& r : ELAP2Tab.routes)
        if (r.net)
            cached.insert(r.net);
    EXPECT_EQ(cached.size(), 16u);
    EXPECT_EQ(cached.count(216), 0u);
    EXPECT_EQ(cached.count(200), 1u);
    tick(51 * 100);
    for (const RouteEntry& r : ELAP2Tab.routes)
        EXPECT_EQ(r.net, 0) << "aged out";
}

TEST_F(AtalkDdpTest, HostileFramesAreDroppedAndCounted)
{
    fromRouter({0, 255, 1}, 1, 1, rtmpData(0xFF00, 0xFFFE));
    // The counters are global and may not start at 0, so only differences are compared.
    AtalkDrops before = atalkDrops;
    std::uint32_t lengthErrors = elap2_length_error;
    // DDP length 5, and one longer than its frame.
    send(ddpFrame(ownMac_, peerMac_, {me_.net, me_.node, 4}, {me_.net, 200, 0x80}, 4, {1, 2, 3}, 5));
    send(ddpFrame(ownMac_, peerMac_, {me_.net, me_.node, 4}, {me_.net, 200, 0x80}, 4, {1, 2, 3}, 400));
    // 5 is less than the 13-byte DDP header and 400 more than the frame holds; both raise the same
    // counter.
    EXPECT_EQ(elap2_length_error, lengthErrors + 2);
    // A zone name of 40 characters.
    fromRouter({me_.net, me_.node, 6}, 6, 6, zipReply(0x80, 0xFF00, 0xFFFE, "*", {}, std::string(40, 'Z')), ownMac_);
    // The reply names the current zone "*", so it is the 40-character default name that gets it
    // refused; a zone name has at most 32.
    EXPECT_EQ(myZone(), "*");
    EXPECT_EQ(atalkDrops.badDatagram, before.badDatagram + 1);
    // 586 bytes of data to the stack's own sockets: each still reads on.
    for (unsigned socket : {1u, 4u, 6u}) {
        Bytes big(586, 0x33);
        // Gives each socket data that begins like something it handles: 1 is an echo request, 6 a
        // ZIP network-information reply. The effect is checked only at the end, by the echo and
        // the buffer counts.
        big[0] = socket == 4 ? 1 : 6;
        send(ddpFrame(ownMac_, peerMac_, {me_.net, me_.node, socket}, {me_.net, 200, 0x80}, socket == 4 ? 4 : 6, big));
    }
    // An AARP frame of 115 bytes.
    Bytes aarp = aarpFrame(kAtBroadcast, 3, peerMac_, me_.net, 9, MacAddress{}, me_.net, me_.node);
    aarp.resize(115, 0);
    send(aarp);
    EXPECT_EQ(atalkDrops.aarpTooBig, before.aarpTooBig + 1);
    // 1000 at once.
    sent();
    // This local hides the fixture's request() for the rest of the test.
    Bytes request = ddpFrame(ownMac_, peerMac_, {me_.net, me_.node, 4}, {me_.net, 200, 0x80}, 4, {1, 'x'});
    for (int i = 0; i < 1000; ++i)
        peer_.send(request);
    settle();
    // How many of the 1000 were answered is left open; their replies are only cleared away.
    sent();
    // Echo still answers, and every driver buffer came back.
    auto reply = echo(ownMac_, {me_.net, me_.node, 4});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data[0], 2);
    // A path that dropped a frame but kept its buffer would leave more checked out than returned.
    EXPECT_EQ(driverBufferPool.bufferCheckedOut, driverBufferPool.bufferReturned);
}

TEST_F(AtalkDdpTest, MovingZoneTakesOnlyNamesAZoneCanHold)
{
    fromRouter({0, 255, 1}, 1, 1, rtmpData(0xFF00, 0xFFFE));
    // Makes the emptiness check below speak for the refused call alone.
    sent();
    unsigned char longName[42] = {40};
    std::memset(longName + 1, 'Z', 40);
    AtalkRequest move;
    move.data = longName;
    EXPECT_EQ(AtalkSyncReq(&move, kAtSetMyZone), kAtNoSuch);
    EXPECT_TRUE(sent().empty()) << "nothing asked";
    EXPECT_EQ(ELAP2Tab.desiredZone[0], 0);

    unsigned char lab2[5] = {4, 'L', 'a', 'b', '2'};
    move.data = lab2;
    // Returns 0 before any router has answered: the call only sends the question, and the zone
    // changes when the reply arrives.
    EXPECT_EQ(AtalkSyncReq(&move, kAtSetMyZone), 0);
    std::vector<Bytes> got = sent();
    ASSERT_EQ(got.size(), 1u);
    Seen s = readFrame(got[0]);
    ASSERT_TRUE(s.ddp);
    EXPECT_EQ(s.h.type, 6);
    EXPECT_EQ(Bytes(s.data.begin() + 6, s.data.end()), pascal("Lab2"));
    fromRouter({me_.net, me_.node, 6}, 6, 6, zipReply(0, 0xFF00, 0xFFFE, "Lab2", {}, ""), ownMac_);
    EXPECT_EQ(myZone(), "Lab2");
}

} // namespace
} // namespace ddpTest
