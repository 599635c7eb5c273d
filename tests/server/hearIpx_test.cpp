// The NetWare queue listener against a file server played on the segment:
// the settings it starts from, the frame type it sends in, and a job whose
// file cannot be read.  The test plays the interpreter's side of the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/dictLib.h"
#include "host/service/rodaResource.h"
#include "net/netware/ncp.h"
#include "net/netware/novellfuncs.h"
#include "net/netware/nwTrace.h"
#include "net/netware/query.h"
#include "net/netware/netwareFixture.h"
#include "net/netware/nwServing.h"
#include "server/hearIpx.h"
#include "server/hearTcp.h"
#include "server/orvNetwork.h"
#include "support/nwPeer.h"
#include "support/stepClock.h"
#include "tests/server/consumerPlay.h"

namespace hearIpxTest {
namespace {

using namespace netware_test;
using nwpeer::NwFileServer;
using nwpeer::NwQueue;

const nwpeer::Network kNet = {0x00, 0x00, 0x12, 0x34};

class HearIpxTest : public NetWareTest {
protected:
    void SetUp() override
    {
        NetWareTest::SetUp();
        ncpReset();
        novlReset();
        queryReset();
        hearIpxReset();
        hearReset();
        setIpxTrace(0);
        char tmpl[] = "/tmp/vzt-nwl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/disk", 0), OK);
        ios::ioDefPathSet("/scsi0/");
        ASSERT_EQ(zuvuDudaravuvo(), 0);
        station_.emplace(segment_.path(), kPeerMac);
        ASSERT_TRUE(station_->ok());
        fs_.emplace("FS1", kNet, station_->address());
        fs_->addPrintServer("PS1", "SECRET");
    }
    void TearDown() override
    {
        zuvuDudaravuvoEnd();
        setIpxTrace(1);
        NetWareTest::TearDown();
        ncpReset();
        novlReset();
        queryReset();
        hearIpxReset();
        hearReset();
        dictSetSystemName(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The system dictionary of these lines.
    void settings(const std::string& lines)
    {
        std::filesystem::create_directories(root_ + "/disk");
        std::ofstream(root_ + "/disk/initdict", std::ios::binary | std::ios::trunc) << lines;
        dictSetSystemName(nullptr);
        dictDelete(SYSDICT); // built again from the text
        ASSERT_EQ(dictInit(), 0);
    }

    // Answers what the server gets and plays the interpreter until done()
    // holds.
    bool serveUntil(const std::function<bool()>& done, int maxTicks = 60000)
    {
        auto interpreter = [this] {
            TaskMsg m;
            while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR)
                consumer_.push_back(playConsumer(m, rodaBufferPool));
        };
        return netware_test::serveUntil(*station_, *fs_, done, maxTicks, interpreter, &frames_, inFront_);
    }
    // Starts the listeners as the start-up does and serves until they are.
    void start()
    {
        static bool ready;
        ready = false;
        HearController c;
        c.ready = [] { ready = true; };
        hearSetController(c);
        taskSpawn("hearn", 90, 0, 32768, [] { hearIPXInit(); });
        ASSERT_TRUE(serveUntil([] { return ready; }));
    }
    int count(const std::string& request) const
    {
        int n = 0;
        for (const std::string& r : fs_->requests())
            n += r == request;
        return n;
    }

    std::string root_;
    std::optional<TestStation> station_;
    std::optional<NwFileServer> fs_;
    std::vector<Bytes> frames_;
    std::vector<std::string> consumer_;
    std::function<void(const Bytes&)> inFront_; // see netware_test::serveUntil
};

const char* const kServerKeys = "NOVFSCNT=1\n0NOVSERVER=FS1\n0NOVPSERVER0=PS1\n0NOVPASSWD0=SECRET\n";

// A job is printed and finished; one whose file cannot be read on is
// cancelled at the interpreter and not finished: it stays in its queue.
TEST_F(HearIpxTest, AJobIsPrintedAndAnUnreadableOneStaysQueued)
{
    settings(std::string(kServerKeys) + "0NOVPOLLINT=1\n");
    Bytes first(1500, 'a');
    std::memcpy(first.data(), "%!PS\n", 5);
    NwQueue& q = fs_->addQueue("Q1", {"PS1"});
    q.jobs.push_back({1, first});
    start();
    NetWareServerRecord* r = hearIpxRecord(0);
    ASSERT_NE(r->handle, 0);
    EXPECT_EQ(r->readBufferSize, 1024);
    ASSERT_TRUE(serveUntil([&] { return fs_->finished.size() == 1; }));
    ASSERT_FALSE(consumer_.empty());
    EXPECT_EQ(consumer_.front(), "new");
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "eoj"), 1);

    // The second job's read fails after its first block.
    consumer_.clear();
    fs_->readFailureCode = 0x93;
    fs_->readFailsFrom = 1024;
    fs_->queues()[0].jobs.push_back({2, first});
    ASSERT_TRUE(serveUntil([&] { return count("destroy") == 1; }));
    ASSERT_TRUE(serveUntil([&] { return r->queue == 0; })); // the listener has ended
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "cancel"), 1);
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "eoj"), 0);
    EXPECT_EQ(fs_->finished, std::vector<std::uint32_t>{1});
    ASSERT_EQ(fs_->queues()[0].jobs.size(), 1u);
    EXPECT_EQ(fs_->queues()[0].jobs[0].number, 2u);
    EXPECT_EQ(fs_->queues()[0].jobs[0].servicedBy, 0);
}

