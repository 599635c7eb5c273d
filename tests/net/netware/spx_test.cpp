// The SPX engine on the stepped clock: a workstation on the segment speaks
// SPX by hand and checks every answer the controller puts on the wire.
#include "spxPeer.h"

namespace spxTest {
namespace {

using namespace netware_test;

using SpxTest = SpxFixture;

TEST_F(SpxTest, ConnectRequestsAreTakenByAListenAndRepeatsAnsweredAgain)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    ASSERT_TRUE(peer.station.ok());
    // Nobody listens: dropped, counted, unanswered.
    peer.connect();
    EXPECT_FALSE(peer.next());
    EXPECT_EQ(IpxStatTable.connectsDropped, 1u);

    Listen l;
    std::uint16_t id = connect(peer, l);
    EXPECT_EQ(id & 0x700, 0) << "bits 8-10 of an id are zero";
    EXPECT_NE(id >> 11, 0);
    EXPECT_EQ(openSessions(), 1);
    // The peer missed the answer and asks again: the same session answers.
    peer.connect();
    auto again = peer.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->h.control, kSpxSystemPacket);
    EXPECT_EQ(again->h.source, id);
    EXPECT_EQ(again->h.acknowledge, 0);
    EXPECT_EQ(again->h.allocation, 0xFFFF) << "no receive posted: no room for the peer's first packet";
    EXPECT_EQ(openSessions(), 1);
    EXPECT_EQ(IpxStatTable.connectsRepeated, 1u);
    // Another workstation's request waits for a listen of its own.
    SpxPeer other(segment_.path(), "0040bc000003", own);
    other.connect();
    EXPECT_FALSE(other.next());
    EXPECT_EQ(IpxStatTable.connectsDropped, 2u);
}

TEST_F(SpxTest, DataReachesTheReceiveOnceInSequenceAndOnlyFromThePeer)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    Listen l;
    std::uint16_t id = connect(peer, l);
    Receive r1, r2;
    post(r1);
    post(r2);
    auto ack = peer.next(); // the posted receives reopen the window
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->h.acknowledge, 0);
    EXPECT_EQ(ack->h.allocation, 0) << "room for the peer's first packet";

    peer.data(id, {'a', 'b', 'c'});
    auto a = peer.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->h.control, kSpxSystemPacket);
    EXPECT_EQ(a->h.acknowledge, 1);
    ASSERT_TRUE(r1.got());
    EXPECT_EQ(r1.bytes(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(spxEcbConnection(&r1.ecb), id);
    EXPECT_EQ(r1.header[31], 0);

    const struct {
        const char* what;
        Bytes packet;
        bool answered;
    } notDelivered[] = {
        // Sent again (our answer was lost): answered again, not delivered.
        {"a repeat", peer.packet(0x50, 0, id, 0, 0, 0, {'a', 'b', 'c'}), true},
        {"ahead of the sequence", peer.packet(0x50, 0, id, 5, 0, 0, {'x'}), false},
        {"another source id", peer.packet(0x50, 0, id, 1, 0, 0, {'x'}, 0x7777), false},
        {"an unknown id", peer.packet(0x50, 0, std::uint16_t(id ^ 0x0800), 1, 0, 0, {'x'}), false},
    };
    for (const auto& c : notDelivered) {
        SCOPED_TRACE(c.what);
        peer.send(c.packet);
        auto answer = peer.next();
        EXPECT_EQ(answer.has_value(), c.answered);
        if (answer) {
            EXPECT_EQ(answer->h.acknowledge, 1);
        }
        EXPECT_FALSE(r2.got());
    }
    // The right id from another workstation is not the peer's.
    SpxPeer stranger(segment_.path(), "0040bc000003", own);
    stranger.id = peer.id;
    stranger.send(stranger.packet(0x50, 0, id, 1, 0, 0, {'x'}));
    EXPECT_FALSE(stranger.next());
    EXPECT_FALSE(r2.got());

    peer.sequence = 1;
    peer.data(id, {'d'});
    ASSERT_TRUE(peer.next());
    ASSERT_TRUE(r2.got());
    EXPECT_EQ(r2.bytes(), Bytes{'d'});
}

// With a limit of one receive a connection, a connection whose receive is
// still held takes no further packet and keeps its peer's window shut,
// while another connection of the socket takes the receives left; the held
// receive posted again opens the window at once, and the packet goes.
TEST_F(SpxTest, AConnectionHoldingItsLimitOfReceivesLeavesTheRestToOthers)
{
    SPXSetHeldLimit(socket_, 1);
    SpxPeer first(segment_.path(), kPeerMac, own), second(segment_.path(), "0040bc000003", own);
    Listen l1, l2;
    std::uint16_t id1 = connect(first, l1), id2 = connect(second, l2);
    Receive r1, r2, r3;
    post(r1);
    post(r2);
    post(r3);
    ASSERT_TRUE(first.next());
    ASSERT_TRUE(second.next());

    first.data(id1, {'a'});
    auto a = first.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->h.acknowledge, 1);
    EXPECT_EQ(a->h.allocation, 0) << "the window shut: the connection holds its one receive";
    ASSERT_TRUE(r1.got());
    // Sent against the shut window: not taken, not acknowledged.
    first.data(id1, {'b'});
    EXPECT_FALSE(first.next());
    EXPECT_FALSE(r2.got());
    // The other connection takes a receive of the two left.
    second.data(id2, {'x'});
    ASSERT_TRUE(second.next());
    ASSERT_TRUE(r2.got());
    EXPECT_EQ(r2.bytes(), Bytes{'x'});
    EXPECT_FALSE(r3.got());

    // r1 posted again: the first peer hears at once that it may send.
    post(r1);
    auto open = first.next();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->h.acknowledge, 1);
    EXPECT_EQ(open->h.allocation, 1);
    EXPECT_FALSE(second.next()) << "the other connection still holds its receive";
    first.sequence = 1;
    first.data(id1, {'b'});
    ASSERT_TRUE(first.next());
    ASSERT_TRUE(r3.got());
    EXPECT_EQ(r3.bytes(), Bytes{'b'});
}

