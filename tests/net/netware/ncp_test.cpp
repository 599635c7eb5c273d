// NCP requests and replies against a file server played by a test station:
// only the server's reply with the request's sequence number ends a call.
#include <optional>
#include <string>
#include <vector>

#include "net/netware/bindery.h"
#include "net/netware/ncp.h"
#include "net/netware/nwTrace.h"
#include "netwareFixture.h"

namespace ncpTest {
namespace {

using namespace netware_test;

const char* const kOtherMac = "0040bc000003";

class NcpTest : public NetWareTest {
protected:
    void SetUp() override
    {
        NetWareTest::SetUp();
        ncpReset();
        setIpxTrace(0);
        server_.emplace(segment_.path(), kPeerMac);
        ASSERT_TRUE(server_->ok());
        std::memcpy(address_ + 4, server_->address().data(), 6);
        ipxPut16(address_ + 10, 0x0451);
        sentBefore_ = transmitsDone();
    }
    void TearDown() override
    {
        setIpxTrace(1);
        ncpReset();
        NetWareTest::TearDown();
    }

    // The next request the server gets, once the controller's sender has
    // gone on.
    Bytes serverGets()
    {
        ++requests_;
        std::optional<Bytes> got;
        {
            HostWait w;
            got = server_->receive();
        }
        EXPECT_TRUE(got);
        awaitTransmits(sentBefore_ + requests_);
        return got ? Bytes(got->begin() + 14, got->end()) : Bytes{};
    }

    // A frame the server got, if one is there.
    std::optional<Bytes> takeFrame()
    {
        HostWait w;
        return server_->receive(0);
    }

    // A reply to an IPX request `req` (from its IPX header on), on the
    // connection the server gives (5) unless `connection` says otherwise,
    // for the request's task unless `task` says otherwise.
    Bytes reply(const Bytes& req, int sequence, int completion, int status, int ipxLength = -1,
                const MacAddress* from = nullptr, const Bytes& more = {}, int connection = 5, int task = -1) const
    {
        const MacAddress& node = from ? *from : server_->address();
        Bytes data = {0x33, 0x33, std::uint8_t(sequence), std::uint8_t(connection), std::uint8_t(task < 0 ? req[34] : task),
                      std::uint8_t(connection >> 8), std::uint8_t(completion), std::uint8_t(status)};
        data.insert(data.end(), more.begin(), more.end());
        return encapsulate(1, own, node, ipxPacket(17, own, ipxGet16(req.data() + 28), node, 0x0451, data, ipxLength));
    }

    // Attaches connection 1 to the server (answered here).
    void attach()
    {
        int result = -100, id = 0;
        const std::uint8_t router[6] = {0x00, 0x40, 0xbc, 0x00, 0x00, 0x02};
        taskSpawn("tAttach", 90, 0, 16384, [&] { result = _rAttachToFileServerWithAddress("FS", address_, router, 1, &id); });
        Bytes req = serverGets();
        ASSERT_EQ(ipxGet16(req.data() + 30), 0x1111);
        server_->send(reply(req, 0, 0, 0));
        settled();
        ASSERT_EQ(result, 0);
        ASSERT_EQ(id, 1);
    }

    // A small packet from another station to the socket `req` came from.
    Bytes stray(const Bytes& req, const MacAddress& from) const
    {
        return encapsulate(1, own, from, ipxPacket(4, own, ipxGet16(req.data() + 28), from, 0x4444, {0x01, 0x02}));
    }

    // Starts one request on connection 1 in a task of its own.
    void call()
    {
        ipxPut16(request_ + 2, 40);
        ipxPut16(request_ + 30, 0x2222);
        request_[36] = 23;
        ipxPut16(reply_ + 2, sizeof reply_);
        result_ = -100;
        taskSpawn("tCall", 90, 0, 16384, [this] { result_ = _NCPServerCall(1, request_, reply_); });
    }

