// Session servers against a peer workstation: opening sessions, status,
// commands and their replies, and the maintenance time-out.
#include "sessionFixture.h"

namespace aspTest {
namespace {

// Each test starts with one server listening and no session open. A test opens its own session
// with openSession, which also sets the socket that later commands must go to.
class AspTest : public AtalkSessionTest {
protected:
    void SetUp() override
    {
        AtalkSessionTest::SetUp();
        AtalkRequest open;
        // The order matters: the ATP socket must be open before kAtAspInit, which takes over its
        // number. ASSERT makes a failed step end the set-up, so no test runs against a server that
        // was not made.
        ASSERT_EQ(AtalkSyncReq(&open, kAtAtpOpen), 0);
        sls_ = open.localSocket;
        AtalkRequest init;
        init.localSocket = sls_;
        init.data = status_;
        init.length = sizeof status_;
        ASSERT_EQ(AtalkSyncReq(&init, kAtAspInit), 0);
        server_ = init.session;
    }
    // A session opened from the peer's socket 0x95: its id.
    int openSession(unsigned tid)
    {
        AtalkRequest get;
        get.session = server_;
        // The get-session call has to be waiting before the peer's packet arrives, because a
        // request that finds no caller is refused. The block lives on this stack frame, so it must
        // have completed by the time the method returns; the result check confirms that.
        AtalkReq(&get, kAtAspGetSession, nullptr);
        atpFromPeer(sls_, 0x95, 0x60, 1, tid, {4, 0x95, 1, 0});
        auto out = atpSent();
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(get.result, 0);
        if (out.size() != 1)
            return -1;
        EXPECT_EQ(out[0].user[1], get.session);
        // The reply's first user byte is the socket for this session's traffic and its second is
        // the session id. Commands go to ss_, while status requests, opens and tickles keep going
        // to sls_.
        ss_ = out[0].user[0];
        return get.session;
    }
    unsigned char status_[6] = {'r', 'e', 'a', 'd', 'y', '!'};
    std::uint8_t sls_ = 0, ss_ = 0;
    int server_ = 0;
};

TEST_F(AspTest, SessionsOpenOnlyForAWaitingCaller)
{
    // With nobody waiting the peer still gets one answer: zero for socket and id, and 0xFF in both
    // result bytes.
    atpFromPeer(sls_, 0x95, 0x40, 1, 1, {4, 0x95, 1, 0});
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{0, 0, 0xFF, 0xFF}));

    atpFromPeer(sls_, 0x95, 0x40, 1, 2, {3, 0, 0, 0});
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, (Bytes{'r', 'e', 'a', 'd', 'y', '!'}));

    int id = openSession(3);
    EXPECT_GE(id, 0);
    AtalkRequest twice;
    twice.session = server_;
    // This call stays pending, and a server takes one waiting caller at a time, so the third is
    // turned away at once and does not queue. Cancelling finds the waiting call by its block and
    // ends it with kAtCancelled.
    AtalkReq(&twice, kAtAspGetSession, nullptr);
    AtalkRequest third;
    third.session = server_;
    EXPECT_EQ(AtalkSyncReq(&third, kAtAspGetSession), kAtAspPending);
    AtalkRequest cancel;
    cancel.target = &twice;
    EXPECT_EQ(AtalkSyncReq(&cancel, kAtAspCancel), 0);
    EXPECT_EQ(twice.result, kAtCancelled);
}

TEST_F(AspTest, OddRequestsLeaveTheServerListening)
{
    // More than the listener's eight bytes (its get-request fails), an
    // unknown function, an OpenSess with no caller waiting.
    atpFromPeer(sls_, 0x95, 0x40, 1, 1, {3, 0, 0, 0}, Bytes(12, 0));
    atpFromPeer(sls_, 0x95, 0x40, 1, 2, {77, 0, 0, 0});
    atpFromPeer(sls_, 0x95, 0x40, 1, 3, {4, 0x95, 1, 0}, Bytes(20, 1));
    // Whatever the odd requests provoked is thrown away here, so the next atpSent holds the answer
    // to transaction 4 alone.
    sent();
    atpFromPeer(sls_, 0x95, 0x40, 1, 4, {3, 0, 0, 0});
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tid, 4u);
    EXPECT_EQ(out[0].data, (Bytes{'r', 'e', 'a', 'd', 'y', '!'}));
    EXPECT_GE(openSession(5), 0);
}