TEST_F(SpxTest, ASendWaitsForTheWindowAndCompletesAtItsAcknowledgement)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    peer.allocation = 0xFFFF; // the sequence (0) minus one: no room
    Listen l;
    std::uint16_t id = connect(peer, l);
    Send s;
    ASSERT_EQ(send(id, s, {'h', 'i'}), 0);
    EXPECT_FALSE(peer.next(50));
    EXPECT_FALSE(s.done());
    SpxConnectionStatus st;
    ASSERT_EQ(SPXGetConnectionStatus(id, &st), 0);
    EXPECT_TRUE(st.flags & kSpxWindowClosed);
    // The peer's answer raises the allocation: the packet goes.
    peer.send(peer.packet(kSpxSystemPacket, 0, id, 0, 0, 0));
    auto d = peer.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->h.control & kSpxAckRequested, kSpxAckRequested);
    EXPECT_EQ(d->h.sequence, 0);
    EXPECT_EQ(d->data, (Bytes{'h', 'i'}));
    EXPECT_FALSE(s.done());
    peer.send(peer.packet(kSpxSystemPacket, 0, id, 0, 1, 1));
    EXPECT_FALSE(peer.next());
    EXPECT_TRUE(s.done());
    EXPECT_EQ(s.ecb.status, 0);
    // An unknown connection refuses at once.
    Send refused;
    EXPECT_EQ(send(std::uint16_t(id ^ 0x0800), refused, {'x'}), kSpxNoSuchConnection);
    EXPECT_EQ(refused.ecb.completionCode, 0xEE);
}

TEST_F(SpxTest, TenUnansweredRetransmissionsAbortTheConnection)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    peer.allocation = 5;
    Listen l;
    std::uint16_t id = connect(peer, l);
    Send s;
    ASSERT_EQ(send(id, s, {'x'}), 0);
    int sent = 0;
    std::uint32_t last = tickGet();
    std::vector<int> gaps;
    while (auto d = peer.next(3000)) {
        EXPECT_EQ(d->h.sequence, 0) << "a retransmission keeps its sequence number";
        EXPECT_EQ(d->data, Bytes{'x'});
        gaps.push_back(int(tickGet() - last));
        last = tickGet();
        ++sent;
    }
    EXPECT_EQ(sent, 11) << "the packet and ten retransmissions";
    for (std::size_t i = 2; i < gaps.size(); ++i)
        EXPECT_GE(gaps[i], gaps[i - 1]) << "the interval grows";
    ASSERT_TRUE(s.done());
    EXPECT_EQ(s.ecb.status, kSpxAborted);
    EXPECT_EQ(s.ecb.completionCode, 0xED);
    EXPECT_TRUE(gone(id));
    EXPECT_EQ(openSessions(), 0);
}

