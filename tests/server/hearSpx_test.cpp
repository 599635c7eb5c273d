// Direct printing over SPX on the stepped clock: workstations on the
// segment (the test peer's own SPX client) connect to the controller's
// socket 0x4545, name a queue and send jobs in frames; the test plays the
// interpreter.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/dictLib.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "host/service/strRes.h"
#include "net/netware/netwareFixture.h"
#include "net/netware/spxfuncs.h"
#include "server/hearSpx.h"
#include "server/hearTcp.h"
#include "server/netmisc.h"
#include "server/queryServer.h"
#include "server/speak.h"
#include "server/spooler.h"
#include "support/stepClock.h"
#include "tests/server/consumerPlay.h"
#include "support/nwSpxClient.h"
#include "platform/memPart.h"

namespace hearSpxTest {
namespace {

using namespace netware_test;
using nwpeer::frameBytes;
using nwpeer::framesOf;

const char* const kDictionary = "ENABLE_NOVELL=Yes\nSERVERNAME=ZTE\nENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\n";

// A workstation: a station on the segment and its SPX connection.
struct Workstation {
    Workstation(const std::string& segment, const std::string& mac, const MacAddress& controller)
        : station(segment, mac), controller_(controller),
          client(station.address().data(), 0x5001, controller.data(), kSpxPrintSocket,
                 [this](const nwpeer::Bytes& ipx) {
                     station.send(encapsulate(kIpxEthernet8023, controller_, station.address(), ipx));
                 })
    {
        client.retransmitTicks = 30;
        client.maxRetries = 1000;
    }
    void poll()
    {
        while (auto f = station.receive(0))
            if (f->size() > 14)
                client.take(f->data() + 14, int(f->size() - 14), tickGet());
        client.tick(tickGet());
    }
    void name(const std::string& queue)
    {
        nwpeer::Bytes n(queue.begin(), queue.end());
        n.push_back(0);
        client.write(n);
    }
    std::vector<nwpeer::Frame> frames() const { return framesOf(client.received()); }

    TestStation station;
    MacAddress controller_;
    nwpeer::SpxClient client;
};

// The interpreter as the test plays it: a log of what it was sent.
struct Consumer {
    std::vector<std::string> log;
    MsgQId backChannel = 0;
    bool holdNewJob = false;      // leaves NewJob unanswered
    int holdEndOfJobTicks = 0;    // answers EndOfJob that much later
    // Answers NewJob or EndOfJob with a NotifyCancel first (the message
    // type it answers, 0 for none).
    std::int32_t strayNotifyBefore = 0;
    std::uint32_t endOfJobAt = 0;
    MsgQId endOfJobNotify = 0;
    std::string data;             // the bytes of all ReadData messages
    std::vector<std::string> blocks; // each ReadData's bytes, "cut:" before a cut one's

