// Transactions against a peer: retries and their failure, responses that
// end early, exactly-once responses kept for duplicates and their release
// timers, and the zone lists that travel by transaction.
#include "sessionFixture.h"

namespace atpTest {
namespace {

using AtpTest = AtalkSessionTest;

// Completion routines get only the request block, so the count is kept in a global and each case
// resets it.
int gCompleted;
void countCompletion(AtalkRequest*) { ++gCompleted; }

// A request block together with room for a full eight-packet response. The block points into its
// own object, so a copied Request would still refer to the first one's buffers. The object must
// also outlive the transaction.
struct Request {
    AtalkRequest block;
    AtpBuffer buffers[8];
    unsigned char space[8][600] = {};
    Request(int bufferCount, int interval, int retries, std::uint8_t flags = 0)
    {
        // Tests overwrite the net with me_.net before sending.
        block.net = 0;
        block.node = kPeerNode;
        block.socket = 0x90;
        block.param1 = static_cast<std::uint8_t>(interval);
        block.param2 = static_cast<std::uint8_t>(retries);
        block.flags = flags;
        block.bufferCount = static_cast<std::uint8_t>(bufferCount);
        // All eight buffers are set up whatever bufferCount says; the count alone decides how many
        // packets are asked for. At 600 bytes each, a full 578-byte packet fits without being cut.
        for (int i = 0; i < 8; ++i) {
            buffers[i].data = space[i];
            buffers[i].maxLength = 600;
        }
        block.buffers = buffers;
    }
};

TEST_F(AtpTest, RetriesGiveThatManyTransmissionsThenNoResponse)
{
    // An interval of 1 lasts two periods, and the retry count is the total number of
    // transmissions, the first included. Three retries therefore fail after 3 * 2 = 6 periods with
    // three packets sent. The later variant shifts its first packet but keeps the same total.
    struct Case {
        int code, retries, periodsToFail, sent;
    } cases[] = {
        {kAtAtpRequest, 1, 2, 1},
        {kAtAtpRequest, 3, 6, 3},
        {kAtAtpRequestLater, 2, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retries);
        gCompleted = 0;
        Request r(1, 1, c.retries);
        r.block.node = static_cast<std::uint8_t>(kPeerNode);
        r.block.net = me_.net;
        AtalkReq(&r.block, c.code, countCompletion);
        EXPECT_EQ(r.block.result, 1);
        // Each atpSent call takes away the packets it returns, so the sends are added up over
        // three calls: at the start, up to one period before the end, and in the last period.
        int sends = static_cast<int>(atpSent().size());
        periods(c.periodsToFail - 1);
        sends += static_cast<int>(atpSent().size());
        EXPECT_EQ(r.block.result, 1) << "one period before the last interval ends";
        periods(1);
        sends += static_cast<int>(atpSent().size());
        EXPECT_EQ(r.block.result, kAtNoResponse);
        // The completion routine must run once, and only after the last interval has run out.
        EXPECT_EQ(gCompleted, 1);
        EXPECT_EQ(sends, c.sent);
    }
}

TEST_F(AtpTest, ForEverWithCode70WaitsOneIntervalFirst)
{
    // A retry count of 0 sets no limit, so the request goes on until it is cancelled.
    Request r(1, 1, 0);
    r.block.net = me_.net;
    AtalkReq(&r.block, kAtAtpRequestLater, nullptr);
    EXPECT_TRUE(atpSent().empty());
    // Five intervals of two periods each bring exactly one transmission, the first of them
    // included.
    for (int i = 0; i < 5; ++i) {
        periods(2);
        EXPECT_EQ(atpSent().size(), 1u) << i;
    }
    // A copy of the header matches it.
    AtalkRequest copy = r.block;
    AtalkRequest cancel;
    cancel.target = &copy;
    // The target is a different block in memory, so the pending request is found by its contents
    // and not by its address. The result lands in the original block. The second cancel finds
    // nothing left to match.
    EXPECT_EQ(AtalkSyncReq(&cancel, kAtAtpCancel), 0);
    EXPECT_EQ(r.block.result, kAtCancelled);
    cancel.target = &copy;
    EXPECT_EQ(AtalkSyncReq(&cancel, kAtAtpCancel), kAtNoSuch);
    // Four periods are two full intervals, enough for a timer that had survived the cancel to show
    // itself.
    periods(4);
    EXPECT_TRUE(atpSent().empty());
}

TEST_F(AtpTest, ResponsesFillTheBuffersUntilTheEndOfMessage)
{
    Request r(8, 4, 0);
    r.block.net = me_.net;
    r.block.userBytes[0] = 0x55;
    AtalkReq(&r.block, kAtAtpRequest, nullptr);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    const AtpSeen& q = out[0];
    EXPECT_EQ(q.function(), 0x40u);
    // Eight buffers set eight bits in the bitmap, one for each packet wanted.
    EXPECT_EQ(q.bitmap, 0xFFu);
    EXPECT_EQ(q.user[0], 0x55);
    EXPECT_EQ(q.h.dstSocket, 0x90);
    unsigned from = q.h.srcSocket;
    EXPECT_GE(from, 128u);

    // Another transaction id, another source and a sequence past the
    // buffers change nothing.
    atpFromPeer(from, 0x90, 0x80, 0, q.tid + 1, {9, 9, 9, 9}, {1});
    atpFromPeer(from, 0x91, 0x80, 0, q.tid, {9, 9, 9, 9}, {1});
    atpFromPeer(from, 0x90, 0x90, 8, q.tid, {9, 9, 9, 9}, {1});
    // The block's bitmap keeps the packets still missing, so 0xFF shows that none of the three
    // strays was counted. The last of them also carried end of message, which would have ended the
    // request had it been accepted.
    EXPECT_EQ(r.block.bitmap, 0xFF);
    atpFromPeer(from, 0x90, 0x80, 0, q.tid, {1, 2, 3, 4}, {'a', 'b'});
    atpFromPeer(from, 0x90, 0x80, 1, q.tid, {}, {'c'});
    EXPECT_EQ(r.block.result, 1);
    // 0x90 is a response, 0x80, with the end-of-message bit 0x10. It ends the request at packet 2,
    // so three responses count although eight were asked for.
    atpFromPeer(from, 0x90, 0x90, 2, q.tid, {}, {'d', 'e', 'f'});
    EXPECT_EQ(r.block.result, 0);
    EXPECT_EQ(r.block.responseCount, 3);
    EXPECT_EQ(r.buffers[0].length, 2);
    EXPECT_EQ(r.buffers[0].user[3], 4);
    EXPECT_EQ(r.buffers[2].length, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.space[2]), 3), "def");
    EXPECT_TRUE(atpSent().empty()) << "an at-least-once transaction sends no release";
}