TEST_F(SpxTest, APeersTerminateIsAnsweredThenDelivered)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    Listen l;
    std::uint16_t id = connect(peer, l);
    Receive r;
    post(r);
    peer.next();
    peer.acknowledge = 3;
    peer.data(id, {}, kSpxTerminateRequest);
    auto a = peer.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->h.datastream, kSpxTerminateAck);
    EXPECT_EQ(a->h.control, kSpxEndOfMessage);
    EXPECT_EQ(a->h.source, id);
    EXPECT_EQ(a->h.destination, peer.id);
    EXPECT_EQ(a->h.sequence, 3);
    EXPECT_EQ(a->h.acknowledge, 1);
    EXPECT_EQ(a->h.allocation, 1);
    ASSERT_TRUE(r.got());
    EXPECT_EQ(r.header[31], kSpxTerminateRequest);
    EXPECT_TRUE(gone(id));
}

// The peer's terminate is answered, the answer lost: the peer sends the same
// request again, and only that one, from that peer to that connection, is
// answered again, with the same acknowledgement, for as long as an idle
// peer is waited for.
TEST_F(SpxTest, ARepeatedTerminateOfAClosedConnectionIsAnsweredAgain)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    SpxPeer other(segment_.path(), "0040bc000003", own);
    Listen l;
    std::uint16_t id = connect(peer, l);
    Receive r;
    post(r);
    peer.next();
    const Bytes request = peer.packet(kSpxAckRequested | kSpxEndOfMessage, kSpxTerminateRequest, id, 0, 3, 0);
    peer.send(request);
    auto first = peer.next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->h.datastream, kSpxTerminateAck);
    ASSERT_TRUE(gone(id));

    // Near misses: each differs from the request in one field naming the
    // peer or its place in the exchange.
    auto changed = [&](int at, std::uint16_t value) {
        Bytes p = request;
        ipxPut16(p.data() + at, value);
        return p;
    };
    Bytes otherNetwork = request;
    otherNetwork[21] ^= 1;
    const struct {
        const char* what;
        Bytes packet;
    } misses[] = {
        {"another source id", changed(32, std::uint16_t(peer.id + 1))},
        {"another connection", changed(34, std::uint16_t(id ^ 0x0800))},
        {"another sequence", changed(36, 1)},
        {"another acknowledge", changed(38, 4)},
        {"another socket", changed(28, kPeerSocket + 1)},
        {"another network", otherNetwork},
        {"data, not a terminate", changed(30, std::uint16_t((kSpxAckRequested | kSpxEndOfMessage) << 8))},
    };
    for (const auto& m : misses) {
        peer.send(m.packet);
        EXPECT_FALSE(peer.next(5)) << m.what;
    }
    // The same request from another station.
    Bytes elsewhere = request;
    std::memcpy(elsewhere.data() + 22, other.station.address().data(), 6);
    other.send(elsewhere);
    EXPECT_FALSE(other.next(5)) << "another node";
    EXPECT_FALSE(peer.next(0));

    // The request itself, again and again: the same answer each time.
    for (int i = 0; i < 3; ++i) {
        peer.send(request);
        auto again = peer.next(5);
        ASSERT_TRUE(again) << "repeat " << i;
        EXPECT_EQ(again->ipx, first->ipx) << "repeat " << i;
    }
    EXPECT_EQ(IpxStatTable.terminatesRepeated, 3u);
    EXPECT_TRUE(gone(id));
    EXPECT_EQ(openSessions(), 0);

    // Once the peer has been quiet as long as an idle peer is waited for,
    // the closed connection is forgotten.
    EXPECT_FALSE(peer.next(SPXAbortTimeout + 1));
    peer.send(request);
    EXPECT_FALSE(peer.next(5));
}