    void poll()
    {
        if (endOfJobNotify && tickGet() - endOfJobAt >= std::uint32_t(holdEndOfJobTicks)) {
            S_TaskMsgNotifyEndOfJob(endOfJobNotify);
            endOfJobNotify = 0;
        }
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == NewJob) {
                backChannel = msgQueue(m.b);
                if (holdNewJob) {
                    log.push_back("new (held)");
                    continue;
                }
            }
            if (m.type == ReadData && m.b) {
                data.append(reinterpret_cast<char*>(m.b), std::size_t(m.c));
                blocks.push_back((m.a == kReadDataCut ? "cut:" : "") +
                                 std::string(reinterpret_cast<char*>(m.b), std::size_t(m.c)));
            }
            if (strayNotifyBefore && m.type == strayNotifyBefore) {
                strayNotifyBefore = 0;
                S_TaskMsgNotifyCancel(msgQueue(m.a)); // the job task's queue, as the answer's
            }
            if (m.type == EndOfJob && holdEndOfJobTicks) {
                endOfJobAt = tickGet();
                endOfJobNotify = msgQueue(m.a);
                log.push_back("eoj (held)");
                continue;
            }
            std::string entry = playConsumer(m, rodaBufferPool);
            log.push_back(entry.rfind("data:", 0) == 0 ? "data" : entry);
        }
    }
    bool saw(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
    // Sends the workstation a text through the job's back channel.
    void answer(const std::string& text)
    {
        auto* copy = static_cast<char*>(sysMalloc(text.size()));
        std::memcpy(copy, text.data(), text.size());
        S_TaskMsgWriteData(backChannel, copy, std::int32_t(text.size()));
    }
};

class SpxServiceTest : public NetWareTest {
protected:
    void SetUp() override
    {
        NetWareTest::SetUp();
        char tmpl[] = "/tmp/vzt-spx-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/disk");
        std::ofstream(root_ + "/disk/initdict") << kDictionary;
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/disk", 0), OK);
        ios::ioDefPathSet("/scsi0/");
        dictSetSystemName(nullptr);
        ASSERT_EQ(dictInit(), 0);
        ASSERT_EQ(zuvuDudaravuvo(), 0);
        speakReset();
        hearReset();
        netspxReset();
        ready_ = semCCreate(SEM_Q_FIFO, 0);
        HearController c;
        c.ready = [] { semGive(ready_); };
        hearSetController(c);
    }
    void TearDown() override
    {
        spxReset();
        netspxReset();
        netmiscSetLending(ConsumerInterpreter, {rodaGetResource, rodaFreeResource});
        netmiscSetLending(ConsumerSpooler, {spoolerGetResource, spoolerFreeResource});
        netmiscSetLending(ConsumerQueueManager, {rqmGetResource, rqmFreeResource});
        zuvuDudaravuvoEnd();
        hearReset();
        speakReset();
        strFreeStringTable(sysLCDStrs, kStringTableSize);
        strFreeStringTable(sysRegularStrs, kStringTableSize);
        dictSetSystemName(nullptr);
        NetWareTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    int startService()
    {
        int result = 99;
        taskSpawn("spxinit", 100, VX_FP_TASK, 10240, [&result] { result = hearSPXInit(); });
        semTake(ready_, WAIT_FOREVER);
        taskDelay(0);
        return result;
    }
    std::unique_ptr<Workstation> workstation(int n)
    {
        char mac[13];
        std::snprintf(mac, sizeof mac, "0040bc0001%02x", n);
        return std::make_unique<Workstation>(segment_.path(), mac, own);
    }
    // Lets the controller, the workstations and the consumer work until
    // done() or maxTicks.
    template <class Done>
    bool drive(std::vector<Workstation*> ws, Done done, int maxTicks)
    {
        return stepClockUntil(
            [&] {
                for (int i = 0; i < 2; ++i) {
                    {
                        HostWait w;
                        sim::etherChipWaitIdle(TestStation::kGuardMs);
                    }
                    taskDelay(0);
                }
                for (Workstation* w : ws)
                    w->poll();
                consumer.poll();
                return done();
            },
            maxTicks);
    }
    // Connected, queue named, and the controller's first frame there (after
    // the application acknowledgement, which reads as an empty last frame).
    bool open(Workstation& w, const std::string& queue = "ZTE_4303_Direct")
    {
        w.client.connect(tickGet());
        w.name(queue);
        return drive({&w}, [&] { return w.frames().size() >= 2 || w.client.peerTerminated(); }, 2000) &&
               !w.client.peerTerminated();
    }

    static SemId ready_;
    std::string root_;
    Consumer consumer;
};
SemId SpxServiceTest::ready_ = 0;

TEST_F(SpxServiceTest, QueueNamesComeFromTheDictionaryInThirtyTwoBytes)
{
    const std::string longServer(39, 'S'), longDevice(39, 'D');
    const struct {
        const char* what;
        std::vector<std::pair<const char*, std::string>> keys;
        std::vector<std::pair<std::string, int>> names;
    } cases[] = {
        {"the default disk", {}, {{"ZTE_4303_Direct", 0}, {"ZTE_4303_Print", 1}, {"ZTE_4303_Hold", 2}}},
        {"print queue off by its own key", {{"ENABLEPRINT", "no"}}, {{"ZTE_4303_Direct", 0}, {"ZTE_4303_Hold", 2}}},
        {"print queue on again", {{"ENABLEPRINT", "Yes"}}, {{"ZTE_4303_Direct", 0}, {"ZTE_4303_Print", 1}, {"ZTE_4303_Hold", 2}}},
        {"direct only, in small letters",
         {{"ENABLEDIRECT", "yes"}, {"ENABLEQUEUES", "No"}},
         {{"ZTE_4303_Direct", 0}}},
        {"all three, a device name",
         {{"ENABLEQUEUES", "YES"}, {"ENABLEPRINT", "Yes"}, {"SPX_DEVNAME", "77"}},
         {{"ZTE_77_Direct", 0}, {"ZTE_77_Print", 1}, {"ZTE_77_Hold", 2}}},
        {"long names",
         {{"SERVERNAME", longServer}, {"SPX_DEVNAME", longDevice}, {"ENABLEPRINT", "No"}, {"ENABLEHOLD", "No"}},
         {{(longServer + "_" + longDevice).substr(0, 32), 0}}},
        {"queues without direct", {{"ENABLEDIRECT", "No"}, {"ENABLEHOLD", "Yes"}}, {{std::string(32, 'S'), 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [key, value] : c.keys)
            ASSERT_EQ(dictWrite(SYSDICT, key, value.c_str()), 0);
        ASSERT_EQ(netspxLoadQueueNames(), int(c.names.size()));
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(std::string(spxQueueNames[i].name), c.names[i].first);
            EXPECT_EQ(spxQueueNames[i].kind, c.names[i].second);
        }
    }
}

TEST_F(SpxServiceTest, OffWithoutNetWareAndStillReady)
{
    ASSERT_EQ(dictWrite(SYSDICT, "ENABLE_NOVELL", "No"), 0);
    EXPECT_EQ(startService(), 0);
    EXPECT_EQ(spxQueueCount, 0);
    ASSERT_EQ(dictWrite(SYSDICT, "ENABLE_NOVELL", "yes"), 0);
    ASSERT_EQ(dictWrite(SYSDICT, "ENABLEDIRECT", "No"), 0);
    ASSERT_EQ(dictWrite(SYSDICT, "ENABLEQUEUES", "No"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(startService(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("netspx: no active queues !!"), std::string::npos);
}

TEST_F(SpxServiceTest, AJobGoesInFramesAndItsAnswerComesBack)
{
    ASSERT_EQ(startService(), 0);
    auto w = workstation(1);
    ASSERT_TRUE(open(*w));
    // First the application acknowledgement, then an empty last frame.
    ASSERT_GE(w->client.receivedPackets().size(), 2u);
    EXPECT_EQ(w->client.receivedPackets()[0], (nwpeer::Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(w->client.receivedPackets()[1], (nwpeer::Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(netspxEntriesInUse(), 1);

    const std::string job = "%!PS\n(hello) print flush\n";
    w->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("break"); }, 2000));
    EXPECT_EQ(consumer.data, job);
    EXPECT_EQ(consumer.log, (std::vector<std::string>{"new", "data", "end of document", "break"}));
    consumer.answer("hello");
    ASSERT_TRUE(drive({w.get()}, [&] { return w->frames().size() >= 3; }, 2000));
    auto frames = w->frames();
    EXPECT_EQ(std::string(frames[2].data.begin(), frames[2].data.end()), "hello");
    EXPECT_EQ(frames[2].flags, 0u);
    EXPECT_TRUE(w->client.allAcknowledged());

    // The workstation's terminate ends the job.
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000));
    EXPECT_TRUE(w->client.terminateAcknowledged());
    EXPECT_EQ(consumer.log.back(), "eoj");
    EXPECT_FALSE(consumer.saw("cancel"));
}

// The workstation's terminate is acknowledged and the acknowledgement lost
// (twice): the terminate it sends again is acknowledged again, though the
// job and its connection have ended.
TEST_F(SpxServiceTest, ATerminateWhoseAcknowledgementIsLostIsAcknowledgedAgain)
{
    ASSERT_EQ(startService(), 0);
    auto w = workstation(1);
    ASSERT_TRUE(open(*w));
    const std::string job = "%!PS\n(hello) print flush\n";
    w->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("break"); }, 2000));
    ASSERT_TRUE(drive({w.get()}, [&] { return w->client.allAcknowledged(); }, 2000));

    w->client.dropTerminateAcks = 2;
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return w->client.terminateAcknowledged() || w->client.lost(); }, 3000));
    EXPECT_TRUE(w->client.terminateAcknowledged());
    EXPECT_EQ(w->client.terminateAcksDropped(), 2);
    EXPECT_FALSE(w->client.peerTerminated());
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000));
    EXPECT_EQ(consumer.log.back(), "eoj");
    EXPECT_FALSE(consumer.saw("cancel")) << "the job printed whole";

    // Another workstation's job goes on as ever.
    auto next = workstation(2);
    ASSERT_TRUE(open(*next));
    next->client.terminate();
    ASSERT_TRUE(drive({next.get()}, [&] { return next->client.terminateAcknowledged(); }, 3000));
}