    std::optional<TestStation> server_;
    std::uint8_t address_[12] = {};
    std::uint8_t request_[40] = {};
    std::uint8_t reply_[100] = {};
    int result_ = -100;
    std::uint32_t sentBefore_ = 0; // transmits before the test
    std::uint32_t requests_ = 0;   // requests the server got
};

TEST_F(NcpTest, OnlyTheServersReplyWithTheSequenceEndsACall)
{
    attach();
    call();
    Bytes req = serverGets();
    ASSERT_EQ(req[32], 1);
    TestStation other(segment_.path(), kOtherMac);
    ASSERT_TRUE(other.ok());
    const MacAddress otherNode = other.address();
    std::uint32_t nonNcp = NCP_nonncp;
    server_->send(reply(req, 2, 0, 0));                // another sequence
    settled();
    other.send(reply(req, 1, 0, 0, -1, &otherNode));   // not the server
    settled();
    server_->send(reply(req, 1, 0, 0, 37));            // too short for a reply
    settled();
    EXPECT_EQ(result_, -100);
    EXPECT_EQ(NCP_nonncp - nonNcp, 3u);
    server_->send(reply(req, 1, 0x89, 0));
    settled();
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(reply_[36], 0x89);
}

// Replies from the server's address with the request's sequence number but
// another connection number are forged or stale: whatever completion code
// or connection status they carry, they neither end the call nor free the
// connection, and the server's own reply still does.
TEST_F(NcpTest, AReplyOnAnotherConnectionIsAStray)
{
    attach();
    for (int connection : {6, 0x105, 0x0500, 0xFF}) {
        SCOPED_TRACE(connection);
        call();
        Bytes req = serverGets();
        ASSERT_EQ(req[33], 5);
        ASSERT_EQ(req[35], 0);
        std::uint32_t nonNcp = NCP_nonncp;
        server_->send(reply(req, req[32], 0x9C, 0, -1, nullptr, {}, connection)); // an error code
        settled();
        server_->send(reply(req, req[32], 0, 0x10, -1, nullptr, {}, connection)); // "server down"
        settled();
        EXPECT_EQ(result_, -100);
        EXPECT_EQ(NCP_nonncp - nonNcp, 2u);
        EXPECT_TRUE(IsConnectionIDInUse(1));
        server_->send(reply(req, req[32], 0, 0, -1, nullptr, {1, 2}));
        settled();
        ASSERT_EQ(result_, 0);
        EXPECT_EQ(reply_[36], 0);
        EXPECT_EQ(NCP_resendcount, 0u);
    }
    EXPECT_TRUE(IsConnectionIDInUse(1));
}

TEST_F(NcpTest, ASilentServerGetsFortyResendsOfOneSequence)
{
    attach();
    call();
    Bytes first = serverGets();
    for (int i = 0; i < kNcpRounds; ++i) {
        EXPECT_EQ(result_, -100);
        kernelClockStep(kNcpTicksPerRipTick);
        taskDelay(0);
        if (i + 1 < kNcpRounds || result_ == -100) {
            Bytes again = serverGets();
            ASSERT_EQ(again.size(), first.size());
            EXPECT_EQ(again[32], first[32]) << i;
        }
    }
    settled();
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(bombed, 1);
    EXPECT_TRUE(IsConnectionIDInUse(1));
}

// Strays to the call's socket right in front of the server's reply, all
// come before the calling task runs again: the reply is still taken, with
// no resend.
TEST_F(NcpTest, AReplyRightBehindStraysIsTaken)
{
    attach();
    TestStation other(segment_.path(), kOtherMac);
    ASSERT_TRUE(other.ok());
    const MacAddress otherNode = other.address();
    for (int strays : {1, 2, 8}) {
        SCOPED_TRACE(strays);
        call();
        Bytes req = serverGets();
        std::uint32_t nonNcp = NCP_nonncp, resent = NCP_resendcount;
        for (int i = 0; i < strays; ++i)
            other.send(i % 2 ? reply(req, req[32], 0, 0, -1, &otherNode) : stray(req, otherNode));
        server_->send(reply(req, req[32], 0, 0));
        settledTogether();
        ASSERT_EQ(result_, 0);
        EXPECT_EQ(NCP_nonncp - nonNcp, std::uint32_t(strays));
        EXPECT_EQ(NCP_resendcount, resent);
    }
    EXPECT_EQ(bombed, 0);
}

// A round lasts its time-out however many strays come meanwhile; then the
// request goes again, once, and the server's answer to it ends the call.
TEST_F(NcpTest, ARoundLastsItsTimeOutWhateverArrives)
{
    attach();
    call();
    Bytes req = serverGets();
    TestStation other(segment_.path(), kOtherMac);
    ASSERT_TRUE(other.ok());
    const MacAddress otherNode = other.address();
    const int steps = 10, step = kNcpTicksPerRipTick / steps;
    for (int i = 0; i < steps; ++i) {
        EXPECT_EQ(transmitsDone(), sentBefore_ + requests_) << i; // no resend within the round
        for (int k = 0; k < 3; ++k)
            other.send(stray(req, otherNode));
        settledTogether();
        kernelClockStep(step);
        taskDelay(0);
    }
    Bytes again = serverGets();
    ASSERT_EQ(again.size(), req.size());
    EXPECT_EQ(again[32], req[32]);
    EXPECT_EQ(NCP_resendcount, 1u);
    EXPECT_EQ(NCP_semtimedout, 1u);
    server_->send(stray(req, otherNode));
    server_->send(reply(again, again[32], 0, 0));
    settledTogether();
    EXPECT_EQ(result_, 0);
}

// A server gone silent while strays come to the call's socket, one or a
// burst at every third of a round: each round still lasts its time-out and
// ends in a resend, and the call gives up after its rounds.
TEST_F(NcpTest, StrayPacketsDoNotKeepACallWaiting)
{
    TestStation other(segment_.path(), kOtherMac);
    ASSERT_TRUE(other.ok());
    const MacAddress otherNode = other.address();
    attach();
    for (int burst : {1, 6}) {
        SCOPED_TRACE(burst);
        call();
        Bytes req = serverGets();
        std::uint32_t nonNcp = NCP_nonncp, resent = NCP_resendcount;
        int steps = 0, resends = 0;
        for (; steps < 6 * kNcpRounds && result_ == -100; ++steps) {
            kernelClockStep(kNcpTicksPerRipTick / 3);
            taskDelay(0);
            for (int i = 0; i < burst; ++i)
                other.send(i % 2 ? stray(req, otherNode) : reply(req, req[32], 0, 0, -1, &otherNode));
            settledTogether();
            for (std::optional<Bytes> f; (f = takeFrame());) {
                ++requests_;
                ++resends;
                EXPECT_EQ((*f)[14 + 32], req[32]);
            }
        }
        EXPECT_EQ(result_, -1);
        EXPECT_EQ(steps, 3 * kNcpRounds);
        EXPECT_EQ(resends, kNcpRounds);
        EXPECT_EQ(NCP_resendcount - resent, std::uint32_t(kNcpRounds));
        // The strays that came while the call waited (the last came after).
        EXPECT_EQ(NCP_nonncp - nonNcp, std::uint32_t(burst * (steps - 1)));
        EXPECT_EQ(bombed, 1);
        EXPECT_TRUE(IsConnectionIDInUse(1));
        // The server is back: the next call, of one round, is answered.
        call();
        req = serverGets();
        server_->send(reply(req, req[32], 0, 0));
        settled();
        ASSERT_EQ(result_, 0);
    }
}

// A call gone unanswered through all its rounds shows the server gone: the
// next call on the connection (a detach, the release) makes one round.  An
// answer makes the connection an ordinary one again.
TEST_F(NcpTest, AfterAnUnansweredCallTheNextMakesOneRound)
{
    attach();
    auto silentRounds = [this](int rounds) {
        for (int i = 0; i < rounds && result_ == -100; ++i) {
            kernelClockStep(kNcpTicksPerRipTick);
            taskDelay(0);
            serverGets(); // the resend after each time-out
        }
        settled();
    };
    call();
    serverGets();
    silentRounds(kNcpRounds);
    ASSERT_EQ(result_, -1);

    call();
    serverGets();
    silentRounds(1);
    ASSERT_EQ(result_, -1);
    EXPECT_EQ(bombed, 1);
    EXPECT_TRUE(IsConnectionIDInUse(1));

    // The server is back: it answers the single round's request.
    call();
    Bytes req = serverGets();
    server_->send(reply(req, req[32], 0, 0));
    settled();
    EXPECT_EQ(result_, 0);

    // Silent again: the next call has all its rounds.
    call();
    req = serverGets();
    silentRounds(kNcpRounds - 1);
    EXPECT_EQ(result_, -100);
    server_->send(reply(req, req[32], 0, 0));
    settled();
    EXPECT_EQ(result_, 0);
}

TEST_F(NcpTest, AServerGoingDownFreesTheConnection)
{
    attach();
    call();
    Bytes req = serverGets();
    server_->send(reply(req, req[32], 0, 0x10));
    settled();
    EXPECT_EQ(result_, -1);
    EXPECT_FALSE(IsConnectionIDInUse(1));
    // The identifier can be attached again.
    attach();
}

// The keyed login as the server sees it: the login key, the object's ID,
// the 8 encrypted bytes, then the packet size.
TEST_F(NcpTest, LoginSendsTheKeyedBytesAndNegotiatesThePacketSize)
{
    attach();
    int result = -100, packetSize = 0;
    taskSpawn("tLogin", 90, 0, 16384, [&] { result = rLoginToFileServer(1, "PS1", 7, "SECRET", &packetSize); });
    Bytes req = serverGets();
    ASSERT_EQ(req[36], 23);
    ASSERT_EQ(req[39], 23);
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    req = serverGets();
    ASSERT_EQ(req[39], 53);
    EXPECT_EQ(Bytes(req.begin() + 40, req.begin() + 46), (Bytes{0, 7, 3, 'P', 'S', '1'}));
    Bytes idAndName = {0x00, 0x01, 0x00, 0x2A, 0, 7};
    idAndName.resize(54, 0);
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, idAndName));
    req = serverGets();
    ASSERT_EQ(req[39], 24);
    EXPECT_EQ(ipxGet16(req.data() + 37), 3 + 12);
    EXPECT_EQ(Bytes(req.begin() + 40, req.begin() + 48), (Bytes{0x55, 0xF6, 0xFB, 0x98, 0xE7, 0x53, 0xDD, 0x33}));
    EXPECT_EQ(Bytes(req.begin() + 48, req.begin() + 54), (Bytes{0, 7, 3, 'P', 'S', '1'}));
    server_->send(reply(req, req[32], 0, 0));
    req = serverGets();
    ASSERT_EQ(req[36], 33);
    EXPECT_EQ(ipxGet16(req.data() + 37), 1024);
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, {0x02, 0x00}));
    settled();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(packetSize, 512);
}