// A response's packets count by the sequence numbers still wanted in the
// request's bitmap, and the response ends with the packet that carries end
// of message: a packet past it, even one that came first, is no part of
// it, and a second copy of a packet changes nothing.
TEST_F(AtpTest, ResponsePacketsCountByTheBitmapAndEndAtTheEndOfMessage)
{
    struct Packet {
        unsigned seq;
        bool eom;
        std::string data;
    };
    // In the row where the end comes first, packet 2 fixes the length at three. Packet 3 is then
    // ignored, and packets 1 and 0 complete it as "abc". In the first row packet 1 is stored
    // before packet 0 ends the message, and the count still comes out as 1.
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        int count;
        std::string got;
    } cases[] = {
        {"a packet past the end came first", {{1, false, "evil"}, {0, true, "good"}}, 1, "good"},
        {"past the end after it", {{0, true, "good"}, {1, false, "evil"}}, 1, "good"},
        {"a second copy", {{0, false, "one"}, {0, false, "EVIL"}, {1, true, "two"}}, 2, "onetwo"},
        {"the end first", {{2, true, "c"}, {3, false, "x"}, {1, false, "b"}, {0, false, "a"}}, 3, "abc"},
        {"out of order", {{1, true, "b"}, {0, false, "a"}}, 2, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r(8, 4, 0);
        r.block.net = me_.net;
        AtalkReq(&r.block, kAtAtpRequest, nullptr);
        auto out = atpSent();
        ASSERT_EQ(out.size(), 1u);
        for (const Packet& p : c.packets)
            atpFromPeer(out[0].h.srcSocket, 0x90, p.eom ? 0x90 : 0x80, p.seq, out[0].tid, {},
                        Bytes(p.data.begin(), p.data.end()));
        // This has to be fatal: r goes out of scope at the end of each pass, and a request still
        // pending would leave the stack with a pointer to it.
        ASSERT_EQ(r.block.result, 0);
        ASSERT_EQ(r.block.responseCount, c.count);
        std::string got;
        // Only the first count buffers belong to the response. A later one may still hold bytes of
        // a packet that was past the end, such as "evil" in the first row.
        for (int i = 0; i < c.count; ++i)
            got.append(reinterpret_cast<char*>(r.space[i]), r.buffers[i].length);
        EXPECT_EQ(got, c.got);
        // The reply size is the sum of the counted buffers' lengths, so "one" and "two" give 6.
        EXPECT_EQ(atp_reply_size(&r.block), static_cast<int>(c.got.size()));
    }
}