TEST_F(SpxServiceTest, AStatusRequestIsAnsweredWithItsZeroThenAnEndMark)
{
    ASSERT_EQ(startService(), 0);
    auto w = workstation(1);
    ASSERT_TRUE(open(*w));
    const std::string request = "%!ORV-PAPSTATUS\n";
    w->client.write(frameBytes(nwpeer::Bytes(request.begin(), request.end()), true));
    ASSERT_TRUE(drive({w.get()}, [&] { return w->frames().size() >= 4; }, 2000));
    auto frames = w->frames();
    ASSERT_FALSE(frames[2].data.empty());
    EXPECT_EQ(frames[2].flags, 0u);
    EXPECT_EQ(frames[2].data.back(), 0) << "the text goes with its zero";
    EXPECT_EQ(std::count(frames[2].data.begin(), frames[2].data.end(), 0), 1);
    EXPECT_TRUE(frames[3].data.empty());
    EXPECT_EQ(frames[3].flags, 1u);
    EXPECT_TRUE(consumer.log.empty()) << "a status request starts no job";
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000));
}

// A frame longer than a read, and a header that shares its packet with
// data, reach the consumer whole.
TEST_F(SpxServiceTest, FramesReachTheConsumerWholeHoweverTheyArePacked)
{
    ASSERT_EQ(startService(), 0);
    auto w = workstation(1);
    ASSERT_TRUE(open(*w));
    std::string big = "%!PS\n";
    while (big.size() < 5000)
        big += "% filler line of the big frame\n";
    big.resize(5000);
    std::string small = "(two) print\n";
    nwpeer::Bytes stream = frameBytes(nwpeer::Bytes(big.begin(), big.end()), false);
    nwpeer::Bytes second = frameBytes(nwpeer::Bytes(small.begin(), small.end()), true);
    stream.insert(stream.end(), second.begin(), second.end());
    testing::internal::CaptureStdout();
    w->client.write(stream, 700); // packets across frame boundaries
    ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("break"); }, 3000));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NETSPXRead: Packet size = 5000 > 4K !"), std::string::npos) << out;
    EXPECT_EQ(consumer.data, big + small);
    EXPECT_EQ(std::count(consumer.log.begin(), consumer.log.end(), "break"), 1) << "one document";
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000));
}