// Two tasks logging in at once: the second login's requests reach the
// server only once the first login has had its last reply.
TEST_F(NcpTest, LoginsAtOnceGoOneAfterTheOther)
{
    attach();
    int first = -100, second = -100, firstSize = 512, secondSize = 512;
    taskSpawn("tLogin1", 90, 0, 16384, [&] { first = rLoginToFileServer(1, "PS1", 7, "SECRET", &firstSize); });
    taskSpawn("tLogin2", 90, 0, 16384, [&] { second = rLoginToFileServer(1, "PS2", 7, "SECRET", &secondSize); });
    // Each request answered as it comes: the subfunction and the name it
    // carries, in the order the server got them.
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
        Bytes req = serverGets();
        ASSERT_EQ(req[36], 23);
        int sub = req[39];
        Bytes more;
        std::string name;
        if (sub == 23) {
            more = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        } else if (sub == 53) {
            name.assign(req.begin() + 43, req.begin() + 43 + req[42]);
            more = {0x00, 0x01, 0x00, 0x2A, 0, 7};
            more.resize(54, 0);
        } else {
            ASSERT_EQ(sub, 24);
            name.assign(req.begin() + 51, req.begin() + 51 + req[50]);
        }
        order.push_back(std::to_string(sub) + name);
        server_->send(reply(req, req[32], 0, 0, -1, nullptr, more));
    }
    settled();
    EXPECT_EQ(order, (std::vector<std::string>{"23", "53PS1", "24PS1", "23", "53PS2", "24PS2"}));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(firstSize, 512); // asked for no negotiation
    EXPECT_EQ(secondSize, 512);
}

