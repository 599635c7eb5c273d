// The print-server interface against a file server played on the segment:
// attach by name, login, the queues this print server may serve, polling,
// reading a job's file and finishing it, and the watchdog.  The clock is
// stepped only while nothing is in flight.
#include <functional>
#include <optional>
#include <string>

#include "net/netware/bindery.h"
#include "net/netware/ncp.h"
#include "net/netware/novellfuncs.h"
#include "net/netware/nwTrace.h"
#include "net/netware/query.h"
#include "platform/memPart.h"
#include "netwareFixture.h"
#include "nwServing.h"
#include "support/nwPeer.h"
#include "support/stepClock.h"

namespace novellTest {
namespace {

using namespace netware_test;
using nwpeer::NwFileServer;

const nwpeer::Network kNet = {0x00, 0x00, 0xAB, 0xCD};

Bytes fileOf(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>('A' + i % 23);
    return b;
}

class NovellTest : public NetWareTest {
protected:
    void SetUp() override
    {
        NetWareTest::SetUp();
        ncpReset();
        novlReset();
        queryReset();
        setIpxTrace(getenv("IPXT") ? 3 : 0);
        setNvlfTrace(getenv("IPXT") ? 3 : 1);
        station_.emplace(segment_.path(), kPeerMac);
        ASSERT_TRUE(station_->ok());
        fs_.emplace("FS1", kNet, station_->address());
        fs_->addPrintServer("PS1", "SECRET");
    }
    void TearDown() override
    {
        setIpxTrace(1);
        NetWareTest::TearDown();
        ncpReset();
        novlReset();
        queryReset();
    }

    bool serveUntil(const std::function<bool()>& done, int maxTicks = 60000)
    {
        return netware_test::serveUntil(*station_, *fs_, done, maxTicks);
    }
    // Runs body in a task of its own and serves until it has returned.
    void run(std::function<void()> body, int maxTicks = 60000)
    {
        bool over = false;
        taskSpawn("tNovl", 90, 0, 32768, [&over, body] {
            body();
            over = true;
        });
        ASSERT_TRUE(serveUntil([&] { return over; }, maxTicks));
    }
    int init(const char* password = "SECRET")
    {
        int conn = -1;
        run([&] { conn = NOVLInitServer("FS1", "PS1", password, &packetSize_); });
        return conn;
    }
    int count(const std::string& request) const
    {
        int n = 0;
        for (const std::string& r : fs_->requests())
            n += r == request;
        return n;
    }