TEST_F(AspTest, CommandsAndTheirReplies)
{
    int id = openSession(5);
    ASSERT_GE(id, 0);
    unsigned char buffer[32] = {};
    AtalkRequest get;
    get.session = static_cast<std::uint16_t>(id);
    get.data = buffer;
    get.length = sizeof buffer;
    AtalkReq(&get, kAtAspGetRequest, nullptr);
    // Another session's command is not this session's.
    atpFromPeer(ss_, 0x95, 0x60, 0xFF, 6, {2, static_cast<unsigned char>(id + 1), 0, 1}, {7});
    // A result of 1 means the call is still pending: the id in the second user byte was one too
    // high, though the packet came to the right socket.
    EXPECT_EQ(get.result, 1);
    atpFromPeer(ss_, 0x95, 0x60, 0xFF, 7, {2, static_cast<unsigned char>(id), 0, 1}, {42, 1, 2});
    ASSERT_EQ(get.result, 0);
    // The command code is the first data byte and stays in the buffer, so {42, 1, 2} gives a
    // length of 3 and an aspCode of 42.
    EXPECT_EQ(get.length, 3);
    EXPECT_EQ(get.aspCode, 42u);

    static unsigned char reply[4625];
    AtalkRequest answer;
    answer.session = static_cast<std::uint16_t>(id);
    answer.reqRef = get.reqRef;
    answer.data = reply;
    answer.length = 4625;
    // The command's bitmap 0xFF asks for eight packets of at most 578 bytes, so 8 * 578 = 4624 is
    // the largest reply and 4625 is one too many. The refusal does not use up the request: the
    // same reqRef is answered below.
    EXPECT_EQ(AtalkSyncReq(&answer, kAtAspReply), kAtBufferTooSmall);
    answer.length = 4624;
    answer.aspCode = 0x01020304;
    EXPECT_EQ(AtalkSyncReq(&answer, kAtAspReply), 0);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 8u);
    // The last of the eight packets carries the end-of-message bit, and the four bytes of aspCode
    // travel high byte first as the first packet's user bytes.
    EXPECT_EQ(out[7].control & 0x10, 0x10u);
    EXPECT_EQ(out[0].user, (User{1, 2, 3, 4}));
    EXPECT_EQ(out[0].data.size(), 578u);
    EXPECT_EQ(AtalkSyncReq(&answer, kAtAspReply), kAtAspNoRequest) << "answered once";
}

TEST_F(AspTest, ASilentWorkstationLosesItsSession)
{
    int id = openSession(8);
    ASSERT_GE(id, 0);
    unsigned char buffer[8];
    AtalkRequest get;
    get.session = static_cast<std::uint16_t>(id);
    get.data = buffer;
    get.length = sizeof buffer;
    AtalkReq(&get, kAtAspGetRequest, nullptr);
    // The tickle at period 100 restarts the time-out. The session is still there 150 + 29 = 179
    // periods later and gone at 181. Without the restart it would have ended well before the first
    // check.
    periods(100);
    atpFromPeer(sls_, 0x95, 0x40, 0, 9, {5, static_cast<unsigned char>(id), 0, 0}); // a tickle
    periods(150);
    fromPeer(4, 0x80, 4, {1}); // an echo keeps the peer's address mapped
    periods(29);
    EXPECT_EQ(get.result, 1);
    // Earlier traffic is dropped, so a close found below was sent in the last two periods.
    sent();
    periods(2);
    EXPECT_EQ(get.result, kAtAspSessionClosed);
    bool closeSent = false;
    // Other packets may go out in the same periods, so the loop looks for a close, function 1,
    // addressed to the workstation's own socket.
    for (const AtpSeen& a : atpSent())
        closeSent |= a.user[0] == 1 && a.h.dstSocket == 0x95;
    EXPECT_TRUE(closeSent);
    AtalkRequest late;
    late.session = static_cast<std::uint16_t>(id);
    EXPECT_EQ(AtalkSyncReq(&late, kAtAspCloseSession), kAtAspNoSession);
}

} // namespace
} // namespace aspTest