// A query job to the print queue whose first frame holds only the start of
// its first line: the spooler is given the line whole in its first block
// (it tells a query job by that line).
TEST_F(SpxServiceTest, AQueryJobWhoseFirstFrameIsShortReachesTheSpoolerWithItsFirstLine)
{
    netmiscSetLending(ConsumerSpooler, {rodaGetResource, rodaFreeResource}); // the test plays the spooler
    ASSERT_EQ(startService(), 0);
    auto w = workstation(1);
    ASSERT_TRUE(open(*w, "ZTE_4303_Print"));
    const std::string first = "%!PS-", rest = "Adobe-3.0 Query\n%%?BeginQuery: spooler\nfalse\n%%?EndQuery: 0\n";
    nwpeer::Bytes stream = frameBytes(nwpeer::Bytes(first.begin(), first.end()), false);
    nwpeer::Bytes second = frameBytes(nwpeer::Bytes(rest.begin(), rest.end()), true);
    stream.insert(stream.end(), second.begin(), second.end());
    w->client.write(stream);
    ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("break"); }, 3000));
    EXPECT_EQ(consumer.data, first + rest);
    EXPECT_EQ(consumer.log, (std::vector<std::string>{"new", "data", "end of document", "break"}));
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000));
}

// The query server takes one request a frame: a frame too long for its
// request buffer reaches it marked cut (the rest dropped), and the frames
// around it each whole.
TEST_F(SpxServiceTest, AQueryServerRequestIsAFrame)
{
    netmiscSetLending(ConsumerQueueManager, {rodaGetResource, rodaFreeResource}); // the test plays it
    ASSERT_EQ(startService(), 0);
    auto w = workstation(1);
    ASSERT_TRUE(open(*w));
    const std::string header = std::string(kServiceMagic) + "abcdRQMM" + std::string(28, 'h');
    const std::string longRequest = "QMGetNumFromName " + std::string(5000, 'x');
    nwpeer::Bytes stream;
    for (const std::string& f : {header + "QMMaxJobNum", longRequest, std::string("QMGetQueueList")}) {
        nwpeer::Bytes frame = frameBytes(nwpeer::Bytes(f.begin(), f.end()), f == "QMGetQueueList");
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    w->client.write(stream, 700);
    ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("break"); }, 3000));
    EXPECT_EQ(consumer.blocks,
              (std::vector<std::string>{"QMMaxJobNum", "cut:" + longRequest.substr(0, 4096), "QMGetQueueList"}));
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000));
}