// The NCP requests the server's station got, resends too, as the file
// server names them ("destroy", "72", "23/112", ...).
std::vector<std::string> ncpSent(const std::vector<Bytes>& frames)
{
    std::vector<std::string> names;
    for (const Bytes& f : frames) {
        auto in = nwpeer::ipxOf(f);
        if (!in || in->dstSocket() != NwFileServer::kNcpSocket || in->type() != 17 || in->dataSize() < 7)
            continue;
        const unsigned char* d = in->data();
        unsigned type = ipxGet16(d);
        if (type == 0x5555)
            names.push_back("destroy");
        else if (type == 0x2222 && d[6] == 23 && in->dataSize() >= 10)
            names.push_back("23/" + std::to_string(d[9]));
        else if (type == 0x2222)
            names.push_back(std::to_string(d[6]));
    }
    return names;
}

// The file server is lost in the middle of a direct job of a print server
// of three queues.  Once the unanswered read has had its rounds, the next
// direct job (an LPD job, played here by a task waiting to be admitted) is
// admitted before the listener cleans up; the clean-up stops at the first
// unanswered detach and releases the connection in one round each.
TEST_F(HearIpxTest, AServerLostMidJobHoldsDirectJobsOnlyForTheRead)
{
    settings(std::string(kServerKeys) + "0NOVPOLLINT=1\n");
    Bytes job(64000, 'a');
    std::memcpy(job.data(), "%!PS\n", 5);
    fs_->addQueue("Q1", {"PS1"}).jobs.push_back({1, job});
    fs_->addQueue("Q2", {"PS1"});
    fs_->addQueue("Q3", {"PS1"});
    start();
    NetWareServerRecord* r = hearIpxRecord(0);
    ASSERT_NE(r->handle, 0);
    const int round = Client_ConnectionID_Table[r->handle].receiveTimeout * kNcpTicksPerRipTick;
    ASSERT_TRUE(serveUntil([&] { return count("72") >= 2; }));
    fs_->answerNcp = false; // gone
    const std::uint32_t lost = tickGet();
    frames_.clear();

    static bool admitted;
    static std::uint32_t admittedAt;
    admitted = false;
    taskSpawn("tLpdJob", 90, 0, 16384, [] {
        semTake(hearJobSem(0), WAIT_FOREVER);
        admittedAt = tickGet();
        admitted = true;
        semGive(hearJobSem(0));
    });
    ASSERT_TRUE(serveUntil([] { return admitted; }, (kNcpRounds + 2) * round));
    EXPECT_LE(admittedAt - lost, std::uint32_t((kNcpRounds + 1) * round));
    std::vector<std::string> sent = ncpSent(frames_);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "72"), kNcpRounds + 1);

    ASSERT_TRUE(serveUntil([&] { return r->queue == 0; }, 4 * round)); // the listener has ended
    sent = ncpSent(frames_);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "23/112"), 2); // one round: the request and its resend
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "destroy"), 2);
    EXPECT_FALSE(IsConnectionIDInUse(1));
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "cancel"), 1);
}