// Replies from the server's address with the request's sequence and
// connection numbers but for another task, whatever they say, or that
// answer with success in fewer bytes than the request's answer, are forged
// or stale: they neither end the call nor free the connection, and the
// server's own reply still does.  A reply telling the connection is gone
// needs no answer's length.
TEST_F(NcpTest, AnotherTasksOrAShortReplyIsAStray)
{
    attach();
    int result = -100;
    std::uint8_t key[8] = {};
    taskSpawn("tKey", 90, 0, 16384, [&] { result = NWGetLoginKey(1, key); });
    Bytes req = serverGets();
    const int task = req[34];
    std::uint32_t nonNcp = NCP_nonncp;
    server_->send(reply(req, req[32], 0xFF, 0, -1, nullptr, {}, 5, task + 1));    // a failure
    settled();
    server_->send(reply(req, req[32], 0, 0x10, -1, nullptr, {}, 5, task ^ 0x80)); // "server down"
    settled();
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, Bytes(8, 7), 5, task + 1)); // a key
    settled();
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, {1, 2, 3}));             // short of the key
    settled();
    EXPECT_EQ(result, -100);
    EXPECT_EQ(NCP_nonncp - nonNcp, 4u);
    EXPECT_TRUE(IsConnectionIDInUse(1));
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, {1, 2, 3, 4, 5, 6, 7, 8}));
    settled();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(key[7], 8);
    EXPECT_EQ(NCP_resendcount, 0u);

    // A failure needs no answer.
    result = -100;
    taskSpawn("tKey", 90, 0, 16384, [&] { result = NWGetLoginKey(1, key); });
    req = serverGets();
    server_->send(reply(req, req[32], 0x89, 0));
    settled();
    EXPECT_EQ(result, 0x89);

    // The connection gone, in the header's 38 bytes.
    result = -100;
    taskSpawn("tKey", 90, 0, 16384, [&] { result = NWGetLoginKey(1, key); });
    req = serverGets();
    server_->send(reply(req, req[32], 0, 1));
    settled();
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(IsConnectionIDInUse(1));
}