TEST_F(AtpTest, ATruncatedResponseEndsTheRequestAndAnExactlyOnceOneIsReleased)
{
    Request r(2, 4, 0, kAtpExactlyOnce);
    r.block.net = me_.net;
    // The second buffer takes two bytes and three arrive. The request ends at once with an error,
    // although packet 0 never came, and the length tells how much was stored.
    r.buffers[1].maxLength = 2;
    AtalkReq(&r.block, kAtAtpRequest, nullptr);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].control & 0x20, 0x20u);
    atpFromPeer(out[0].h.srcSocket, 0x90, 0xA0, 1, out[0].tid, {}, {'x', 'y', 'z'});
    EXPECT_EQ(r.block.result, kAtBufferTooSmall);
    EXPECT_EQ(r.buffers[1].length, 2);
    EXPECT_TRUE(atpSent().empty()) << "not complete: no release";

    Request whole(1, 4, 0, kAtpExactlyOnce);
    whole.block.net = me_.net;
    AtalkReq(&whole.block, kAtAtpRequest, nullptr);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    // 0xB0 is a response with both the exactly-once and the end-of-message bits. The request is
    // now complete, so a release, 0xC0, goes out under the same transaction id and lets the peer
    // drop its kept response.
    atpFromPeer(out[0].h.srcSocket, 0x90, 0xB0, 0, out[0].tid, {}, {'x'});
    EXPECT_EQ(whole.block.result, 0);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].function(), 0xC0u);
    EXPECT_EQ(out[0].tid, whole.block.tid);
}

TEST_F(AtpTest, DataOverTheDatagramIsRefused)
{
    unsigned char big[600] = {};
    Request r(1, 1, 1);
    r.block.net = me_.net;
    r.block.data = big;
    // 578 bytes is the most data one packet carries: 579 is refused before anything is sent, and
    // the same block then goes out whole at 578.
    r.block.length = 579;
    EXPECT_EQ(AtalkSyncReq(&r.block, kAtAtpRequest), kAtTooLong);
    r.block.length = 578;
    AtalkReq(&r.block, kAtAtpRequest, nullptr);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.size(), 578u);

    AtalkRequest response;
    AtpBuffer b;
    b.data = big;
    // The limit holds for each response buffer by itself, not for their sum.
    b.length = 579;
    response.net = me_.net;
    response.node = kPeerNode;
    response.socket = 0x90;
    response.localSocket = 0x90;
    response.bufferCount = response.responseCount = 1;
    response.buffers = &b;
    EXPECT_EQ(AtalkSyncReq(&response, kAtAtpResponse), kAtTooLong);
    // A response has at most eight packets. The buffer is still 579 bytes long here, so the answer
    // shows that the count is checked before the lengths.
    response.bufferCount = 9;
    EXPECT_EQ(AtalkSyncReq(&response, kAtAtpResponse), kAtBadResponse);
}