TEST_F(SpxServiceTest, ConnectionsWithoutAGoodQueueNameAreTerminated)
{
    ASSERT_EQ(startService(), 0);
    const struct {
        const char* what;
        std::string name; // empty: none sent
    } cases[] = {
        {"no name within five seconds", ""},
        {"an unknown name", "ZTE_4303_Spool"},
        {"a name of 1400 bytes", "ZTE_4303_Direct" + std::string(1385, 'x')},
    };
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = workstation(n++);
        w->client.connect(tickGet());
        if (!c.name.empty())
            w->name(c.name);
        std::uint32_t start = tickGet();
        ASSERT_TRUE(drive({w.get()}, [&] { return w->client.peerTerminated(); }, 2000));
        if (c.name.empty()) {
            EXPECT_GE(int(tickGet() - start), kSpxQueueNameTicks);
        }
        EXPECT_EQ(w->frames().size(), 1u) << "the acknowledgement, and no job task's first frame";
        EXPECT_EQ(netspxEntriesInUse(), 0);
    }
    // A name sent after six seconds is too late too.
    auto late = workstation(n++);
    late->client.connect(tickGet());
    ASSERT_TRUE(drive({late.get()}, [&] { return late->client.peerTerminated(); }, 700));
    // And a good one is served.
    auto w = workstation(n++);
    ASSERT_TRUE(open(*w));
    EXPECT_EQ(netspxEntriesInUse(), 1);
}

TEST_F(SpxServiceTest, ANinthConnectionIsTerminatedAndTheEightGoOn)
{
    ASSERT_EQ(startService(), 0);
    std::vector<std::unique_ptr<Workstation>> ws;
    std::vector<Workstation*> all;
    for (int i = 0; i < kSpxJobEntries; ++i) {
        ws.push_back(workstation(i + 1));
        all.push_back(ws.back().get());
        ASSERT_TRUE(open(*ws.back())) << i;
    }
    EXPECT_EQ(netspxEntriesInUse(), kSpxJobEntries);
    auto ninth = workstation(9);
    all.push_back(ninth.get());
    ninth->client.connect(tickGet());
    ninth->name("ZTE_4303_Direct");
    ASSERT_TRUE(drive(all, [&] { return ninth->client.peerTerminated(); }, 2000));
    EXPECT_EQ(ninth->frames().size(), 1u) << "the acknowledgement only";
    EXPECT_EQ(netspxEntriesInUse(), kSpxJobEntries);
    // The first of the eight prints; the others wait for the direct queue.
    const std::string job = "%!PS\n(first) print\n";
    ws[0]->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    ws[0]->client.terminate();
    ASSERT_TRUE(drive(all, [&] { return consumer.saw("eoj"); }, 3000));
    EXPECT_EQ(consumer.data, job);
    ASSERT_TRUE(drive(all, [&] { return netspxEntriesInUse() == kSpxJobEntries - 1; }, 3000));
}