// The reply to a Read From File holds the whole answer it declares: a copy
// of the server's reply cut short of its count's bytes (to its count
// alone, or partway), or counting more than was asked, is a stray, and the
// server's own reply behind it is the read's.
TEST_F(NcpTest, AReadReplyHoldsTheWholeAnswerItDeclares)
{
    attach();
    static std::uint8_t data[1024];
    int result = -100, completion = 0;
    taskSpawn("tRead", 90, 0, 16384, [&] { result = _readFile(1, 0x1234, data, 0, 1024, &completion); });
    Bytes req = serverGets();
    ASSERT_EQ(req[36], 72);
    auto answer = [](int count, int bytes) {
        Bytes more = {std::uint8_t(count >> 8), std::uint8_t(count)};
        for (int i = 0; i < bytes; ++i)
            more.push_back(std::uint8_t(i * 7));
        return more;
    };
    std::uint32_t nonNcp = NCP_nonncp;
    for (auto [count, bytes] : {std::pair{1024, 0}, {1024, 1000}, {1030, 1030}, {1, 0}}) {
        SCOPED_TRACE(bytes);
        server_->send(reply(req, req[32], 0, 0, -1, nullptr, answer(count, bytes)));
        settled();
        EXPECT_EQ(result, -100);
    }
    EXPECT_EQ(NCP_nonncp - nonNcp, 4u);
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, answer(1024, 1024)));
    settled();
    EXPECT_EQ(result, 1024);
    EXPECT_EQ(data[1], 7);
    EXPECT_EQ(data[1023], std::uint8_t(1023 * 7));
    EXPECT_EQ(NCP_resendcount, 0u);

    // The end of the file: a count of 0.
    result = -100;
    taskSpawn("tRead", 90, 0, 16384, [&] { result = _readFile(1, 0x1234, data, 1024, 1024, &completion); });
    req = serverGets();
    server_->send(reply(req, req[32], 0, 0, -1, nullptr, answer(0, 0)));
    settled();
    EXPECT_EQ(result, 0);
}

} // namespace
} // namespace ncpTest