    std::optional<TestStation> station_;
    std::optional<NwFileServer> fs_;
    int packetSize_ = -1;
};

// A job from start to end: found, read in blocks (the server cuts reads at
// 4 KB), finished; the watchdog answers the server's polls.
TEST_F(NovellTest, AJobIsTakenReadAndFinished)
{
    const Bytes file = fileOf(5000);
    fs_->addQueue("Q1", {"PS1"}).jobs.push_back({7, file});
    int conn = init();
    ASSERT_EQ(conn, 1);
    EXPECT_EQ(packetSize_, 1024);
    EXPECT_EQ(fs_->sapAnswers(), 1);
    EXPECT_EQ(std::vector<std::string>(fs_->requests().begin(), fs_->requests().begin() + 8),
              (std::vector<std::string>{"create", "23/23", "23/53", "23/24", "33", "23/55", "23/67", "23/55"}));
    EXPECT_EQ(fs_->loginsAccepted, 1);
    EXPECT_EQ(fs_->queues()[0].attached, 1);
    EXPECT_EQ(myNetwork[2], 0xAB); // learned from the SAP answer

    int handle = 0;
    std::uint32_t job = 0;
    run([&] { handle = NOVLCheckNextJob(conn, &job, 20, nullptr); });
    EXPECT_EQ(handle, 0x1000 + 7);
    EXPECT_EQ(job, 7u);
    EXPECT_STREQ(NOVLServerState(conn)->queueName, "Q1");
    EXPECT_EQ(NOVLServerState(conn)->job.printControlFlags, 0x40);
    EXPECT_EQ(NOVLServerState(conn)->job.numberOfCopies, 1);

    Bytes got;
    std::vector<int> results;
    run([&] {
        std::uint8_t block[1024];
        for (;;) {
            int n = 0;
            int r = NOVLRead(conn, std::uint32_t(handle), block, 1000, &n);
            results.push_back(r);
            if (r <= 0)
                break;
            got.insert(got.end(), block, block + n);
        }
        int n = -5;
        results.push_back(NOVLRead(conn, std::uint32_t(handle), block, packetSize_, &n));
        results.push_back(n);
    });
    EXPECT_EQ(got, file);
    ASSERT_GE(results.size(), 5u);
    EXPECT_EQ(results[4], 96); // the fifth read ends at the 4 KB mark
    EXPECT_EQ(std::vector<int>(results.end() - 3, results.end()), (std::vector<int>{0, -1, 0}));

    int closed = 0;
    run([&] { closed = NOVLClose(conn, std::uint32_t(handle), job); });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(fs_->finished, std::vector<std::uint32_t>{7});

    // The server's poll is answered "Y"; a poll for another connection
    // number is not.
    std::uint32_t before = ipxWatchdogAnswers;
    auto poll = fs_->watchdogPoll();
    ASSERT_TRUE(poll);
    Bytes other = *poll;
    other[14 + 30] ^= 1;
    // Each poll is in the board's hands before the clock moves: stepping
    // the clock takes no time, the segment's delivery does.
    station_->send(other);
    settled();
    EXPECT_FALSE(serveUntil([&] { return fs_->pollsAnswered > 0; }, 200));
    station_->send(*poll);
    settled();
    ASSERT_TRUE(serveUntil([&] { return fs_->pollsAnswered == 1; }));
    EXPECT_EQ(ipxWatchdogAnswers - before, 1u);

    run([&] { NOVLEndServer(conn); });
    EXPECT_EQ(fs_->queues()[0].attached, 0);
    EXPECT_EQ(count("destroy"), 1);
    EXPECT_FALSE(IsConnectionIDInUse(conn));
}

// No file server answering: six queries, then the attach fails with the
// query's code and a later attach works.
TEST_F(NovellTest, AnAttachWithNoServerAnsweringFailsAndLaterOnesWork)
{
    fs_->answerSap = false;
    int code = -100, conn = 0;
    std::vector<Bytes> seen;
    bool over = false;
    taskSpawn("tNovl", 90, 0, 32768, [&] {
        code = AttachToFileServer("FS1", &conn);
        over = true;
    });
    ASSERT_TRUE(netware_test::serveUntil(*station_, *fs_, [&] { return over; }, 60000, {}, &seen));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(count("create"), 0);
    fs_->answerSap = true;
    run([&] { code = AttachToFileServer("FS1", &conn); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(conn, 1);
    EXPECT_EQ(count("create"), 1);
}

// File servers on the segment, each at a station of its own, served in the
// order given: the frames of the first station are answered (and taken by
// the controller) before the second's.  keep, when given, decides which
// answers go out.
struct Served {
    TestStation* station;
    NwFileServer* fs;
    std::vector<Bytes> seen; // every frame the station received
};

bool serveAllUntil(std::vector<Served*> servers, const std::function<bool()>& done, int maxTicks,
                   const std::function<bool(const Bytes&)>& keep = {})
{
    return stepClockUntil(
        [&] {
            for (Served* s : servers) {
                for (;;) {
                    std::optional<Bytes> f;
                    {
                        HostWait w;
                        f = s->station->receive(0);
                    }
                    if (!f)
                        break;
                    s->seen.push_back(*f);
                    for (const Bytes& out : s->fs->handle(*f))
                        if (!keep || keep(out))
                            s->station->send(out);
                    NetWareTest::settled();
                }
            }
            return done();
        },
        maxTicks);
}

// The NCP requests among frames: each as {Ethernet destination, IPX
// destination node}.
std::vector<std::pair<MacAddress, MacAddress>> ncpRequests(const std::vector<Bytes>& frames)
{
    std::vector<std::pair<MacAddress, MacAddress>> r;
    for (const Bytes& f : frames) {
        auto in = nwpeer::ipxOf(f);
        if (!in || in->type() != 17 || in->dstSocket() != NwFileServer::kNcpSocket)
            continue;
        MacAddress to{}, node{};
        std::copy(f.begin(), f.begin() + 6, to.begin());
        std::copy(in->ipx.begin() + 10, in->ipx.begin() + 16, node.begin());
        r.push_back({to, node});
    }
    return r;
}

// A start-up of the print server for FS1 and its first look at the queues,
// on a task of its own, the servers served meanwhile.
struct StartUp {
    bool ended = false; // within the bound
    int conn = -1;
    int handle = 0;
    std::uint32_t job = 0;
    std::string out; // what it printed
};

StartUp startAndTakeJob(std::vector<Served*> servers, const std::function<bool(const Bytes&)>& keep = {})
{
    StartUp s;
    bool over = false;
    testing::internal::CaptureStdout();
    taskSpawn("tNovl", 90, 0, 32768, [&] {
        int packetSize = 0;
        s.conn = NOVLInitServer("FS1", "PS1", "SECRET", &packetSize);
        if (s.conn > 0)
            s.handle = NOVLCheckNextJob(s.conn, &s.job, 20, nullptr);
        over = true;
    });
    s.ended = serveAllUntil(servers, [&] { return over; }, 60000, keep);
    s.out = testing::internal::GetCapturedStdout();
    return s;
}

// Two file servers on the controller's own network: both answer a route
// request for it, the other one first.  The wanted server is reached at its
// own station all the same, whether it answered the server query itself or
// was looked up through the other one, start after start.
TEST_F(NovellTest, AServerOnTheOwnNetworkIsReachedAtItsOwnStation)
{
    TestStation otherStation(segment_.path(), "0040bc000003");
    ASSERT_TRUE(otherStation.ok());
    NwFileServer other("FS2", kNet, otherStation.address());
    other.addFileServer("FS1", kNet, station_->address());
    const struct {
        const char* what;
        bool otherAnswersQuery; // first, and so is asked for the wanted one's address
    } cases[] = {
        {"the wanted server answers the server query", false},
        {"the other server answers the server query", true},
        {"again", false},
        {"and again, through the other", true},
    };
    // The job is not finished: each start takes it again.
    fs_->addQueue("Q1", {"PS1"}).jobs.push_back({7, fileOf(100)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        other.answerSap = c.otherAnswersQuery;
        fs_->answerSap = !c.otherAnswersQuery;
        Served first{&otherStation, &other, {}}, wanted{&*station_, &*fs_, {}};
        const int ripAnswers = other.ripAnswers();
        const int logins = fs_->loginsAccepted;
        StartUp s = startAndTakeJob({&first, &wanted});
        ASSERT_TRUE(s.ended);
        EXPECT_GT(other.ripAnswers(), ripAnswers) << "the other server answered the route request";
        ASSERT_GT(s.conn, 0) << s.out;
        EXPECT_EQ(fs_->loginsAccepted, logins + 1);
        EXPECT_EQ(s.handle, 0x1000 + 7);
        EXPECT_EQ(s.job, 7u);
        // Every request for the wanted server went to its station; the other
        // station got only requests of its own (the look-up).
        auto toWanted = ncpRequests(wanted.seen);
        EXPECT_FALSE(toWanted.empty());
        for (const auto& [to, node] : toWanted) {
            EXPECT_EQ(to, station_->address());
            EXPECT_EQ(node, station_->address());
        }
        for (const auto& [to, node] : ncpRequests(first.seen))
            EXPECT_EQ(node, otherStation.address());
        EXPECT_EQ(ncpRequests(first.seen).empty(), !c.otherAnswersQuery);

        bool over = false;
        taskSpawn("tNovl", 90, 0, 32768, [&] {
            NOVLEndServer(s.conn);
            over = true;
        });
        ASSERT_TRUE(serveAllUntil({&first, &wanted}, [&] { return over; }, 60000));
        ASSERT_FALSE(IsConnectionIDInUse(s.conn));
    }
}

// A route request whose answer the segment lost is asked again: the first
// answer dropped, the start-up still finds the server and takes its job.
TEST_F(NovellTest, ALostRouteAnswerIsAskedAgain)
{
    fs_->addQueue("Q1", {"PS1"}).jobs.push_back({7, fileOf(100)});
    Served wanted{&*station_, &*fs_, {}};
    int dropped = 0;
    auto keep = [&](const Bytes& out) {
        auto in = nwpeer::ipxOf(out);
        if (in && in->srcSocket() == NwFileServer::kRipSocket && dropped == 0) {
            ++dropped;
            return false;
        }
        return true;
    };
    StartUp s = startAndTakeJob({&wanted}, keep);
    ASSERT_TRUE(s.ended);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(fs_->ripAnswers(), 2);
    ASSERT_EQ(s.conn, 1) << s.out;
    EXPECT_EQ(s.handle, 0x1000 + 7);
    EXPECT_EQ(s.job, 7u);
    EXPECT_EQ(s.out.find("RIP call failed"), std::string::npos) << s.out;
}

// No route answer at all: the request is asked a bounded number of times,
// then the attach fails and says so.
TEST_F(NovellTest, AServerWithoutARouteIsGivenUp)
{
    Served wanted{&*station_, &*fs_, {}};
    auto keep = [](const Bytes& out) {
        auto in = nwpeer::ipxOf(out);
        return !(in && in->srcSocket() == NwFileServer::kRipSocket);
    };
    int code = 0, conn = 0;
    bool over = false;
    setIpxTrace(1);
    testing::internal::CaptureStdout();
    taskSpawn("tNovl", 90, 0, 32768, [&] {
        code = AttachToFileServer("FS1", &conn);
        over = true;
    });
    bool ended = serveAllUntil({&wanted}, [&] { return over; }, 60000, keep);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(fs_->ripAnswers(), 6);
    EXPECT_NE(out.find("AttachToFileServer: RIP call failed, error = 250"), std::string::npos) << out;
    EXPECT_EQ(count("create"), 0);
    EXPECT_FALSE(IsConnectionIDInUse(1));
}

TEST_F(NovellTest, AServerAgreeingTo4096IsLoggedInAgainAt512)
{
    fs_->negotiatedSize = 4096;
    fs_->addQueue("Q1", {"PS1"});
    // Every trace line on: none shows the password.
    setIpxTrace(4);
    setNvlfTrace(4);
    testing::internal::CaptureStdout();
    int conn = init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_EQ(conn, 1);
    EXPECT_EQ(packetSize_, 512);
    EXPECT_EQ(fs_->loginsAccepted, 2);
    EXPECT_EQ(count("33"), 1); // the second login does not negotiate
    EXPECT_EQ(count("destroy"), 1);
    EXPECT_NE(out.find("Relogin without negotiating buffer size"), std::string::npos) << out;
}

// Start-ups that fail leave nothing attached.
TEST_F(NovellTest, FailedStartUpsDetach)
{
    struct Case {
        const char* what;
        const char* password;
        std::vector<std::string> servers;
        const char* says;
    } cases[] = {
        {"no queue names the print server", "SECRET", {"PS9"}, "Cannot find a Queue attached to print server PS1"},
        {"a wrong password", "WRONG", {"PS1"}, "logging to the print server PS1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs_.emplace("FS1", kNet, station_->address());
        fs_->addPrintServer("PS1", "SECRET");
        fs_->addQueue("Q1", c.servers);
        testing::internal::CaptureStdout();
        int conn = init(c.password);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(conn, 0);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(count("destroy"), 1);
        EXPECT_FALSE(IsConnectionIDInUse(1));
        EXPECT_EQ(fs_->queues()[0].attached, 0);
    }
}

// Three queues, a job only in the third: each poll sleeps the interval
// first, the job comes on the third poll; after it is finished the next
// poll starts with the queue after it (the first again).
TEST_F(NovellTest, QueuesArePolledRoundRobin)
{
    fs_->addQueue("QA", {"PS1"});
    fs_->addQueue("QB", {"PS1"});
    fs_->addQueue("QC", {"PS1"}).jobs.push_back({3, fileOf(10)});
    fs_->addQueue("QD", {"PS9"}); // not this print server's
    int conn = init();
    ASSERT_EQ(conn, 1);
    int handle = 0;
    std::uint32_t job = 0, startTick = 0, endTick = 0;
    run([&] {
        startTick = tickGet();
        handle = NOVLCheckNextJob(conn, &job, 100, nullptr);
        endTick = tickGet();
    });
    EXPECT_EQ(handle, 0x1003);
    EXPECT_EQ(fs_->serviceAsked, (std::vector<std::string>{"QA", "QB", "QC"}));
    EXPECT_GE(endTick - startTick, 300u);
    run([&] { NOVLClose(conn, std::uint32_t(handle), job); });
    fs_->queues()[0].jobs.push_back({4, fileOf(10)});
    run([&] { handle = NOVLCheckNextJob(conn, &job, 100, nullptr); });
    EXPECT_EQ(fs_->serviceAsked.back(), "QA");
    EXPECT_EQ(job, 4u);
}

// A queue answering the service request with an unexpected code is dropped;
// with every queue dropped the call detaches and returns 0.
TEST_F(NovellTest, QueuesWithUnexpectedCodesAreDropped)
{
    fs_->addQueue("QA", {"PS1"}).serviceCode = 0xD3;
    fs_->addQueue("QB", {"PS1"}).serviceCode = 0xD5; // no job: polled again
    int conn = init();
    ASSERT_EQ(conn, 1);
    int handle = -1;
    std::uint32_t job = 0;
    // The keep-going routine lets four polls through, then holds polling.
    static int allowed;
    allowed = 4;
    taskSpawn("tNovl", 90, 0, 32768, [&] {
        handle = NOVLCheckNextJob(conn, &job, 10, [](int) { return allowed-- > 0 ? 1 : 0; });
    });
    ASSERT_TRUE(serveUntil([&] { return fs_->serviceAsked.size() == 4; }, 3000));
    ASSERT_TRUE(serveUntil([&] { return false; }, 100) == false);
    EXPECT_EQ(fs_->serviceAsked, (std::vector<std::string>{"QA", "QB", "QB", "QB"}));
    EXPECT_EQ(handle, -1);
    fs_->queues()[1].serviceCode = 0xD3;
    allowed = 1000;
    ASSERT_TRUE(serveUntil([&] { return handle == 0; }));
    EXPECT_FALSE(IsConnectionIDInUse(conn));
    EXPECT_EQ(count("destroy"), 1);
}

// A job whose record comes short is not taken: the connection goes and the
// job stays in its queue for the next start-up.
TEST_F(NovellTest, AShortJobRecordDetachesAndLeavesTheJobQueued)
{
    struct Case {
        const char* what;
        std::uint32_t job;
        std::size_t recordBytes;
    } cases[] = {
        {"enough for the service answer, not for the full record", 9, 100},
        {"a job file handle of 0", 0xFFFFF000, 280}, // the server's handle is 0x1000 + the number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs_.emplace("FS1", kNet, station_->address());
        fs_->addPrintServer("PS1", "SECRET");
        fs_->addQueue("Q1", {"PS1"}).jobs.push_back({c.job, fileOf(10)});
        int conn = init();
        ASSERT_EQ(conn, 1);
        fs_->recordBytes = c.recordBytes;
        int handle = -1;
        std::uint32_t job = 0;
        run([&] { handle = NOVLCheckNextJob(conn, &job, 10, nullptr); });
        EXPECT_EQ(handle, 0);
        EXPECT_FALSE(IsConnectionIDInUse(conn));
        ASSERT_EQ(fs_->queues()[0].jobs.size(), 1u);
        EXPECT_EQ(fs_->queues()[0].jobs[0].servicedBy, 0);
        EXPECT_TRUE(fs_->finished.empty());
    }
}

// A failed read is no end of the file; a read answered with more bytes than
// asked for copies nothing.
TEST_F(NovellTest, FailedReadsAreNotTheEndOfTheFile)
{
    fs_->addQueue("Q1", {"PS1"}).jobs.push_back({5, fileOf(3000)});
    int conn = init();
    ASSERT_EQ(conn, 1);
    int handle = 0;
    std::uint32_t job = 0;
    run([&] { handle = NOVLCheckNextJob(conn, &job, 10, nullptr); });
    ASSERT_NE(handle, 0);
    struct Case {
        const char* what;
        int failureCode;
        unsigned countExtra;
    } cases[] = {{"the server refuses", 0x93, 0}, {"the count claims more than asked", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs_->readFailureCode = c.failureCode;
        fs_->readCountExtra = c.countExtra;
        NOVLServerState(conn)->readState = 0;
        std::vector<int> results;
        std::uint8_t block[600];
        std::memset(block, 0, sizeof block);
        run([&] {
            int n = -5;
            results.push_back(NOVLRead(conn, std::uint32_t(handle), block, 512, &n));
            results.push_back(n);
            results.push_back(NOVLRead(conn, std::uint32_t(handle), block, 512, &n));
        });
        EXPECT_EQ(results, (std::vector<int>{kNovlReadFailed, 0, kNovlFinished}));
        EXPECT_EQ(block[0], 0);
    }
}

// What the setup asks: the file servers on the network, the print servers
// of one, and account checks (each attach undone).
TEST_F(NovellTest, TheSetupListsServersAndChecksAccounts)
{
    fs_->addPrintServer("PS2", "OTHER");
    fs_->addUser("GUEST", "");
    int count = -1, entrySize = 0, verified = -1, refused = -1, user = -1, listed = -1;
    char* servers = nullptr;
    char* printServers = nullptr;
    int printCount = -1;
    run([&] {
        listed = NOVLGetFileServerList(&count, &entrySize, &servers);
        verified = NOVLVerifyPrintServerAccount("FS1", "PS1", "SECRET");
        refused = NOVLVerifyPrintServerAccount("FS1", "PS2", "SECRET");
        user = NOVLGetPrintServerList("FS1", "GUEST", "", &printCount, &entrySize, &printServers);
    });
    EXPECT_EQ(listed, 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(entrySize, 48);
    EXPECT_STREQ(servers, "FS1");
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(refused, 0xFF);
    EXPECT_EQ(user, 0);
    ASSERT_EQ(printCount, 2);
    EXPECT_STREQ(printServers, "PS1");
    EXPECT_STREQ(printServers + 48, "PS2");
    sysFree(servers);
    sysFree(printServers);
    EXPECT_EQ(this->count("create"), this->count("destroy"));
}

} // namespace
} // namespace novellTest