// Jobs that wait for the direct queue while their workstations go on
// sending hold two packets of the socket's each at most: the job that has
// the queue still gets its packets, its job comes whole within moments,
// and a workstation that connects meanwhile has its queue name taken.
TEST_F(SpxServiceTest, JobsWaitingForTheQueueLeaveThePacketsToTheJobThatHasIt)
{
    ASSERT_EQ(startService(), 0);
    const int second = sysClkRateGet();
    auto first = workstation(1);
    ASSERT_TRUE(open(*first));
    const std::string start = "%!PS\n(first) print\n";
    first->client.write(frameBytes(nwpeer::Bytes(start.begin(), start.end()), false));
    ASSERT_TRUE(drive({first.get()}, [&] { return consumer.data == start; }, 10 * second));

    std::vector<std::unique_ptr<Workstation>> waiting;
    std::vector<Workstation*> all = {first.get()};
    for (int i = 2; i <= 6; ++i) {
        waiting.push_back(workstation(i));
        all.push_back(waiting.back().get());
        ASSERT_TRUE(open(*waiting.back())) << i;
        for (int f = 0; f < 3; ++f) {
            std::string part = f == 0 ? "%!PS\n" : "";
            part.resize(4000, '%');
            waiting.back()->client.write(frameBytes(nwpeer::Bytes(part.begin(), part.end()), f == 2));
        }
    }
    drive(all, [] { return false; }, 10 * second);

    std::string rest;
    for (int f = 0; f < 3; ++f) {
        std::string part = "% the first job's part " + std::to_string(f) + "\n";
        part.resize(4000, '%');
        rest += part;
        first->client.write(frameBytes(nwpeer::Bytes(part.begin(), part.end()), f == 2));
    }
    ASSERT_TRUE(drive(all, [&] { return consumer.saw("break"); }, 30 * second))
        << "the job that has the queue waited for its packets";
    EXPECT_EQ(consumer.data, start + rest);

    auto late = workstation(7);
    all.push_back(late.get());
    late->client.connect(tickGet());
    late->name("ZTE_4303_Direct");
    ASSERT_TRUE(drive(all, [&] { return late->frames().size() >= 2 || late->client.peerTerminated(); }, 10 * second));
    EXPECT_FALSE(late->client.peerTerminated()) << "the queue name that came was missed";

    for (Workstation* w : all)
        w->client.terminate();
    ASSERT_TRUE(drive(all, [&] { return netspxEntriesInUse() == 0; }, 120 * second));
}

// The client goes away while the pump waits for the consumer: the job is
// cancelled, the consumer first, then the back channel, and the next
// connection is served.
TEST_F(SpxServiceTest, AClientGoneBeforeTheEndOfItsJobCancelsIt)
{
    ASSERT_EQ(startService(), 0);
    consumer.holdNewJob = true;
    auto w = workstation(1);
    ASSERT_TRUE(open(*w));
    const std::string job = "%!PS\n(gone) print\n";
    w->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("new (held)") && w->client.allAcknowledged(); }, 2000));
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return w->client.terminateAcknowledged(); }, 1000));
    std::uint32_t gone = tickGet();
    ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("cancel"); }, 1000));
    EXPECT_LE(int(tickGet() - gone), kSpxReadCheckTicks + 2 * kSpxWatchdogTicks);
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 1000));
    EXPECT_FALSE(consumer.saw("eoj"));

    consumer = Consumer{};
    auto next = workstation(2);
    ASSERT_TRUE(open(*next));
    next->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    next->client.terminate();
    ASSERT_TRUE(drive({next.get()}, [&] { return consumer.saw("eoj"); }, 3000));
    EXPECT_EQ(consumer.data, job);
}