// Another station sends small packets to the controller's NCP socket while
// the file server, alive, serves jobs: one, then six, in front of each of
// the server's answers, from the poll that finds the job to its end.  Every
// answer is taken, nothing is sent again, and each job prints and is
// finished.
TEST_F(HearIpxTest, StraysOnTheNcpSocketDoNotCutALiveServerOff)
{
    settings(std::string(kServerKeys) + "0NOVPOLLINT=1\n");
    TestStation other(segment_.path(), "0040bc000003");
    ASSERT_TRUE(other.ok());
    const MacAddress otherNode = other.address();
    int strays = 0, perAnswer = 0;
    inFront_ = [&](const Bytes& frame) {
        auto in = nwpeer::ipxOf(frame);
        if (!in || in->dstSocket() != NwFileServer::kNcpSocket || in->type() != 17)
            return;
        for (int i = 0; i < perAnswer; ++i, ++strays)
            other.send(encapsulate(1, own, otherNode,
                                   ipxPacket(i % 2 ? 17 : 4, own, in->srcSocket(), otherNode, 0x4444, {0x01, 0x02})));
    };
    Bytes job(20000, 'a');
    std::memcpy(job.data(), "%!PS\n", 5);
    fs_->addQueue("Q1", {"PS1"});
    start();
    fs_->queues()[0].jobs.push_back({1, job});
    ASSERT_NE(hearIpxRecord(0)->handle, 0);
    perAnswer = 1;
    ASSERT_TRUE(serveUntil([&] { return fs_->finished.size() == 1; }));
    perAnswer = 6;
    fs_->queues()[0].jobs.push_back({2, job});
    ASSERT_TRUE(serveUntil([&] { return fs_->finished.size() == 2; }));
    EXPECT_EQ(fs_->finished, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "eoj"), 2);
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "cancel"), 0);
    EXPECT_GT(strays, 100);
    EXPECT_EQ(NCP_resendcount, 0u);
    EXPECT_EQ(bombed, 0);
    EXPECT_TRUE(IsConnectionIDInUse(hearIpxRecord(0)->handle));
}

// Another station answers each of the controller's NCP requests first, as
// from the file server, with the request's sequence and connection numbers:
// a failure for another task, and for the requests whose answer has a body
// (the poll for a job, the file's reads) a success without one.  Only the
// server's own answers count: the job prints and is finished, nothing is
// sent again, and the server stays.  The stop then takes no further job.
TEST_F(HearIpxTest, ForgedNcpRepliesNeitherEndTheJobNorDropTheServer)
{
    settings(std::string(kServerKeys) + "0NOVPOLLINT=1\n");
    TestStation other(segment_.path(), "0040bc000003");
    ASSERT_TRUE(other.ok());
    int forged = 0;
    inFront_ = [&](const Bytes& frame) {
        auto in = nwpeer::ipxOf(frame);
        if (!in || in->dstSocket() != NwFileServer::kNcpSocket || in->type() != 17 || in->dataSize() < 7 ||
            ipxGet16(in->data()) != 0x2222)
            return;
        const unsigned char* d = in->data();
        auto forge = [&](int task, int completion) {
            Bytes r = {0x33, 0x33, d[2], d[3], std::uint8_t(task), d[5], std::uint8_t(completion), 0};
            other.send(fs_->answer(*in, 17, NwFileServer::kNcpSocket, r));
            ++forged;
        };
        forge(d[4] + 1, 0xFF);
        bool answerHasBody = d[6] == 72 || (d[6] == 23 && in->dataSize() >= 10 && d[9] == 124);
        if (answerHasBody)
            forge(d[4], 0);
    };
    Bytes job(20000, 'a');
    std::memcpy(job.data(), "%!PS\n", 5);
    fs_->addQueue("Q1", {"PS1"});
    start();
    NetWareServerRecord* r = hearIpxRecord(0);
    ASSERT_NE(r->handle, 0);
    fs_->queues()[0].jobs.push_back({1, job});
    ASSERT_TRUE(serveUntil([&] { return fs_->finished.size() == 1; }));
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "eoj"), 1);
    EXPECT_EQ(std::count(consumer_.begin(), consumer_.end(), "cancel"), 0);
    EXPECT_GT(forged, 20);
    EXPECT_EQ(NCP_resendcount, 0u);
    EXPECT_EQ(bombed, 0);
    EXPECT_TRUE(IsConnectionIDInUse(r->handle));

    // The stop: the listener takes no further job and holds no job's turn.
    hearStopTakingJobs();
    fs_->queues()[0].jobs.push_back({2, job});
    EXPECT_FALSE(serveUntil([] { return false; }, 1000));
    EXPECT_EQ(fs_->finished, std::vector<std::uint32_t>{1});
    ASSERT_EQ(fs_->queues()[0].jobs.size(), 1u);
    EXPECT_EQ(fs_->queues()[0].jobs[0].servicedBy, 0);
    ASSERT_EQ(semTake(hearJobSem(0), NO_WAIT), OK);
    semGive(hearJobSem(0));
}

