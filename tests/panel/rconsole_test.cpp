// The remote panel over UDP on the loopback address: screen replies with
// the driver's shadow, key events to the key-event procedure, short
// datagrams.
#include <unistd.h>

#include "panel/rconsole.h"
#include "panelFixture.h"
#include "platform/sockets.h"
#include "support/stepClock.h"

namespace rconsoleTest {
namespace {

class RemotePanel : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        netSetPortOffset(10000 + int(getpid() % 30000));
        client_ = sockDatagramClient();
        ASSERT_GE(client_, 0);
    }
    void TearDown() override
    {
        sockClose(client_);
        netSetPortOffset(0);
        PanelTest::TearDown();
    }

    static std::vector<unsigned char> words(std::initializer_list<std::uint32_t> ws, int length)
    {
        std::vector<unsigned char> b;
        for (std::uint32_t w : ws)
            for (int s = 24; s >= 0; s -= 8)
                b.push_back(static_cast<unsigned char>(w >> s));
        b.resize(static_cast<std::size_t>(length));
        return b;
    }
    void send(const std::vector<unsigned char>& b)
    {
        ASSERT_EQ(sockSendToListener(client_, b.data(), int(b.size()), kRconsolePort), int(b.size()));
    }
    // The reply to a request, or an empty one after 5 seconds.
    std::vector<unsigned char> reply()
    {
        std::vector<unsigned char> b(512);
        int n = sockRecvFrom(client_, b.data(), int(b.size()), nullptr, 5000);
        b.resize(n > 0 ? std::size_t(n) : 0);
        return b;
    }
    static std::uint32_t wordAt(const std::vector<unsigned char>& b, int at)
    {
        return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
    }

    int client_ = -1;
};

std::vector<int>* remoteKeys = nullptr;

TEST_F(RemotePanel, ScreenRepliesKeyEventsAndShortDatagrams)
{
    std::vector<int> keys;
    remoteKeys = &keys;
    ASSERT_EQ(TLCDStartKeyWatcher(), 0);
    TLCDRegisterKeyEventHandler([](int key) { remoteKeys->push_back(key); });
    PMDisplayStatusScreen("Idle", "ZTE");
    testing::internal::CaptureStdout();
    ASSERT_EQ(TLCDStartRemoteConsole(), 0);

    send(words({0, 0}, 4)); // before any full datagram: ignored
    send(words({1, 0x1234}, 12));
    std::vector<unsigned char> r = reply();
    ASSERT_EQ(r.size(), 180u);
    EXPECT_EQ(wordAt(r, 0), 1u);
    EXPECT_EQ(wordAt(r, 4), 0x1234u);
    EXPECT_EQ(wordAt(r, 8), LEDstatus);
    EXPECT_EQ(wordAt(r, 48), 16u) << "write window width";
    EXPECT_EQ(std::string(r.begin() + 52, r.begin() + 68), "Idle            ");
    EXPECT_EQ(std::string(r.begin() + 52 + 64, r.begin() + 52 + 80), "ZTE             ");

    send(words({0}, 4)); // short: the last request again, with its tag
    r = reply();
    ASSERT_EQ(r.size(), 180u);
    EXPECT_EQ(wordAt(r, 4), 0x1234u);

    send(words({2, 9, 6}, 11));
    send(words({2, 9, 6}, 12));
    send(words({1, 0x55}, 8)); // a reply shows the key events were handled
    r = reply();
    ASSERT_EQ(r.size(), 180u);
    EXPECT_EQ(wordAt(r, 4), 0x55u);
    EXPECT_EQ(keys, (std::vector<int>{6})) << "the 11-byte key event is refused";

    EndRemoteConsole();
    EXPECT_TRUE(waitOnHostFor([] { return taskNameToId("q415rcon") == ERROR; })) << "the server did not end";
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TLCDrconsole: Started !!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TLCDrconsole: Key event packet too small !!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TLCDrconsole: Terminated !!\n"), std::string::npos) << out;
    remoteKeys = nullptr;
}

// The end lets the port go at once, before it returns: the server starts
// again, as often as it is ended; a start while one runs, or on a port
// another holds, fails with the reason.
TEST_F(RemotePanel, EndedServerStartsAgainAndAFailedStartSaysSo)
{
    testing::internal::CaptureStdout();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(TLCDStartRemoteConsole(), 0) << "round " << round;
        EXPECT_EQ(TLCDStartRemoteConsole(), -1) << "a second server while one runs";
        send(words({1, std::uint32_t(round)}, 8));
        std::vector<unsigned char> r = reply();
        ASSERT_EQ(r.size(), 180u);
        EXPECT_EQ(wordAt(r, 4), std::uint32_t(round));
        EndRemoteConsole();
        std::string reason;
        int again = sockDatagram(kRconsolePort, &reason);
        EXPECT_GE(again, 0) << "the port is still held after the end: " << reason;
        sockClose(again);
    }
    EndRemoteConsole(); // without a server: nothing to end
    std::string reason;
    int holder = sockDatagram(kRconsolePort, &reason);
    ASSERT_GE(holder, 0) << reason;
    EXPECT_EQ(TLCDStartRemoteConsole(), -1) << "the port is another's";
    sockClose(holder);
    ASSERT_EQ(TLCDStartRemoteConsole(), 0) << "the port is free again";
    EndRemoteConsole();
    EXPECT_TRUE(waitOnHostFor([] { return taskNameToId("q415rcon") == ERROR; })) << "the server did not end";
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TLCDrconsole: Already started !!"), std::string::npos) << out;
    EXPECT_NE(out.find("TLCDrconsole: Cannot bind port to socket !!"), std::string::npos) << out;
}

// The server binds the listen address only: a second server on the same
// port is refused with a message.
TEST_F(RemotePanel, PortInUseIsAClearMessage)
{
    std::string reason;
    int holder = sockDatagram(kRconsolePort, &reason);
    ASSERT_GE(holder, 0) << reason;
    testing::internal::CaptureStdout();
    RemoteConsoleServer();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    sockClose(holder);
    EXPECT_NE(out.find("TLCDrconsole: Cannot bind port to socket !!"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
}

} // namespace
} // namespace rconsoleTest