// The responder's side: a socket opened for the test, on which arm leaves a get-request waiting
// for the peer's next request.
class AtpSocketTest : public AtpTest {
protected:
    void SetUp() override
    {
        AtpTest::SetUp();
        AtalkRequest open;
        ASSERT_EQ(AtalkSyncReq(&open, kAtAtpOpen), 0);
        socket_ = open.localSocket;
    }
    // Clearing the block first lets a finished one be used again. All get-requests share data_, so
    // a later delivery overwrites an earlier one's bytes. The ASSERT leaves only this helper, not
    // the test that called it.
    void arm(AtalkRequest& get)
    {
        get = AtalkRequest{};
        get.localSocket = socket_;
        get.data = data_;
        get.length = sizeof data_;
        AtalkReq(&get, kAtAtpGetRequest, nullptr);
        ASSERT_EQ(get.result, 1);
    }
    std::uint8_t socket_ = 0;
    unsigned char data_[8] = {};
};

TEST_F(AtpSocketTest, AnExactlyOnceDuplicateResendsOnlyItsBitmap)
{
    AtalkRequest get;
    arm(get);
    // 0x60 is a request, 0x40, with the exactly-once bit 0x20, and the bitmap 0x07 asks for
    // packets 0, 1 and 2.
    atpFromPeer(socket_, 0x90, 0x60, 0x07, 77, {1, 2, 3, 4}, {'h', 'i'});
    ASSERT_EQ(get.result, 0);
    EXPECT_EQ(get.tid, 77);
    EXPECT_EQ(get.bitmap, 7);
    EXPECT_EQ(get.flags, 0x20);
    EXPECT_EQ(get.length, 2);
    EXPECT_EQ(get.socket, 0x90);

    // A duplicate before the response: not delivered again.
    AtalkRequest second;
    // A second get-request is left waiting so that a wrongly repeated delivery would show up in
    // it. It stays pending until the transaction has been released.
    arm(second);
    atpFromPeer(socket_, 0x90, 0x60, 0x07, 77, {1, 2, 3, 4}, {'h', 'i'});
    EXPECT_EQ(second.result, 1);
    EXPECT_TRUE(atpSent().empty());

    unsigned char parts[3][4] = {{'a'}, {'b'}, {'c'}};
    AtpBuffer buffers[3];
    for (int i = 0; i < 3; ++i) {
        buffers[i].data = parts[i];
        buffers[i].length = 1;
    }
    AtalkRequest response;
    // The peer's address and the transaction id are copied from the delivered request; together
    // they name the transaction being answered.
    response.net = get.net;
    response.node = get.node;
    response.socket = get.socket;
    response.localSocket = socket_;
    response.tid = get.tid;
    response.flags = kAtpExactlyOnce | kAtpEndOfMessage;
    response.bufferCount = response.responseCount = 3;
    response.buffers = buffers;
    AtalkReq(&response, kAtAtpResponse, nullptr);
    EXPECT_EQ(response.result, 1) << "kept until released";
    auto out = atpSent();
    ASSERT_EQ(out.size(), 3u);
    // The last packet combines 0x80, the exactly-once bit 0x20 and end of message 0x10. In a
    // response the bitmap field holds the packet's sequence number, so the second packet shows 1.
    EXPECT_EQ(out[2].control, 0xB0u);
    EXPECT_EQ(out[1].bitmap, 1u);

    // Bitmap 0x02 asks for packet 1 alone. The kept response supplies it, and the waiting
    // get-request sees nothing.
    atpFromPeer(socket_, 0x90, 0x60, 0x02, 77, {1, 2, 3, 4}, {'h', 'i'});
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bitmap, 1u);
    EXPECT_EQ(out[0].data, Bytes{'b'});
    EXPECT_EQ(second.result, 1);

    // The release ends the kept response with result 0 and forgets the transaction, which is why
    // id 77 can be delivered again below.
    atpFromPeer(socket_, 0x90, 0xC0, 0, 77, {});
    EXPECT_EQ(response.result, 0);

    // Released: the same id is a new request now.
    atpFromPeer(socket_, 0x90, 0x60, 0x01, 77, {}, {});
    EXPECT_EQ(second.result, 0);
}