// A client that names the direct queue and sends nothing keeps its
// connection alive but holds no turn of the queue: the job that came for
// the queue 10 s after it is read and printed at once.  Its own connection
// is closed when a job has waited for its data long enough (the wait
// time-out, 300 s as the controller starts), which tells it.
TEST_F(SpxServiceTest, AnIdleClientHoldsNoTurnAndIsClosedAtTheWaitTimeout)
{
    ASSERT_EQ(startService(), 0);
    ASSERT_EQ(hearWaitTimeout(), 300);
    const int second = sysClkRateGet();
    auto idle = workstation(1);
    ASSERT_TRUE(open(*idle));
    const std::uint32_t opened = tickGet();
    drive({idle.get()}, [] { return false; }, 10 * second);
    auto next = workstation(2);
    ASSERT_TRUE(open(*next));
    const std::string job = "%!PS\n(behind the idle one) print\n";
    next->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    ASSERT_TRUE(drive({idle.get(), next.get()}, [&] { return consumer.saw("break"); }, 30 * second))
        << "the job waited for the idle client";
    EXPECT_FALSE(idle->client.peerTerminated());
    ASSERT_TRUE(drive({idle.get(), next.get()}, [&] { return idle->client.peerTerminated(); }, 310 * second))
        << "the idle client was not closed";
    const int held = int(tickGet() - opened);
    EXPECT_GE(held, 300 * second - 2 * kSpxReadCheckTicks) << "closed before the wait time-out";
    ASSERT_TRUE(drive({idle.get(), next.get()}, [&] { return consumer.saw("break"); }, 10 * second));
    EXPECT_EQ(consumer.data, job);
    EXPECT_EQ(std::count(consumer.log.begin(), consumer.log.end(), "new"), 1) << "the idle connection started no job";
    EXPECT_FALSE(next->client.peerTerminated());
    EXPECT_FALSE(idle->client.lost());
    next->client.terminate();
    ASSERT_TRUE(drive({idle.get(), next.get()}, [&] { return netspxEntriesInUse() == 0; }, 30 * second));
    EXPECT_EQ(consumer.log.back(), "eoj");
}

// The wait time-out bounds each wait for data, not the job: a client that
// pauses below it between its frames keeps its connection and its whole
// job prints; one that pauses past it has its connection closed when the
// time-out has passed, and what it had sent prints as its job.
TEST_F(SpxServiceTest, PausesBelowTheWaitTimeoutKeepTheConnection)
{
    HearController c;
    c.ready = [] { semGive(ready_); };
    c.waitTimeout = [] { return 20; };
    hearSetController(c);
    ASSERT_EQ(startService(), 0);
    const int second = sysClkRateGet();
    const struct {
        const char* what;
        int pauseSeconds;
        bool closed;
    } cases[] = {
        {"pauses of 16 s", 16, false},
        {"a pause of 30 s", 30, true},
    };
    int n = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        consumer = Consumer{};
        auto w = workstation(n++);
        ASSERT_TRUE(open(*w));
        const std::vector<std::string> parts = {"%!PS\n(one) print\n", "(two) print\n", "(three) print\n"};
        std::string sent;
        std::uint32_t lastData = 0, closedAt = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0 && drive({w.get()}, [&] { return w->client.peerTerminated(); }, k.pauseSeconds * second)) {
                closedAt = tickGet();
                break;
            }
            w->client.write(frameBytes(nwpeer::Bytes(parts[i].begin(), parts[i].end()), i + 1 == parts.size()));
            ASSERT_TRUE(drive({w.get()}, [&] { return w->client.allAcknowledged(); }, 10 * second));
            lastData = tickGet();
            sent += parts[i];
        }
        if (k.closed) {
            ASSERT_TRUE(w->client.peerTerminated());
            EXPECT_EQ(sent, parts[0]);
            EXPECT_TRUE(drive({w.get()}, [&] { return consumer.saw("eoj"); }, 10 * second));
            EXPECT_GE(int(closedAt - lastData), 19 * second) << "closed before the wait time-out";
            EXPECT_LE(int(closedAt - lastData), 21 * second);
            EXPECT_FALSE(consumer.saw("cancel"));
        } else {
            EXPECT_FALSE(w->client.peerTerminated());
            ASSERT_TRUE(drive({w.get()}, [&] { return consumer.saw("break"); }, 10 * second));
            w->client.terminate();
        }
        EXPECT_EQ(consumer.data, sent);
        ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 30 * second));
    }
}