TEST_F(SpxTest, OurTerminateEndsTheSessionAtThePeersAnswer)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    peer.allocation = 4;
    Listen l;
    std::uint16_t id = connect(peer, l);
    Send t;
    t.ecb.socket = std::uint16_t(socket_);
    t.ecb.fragmentCount = 1;
    t.ecb.fragment[0] = {t.header, kSpxHeaderBytes};
    ASSERT_EQ(SPXTerminateConnection(id, &t.ecb), 0);
    auto req = peer.next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->h.datastream, kSpxTerminateRequest);
    EXPECT_FALSE(t.done());
    EXPECT_EQ(SPXTerminateConnection(id, &t.ecb), kSpxNoSuchConnection) << "already terminating";
    peer.send(peer.packet(kSpxEndOfMessage, kSpxTerminateAck, id, 0, 1, 1));
    EXPECT_FALSE(peer.next());
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.ecb.status, 0);
    EXPECT_TRUE(gone(id));
}

TEST_F(SpxTest, EstablishConnectsToAListeningPeer)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    Send c;
    Bytes header = peer.packet(0, 0, 0, 0, 0, 0);
    ipxPut16(header.data() + 16, kPeerSocket); // to the peer
    std::memcpy(header.data() + 10, peer.station.address().data(), 6);
    std::memcpy(c.header, header.data(), kSpxHeaderBytes);
    c.ecb.socket = std::uint16_t(socket_);
    c.ecb.fragmentCount = 1;
    c.ecb.fragment[0] = {c.header, kSpxHeaderBytes};
    std::memcpy(c.ecb.immediateAddress, peer.station.address().data(), 6);
    std::uint16_t id = 0;
    ASSERT_EQ(SPXEstablishConnection(0, 1, &id, &c.ecb), 0);
    auto req = peer.next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->h.control, kSpxSystemPacket | kSpxAckRequested);
    EXPECT_EQ(req->h.destination, 0xFFFF);
    EXPECT_EQ(req->h.source, id);
    EXPECT_EQ(ipxGet16(req->ipx.data() + 16), kPeerSocket);
    EXPECT_FALSE(c.done());
    peer.send(peer.packet(kSpxSystemPacket, 0, id, 0, 0, 2));
    taskDelay(0);
    EXPECT_FALSE(peer.next());
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.ecb.status, 0);
    SpxConnectionStatus st;
    ASSERT_EQ(SPXGetConnectionStatus(id, &st), 0);
    EXPECT_EQ(st.state, kSpxEstablished);
    EXPECT_EQ(st.remoteId, peer.id);
    EXPECT_EQ(st.remoteAllocation, 2);
    // Only exactly one 42-byte fragment is a connect request.
    c.ecb.fragment[0].size = 41;
    EXPECT_EQ(SPXEstablishConnection(0, 1, &id, &c.ecb), kSpxMalformed);
}

TEST_F(SpxTest, AnIdlePeerIsProbedAndASilentOneAborted)
{
    SpxPeer peer(segment_.path(), kPeerMac, own);
    Listen l;
    std::uint16_t id = connect(peer, l);
    // A peer that answers what asks for an answer keeps the connection.
    std::uint32_t start = tickGet();
    int asked = 0;
    std::uint32_t lastAnswer = tickGet();
    while (tickGet() - start < 10000) {
        auto probe = peer.next(1000);
        ASSERT_TRUE(probe) << "an idle connection is probed";
        EXPECT_EQ(probe->h.control & kSpxSystemPacket, kSpxSystemPacket);
        if (probe->h.control & kSpxAckRequested) {
            ++asked;
            peer.send(peer.packet(kSpxSystemPacket, 0, id, 0, 0, 0));
            lastAnswer = tickGet();
        }
    }
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(gone(id));
    // Silent from now on: aborted once nothing came for the round trip
    // and the abort time-out.
    ASSERT_TRUE(stepClockUntil([&] { return gone(id); }, 5000));
    int silent = int(tickGet() - lastAnswer);
    EXPECT_GE(silent, SPXAbortTimeout);
    EXPECT_LE(silent, SPXAbortTimeout + 2 * kSpxMaxInterval);
}

} // namespace
} // namespace spxTest