TEST_F(AtpSocketTest, ReleaseTimersByIndicator)
{
    // The low three bits of the control byte choose how many periods a response is kept without a
    // release: 120 for 0, 240 for 2, and 7 falls back to 120.
    for (auto [indicator, kept] : {std::pair{0, 120}, {2, 240}, {7, 120}}) {
        SCOPED_TRACE(indicator);
        AtalkRequest get;
        arm(get);
        // Each case has its own transaction id, 100, 102 and 107, so none can be taken for a
        // duplicate of another.
        atpFromPeer(socket_, 0x90, 0x60 | indicator, 1, 100 + indicator, {});
        ASSERT_EQ(get.result, 0);
        AtpBuffer one;
        AtalkRequest response;
        response.net = get.net;
        response.node = get.node;
        response.socket = get.socket;
        response.localSocket = socket_;
        response.tid = get.tid;
        response.flags = kAtpExactlyOnce;
        response.bufferCount = response.responseCount = 1;
        response.buffers = &one;
        AtalkReq(&response, kAtAtpResponse, nullptr);
        // The response must still be held one period before its time is up, then end with
        // kAtReleaseTimedOut on the next, since no release ever comes.
        periods(kept - 1);
        EXPECT_EQ(response.result, 1);
        periods(1);
        EXPECT_EQ(response.result, kAtReleaseTimedOut);
        sent();
    }
}

// A request sent from an open ATP socket goes out from it, its response
// comes back to it while the socket goes on taking requests, and the
// socket's close ends it; the socket outlives the transaction.
TEST_F(AtpSocketTest, ARequestFromAnOpenSocketTakesItsResponseThere)
{
    AtalkRequest get;
    arm(get);
    Request r(1, 4, 0);
    r.block.net = me_.net;
    // sendFrom makes the request use the socket already open, where the get-request is waiting
    // too.
    r.block.sendFrom = socket_;
    AtalkReq(&r.block, kAtAtpRequest, nullptr);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].h.srcSocket, socket_);
    // A request to the socket meanwhile is the get-request's.
    atpFromPeer(socket_, 0x90, 0x40, 1, out[0].tid, {});
    // The peer's request carries the same transaction id as r on purpose: requests and responses
    // on one socket are told apart by function, not by id.
    EXPECT_EQ(get.result, 0);
    EXPECT_EQ(r.block.result, 1);
    atpFromPeer(socket_, 0x91, 0x90, 0, out[0].tid, {}, {'n', 'o'});
    EXPECT_EQ(r.block.result, 1) << "another socket's";
    atpFromPeer(socket_, 0x90, 0x90, 0, out[0].tid, {}, {'o', 'k'});
    EXPECT_EQ(r.block.result, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.space[0]), r.buffers[0].length), "ok");
    // Arming again and taking another request shows that finishing r did not close the socket.
    arm(get);
    atpFromPeer(socket_, 0x90, 0x40, 1, 7, {});
    EXPECT_EQ(get.result, 0) << "the socket is still open";

    // The finished block is sent again as it stands, so a transaction is pending when the socket
    // closes under it.
    AtalkReq(&r.block, kAtAtpRequest, nullptr);
    atpSent();
    AtalkRequest close;
    close.localSocket = socket_;
    EXPECT_EQ(AtalkSyncReq(&close, kAtAtpClose), 0);
    EXPECT_EQ(r.block.result, kAtCancelled);
    // The block still names the closed socket in sendFrom, so it is refused and no other socket is
    // used in its place.
    EXPECT_EQ(AtalkSyncReq(&r.block, kAtAtpRequest), kAtAtpSocketClosed);
    // At two periods to the unit, the interval of 4 lasts eight periods, so ten would reveal a
    // retry that outlived the close.
    periods(10);
    EXPECT_TRUE(atpSent().empty());
}