// "%dNOVZTQUEUE" "none" in any case starts no listener; a missing or zero
// poll interval means 15 seconds; a server with a key missing is skipped.
// Four file servers are set up, each a case; all are the one played here.
TEST_F(HearIpxTest, SettingsChooseTheListeners)
{
    fs_->addQueue("Q1", {"PS1"});
    settings("NOVFSCNT=4\n"
             "0NOVSERVER=FS1\n0NOVPSERVER0=PS1\n0NOVPASSWD0=SECRET\n0NOVZTQUEUE=nOnE\n"
             "1NOVSERVER=FS1\n1NOVPSERVER0=PS1\n1NOVPASSWD0=SECRET\n1NOVPOLLINT=0\n1NOVZTQUEUE=print\n"
             "2NOVSERVER=FS1\n2NOVPSERVER0=PS1\n2NOVPASSWD0=SECRET\n2NOVPOLLINT=3\n2NOVZTQUEUE=Hold\n"
             "3NOVSERVER=FS1\n3NOVPSERVER0=PS1\n");
    start();
    EXPECT_EQ(count("create"), 2);
    const struct {
        bool listens;
        int pollSeconds, queueKind;
    } want[] = {{false, 0, 0}, {true, 15, 1}, {true, 3, 2}, {false, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        NetWareServerRecord* r = hearIpxRecord(i);
        EXPECT_EQ(r->handle != 0, want[i].listens);
        if (want[i].listens) {
            EXPECT_EQ(r->pollSeconds, want[i].pollSeconds);
            EXPECT_EQ(r->queueKind, want[i].queueKind);
        }
    }
    // The listeners poll.
    ASSERT_TRUE(serveUntil([&] { return fs_->serviceAsked.size() >= 2; }));
}

// Taking the network offline stops the polling; online starts it again.
TEST_F(HearIpxTest, OfflineStopsPolling)
{
    settings(std::string(kServerKeys) + "0NOVPOLLINT=1\n");
    fs_->addQueue("Q1", {"PS1"});
    start();
    ASSERT_TRUE(serveUntil([&] { return fs_->serviceAsked.size() >= 2; }));
    orvNetworkOffline();
    EXPECT_EQ(NETIPXIsPollingEnabled(0), 0);
    std::size_t asked = fs_->serviceAsked.size();
    EXPECT_FALSE(serveUntil([] { return false; }, 1000));
    EXPECT_LE(fs_->serviceAsked.size(), asked + 1); // a poll under way may finish
    asked = fs_->serviceAsked.size();
    EXPECT_FALSE(serveUntil([] { return false; }, 1000));
    EXPECT_EQ(fs_->serviceAsked.size(), asked);
    orvNetworkOnline();
    EXPECT_EQ(NETIPXIsPollingEnabled(0), 1);
    ASSERT_TRUE(serveUntil([&] { return fs_->serviceAsked.size() > asked; }));
}

// The frame type of the settings is the one sent in (the SAP query of the
// address the setup shows), and the address carries the network learned.
TEST_F(HearIpxTest, TheFrameTypeFollowsTheSettings)
{
    struct Case {
        const char* value;
        int frameType;
    } cases[] = {
        {"NOVELLFRAMETYPE=ETHERNET_802_2\n", nwpeer::kLlc8022},
        {"NOVELLFRAMETYPE=ETHERNET_II\n", nwpeer::kEthernetII},
        {"NOVELLFRAMETYPE=ethernet_ii\n", nwpeer::kRaw8023},
        {"", nwpeer::kRaw8023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        settings(c.value);
        frames_.clear();
        std::memset(myNetwork, 0, 4);
        bool done = false;
        std::uint8_t address[12] = {};
        taskSpawn("tAddr", 90, 0, 32768, [&] {
            orvSetIPXFrameType();
            orvGetNovellAddress(address);
            done = true;
        });
        ASSERT_TRUE(serveUntil([&] { return done; }));
        ASSERT_FALSE(frames_.empty());
        auto in = nwpeer::ipxOf(frames_.front());
        ASSERT_TRUE(in);
        EXPECT_EQ(in->frameType, c.frameType);
        EXPECT_EQ(in->dstSocket(), 0x0452u);
        EXPECT_EQ(Bytes(address, address + 4), Bytes(kNet.begin(), kNet.end()));
        EXPECT_EQ(Bytes(address + 4, address + 10), Bytes(own.begin(), own.end()));
    }
}

} // namespace
} // namespace hearIpxTest