// At trace level 4 the pump names each command it receives and the state
// that finds it.
TEST_F(SpxServiceTest, TraceLevelFourNamesEachCommandOfAJob)
{
    ASSERT_EQ(startService(), 0);
    const int level = netspxTraceLevel;
    netspxTraceLevel = 4;
    testing::internal::CaptureStdout();
    auto w = workstation(1);
    bool opened = open(*w);
    const std::string job = "%!PS\n(traced) print\n";
    w->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    w->client.terminate();
    bool ended = opened && drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000);
    std::string out = testing::internal::GetCapturedStdout();
    netspxTraceLevel = level;
    ASSERT_TRUE(opened);
    ASSERT_TRUE(ended);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        if (out.compare(at, 7, "netspx[") == 0 && out.find(" cmd=", at) < end)
            lines.push_back(out.substr(at, end - at));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "netspx[0]: [kNewJob] cmd=NETSPX_CMD_NEW_JOB",
                         "netspx[0]: [kChooseConsumer] cmd=<NONE>",
                         "netspx[0]: [kGetRODA] cmd=NETSPX_CMD_GET_RODA",
                         "netspx[0]: [kSendNewJob] cmd=NETSPX_CMD_NEW_JOB_NOTIFY",
                         "netspx[0]: [kReadData] cmd=NETSPX_CMD_READ_DATA",
                         "netspx[0]: [kGetRODABuf] cmd=NETSPX_CMD_GET_RODA_BUF",
                         "netspx[0]: [kEndOfJob] cmd=NETSPX_CMD_END_OF_JOB",
                         "netspx[0]: [kEOJNotify] cmd=NETSPX_CMD_EOJ_NOTIFY",
                         "netspx[0]: [kEndOfJob] cmd=NETSPX_CMD_END_OF_JOB",
                         "netspx[0]: [kEOJNotify] cmd=NETSPX_CMD_EOJ_NOTIFY",
                     }))
        << out;
    EXPECT_EQ(consumer.data, job);
}

// A notification the pump is not waiting for is told at the default trace
// level and passed over: the job still ends.  A cancel notice beside the
// consumer's answer to NewJob comes while the pump waits for no answer; a
// second answer to EndOfJob (the consumer cancelled the job and ended it)
// comes beside the one the pump takes as the consumer's end, whichever
// reaches it first, and only the one passed over is told.
TEST_F(SpxServiceTest, AStrayNotificationIsToldAndPassedOver)
{
    ASSERT_EQ(startService(), 0);
    const struct {
        const char* what;
        std::int32_t before;
    } cases[] = {
        {"beside the answer to NewJob", NewJob},
        {"beside the answer to EndOfJob", EndOfJob},
    };
    int n = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        consumer = Consumer{};
        consumer.strayNotifyBefore = k.before;
        testing::internal::CaptureStdout();
        auto w = workstation(n++);
        bool opened = open(*w);
        const std::string job = "%!PS\n(stray) print\n";
        w->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
        w->client.terminate();
        bool ended = opened && drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 3000);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(opened);
        ASSERT_TRUE(ended) << out;
        const bool cancelTold = out.find("netspx[0]: unexpected cancel cmd!\n") != std::string::npos;
        const bool endTold = out.find("netspx[0]: unexpected EndOfJob cmd!\n") != std::string::npos;
        if (k.before == NewJob)
            EXPECT_TRUE(cancelTold && !endTold) << out;
        else
            EXPECT_NE(cancelTold, endTold) << "one answer is taken, the other told:\n" << out;
        EXPECT_EQ(consumer.data, job);
        EXPECT_FALSE(consumer.saw("cancel"));
    }
}

// Every job ends by the workstation's terminate: one whose consumer is
// still busy long after is not cancelled.
TEST_F(SpxServiceTest, AJobStillPrintingWhenTheClientLeavesIsNotCancelled)
{
    ASSERT_EQ(startService(), 0);
    consumer.holdEndOfJobTicks = 3 * kSpxReadCheckTicks;
    auto w = workstation(1);
    ASSERT_TRUE(open(*w));
    const std::string job = "%!PS\n(slow) print\n";
    w->client.write(frameBytes(nwpeer::Bytes(job.begin(), job.end()), true));
    w->client.terminate();
    ASSERT_TRUE(drive({w.get()}, [&] { return netspxEntriesInUse() == 0; }, 5000));
    EXPECT_TRUE(consumer.saw("eoj (held)"));
    EXPECT_FALSE(consumer.saw("cancel"));
    EXPECT_EQ(consumer.data, job);
}

} // namespace
} // namespace hearSpxTest