TEST_F(AtpSocketTest, RequestsWithoutATakerAndClosedSocketsEndCleanly)
{
    // No get-request: the exactly-once request is dropped, and its copy is
    // delivered once a get-request is there.
    atpFromPeer(socket_, 0x90, 0x60, 1, 5, {});
    AtalkRequest get;
    arm(get);
    // The dropped request must not be remembered. If it were, this copy would count as a duplicate
    // and never reach the get-request.
    atpFromPeer(socket_, 0x90, 0x60, 1, 5, {});
    EXPECT_EQ(get.result, 0);

    AtalkRequest response;
    response.net = get.net;
    response.node = get.node;
    response.socket = get.socket;
    // No request with id 99 was ever received, so an exactly-once response to it has no
    // transaction to belong to.
    response.tid = 99;
    response.flags = kAtpExactlyOnce;
    response.localSocket = socket_;
    EXPECT_EQ(AtalkSyncReq(&response, kAtAtpResponse), kAtNoTransaction);

    AtalkRequest waiting;
    arm(waiting);
    AtalkRequest close;
    close.localSocket = socket_;
    EXPECT_EQ(AtalkSyncReq(&close, kAtAtpClose), 0);
    // Closing ends a waiting get-request with kAtCancelled, so its block is not left pending on a
    // socket that is gone. After that a second close and a new get-request each fail with their
    // own error.
    EXPECT_EQ(waiting.result, kAtCancelled);
    EXPECT_EQ(AtalkSyncReq(&close, kAtAtpClose), kAtAtpSocketClosed);
    AtalkRequest late;
    late.localSocket = socket_;
    EXPECT_EQ(AtalkSyncReq(&late, kAtAtpGetRequest), kAtNoSuch);
}

TEST_F(AtpTest, ZoneListsComeInBatchesFromTheRouter)
{
    // The peer is made the router first, because zone requests are addressed to whatever router is
    // recorded here.
    underStack([&] {
        ELAP2Tab.routerNet = me_.net;
        ELAP2Tab.routerNode = kPeerNode;
    });
    unsigned char buffer[64] = {};
    AtalkRequest zones;
    zones.data = buffer;
    zones.length = sizeof buffer;
    AtalkReq(&zones, kAtZoneList, nullptr);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].h.dstSocket, 6);
    // The last user byte is the index of the first zone wanted, counted from 1.
    EXPECT_EQ(out[0].user, (User{8, 0, 0, 1}));
    Bytes first = pascal("Lab");
    Bytes home = pascal("Home");
    first.insert(first.end(), home.begin(), home.end());
    // The reply's last user byte says that two zones follow, and its first byte, 0, that more
    // remain. The next request therefore starts at 1 + 2 = 3. A first byte of 1 in the second
    // reply ends the list.
    atpFromPeer(out[0].h.srcSocket, 6, 0x90, 0, out[0].tid, {0, 0, 0, 2}, first);
    EXPECT_EQ(zones.result, 1);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{8, 0, 0, 3})) << "the next batch from the third zone";
    atpFromPeer(out[0].h.srcSocket, 6, 0x90, 0, out[0].tid, {1, 0, 0, 1}, pascal("Shop"));
    EXPECT_EQ(zones.result, 0);
    EXPECT_EQ(zones.count, 3);
    EXPECT_EQ(text(buffer), "Lab");
    // The names lie end to end as length-prefixed strings: "Lab" takes 1 + 3 = 4 bytes, so "Home"
    // starts at 4, and its 5 bytes put "Shop" at 9.
    EXPECT_EQ(text(buffer + 4), "Home");
    EXPECT_EQ(text(buffer + 9), "Shop");

    // The local zones; a router that never answers.
    AtalkRequest local;
    local.data = buffer;
    local.length = sizeof buffer;
    AtalkReq(&local, kAtLocalZones, nullptr);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user[0], 9);
    // Twenty periods without an answer use up all the retries, so a silent router ends the call
    // with an error instead of leaving it pending.
    periods(20);
    EXPECT_EQ(local.result, kAtNoResponse);
}

} // namespace
} // namespace atpTest
