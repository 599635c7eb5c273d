// The LPD server and the framed connection over real loopback sockets: a
// client thread plays the remote side, the test task plays the listener
// and job task of each queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/fileStream.h"
#include "platform/sockets.h"
#include "host/service/misc.h"
#include "server/despooler.h"
#include "server/destroy.h"
#include "server/jobLog.h"
#include "server/jobLogRecord.h"
#include "host/service/jobis.h"
#include "server/lpd.h"
#include "server/lpdKept.h"
#include "server/pqm.h"
#include "server/speak.h"
#include "server/spooler.h"
#include "server/hearTcp.h"
#include "server/netmisc.h"
#include "server/netStatus.h"
#include "server/orvNetwork.h"
#include "tests/server/consumerPlay.h"
#include "support/stepClock.h"
#include "host/service/bufferLib.h"
#include "host/service/rodaResource.h"
#include "host/interp/rodaClient.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/messages.h"
#include "platform/memPart.h"

namespace lpdTest {
namespace {

const char* const kDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\n"
    "PQMQSTAT=/scsi0/spool/qstat.dat\n"
    "PQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nENABLEPRINTED=Yes\nMAXPRINTED=3\n"
    "QUEUETYPE=direct\n"
    "1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n"
    "2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\n"
    "DEFAULTDEVICE=q415\n"
    "0RTCPQNAME=direct\n1RTCPQNAME=print\n1STCPQNAME=spool\n"
    "PHYS_MEMSIZE=67108864\nNUM_Q_CONNECTIONS=2\n"
    "JOBLOG=/scsi0/spool/joblog.dat\n";

// A port offset whose port 515 + offset is free on 127.0.0.1 just now.
int freeOffset()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    return int(ntohs(sa.sin_port)) - kLpdPort;
}

// A plain client connection, used from a host thread.
struct Client {
    int fd = -1;
    // receiveBuffer: a small receive buffer and segment size, so that a
    // client that does not read soon fills what the connection holds.
    explicit Client(int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            int segment = 536;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(std::uint16_t(kLpdPort + netPortOffset()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        // A server that never answers fails the test instead of hanging it.
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void send(const std::string& s) const { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    void finish() const { ::shutdown(fd, SHUT_WR); }
    // Whether the server's next byte is the 0 that takes a command.
    bool acked() const
    {
        char ack = 1;
        return ::recv(fd, &ack, 1, 0) == 1 && ack == 0;
    }
    // Everything until the server closes.
    std::string rest() const
    {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, std::size_t(n));
        return out;
    }
};

std::string segment(const std::string& data, int flags)
{
    std::string h(8, '\0');
    std::uint32_t l = std::uint32_t(data.size());
    for (int i = 0; i < 4; ++i) {
        h[std::size_t(i)] = char(l >> (24 - 8 * i));
        h[std::size_t(4 + i)] = char(std::uint32_t(flags) >> (24 - 8 * i));
    }
    return h + data;
}

// An LPD job as lpr sends it: the receive-job line, the control file, the
// data file.
std::string lpdJob(const std::string& queue, const std::string& control, const std::string& cfName,
                   const std::string& data, const std::string& dfName)
{
    return "\002" + queue + "\n" + "\002" + std::to_string(control.size()) + " " + cfName + "\n" + control +
           std::string(1, '\0') + "\003" + std::to_string(data.size()) + " " + dfName + "\n" + data +
           std::string(1, '\0');
}

// The number of the first line of a listing that names the job, or -1.
int numberListed(const std::string& listing, const std::string& name)
{
    std::size_t at = 0;
    for (std::size_t nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = listing.substr(at, nl - at);
        if (line.size() > 23 && line.compare(23, name.size() + 1, name + " ") == 0)
            return std::atoi(line.substr(17, 4).c_str());
    }
    return -1;
}

// A receive sub-command with its file: 2 a control file, 3 a data file.
std::string subFile(int command, const std::string& name, const std::string& content)
{
    return std::string(1, char(command)) + std::to_string(content.size()) + " " + name + "\n" + content +
           std::string(1, '\0');
}

// The files of one connection that brings two jobs, "first" and "second",
// each a control file and a data file of its own, in the order given: "c1"
// and "d1" are the first job's control and data file, "c2" and "d2" the
// second's; "d" alone is one data file that both control files name.
std::string twoJobs(const std::string& queue, const std::vector<std::string>& order)
{
    const bool shared = std::find(order.begin(), order.end(), "d") != order.end();
    auto control = [&](int n) {
        std::string df = shared ? "dfA500host" : "dfA50" + std::to_string(n) + "host";
        return "Hhost\nPann\nJ" + std::string(n == 1 ? "first" : "second") + "\nl" + df + "\nU" + df + "\n";
    };
    std::string bytes = "\002" + queue + "\n";
    for (const std::string& f : order) {
        if (f == "c1" || f == "c2")
            bytes += subFile(2, "cfA50" + f.substr(1) + "host", control(f[1] - '0'));
        else if (f == "d")
            bytes += subFile(3, "dfA500host", "%!shared\n");
        else
            bytes += subFile(3, "dfA50" + f.substr(1) + "host", f == "d1" ? "%!first\n" : "%!second\n");
    }
    return bytes;
}

// Runs one of the real LPD clients (lpr, lpq, lprm) against the server on
// a host thread; its output and exit status.  Empty status -1 when the
// client is not installed.
struct ClientRun {
    int status = -1;
    std::string output;
};
ClientRun runClient(const std::string& program, const std::string& queue, const std::string& args)
{
    ClientRun r;
    std::string where = queue + "@127.0.0.1%" + std::to_string(kLpdPort + netPortOffset());
    std::string command = program + " -P " + where + " " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool haveClients()
{
    return std::system("command -v lpr lpq lprm >/dev/null 2>&1") == 0 && std::filesystem::exists("/etc/printcap");
}

class LpdTest : public SystemDictTest {
protected:
    void prepareDisk() override
    {
        put("initdict", kDictionary);
        put("spool/passwd", "");
        put("spool/psheader.ps", "%!PS header\n");
        std::filesystem::create_directories(host("tmp"));
    }
    void SetUp() override
    {
        PQMReset();
        SystemDictTest::SetUp();
        ASSERT_EQ(PQMInitialize(), 0);
        // No job at work: the listings would show another test's jobs,
        // under numbers the fresh queues give again.
        initJobIsList();
        lpdReset();
        speakReset();
        netSetPortOffset(freeOffset());
        ASSERT_EQ(TCPInitServer("direct", 0), 0);
        ASSERT_EQ(TCPInitServer("print", 1), 1);
    }
    void TearDown() override
    {
        jobLogReset(); // a test that started the job log
        lpdReset();
        PQMReset();
        despoolerReset(); // a removal from the print queue takes back the despooler's count
        SystemDictTest::TearDown();
    }

    // The job log's records (started by a test with jobLogInit), in its
    // order.
    std::vector<JobLogRecord> logged()
    {
        std::string log = exists("spool/joblog.dat") ? get("spool/joblog.dat") : "";
        EXPECT_EQ(log.size() % kJobLogRecordSize, 0u);
        std::vector<JobLogRecord> out;
        for (std::size_t at = 0; at + kJobLogRecordSize <= log.size(); at += kJobLogRecordSize) {
            out.emplace_back();
            jobLogDeserialise(reinterpret_cast<const unsigned char*>(log.data() + at), out.back());
        }
        return out;
    }

    // Runs the remote side on a host thread while the test task waits on
    // the host, so that "tcplisten" runs.
    static void remote(const std::function<void()>& body)
    {
        std::thread t(body);
        HostWait wait;
        t.join();
    }

    // The server's answer to one command line.
    static std::string ask(const std::string& command)
    {
        std::string answer;
        remote([&] {
            Client c;
            c.send(command);
            c.finish();
            answer = c.rest();
        });
        return answer;
    }

    // Runs a client on a host thread while the clock ticks as the board's
    // timer would (a tick only while no task waits on the host, the tasks
    // running between), until the client is done: the server's idle time
    // passes only so.  Whether it was.
    static bool tickingUntilDone(const std::function<void()>& client)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
        });
        bool ended = tickAsTimerUntil([&] { return done.load(); }, 1000 * kLpdIdleTicks);
        t.join();
        return ended;
    }

    struct Job {
        int socket = -1, firstLength = 0, framed = 0, lastFlag = 0;
        LpdJobNode* node = nullptr;
    };
    static Job nextJob(int slot)
    {
        Job j;
        EXPECT_EQ(TCPCheckJob(slot, &j.socket, &j.node, &j.firstLength, &j.framed, &j.lastFlag), 1);
        return j;
    }

    // One job sent to the queue (taken from its slot) and read whole as the
    // job pump reads it; the job's files are gone afterwards.
    std::string sentAndRead(const std::string& queue, int slot, const std::string& control,
                            const std::string& controlName, const std::string& data, const std::string& dataName)
    {
        remote([&] {
            Client c;
            c.send(lpdJob(queue, control, controlName, data, dataName));
            c.finish();
            c.rest();
        });
        Job j = nextJob(slot);
        if (!j.node)
            return "<no job>";
        TcpJobRecord rec;
        rec.node = j.node;
        std::string read = readAll(rec, false);
        TCPClose(rec, false);
        EXPECT_TRUE(tmpFiles().empty());
        delete j.node;
        return read;
    }

    // A framed connection of an empty job, taken from slot 0, with its back
    // channel started (telling *own, a new queue, its end); the client
    // receives with receiveBuffer (0: the host's own).
    static Job framedWithBackChannel(std::unique_ptr<Client>* client, int receiveBuffer, MsgQId* own, MsgQId* speak)
    {
        *own = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
        *speak = 0;
        remote([&] {
            *client = std::make_unique<Client>(receiveBuffer);
            (*client)->send("%direct\n" + segment("", 1));
        });
        Job j = nextJob(0);
        EXPECT_EQ(j.framed, 1);
        EXPECT_EQ(speakTCPNewTask(j.socket, *own, speak), 0);
        EXPECT_NE(*speak, 0);
        return j;
    }

    // Everything a job task would read: each read's bytes, "|" at a
    // document's end, "END" at the end of the job.
    static std::string readAll(TcpJobRecord& rec, bool framed, int blockSize = 4096)
    {
        std::string out;
        std::vector<char> buf(static_cast<std::size_t>(blockSize));
        for (int i = 0; i < 100; ++i) {
            int eod = 0;
            int n = TCPRead(rec, buf.data(), blockSize, &eod, framed);
            if (n > 0)
                out.append(buf.data(), std::size_t(n));
            if (n < 0)
                return out + "END";
            if (eod)
                out += "|";
        }
        return out + "(no end)";
    }

    // `count` clients, each with a job begun (beginJob) and its server
    // taken.
    static std::vector<std::unique_ptr<Client>> beginJobs(int count, long size);

    // The next LPD job of the slot, read whole and closed: its control
    // file's name and what a job task reads of it.
    static std::pair<std::string, std::string> takeJob(int slot)
    {
        Job j = nextJob(slot);
        if (!j.node)
            return {};
        TcpJobRecord rec;
        rec.node = j.node;
        std::pair<std::string, std::string> job{j.node->name, readAll(rec, false)};
        TCPClose(rec, false);
        delete j.node;
        return job;
    }

    std::vector<std::string> tmpFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(host("tmp")))
            names.push_back(e.path().filename().string());
        return names;
    }

    // Every file on the disk with its size, to see that nothing changed.
    std::string diskListing() const
    {
        std::string out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(host("")))
            if (e.is_regular_file())
                out += e.path().string() + ":" + std::to_string(e.file_size()) + "\n";
        return out;
    }
};

TEST_F(LpdTest, ReceivedJobIsReadDocumentByDocumentWithHeaderAndLeavesNoFiles)
{
    std::string control = "Hclient\nPann\nJreport\nfdfA001client\nUdfA001client\nNreport\n";
    std::string answers;
    remote([&] {
        Client c;
        c.send(lpdJob("direct", control, "cfA001client", "%!PS\nshowpage\n", "dfA001client"));
        c.finish();
        answers = c.rest();
    });
    EXPECT_EQ(answers, std::string(5, '\0'));
    Job j = nextJob(0);
    ASSERT_NE(j.node, nullptr);
    EXPECT_EQ(j.framed, 0);
    EXPECT_EQ(j.node->name, "cfA001client");
    ASSERT_NE(j.node->file("dfA001client"), nullptr);
    EXPECT_EQ(get("tmp/" + j.node->file("dfA001client")->stored), "%!PS\nshowpage\n");

    TcpJobRecord rec;
    rec.node = j.node;
    EXPECT_EQ(readAll(rec, false),
              "%!PS-Adobe-2.0\n%%Title: report\n%%For: ann\n%%EndComments\n%!PS\nshowpage\n|END");
    TCPClose(rec, false);
    EXPECT_TRUE(tmpFiles().empty());
    delete j.node;
}

// A resource or ExitServer document is read as it came, as any other intake
// brings it: behind the describing header the spooler would take it for a
// print document.  A print document keeps its header.
TEST_F(LpdTest, ResourceAndExitServerDocumentsAreReadWithoutTheHeader)
{
    const std::string header = "%!PS-Adobe-2.0\n%%Title: report\n%%For: ann\n%%EndComments\n";
    const struct {
        std::string data;
        bool described;
    } cases[] = {
        {"%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font LibT3F\n%%EndResource\n", false},
        {"%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset LibProcF 1 0\n%%EndResource\n", false},
        {"%!PS-Adobe-3.0 ExitServer\n%%BeginExitServer: 0\nserverdict begin 0 exitserver\n%%EndExitServer\n", false},
        {"%!PS-Adobe-3.0\n%%IncludeResource: font LibT3F\nshowpage\n", true},
    };
    for (const auto& k : cases)
        EXPECT_EQ(sentAndRead("print", 1, "Hclient\nPann\nJreport\nldfA001client\nUdfA001client\n", "cfA001client",
                              k.data, "dfA001client"),
                  (k.described ? header : "") + k.data + "|END")
            << k.data;
}

// Data files larger than any one read, sent with the rest of the job in one
// stream (data files first, as LPRng sends them): each is stored whole and
// no byte of the next command goes into a file.
TEST_F(LpdTest, BigDataFilesSentInOneStreamAreStoredWholeAndApart)
{
    auto file = [](std::size_t size, int seed) {
        std::string d = "%!PS\n";
        while (d.size() < size)
            d += char('a' + (d.size() * 13 + std::size_t(seed)) % 26);
        return d;
    };
    const std::string a = file(200001, 1), b = file(65536 + 513, 2);
    const std::string control = "Hclient\nPann\nJbig\nldfA002client\nldfB002client\n";
    std::string bytes = "\002direct\n";
    bytes += "\003" + std::to_string(a.size()) + " dfA002client\n" + a + std::string(1, '\0');
    bytes += "\003" + std::to_string(b.size()) + " dfB002client\n" + b + std::string(1, '\0');
    bytes += "\002" + std::to_string(control.size()) + " cfA002client\n" + control + std::string(1, '\0');
    std::string answers;
    remote([&] {
        Client c;
        c.send(bytes);
        c.finish();
        answers = c.rest();
    });
    EXPECT_EQ(answers, std::string(7, '\0'));
    Job j = nextJob(0);
    ASSERT_NE(j.node, nullptr);
    ASSERT_NE(j.node->file("dfA002client"), nullptr);
    ASSERT_NE(j.node->file("dfB002client"), nullptr);
    EXPECT_TRUE(get("tmp/" + j.node->file("dfA002client")->stored) == a);
    EXPECT_TRUE(get("tmp/" + j.node->file("dfB002client")->stored) == b);
    TcpJobRecord rec;
    rec.node = j.node;
    EXPECT_TRUE(readAll(rec, false, 4096).find("END") != std::string::npos);
    TCPClose(rec, false);
    EXPECT_TRUE(tmpFiles().empty());
    delete j.node;
}

// A connection that brings job after job: each goes to its queue's
// listener, and is listed, as soon as its files have come, while the
// client goes on sending on the same connection.
TEST_F(LpdTest, EachJobOfAnOpenConnectionGoesOnAsSoonAsItsFilesHaveCome)
{
    std::atomic<int> step{0};
    std::promise<void> goOn;
    std::thread client([&, sendTheSecond = goOn.get_future()] {
        Client c;
        c.send("\002print\n" + subFile(2, "cfA001host", "Pann\nJone\nldfA001host\n") +
               subFile(3, "dfA001host", "%!one\n"));
        char acks[5];
        for (std::size_t got = 0; got < sizeof acks;) {
            ssize_t n = ::recv(c.fd, acks + got, sizeof acks - got, 0);
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        step = 1;
        sendTheSecond.wait();
        c.send(subFile(3, "dfA002host", "%!two\n") + subFile(2, "cfA002host", "Pann\nJtwo\nldfA002host\n"));
        c.finish();
        c.rest();
        step = 3;
    });
    const bool wentOn = waitOnHostFor([&] { return step == 1 && lpdJobsNotTaken() == 1; });
    EXPECT_TRUE(wentOn) << "the first job waits for the connection's end";
    if (wentOn) {
        const std::string listing = ask("\003print\n");
        EXPECT_NE(listing.find("one"), std::string::npos) << listing;
        EXPECT_EQ(takeJob(1).first, "cfA001host");
    }
    goOn.set_value();
    EXPECT_TRUE(waitOnHostFor([&] { return step == 3; }));
    client.join();
    if (!wentOn) {
        EXPECT_EQ(takeJob(1).first, "cfA001host");
    }
    std::pair<std::string, std::string> second = takeJob(1);
    EXPECT_EQ(second.first, "cfA002host");
    EXPECT_NE(second.second.find("%!two\n|END"), std::string::npos) << second.second;
    EXPECT_TRUE(tmpFiles().empty()) << ::testing::PrintToString(tmpFiles());
}

// Control lines are read up to their limit, and a job name reaches the
// document's title up to the protocol's limit.
TEST_F(LpdTest, TheRestOfALongControlLineIsNotALineOfItsOwn)
{
    const std::string path = "/home/ann/documents/reports/2026/the-quarterly-figures-final.ps";
    const std::string overlong(kLpdJobNameMax + 20, 'n');
    struct Case {
        std::string control;
        std::string title;
    } cases[] = {
        // The N line runs past the limit into what looks like a P line.
        {"Pann\nJreport\nN" + std::string(kLpdControlLineMax - 1, 'x') + "Pmallory\nfdfA1h\nUdfA1h\n", "report"},
        {"Pann\nJ" + path + "\nfdfA1h\nUdfA1h\n", path},
        {"Pann\nJ" + overlong + "\nfdfA1h\nUdfA1h\n", overlong.substr(0, kLpdJobNameMax)},
    };
    for (const Case& k : cases)
        EXPECT_EQ(sentAndRead("direct", 0, k.control, "cfA1h", "%!\n", "dfA1h"),
                  "%!PS-Adobe-2.0\n%%Title: " + k.title + "\n%%For: ann\n%%EndComments\n%!\n|END");
}

TEST_F(LpdTest, DataFilesAreStoredWithTheTextHeaderOnlyWhenNotPostScript)
{
    struct Case {
        std::string data;
        std::string stored;
    } cases[] = {
        {"%!PS\n", "%!PS\n"},
        {"plain text\n", "%!PS header\nplain text\n"},
        {std::string("\004%!PS\n"), std::string("\004%!PS\n")},
    };
    for (const auto& k : cases) {
        remote([&] {
            Client c;
            c.send(lpdJob("print", "Pann\nfdfA002h\n", "cfA002h", k.data, "dfA002h"));
            c.finish();
            c.rest();
        });
        Job j = nextJob(1);
        ASSERT_NE(j.node->file("dfA002h"), nullptr);
        EXPECT_EQ(get("tmp/" + j.node->file("dfA002h")->stored), k.stored) << k.data;
        TcpJobRecord rec;
        rec.node = j.node;
        TCPClose(rec, false);
        delete j.node;
    }
    EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(LpdTest, ServicesDataGetsNoHeaderAndEachJobGoesToItsOwnQueue)
{
    remote([&] {
        Client c;
        c.send(lpdJob("print", "Pann\nJj\nldfA003h\n", "cfA003h", "%!ORV-SERVICES x", "dfA003h"));
        c.finish();
        c.rest();
    });
    Job j = nextJob(1);
    ASSERT_NE(j.node, nullptr);
    EXPECT_EQ(j.node->queueName, "print");
    TcpJobRecord rec;
    rec.node = j.node;
    EXPECT_EQ(readAll(rec, false), "%!ORV-SERVICES x|END");
    TCPClose(rec, false);
    delete j.node;
}

// Each hostile exchange is answered with 0xFF or dropped; nothing outside
// the temporary directory changes, nothing of the job stays, and the next
// client is served.
TEST_F(LpdTest, HostileClientsAreRefusedAndTheNextClientIsServed)
{
    put("spool/victim", "keep me");
    std::string before = diskListing();
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unknown queue", "\002nosuch\n"},
        {"dotdot control name", lpdJob("print", "Pann\n", "cf../../spool/victim", "x", "dfA1")},
        {"dotdot data name", lpdJob("print", "Pann\nf../spool/victim\n", "cfA1h", "x", "../spool/victim")},
        {"empty data name", "\002print\n\0035 \nhello\0"},
        {"slash in name", lpdJob("print", "Pann\nfa/b\n", "cfA1h", "x", "a/b")},
        {"control name without cf", lpdJob("print", "Pann\n", "xfA1h", "x", "dfA1h")},
        {"long command line", "\002print " + std::string(200, 'x') + "\n"},
        {"long sub-command line", "\002print\n\0035 dfA1h" + std::string(80, 'y') + "\nhello\0"},
        {"zero count", "\002print\n\0030 dfA1h\n"},
        {"negative count", "\002print\n\003-5 dfA1h\n"},
        {"count not a number", "\002print\n\0035x dfA1h\nhello\0"},
        {"short data", "\002print\n\003100 dfA1h\nonly this"},
        {"reads a file it did not send", lpdJob("print", "Pann\nfvictim\nUvictim\n", "cfA1h", "x", "dfA1h")},
        {"silent client", ""},
    };
    for (const auto& k : cases) {
        std::string answers;
        const bool silent = std::string(k.what) == "silent client" || std::string(k.what) == "short data";
        auto client = [&] {
            Client c;
            c.send(k.bytes);
            if (!silent)
                c.finish();
            answers = c.rest();
        };
        // A silent client is let go once the server's idle time passed.
        if (silent)
            EXPECT_TRUE(tickingUntilDone(client)) << k.what;
        else
            remote(client);
        // Only acknowledgements, and 0xFF unless the close overtook it.
        if (std::string(k.what) != "reads a file it did not send") {
            for (char ch : answers)
                EXPECT_TRUE(ch == '\0' || ch == '\xff') << k.what;
        }
        // The next client is served.
        remote([&] {
            Client c;
            c.send(lpdJob("print", "Pann\nfdfB1h\n", "cfB1h", "%!\n", "dfB1h"));
            c.finish();
            c.rest();
        });
        Job j = nextJob(1);
        if (std::string(k.what) == "reads a file it did not send") {
            // That job came first: it may not read or delete the file.
            TcpJobRecord rec;
            rec.node = j.node;
            EXPECT_EQ(readAll(rec, false), "END") << k.what;
            TCPClose(rec, false);
            delete j.node;
            j = nextJob(1);
        }
        ASSERT_NE(j.node, nullptr) << k.what;
        EXPECT_EQ(j.node->name, "cfB1h") << k.what;
        TcpJobRecord rec;
        rec.node = j.node;
        TCPClose(rec, false);
        delete j.node;
        EXPECT_TRUE(tmpFiles().empty()) << k.what;
        EXPECT_EQ(diskListing(), before) << k.what;
    }
    EXPECT_EQ(get("spool/victim"), "keep me");
}

TEST_F(LpdTest, AnUnknownCommandIsRefusedAndTheConnectionClosed)
{
    // The client goes on listening: the server must end the connection.
    for (const std::string& command : {std::string("\007print\n"), std::string("\x7fprint\n"),
                                       std::string("Aprint\n"), std::string("\001print\n\011print\n")}) {
        std::string answers = "(no close)";
        remote([&] {
            Client c;
            c.send(command);
            char buf[16];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n >= 0 && ::recv(c.fd, buf + n, sizeof buf - std::size_t(n), 0) == 0)
                answers = std::string(buf, std::size_t(n));
        });
        EXPECT_EQ(answers, "\xff") << ::testing::PrintToString(command);
    }
}

// A controller stopped while its printer is offline: the server task the
// offline printer suspended, or that waits at the top of its loop for the
// printer to come back, ends at the stop, and no job is left to wait for.
TEST_F(LpdTest, AStopWhileOfflineEndsTheServerAtOnce)
{
    for (bool suspended : {true, false}) {
        SCOPED_TRACE(suspended ? "suspended" : "waiting for the printer");
        SemId online = semBCreate(SEM_Q_FIFO, SEM_FULL);
        lpdSetOnline(online);
        ASSERT_EQ(semTake(online, NO_WAIT), OK); // the printer goes offline
        if (suspended) {
            TCPShutdown();
        } else {
            // A connection wakes the server, which then waits for the printer.
            remote([] {
                Client c;
                c.send("\004print\n");
            });
        }
        ASSERT_EQ(lpdJobsNotTaken(), 0) << "no stop yet";
        lpdStopTakingJobs();
        EXPECT_TRUE(tickAsTimerUntil([] { return taskNameToId("tcplisten") == ERROR; }, 100 * kTicksPerSecond))
            << "the server task ended";
        EXPECT_EQ(lpdJobsNotTaken(), 0) << "nothing for the stop to wait for";
        lpdReset();
        semGive(online);
        semDelete(online);
        netSetPortOffset(freeOffset());
        ASSERT_EQ(TCPInitServer("direct", 0), 0);
        ASSERT_EQ(TCPInitServer("print", 1), 1);
    }
}

// True once the server has closed the connection (what it sent before is
// read and dropped); false while it is open.
bool closedByServer(int fd)
{
    char buf[256];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Many clients that connect and stay silent, or send part of a command and
// then nothing, or begin a job and then nothing: lpr and lpq are served
// beside them at once, and each of them is closed when it has been idle for
// the server's idle time (or earlier, giving way to newer ones).
TEST_F(LpdTest, SilentClientsHoldNobodyAndAreClosedOnceIdle)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    struct Kind {
        const char* what;
        std::string bytes;
    } const kinds[] = {
        {"nothing", ""},
        {"part of a command line", "\003pri"},
        {"a byte now and then", "\004"},
        {"a framed connection's line", "%direct\n"},
        {"part of a segment header", std::string("%direct\n\0\0", 10)},
        {"a job line", "\002print\n"},
        {"a control file cut short", "\002print\n\00250 cfA1h\nPann\n"},
    };
    // Those that began a job are each with a server: fewer than there are.
    constexpr int kClients = 150, kInJobs = kLpdServers / 2;
    std::vector<int> fds;
    std::vector<const Kind*> kindOf;
    remote([&] {
        int inJobs = 0;
        for (int i = 0; i < kClients; ++i) {
            const Kind* k = &kinds[std::size_t(i) % std::size(kinds)];
            if (k->bytes.rfind("\002", 0) == 0 && ++inJobs > kInJobs)
                k = &kinds[0];
            Client c;
            ASSERT_GE(c.fd, 0);
            c.send(k->bytes);
            fds.push_back(std::exchange(c.fd, -1));
            kindOf.push_back(k);
        }
    });
    ASSERT_EQ(int(fds.size()), kClients);
    // Until all are taken: the newest each, at most as many as the server holds.
    ASSERT_TRUE(waitOnHostFor([&] {
        int open = 0;
        for (int fd : fds)
            open += !closedByServer(fd);
        return open == lpdConnectionsHeld() && open == kLpdConnectionsMax;
    })) << lpdConnectionsHeld();

    // The clock stands still: they are silent, not idle yet, and lpr and lpq
    // are answered beside them.
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("silent" + std::to_string(::getpid()) + ".ps");
    std::ofstream(file) << "%!PS\n(beside the silent) print\n";
    ClientRun lpr, lpq;
    remote([&] {
        // (Minutes only guard against a client that would wait for ever.)
        lpr = runClient("timeout 120 lpr", "print", "-J besideTheSilent " + file.string());
        lpq = runClient("timeout 120 lpq", "print", "");
    });
    std::filesystem::remove(file);
    EXPECT_EQ(lpq.status, 0) << lpq.output;
    ASSERT_EQ(lpr.status, 0) << lpr.output;
    EXPECT_NE(lpq.output.find("besideTheSilent"), std::string::npos) << lpq.output;
    Job j = nextJob(1);
    ASSERT_NE(j.node, nullptr);
    TcpJobRecord rec;
    rec.node = j.node;
    EXPECT_NE(readAll(rec, false).find("(beside the silent) print"), std::string::npos);
    TCPClose(rec, false);
    delete j.node;

    // Idle time, the trickling client sending a byte of its line each second:
    // none is closed a tick before it, every one at it.
    std::vector<int> open;
    ASSERT_TRUE(waitOnHostFor([&] {
        open.clear();
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!closedByServer(fds[i]))
                open.push_back(int(i));
        return int(open.size()) == lpdConnectionsHeld();
    }));
    // lpr and lpq took the places of those that waited longest.
    EXPECT_GE(int(open.size()), kLpdConnectionsMax - 2);
    for (int t = 1; t < kLpdIdleTicks; ++t) {
        if (t % kTicksPerSecond == 0)
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (std::string(kindOf[i]->what) == "a byte now and then")
                    ::send(fds[i], "p", 1, MSG_NOSIGNAL);
        kernelClockStep(1);
        settle();
    }
    waitOnHostFor([] { return kernelTasksOnHost() == 0; });
    settle();
    for (int i : open)
        EXPECT_FALSE(closedByServer(fds[std::size_t(i)])) << kindOf[std::size_t(i)]->what << " closed early";
    kernelClockStep(1);
    for (int i : open)
        EXPECT_TRUE(waitOnHostFor([&] {
            settle();
            return closedByServer(fds[std::size_t(i)]);
        })) << kindOf[std::size_t(i)]->what << " still open";
    EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
    for (int fd : fds)
        ::close(fd);
    EXPECT_TRUE(tmpFiles().empty());
}

// Begins an LPD job for the print queue as lpr does, each step taken by the
// server: the receive-job line, a control file, the line of a data file of
// `size` bytes.  The data is the client's to send.
bool beginJob(const Client& c, int n, long size)
{
    const std::string id = std::to_string(n);
    const std::string control = "Pslow\nfdfA" + id + "h\n";
    c.send("\002print\n");
    if (!c.acked())
        return false;
    c.send("\002" + std::to_string(control.size()) + " cfA" + id + "h\n");
    if (!c.acked())
        return false;
    c.send(control + std::string(1, '\0'));
    if (!c.acked())
        return false;
    c.send("\003" + std::to_string(size) + " dfA" + id + "h\n");
    return c.acked();
}

std::vector<std::unique_ptr<Client>> LpdTest::beginJobs(int count, long size)
{
    std::vector<std::unique_ptr<Client>> clients;
    remote([&] {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>());
            if (!beginJob(*clients.back(), i, size)) {
                ADD_FAILURE() << "job " << i << " not begun";
                clients.pop_back();
                return;
            }
        }
    });
    return clients;
}

// Lets the clock tick as the board's timer until done() holds (false when it
// does not after maxTicks), the clients each sending `piece` every `period`
// ticks until the server closes them; (*closedAt)[i] is the tick after the
// start at which client i was found closed, 0 while it is open.
bool sendOnTheClock(const std::vector<std::unique_ptr<Client>>& clients, const std::string& piece, int period,
                    std::vector<std::uint32_t>* closedAt, const std::function<bool()>& done, int maxTicks)
{
    const std::uint32_t start = tickGet();
    std::uint32_t sent = start;
    closedAt->assign(clients.size(), 0);
    return tickAsTimerUntil(
        [&] {
            const std::uint32_t now = tickGet();
            const bool send = now - sent >= std::uint32_t(period);
            if (send)
                sent = now;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if ((*closedAt)[i])
                    continue;
                if (send)
                    clients[i]->send(piece);
                if (closedByServer(clients[i]->fd))
                    (*closedAt)[i] = std::max<std::uint32_t>(1, now - start);
            }
            return done();
        },
        maxTicks);
}

// Clients that have begun jobs and then send their data a byte every 3 s,
// never silent for the idle time, take most of the places the server has: a
// listing, a removal and lpr are answered beside them with the clock
// standing still, and as the clock goes on each loses its server within the
// idle time.
TEST_F(LpdTest, TricklingJobsLoseTheirServersAndListingsAreAnsweredBesideThem)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    constexpr int kSlow = kLpdConnectionsMax - 8;
    std::vector<std::unique_ptr<Client>> slow = beginJobs(kSlow, 100000);
    ASSERT_EQ(int(slow.size()), kSlow);

    EXPECT_EQ(ask("\003print\n"), "no entries\n");
    ClientRun lpq, lprm;
    remote([&] {
        // (The minute only guards against a client that would wait for ever.)
        lpq = runClient("timeout 60 lpq", "print", "");
        lprm = runClient("timeout 60 lprm", "print", "999");
    });
    EXPECT_EQ(lpq.status, 0) << lpq.output;
    EXPECT_NE(lpq.output.find("no entries"), std::string::npos) << lpq.output;
    EXPECT_EQ(lprm.status, 0) << lprm.output;

    // lpr is served while the clock goes on and the slow clients send a
    // byte every 3 s.
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("slow" + std::to_string(::getpid()) + ".ps");
    std::ofstream(file) << "%!PS\n(after the slow) print\n";
    ClientRun lpr;
    std::atomic<bool> lprDone{false};
    std::thread sender([&] {
        lpr = runClient("timeout 60 lpr", "print", "-J afterTheSlow " + file.string());
        lprDone = true;
    });
    std::vector<std::uint32_t> closedAt;
    const bool ended = sendOnTheClock(
        slow, "x", 3 * kTicksPerSecond, &closedAt,
        [&] { return lprDone && std::count(closedAt.begin(), closedAt.end(), 0u) == 0; }, 4 * kLpdIdleTicks);
    sender.join();
    std::filesystem::remove(file);
    EXPECT_TRUE(ended) << std::count(closedAt.begin(), closedAt.end(), 0u) << " slow clients still open";
    EXPECT_LE(*std::max_element(closedAt.begin(), closedAt.end()), std::uint32_t(kLpdIdleTicks + kTicksPerSecond));
    ASSERT_EQ(lpr.status, 0) << lpr.output;
    EXPECT_NE(takeJob(1).second.find("(after the slow) print"), std::string::npos);
    EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
    EXPECT_TRUE(tmpFiles().empty());
}

// A client that sends on the clock: its first bytes, then `body` bytes of
// data at `rate` bytes each second of the clock from the tick it connected,
// then its last bytes, and then it finishes.  What the server answered and
// the tick (after the start) at which it closed the connection.
struct PacedClient {
    std::unique_ptr<Client> c;
    std::string head;
    long body = 0;
    std::string tail;
    long rate = 0;
    std::uint32_t from = 0;
    long sent = 0;
    std::string got;
    std::uint32_t closedAt = 0; // 0 while open

    PacedClient(std::string first, long bytes, std::string last, long perSecond)
        : c(std::make_unique<Client>()), head(std::move(first)), body(bytes), tail(std::move(last)), rate(perSecond),
          from(tickGet())
    {
    }
    long size() const { return long(head.size()) + body + long(tail.size()); }
    // Sends what is due by now (what the connection takes of it) and reads
    // what came.
    void step(std::uint32_t start)
    {
        const std::uint32_t now = tickGet();
        const long due = std::min(size(), rate * (long((now - from) / kTicksPerSecond) + 1));
        while (!closedAt && sent < size() && sent < due) {
            std::string piece;
            if (sent < long(head.size()))
                piece = head.substr(std::size_t(sent));
            else if (sent < long(head.size()) + body)
                piece.assign(std::size_t(std::min<long>(long(head.size()) + body, due) - sent), 'x');
            else
                piece = tail.substr(std::size_t(sent - long(head.size()) - body));
            piece.resize(std::size_t(std::min<long>(long(piece.size()), due - sent)));
            ssize_t n = ::send(c->fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                break;
            sent += n;
            if (sent == size())
                c->finish();
        }
        char buf[256];
        while (!closedAt) {
            ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, std::size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closedAt = std::max<std::uint32_t>(1, now - start);
            else
                break;
        }
    }
};

// Honest uploads keep a reasonable pace (ten times what the server asks of
// every client) and take longer than the server waits on anyone; slow
// connections keep the pace the server asks and no more, beside them, in
// numbers up to more than the server holds.  Every honest upload is
// received whole, however many slow ones there are; a slow one gives its
// place up only to a connection that waits for one, and a connection that
// waits (an upload, a listing) is taken within the time in which a client
// is judged and a little more.
TEST_F(LpdTest, UploadsAtAReasonablePaceAreReceivedWholeBesideAnyNumberOfSlowOnes)
{
    constexpr long kHonestRate = 10 * 1024, kSlowRate = 1024;
    struct Row {
        const char* what;
        int honest;
        long size; // of each honest upload
        int slow;
        bool listing; // a listing waits too
    } const rows[] = {
        {"ten uploads of 35 s", 10, 35 * kHonestRate, 0, false},
        {"eight uploads of 35 s beside ten slow connections", 8, 35 * kHonestRate, 10, false},
        {"two uploads and a listing behind more slow connections than places", 2, 10 * kHonestRate,
         kLpdConnectionsMax + 8, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::uint32_t start = tickGet();
        std::vector<std::unique_ptr<PacedClient>> slow, waiting;
        for (int i = 0; i < row.slow; ++i) {
            const std::string id = std::to_string(i);
            slow.push_back(std::make_unique<PacedClient>(
                "\002print\n" + subFile(2, "cfS" + id + "h", "Pslow\nfdfS" + id + "h\n") + "\003100000000 dfS" + id +
                    "h\n",
                100000000, "", kSlowRate));
            slow.back()->step(start);
        }
        // The slow ones hold their places first.
        const int places = std::min(row.slow, kLpdConnectionsMax);
        ASSERT_TRUE(waitOnHostFor([&] {
            for (auto& c : slow)
                c->step(start);
            return lpdConnectionsHeld() == places;
        })) << lpdConnectionsHeld() << " closed " << std::count_if(slow.begin(), slow.end(), [](auto& c) { return c->closedAt != 0; }) ;
        for (int i = 0; i < row.honest; ++i) {
            const std::string id = std::to_string(i);
            waiting.push_back(std::make_unique<PacedClient>(
                "\002print\n" + subFile(2, "cfH" + id + "h", "Pann\nfdfH" + id + "h\nUdfH" + id + "h\n") + "\003" +
                    std::to_string(row.size) + " dfH" + id + "h\n",
                row.size, std::string(1, '\0'), kHonestRate));
        }
        if (row.listing)
            waiting.push_back(std::make_unique<PacedClient>("\003print\n", 0, "", kHonestRate));
        const bool ended = tickAsTimerUntil(
            [&] {
                for (auto& c : slow)
                    c->step(start);
                bool all = true;
                for (auto& c : waiting) {
                    c->step(start);
                    all = all && c->closedAt;
                }
                return all;
            },
            int(row.size / kHonestRate) * kTicksPerSecond + 4 * kLpdIdleTicks);
        EXPECT_TRUE(ended);
        // A slow connection gave way to each that waited for a place.
        const int gaveWay = int(std::count_if(slow.begin(), slow.end(), [](auto& c) { return c->closedAt != 0; }));
        EXPECT_EQ(gaveWay, std::max(0, row.slow + int(waiting.size()) - kLpdConnectionsMax));
        for (int i = 0; i < row.honest; ++i) {
            const PacedClient& c = *waiting[std::size_t(i)];
            EXPECT_EQ(c.got, std::string(5, '\0')) << "upload " << i;
            EXPECT_LE(c.closedAt, std::uint32_t(row.size / kHonestRate * kTicksPerSecond + kLpdIdleTicks +
                                                3 * kTicksPerSecond))
                << "upload " << i;
        }
        if (row.listing) {
            EXPECT_EQ(waiting.back()->got, "no entries\n");
            EXPECT_LE(waiting.back()->closedAt, std::uint32_t(kLpdIdleTicks + 3 * kTicksPerSecond));
        }
        std::vector<std::string> received;
        for (int i = 0; i < row.honest; ++i) {
            Job j = nextJob(1);
            ASSERT_NE(j.node, nullptr);
            received.push_back(j.node->name);
            EXPECT_EQ(j.node->bytes, row.size);
            TcpJobRecord rec;
            rec.node = j.node;
            TCPClose(rec, false);
            delete j.node;
        }
        std::sort(received.begin(), received.end());
        EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end());
        slow.clear();
        waiting.clear();
        EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
        EXPECT_TRUE(tmpFiles().empty());
    }
}

// A client that sends more than the pace asks and then falls silent in the
// middle of a file loses its connection once the server has waited on it
// for the idle time since its last byte, not at the end of a later window.
TEST_F(LpdTest, AClientSilentInTheMiddleOfAFileIsClosedAtTheIdleTimeAfterItsLastByte)
{
    std::vector<std::unique_ptr<Client>> c = beginJobs(1, 100000);
    ASSERT_EQ(c.size(), 1u);
    // 1 KB a second for four seconds (more than the pace in the window),
    // then nothing.
    const std::uint32_t start = tickGet();
    std::uint32_t lastSent = 0, closedAt = 0;
    int pieces = 0;
    const bool closed = tickAsTimerUntil(
        [&] {
            const std::uint32_t now = tickGet() - start;
            if (pieces < 5 && now >= std::uint32_t(pieces * kTicksPerSecond)) {
                c[0]->send(std::string(1024, 'x'));
                lastSent = now;
                ++pieces;
            }
            if (!closedByServer(c[0]->fd))
                return false;
            closedAt = now;
            return true;
        },
        4 * kLpdIdleTicks);
    EXPECT_TRUE(closed);
    EXPECT_GE(closedAt, lastSent + kLpdIdleTicks);
    EXPECT_LE(closedAt, lastSent + kLpdIdleTicks + kTicksPerSecond / 2);
    EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
    EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(LpdTest, AFileLineThatCannotBeTakenIsRefusedBeforeItsBytesAreSent)
{
    // The client sends only the sub-command line and waits for its answer:
    // a refusal comes at once, the file's bytes are never asked for.
    struct Case {
        const char* what;
        std::string line;
    } cases[] = {
        {"slash", "\0035 /\n"},
        {"dotdot", "\0035 ..\n"},
        {"path out of the folder", "\0035 ../spool/victim\n"},
        {"folder in the name", "\0035 a/b\n"},
        {"control name without cf", "\0025 xfA1h\n"},
        {"zero count", "\0030 dfA1h\n"},
    };
    for (const auto& k : cases) {
        std::string answers;
        remote([&] {
            Client c;
            c.send("\002print\n");
            if (!c.acked())
                return;
            answers = "0";
            c.send(k.line);
            answers += c.rest() == "\xff" ? "-refused" : "-taken";
        });
        EXPECT_EQ(answers, "0-refused") << k.what;
        EXPECT_TRUE(tmpFiles().empty()) << k.what;
    }
    // A good name is still taken.
    std::string answers;
    remote([&] {
        Client c;
        c.send(lpdJob("print", "Pann\nfdfB1h\n", "cfB1h", "%!\n", "dfB1h"));
        c.finish();
        answers = c.rest();
    });
    EXPECT_EQ(answers, std::string(5, '\0'));
    Job j = nextJob(1);
    ASSERT_NE(j.node, nullptr);
    TcpJobRecord rec;
    rec.node = j.node;
    TCPClose(rec, false);
    delete j.node;
}

// A file that would leave the disk less room than a job being received
// keeps is refused before its bytes are sent; the console and the client
// are told why.  One that leaves the room is asked for.  A file for a
// spooled queue needs room for its spool copy too.
class LpdSmallDiskTest : public LpdTest {
protected:
    std::uint64_t capacity() const override { return 64ull << 20; }
};

TEST_F(LpdSmallDiskTest, AFileTooLargeForTheDisksRoomIsRefusedWithItsReason)
{
    long totalKB = 0, freeKB = 0;
    ASSERT_EQ(S_DiskSize(&totalKB, &freeKB), 0);
    const long roomKB = S_DiskRoomKB(kRoomReceive, totalKB);
    const std::string refused = "\xffno room on the printer's disk for this job\n";
    struct Case {
        const char* queue;
        long kilobytes;
        std::string answer;
    } cases[] = {
        {"direct", freeKB - roomKB + 1, refused},
        {"direct", freeKB - roomKB - 1, std::string(1, '\0')}, // asked for (then cut short)
        {"print", (freeKB - roomKB) / 2 + 1, refused},
        {"print", (freeKB - roomKB) / 2 - 1, std::string(1, '\0')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.queue) + " " + std::to_string(k.kilobytes));
        std::string answer;
        testing::internal::CaptureStdout();
        remote([&] {
            Client c;
            c.send("\002" + std::string(k.queue) + "\n");
            if (!c.acked())
                return;
            c.send("\003" + std::to_string(k.kilobytes * 1024) + " dfA1h\n");
            c.finish();
            answer = c.rest();
        });
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer.substr(0, k.answer.size()), k.answer);
        EXPECT_EQ(out.find("tcpserver: job for " + std::string(k.queue) + " refused: ") != std::string::npos,
                  k.answer.size() > 1)
            << out;
        EXPECT_TRUE(tmpFiles().empty());
    }
}

// The spool copy of a job taken for a spooled queue has its room from its
// client's answer until the job is spooled (here: read and closed as its
// job task does): a later job that would take that room is refused before
// its bytes are sent, whatever queue it is for, and taken once the first
// is spooled.  A control file whose lines print a data file more often
// than the disk has room for is refused after its bytes, before its
// answer, and nothing of its job stays.
TEST_F(LpdSmallDiskTest, TheRoomForTheSpoolCopyOfAJobTakenIsKeptUntilItIsSpooled)
{
    long totalKB = 0, freeKB = 0;
    ASSERT_EQ(S_DiskSize(&totalKB, &freeKB), 0);
    const long room = (freeKB - S_DiskRoomKB(kRoomReceive, totalKB)) * 1024;
    const std::string refused = "\xffno room on the printer's disk for this job\n";
    // A job of a data file and a control file that prints it `prints`
    // times, as LPRng sends them; the answers.
    auto send = [&](const std::string& queue, int n, long bytes, int prints) {
        const std::string df = "dfA00" + std::to_string(n) + "host";
        std::string control = "Hhost\nPann\nJjob" + std::to_string(n) + "\n";
        for (int i = 0; i < prints; ++i)
            control += "l" + df + "\n";
        std::string data = "%!PS\n" + std::string(std::size_t(bytes) - 5, ' ');
        std::string answer;
        testing::internal::CaptureStdout();
        remote([&] {
            Client c;
            c.send("\002" + queue + "\n" + subFile(3, df, data) + subFile(2, "cfA00" + std::to_string(n) + "host", control));
            c.finish();
            answer = c.rest();
        });
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("tcpserver: job for " + queue + " refused: ") != std::string::npos, answer.size() > 5)
            << out;
        return answer;
    };
    const std::string taken(5, '\0');
    const long size = room * 3 / 10;
    ASSERT_EQ(send("print", 1, size, 1), taken);
    // The first job's file and its copy to come leave room for the second
    // job's file alone.
    std::string answer;
    remote([&] {
        Client c;
        c.send("\002print\n\003" + std::to_string(size) + " dfA002host\n");
        c.finish();
        answer = c.rest();
    });
    EXPECT_EQ(answer, std::string(1, '\0') + refused);
    ASSERT_EQ(send("direct", 3, size, 1), taken);
    auto [name, read] = takeJob(0);
    EXPECT_EQ(name, "cfA003host");
    std::tie(name, read) = takeJob(1);
    EXPECT_EQ(name, "cfA001host");
    EXPECT_TRUE(tmpFiles().empty());
    ASSERT_EQ(send("print", 4, size, 1), taken);
    std::tie(name, read) = takeJob(1);
    EXPECT_EQ(name, "cfA004host");

    // Copies of one file for each of the control file's lines.
    EXPECT_EQ(send("print", 5, room / 20, 30), std::string(4, '\0') + refused);
    EXPECT_TRUE(tmpFiles().empty());
    ASSERT_EQ(send("print", 6, room / 20, 10), taken);
    std::tie(name, read) = takeJob(1);
    EXPECT_EQ(name, "cfA006host");
    EXPECT_TRUE(tmpFiles().empty());
    EXPECT_EQ(S_DiskPromisedBytes(), 0) << "the room promised goes with the jobs";

    // A service document is copied (into the update file) whatever its
    // queue: a direct job's too has the room for its copy.
    const std::string service = std::string(kServiceMagic) + "    UPDT" + std::string(28, ' ') + "update";
    answer.clear();
    remote([&] {
        Client c;
        c.send(lpdJob("direct", "Hhost\nPann\nldfA007host\n", "cfA007host", service, "dfA007host"));
        c.finish();
        answer = c.rest();
    });
    EXPECT_EQ(answer, taken);
    EXPECT_EQ(S_DiskPromisedBytes(), static_cast<long long>(service.size()) + kLpdDocumentHeaderMax);
    std::tie(name, read) = takeJob(0);
    EXPECT_EQ(name, "cfA007host");
    EXPECT_EQ(S_DiskPromisedBytes(), 0);
}

TEST_F(LpdTest, FramedConnectionCarriesDocumentsAndAnswersInSegments)
{
    int serverSide = -1;
    std::string back;
    Client* client = nullptr;
    remote([&] {
        client = new Client;
        client->send("%direct\n" + segment("12345", 0) + segment("678", 1));
        client->finish();
    });
    Job j = nextJob(0);
    ASSERT_NE(j.node, nullptr);
    EXPECT_EQ(j.framed, 1);
    EXPECT_EQ(j.firstLength, 5);
    EXPECT_EQ(j.lastFlag, 0);
    serverSide = j.socket;
    TcpJobRecord rec;
    rec.socket = serverSide;
    rec.node = j.node; // what the server read ahead of the job
    rec.remaining = j.firstLength;
    rec.lastFlag = j.lastFlag;
    EXPECT_EQ(readAll(rec, true), "12345678|END");

    LpdPace pace;
    EXPECT_EQ(TCPWrite(serverSide, "status: idle", 12, 0, pace), 12);
    EXPECT_EQ(TCPWrite(serverSide, nullptr, 0, 1, pace), 0);
    TCPClose(rec, true);
    remote([&] { back = client->rest(); });
    delete client;
    EXPECT_EQ(back, segment("status: idle", 0) + segment("", 1));
    delete j.node;
}

TEST_F(LpdTest, BackChannelWritesTheConsumersAnswersAsSegmentsWithEndMarks)
{
    std::unique_ptr<Client> client;
    MsgQId own = 0, speak = 0;
    Job j = framedWithBackChannel(&client, 0, &own, &speak);
    ASSERT_NE(speak, 0);
    char* text = static_cast<char*>(sysMalloc(12));
    std::memcpy(text, "status: idle", 12);
    S_TaskMsgWriteData(speak, text, 12);
    S_TaskMsgWriteData(speak, nullptr, 0);
    S_TaskMsgEndOfJob(speak, own);
    TaskMsg reply;
    ASSERT_EQ(msgQReceive(own, &reply, sizeof reply, WAIT_FOREVER), kTaskMsgLength);
    EXPECT_EQ(reply.type, NotifyEndOfJob);
    TcpJobRecord rec;
    rec.socket = j.socket;
    TCPClose(rec, true);
    std::string back;
    remote([&] { back = client->rest(); });
    client.reset();
    EXPECT_EQ(back, segment("status: idle", 0) + segment("", 1) + segment("", 1));
    msgQDelete(own);
    delete j.node;
}

// The back-channel task frees each text it is sent; the same block sent
// twice is a bad free in that task.
class LpdBackChannelHeapTest : public LpdTest {
protected:
    void TearDown() override
    {
        rebootReset();
        LpdTest::TearDown();
    }
    void sendOneTextTwice(bool autoReboot)
    {
        int restarts = 0;
        rebootSetRestart([&] { ++restarts; });
        rebootSetAuto(autoReboot);
        std::atomic<int> fatalErrno{0};
        std::atomic<TaskId> fatalTask{0};
        kernelSetFatalHook([&](TaskId t, const std::string&) {
            fatalErrno = errnoGet();
            fatalTask = t;
        });
        Client* client = nullptr;
        remote([&] {
            client = new Client;
            client->send("%direct\n" + segment("", 1));
        });
        Job j = nextJob(0);
        ASSERT_EQ(j.framed, 1);
        MsgQId own = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
        MsgQId speak = 0;
        ASSERT_EQ(speakTCPNewTask(j.socket, own, &speak), 0);
        char* text = static_cast<char*>(sysMalloc(12));
        ASSERT_NE(text, nullptr);
        std::memcpy(text, "status: idle", 12);
        S_TaskMsgWriteData(speak, text, 12);
        S_TaskMsgWriteData(speak, text, 0); // the same block again, as the end mark
        ASSERT_TRUE(stepClockUntil([&] { return fatalTask != 0 && taskIsSuspended(fatalTask); }, 1000));
        EXPECT_EQ(fatalErrno, S_memLib_BLOCK_ERROR);
        // Suspended also after a restart that came back.
        EXPECT_EQ(restarts, autoReboot ? 1 : 0);
        taskDelete(fatalTask);
        TcpJobRecord rec;
        rec.socket = j.socket;
        TCPClose(rec, true);
        std::string back;
        remote([&] { back = client->rest(); });
        delete client;
        // What came before the bad free went out.
        EXPECT_EQ(back, segment("status: idle", 0) + segment("", 1));
        msgQDelete(own);
        delete j.node;
    }
};

TEST_F(LpdBackChannelHeapTest, TextFreedTwiceSuspendsTheBackChannelTask) { sendOneTextTwice(false); }

TEST_F(LpdBackChannelHeapTest, TextFreedTwiceRestartsTheControllerWhenAutoRebootIsOn) { sendOneTextTwice(true); }

class LpdQueueTest : public LpdTest {
protected:
    int queued(const char* user, const char* name, int queue = 1, bool append = true)
    {
        int job = PQMCreateJob(queue, 2);
        EXPECT_GE(job, 0);
        PQMSetUserDescriptor(job, user);
        PQMSetJobDescriptor(job, name);
        if (append) {
            EXPECT_EQ(PQMAppendJob(job, queue, 0), 0);
        }
        PQMJobInfo info;
        PQMGetJobInfo(job, &info);
        return info.jobNumber;
    }
    // A line of a listing, and the header above the lines.
    static std::string line(const char* rank, const char* user, int job, const std::string& name, long bytes)
    {
        char head[64];
        std::snprintf(head, sizeof head, "%-6s %-9.9s %04d  ", rank, user, job);
        std::string n = name.size() < 37 ? name + std::string(37 - name.size(), ' ') : name;
        return head + n + " " + std::to_string(bytes) + " bytes\n";
    }
    static inline const std::string header = "Rank   Owner      Job  Files                                 Total Size\n";
    // The job interpreted and at the engine; the one before it, if any, has
    // its last sheets on their way.
    static void printing(int job, int before = -1)
    {
        jobIsRipping(job, -1);
        jobIsDoneRipping(job);
        if (before >= 0)
            jobIsFinishing(before);
        jobIsPrinting(job);
    }
    // The owner and title the interpreter's lists give a job it has.
    static void describe(int job, const char* user, const std::string& title)
    {
        NonSpoolJobInfo d;
        std::snprintf(d.user, sizeof d.user, "%s", user);
        std::snprintf(d.title, sizeof d.title, "%s", title.c_str());
        assignNonSpoolJobIsInfo(job, &d);
    }
    std::vector<std::string> owners()
    {
        std::vector<std::string> out;
        for (int job = PQMGetHead(1); job >= 0;) {
            PQMJobInfo info;
            if (PQMGetJobInfo(job, &info) != 0)
                break;
            out.push_back(info.user);
            job = info.next;
        }
        return out;
    }
};

TEST_F(LpdQueueTest, QueueStateListsMatchingJobsAndDirectHasNoEntries)
{
    int a = queued("ann", "first");
    int b = queued("bob", "second");
    EXPECT_EQ(ask("\003direct\n"), "no entries\n");
    EXPECT_EQ(ask("\004nosuch\n"), "no entries\n");
    char line[200];
    std::snprintf(line, sizeof line, "%-6s %-9.9s %04d  %-37.37s %ld bytes\n", "2nd", "bob", b, "second", 0L);
    std::string header = "Rank   Owner      Job  Files                                 Total Size\n";
    EXPECT_EQ(ask("\003print bob\n"), header + line);
    std::string all = ask("\004print\n");
    EXPECT_EQ(all.rfind(header, 0), 0u);
    EXPECT_NE(all.find("1st    ann"), std::string::npos);
    EXPECT_NE(all.find("2nd    bob"), std::string::npos);
    EXPECT_EQ(ask("\003print " + std::to_string(a) + "\n").find("bob"), std::string::npos);
    EXPECT_EQ(ask("\003print carl\n"), "no entries\n");
}

TEST_F(LpdQueueTest, ListingsShowTheJobsAtWorkFirstAndWholeNames)
{
    initJobIsList();
    ASSERT_EQ(TCPInitServer("hold", 2), 2);
    const std::string path = "/home/ann/documents/reports/2026/the-quarterly-figures-final.ps";
    int held = queued("ann", path.c_str(), 2);
    int waiting = queued("bob", "letter");
    // A despooled job interpreted and waiting for the engine (for paper),
    // and a job that came through the direct queue being interpreted.
    int despooled = queued("carl", "slides", 1, false);
    jobIsRipping(41, despooled);
    jobIsDoneRipping(41);
    jobIsRipping(42, -1);
    NonSpoolJobInfo d;
    std::strcpy(d.title, "/home/dan/a-long-name-cut-at-31");
    std::strcpy(d.user, "dan");
    assignNonSpoolJobIsInfo(42, &d);
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "dan", 42, d.title, 0));
    EXPECT_EQ(ask("\004print\n"), header + line("active", "carl", despooled, "slides", 0) +
                                       line("1st", "bob", waiting, "letter", 0));
    EXPECT_EQ(ask("\003hold\n"), header + line("1st", "ann", held, path, 0));
    EXPECT_EQ(ask("\003print bob\n"), header + line("1st", "bob", waiting, "letter", 0));
    EXPECT_EQ(ask("\003direct 41\n"), "no entries\n");
    initJobIsList();
}

// Jobs lpr delivered wait for their queue's listener while the controller
// works on others: each is listed from its receipt, behind the jobs at work
// and those spooled, with the owner, the whole name and the size it was
// sent with, until it has printed; only the first job at work is active.
TEST_F(LpdQueueTest, EveryJobReceivedIsListedInOrderOnceUntilItHasPrinted)
{
    // Job 41 at the engine (waiting for paper, say), 42 interpreted behind it.
    initJobIsList();
    printing(41);
    jobIsRipping(42, -1);
    describe(41, "dan", "b5");
    describe(42, "eve", "behind");
    const std::string longName = "/home/ann/documents/reports/2026/the-quarterly-figures-final.ps";
    const std::string data(1234, 'x');
    auto send = [&](const std::string& queue, const std::string& control, const std::string& cf,
                    const std::string& bytes) {
        EXPECT_EQ(ask(lpdJob(queue, control, cf, bytes, "df" + cf.substr(2))), std::string(5, '\0'));
    };
    send("direct", "Pann\nJ" + longName + "\nfdfA007h\n", "cfA007h", "%!\n" + data);
    send("direct", "Pbob\nJsecond\nfdfA008h\n", "cfA008h", "%!\nshowpage\n");
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "dan", 41, "b5", 0) + line("1st", "eve", 42, "behind", 0) +
                                        line("2nd", "ann", 7, longName, 1237) + line("3rd", "bob", 8, "second", 12));
    EXPECT_EQ(ask("\003direct bob\n"), header + line("3rd", "bob", 8, "second", 12));

    // The listener takes the first; the interpreter has it behind job 42.
    Job first = nextJob(0);
    MsgQId task = msgQCreate(1, 4, MSG_Q_FIFO);
    lpdJobTaken(first.node, task);
    jobIsDoneRipping(42);
    jobIsRipping(43, -1);
    lpdJobAtInterpreter(first.node, 43);
    std::string behind = line("1st", "eve", 42, "behind", 0) + line("2nd", "ann", 43, longName, 1237) +
                         line("3rd", "bob", 8, "second", 12);
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "dan", 41, "b5", 0) + behind);
    // Its job task is done with it; it is listed until it has printed.
    TcpJobRecord rec;
    rec.node = first.node;
    TCPClose(rec, false);
    delete first.node;
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "dan", 41, "b5", 0) + behind);
    jobIsDonePrinting(41);
    jobIsDonePrinting(42);
    jobIsDoneRipping(43);
    jobIsPrinting(43);
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "ann", 43, longName, 1237) + line("1st", "bob", 8, "second", 12));
    jobIsDonePrinting(43);
    EXPECT_EQ(ask("\003direct\n"), header + line("1st", "bob", 8, "second", 12));

    // The print queue: a job received behind one spooled is listed behind
    // it, under the number the queue gives it, and once in the queue once,
    // as the queue holds it.
    int spooled = queued("carl", "spooled");
    send("print", "Pdan\nJqueued\nfdfA009h\n", "cfA009h", "%!\n");
    const int next = spooled + 1;
    EXPECT_EQ(ask("\003print\n"), header + line("1st", "carl", spooled, "spooled", 0) + line("2nd", "dan", next, "queued", 3));
    Job received = nextJob(1);
    lpdJobTaken(received.node, task);
    EXPECT_EQ(lpdJobNumber(task), next);
    int queuedJob = PQMCreateJob(1, 2, lpdJobNumber(task));
    ASSERT_EQ(queuedJob, next);
    PQMSetUserDescriptor(queuedJob, "dan");
    PQMSetJobDescriptor(queuedJob, "queued");
    ASSERT_EQ(PQMAppendJob(queuedJob, 1, 0), 0);
    lpdJobSpooled(task);
    EXPECT_EQ(ask("\003print\n"), header + line("1st", "carl", spooled, "spooled", 0) + line("2nd", "dan", queuedJob, "queued", 0));
    rec.node = received.node;
    TCPClose(rec, false);
    delete received.node;
    EXPECT_EQ(ask("\003print\n"), header + line("1st", "carl", spooled, "spooled", 0) + line("2nd", "dan", queuedJob, "queued", 0));
    msgQDelete(task);
    Job second = nextJob(0);
    rec.node = second.node;
    TCPClose(rec, false);
    delete second.node;
    EXPECT_EQ(ask("\003direct\n"), "no entries\n");
    initJobIsList();
}

TEST_F(LpdQueueTest, RemovalTakesOnlyTheAgentsOwnJobs)
{
    queued("ann", "a1");
    int b = queued("bob", "b1");
    queued("ann", "a2");
    // ann cannot remove bob's job, by number or by name.
    EXPECT_EQ(ask("\005print ann " + std::to_string(b) + " bob\n"), "");
    EXPECT_EQ(owners(), (std::vector<std::string>{"ann", "bob", "ann"}));
    // ann removes her own.
    std::string answer = ask("\005print ann ann\n");
    EXPECT_NE(answer.find("dequeued"), std::string::npos);
    EXPECT_EQ(owners(), (std::vector<std::string>{"bob"}));
    // root, from the controller's own host, removes anyone's.
    EXPECT_EQ(ask("\005print root bob\n"), "Job " + std::to_string(b) + " dequeued\n");
    EXPECT_TRUE(owners().empty());
}

// A queue longer than a listing once went (a connection of 2,000 jobs to
// hold fills one so): every job is listed, each once, and every one can be
// removed.
TEST_F(LpdQueueTest, EveryJobOfALongQueueIsListedAndRemoved)
{
    const int count = 1100;
    for (int i = 0; i < count; ++i)
        queued("ann", ("j" + std::to_string(i)).c_str());
    const std::string all = ask("\003print\n");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), count + 1);
    EXPECT_NE(all.find("\n1100th ann"), std::string::npos);
    const std::string removed = ask("\005print root all\n");
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = removed.find(" dequeued\n", at)) != std::string::npos; ++at)
        ++answers;
    EXPECT_EQ(answers, std::size_t(count));
    EXPECT_TRUE(owners().empty());
    EXPECT_EQ(ask("\003print\n"), "no entries\n");
}

// The engine holds job 41, interpreted and waiting (for paper, say), while
// job 42 is interpreted behind it: both are at work in the direct queue.
std::vector<int> engineCancels;
class LpdCurrentJobTest : public LpdQueueTest {
protected:
    void SetUp() override
    {
        LpdQueueTest::SetUp();
        engineCancels.clear();
        VideoHooks hooks;
        hooks.currentJobId = [](int) { return 41; };
        hooks.cancel = [](int, int* job) {
            engineCancels.push_back(*job);
            return 0;
        };
        videoInstallHooks(hooks);
        BaseDictWriteJobId(42);
    }
    void TearDown() override
    {
        videoInstallHooks(VideoHooks{});
        BaseDictReset();
        initJobIsList();
        LpdQueueTest::TearDown();
    }
    void atWork(const char* waitingOwner, const char* rippingOwner)
    {
        initJobIsList();
        // A look with nothing at work forgets the jobs cancelled before,
        // whose numbers come again here.
        ask("\003direct\n");
        jobIsRipping(41, -1);
        jobIsDoneRipping(41);
        jobIsRipping(42, -1);
        describe(41, waitingOwner, "job 41");
        describe(42, rippingOwner, "job 42");
    }
};

TEST_F(LpdCurrentJobTest, RemovalNamingNoJobCancelsTheAgentsCurrentJobOnly)
{
    struct Case {
        const char* waitingOwner;
        const char* rippingOwner;
        std::string command;
        std::string answer;
        std::vector<int> engine;
    } cases[] = {
        // Both the agent's: the one waiting for the engine is its current job.
        {"ann", "ann", "\005direct ann\n", "Job 41 dequeued; a sheet already at the engine still prints\n", {41}},
        {"ann", "bob", "\005direct root\n", "Job 41 dequeued; a sheet already at the engine still prints\n", {41}},
        // The job ahead is another user's: the agent's own is its current job.
        {"bob", "ann", "\005direct ann\n", "Job 42 dequeued\n", {}},
        {"bob", "bob", "\005direct ann\n", "", {}},
        // Named, every job at work that the agent may remove goes.
        {"ann", "ann", "\005direct ann all\n", "Job 41 dequeued; a sheet already at the engine still prints\nJob 42 dequeued\n", {41}},
    };
    for (const Case& c : cases) {
        atWork(c.waitingOwner, c.rippingOwner);
        engineCancels.clear();
        EXPECT_EQ(ask(c.command), c.answer) << c.command;
        EXPECT_EQ(engineCancels, c.engine) << c.command;
    }
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    // LPRng's lprm alone sends the user it runs as, here from the
    // controller's own host.
    atWork("ann", "bob");
    engineCancels.clear();
    ClientRun run;
    remote([&] { run = runClient("lprm", "direct", "-U root"); });
    EXPECT_NE(run.output.find("Job 41 dequeued"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Job 42"), std::string::npos) << run.output;
    EXPECT_EQ(engineCancels, std::vector<int>{41});
}

// Job 40's last sheets are on their way while job 41, after it, prints
// (the engine's current job) and job 42 is interpreted: both at the engine
// are listed first, in their order, the first of them active and the
// other ranked behind it (one job is active).  A job lprm cancelled has
// ended for its owner: it is listed no more, and the answer for one at the
// engine says that a sheet the engine has begun still prints.
TEST_F(LpdCurrentJobTest, JobsAtTheEngineComeFirstAndACancelledJobIsListedNoMore)
{
    initJobIsList();
    printing(40);
    printing(41, 40);
    jobIsRipping(42, -1);
    for (int job : {40, 41, 42})
        describe(job, "ann", "job " + std::to_string(job));
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "ann", 40, "job 40", 0) + line("1st", "ann", 41, "job 41", 0) +
                                        line("2nd", "ann", 42, "job 42", 0));
    EXPECT_EQ(ask("\005direct ann 41\n"), "Job 41 dequeued; a sheet already at the engine still prints\n");
    EXPECT_EQ(engineCancels, std::vector<int>{41});
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "ann", 40, "job 40", 0) + line("1st", "ann", 42, "job 42", 0));
    EXPECT_EQ(ask("\005direct ann 42\n"), "Job 42 dequeued\n");
    EXPECT_EQ(ask("\003direct\n"), header + line("active", "ann", 40, "job 40", 0));
    // Asked again, a job cancelled is not cancelled twice.
    EXPECT_EQ(ask("\005direct ann all\n"), "");
    EXPECT_EQ(engineCancels, std::vector<int>{41});
}

// A received job on its way to the interpreter: the interpreter has begun
// it (job 43) before its job task knows the id.  Meanwhile it is listed
// once, as received, with its owner, name and size, and no nameless entry
// of no bytes stands for it; once the id is known it is listed under it.
// Whatever is at the engine, one job is active.
TEST_F(LpdQueueTest, AJobHandedToTheInterpreterIsListedOnceAndOneJobIsActive)
{
    initJobIsList();
    printing(40);
    printing(41, 40);
    describe(40, "dan", "first");
    describe(41, "eve", "second");
    EXPECT_EQ(ask(lpdJob("direct", "Pann\nJthird\nfdfA009h\n", "cfA009h", "%!\nshowpage\n", "dfA009h")),
              std::string(5, '\0'));
    Job j = nextJob(0);
    MsgQId task = msgQCreate(1, 4, MSG_Q_FIFO);
    lpdJobTaken(j.node, task);
    jobIsRipping(43, -1);
    const std::string atEngine = header + line("active", "dan", 40, "first", 0) + line("1st", "eve", 41, "second", 0);
    EXPECT_EQ(ask("\003direct\n"), atEngine + line("2nd", "ann", 9, "third", 12));
    lpdJobAtInterpreter(j.node, 43);
    EXPECT_EQ(ask("\003direct\n"), atEngine + line("2nd", "ann", 43, "third", 12));
    TcpJobRecord rec;
    rec.node = j.node;
    TCPClose(rec, false);
    delete j.node;
    msgQDelete(task);
    initJobIsList();
}

// A burst of print-queue jobs interpreted and waiting for the engine,
// more of them than the job-state lists' fixed copy holds: each is listed
// once, in its own queue, with its owner, name and size, ranked in
// English, also the one far down that begins to print.
TEST_F(LpdQueueTest, ABurstOfQueuedJobsWaitingForTheEngineIsListedInItsQueueEachOnce)
{
    initJobIsList();
    const int jobs = kJobIsWaiting + 8;
    std::vector<int> numbers;
    for (int i = 1; i <= jobs; ++i) {
        int number = queued(i % 2 ? "ann" : "bob", ("burst " + std::to_string(i)).c_str(), 1, false);
        numbers.push_back(number);
        jobIsRipping(100 + i, number);
        jobIsDoneRipping(100 + i);
    }
    // The job at work first, active, the others ranked behind it.
    auto expected = [&](int active) {
        auto of = [&](const char* rank, int i) {
            return line(rank, i % 2 ? "ann" : "bob", numbers[std::size_t(i - 1)], "burst " + std::to_string(i), 0);
        };
        std::string lines = header + of("active", active);
        int rank = 0;
        for (int i = 1; i <= jobs; ++i) {
            if (i == active)
                continue;
            ++rank;
            const char* suffix = rank % 100 / 10 == 1 ? "th"
                                 : rank % 10 == 1     ? "st"
                                 : rank % 10 == 2     ? "nd"
                                 : rank % 10 == 3     ? "rd"
                                                      : "th";
            lines += of((std::to_string(rank) + suffix).c_str(), i);
        }
        return lines;
    };
    std::string listing = ask("\004print\n");
    EXPECT_EQ(listing, expected(1));
    for (const char* rank : {"\n11th ", "\n12th ", "\n13th ", "\n21st ", "\n22nd ", "\n23rd ", "\n31st ", "\n32nd ", "\n33rd "})
        EXPECT_NE(listing.find(rank), std::string::npos) << rank;
    EXPECT_EQ(ask("\003direct\n"), "no entries\n");
    // One far down the list prints (the engine took it first, for paper):
    // active in its queue, with its owner and name.
    jobIsPrinting(100 + jobs - 1);
    EXPECT_EQ(ask("\004print\n"), expected(jobs - 1));
    EXPECT_EQ(ask("\003direct\n"), "no entries\n");
    initJobIsList();
}

// The hold queue's jobs are spooled and never printed: lprm alone removes
// the agent's first job there, another user's ahead of it staying, and
// says so; the ranks read in English however far they go.
TEST_F(LpdQueueTest, LprmAloneRemovesTheAgentsFirstHeldJobAndRanksReadInEnglish)
{
    ASSERT_EQ(TCPInitServer("hold", 2), 2);
    int bobs = queued("bob", "bob's", 2);
    int first = queued("ann", "first", 2);
    for (int i = 3; i <= 112; ++i)
        queued("ann", ("held " + std::to_string(i)).c_str(), 2);
    std::string listing = ask("\004hold\n");
    for (const char* rank : {"1st    bob", "2nd    ann", "3rd ", "\n4th ", "\n11th ", "\n12th ", "\n13th ", "\n21st ",
                             "\n22nd ", "\n23rd ", "\n101st ", "\n102nd ", "\n103rd ", "\n111th ", "\n112th "})
        EXPECT_NE(listing.find(rank), std::string::npos) << rank;
    EXPECT_EQ(ask("\005hold ann\n"), "Job " + std::to_string(first) + " dequeued\n");
    EXPECT_EQ(ask("\005hold carl\n"), "");
    listing = ask("\004hold\n");
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1 + 111);
    EXPECT_EQ(listing.find(" first "), std::string::npos);
    EXPECT_EQ(listing.rfind(header + line("1st", "bob", bobs, "bob's", 0), 0), 0u);
}

// The jobs a listing shows, by name, with the number each is listed under;
// each number once.
std::map<std::string, int> listedNumbers(const std::string& listing)
{
    std::map<std::string, int> out;
    std::set<int> numbers;
    std::size_t at = 0;
    for (std::size_t nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = listing.substr(at, nl - at);
        if (line.size() <= 23 || line.rfind("Rank ", 0) == 0)
            continue;
        int number = std::atoi(line.substr(17, 4).c_str());
        EXPECT_TRUE(numbers.insert(number).second) << "two jobs listed as " << number << ":\n" << listing;
        out[line.substr(23, line.find(' ', 23) - 23)] = number;
    }
    return out;
}

// One number names one job of a queue, and lprm N removes the job listed
// as N, and only it: jobs received and not yet in their queue are listed
// under the number the queue will give them, whatever number their client
// gave (clients number from 0 to 999 and start again, each host its own),
// so a client's number that a queued job has names that job alone.
TEST_F(LpdQueueTest, EachNumberListedNamesOneJobAndLprmRemovesThatOne)
{
    ASSERT_EQ(TCPInitServer("hold", 2), 2);
    for (const char* name : {"w0000", "w0001", "w0002"})
        queued("ann", name, 2);
    // The clients' numbers 1, 2 and 1 again (another host, or a client
    // past 999).
    for (const auto& [cf, name] : {std::pair{"cfA001alpha", "w2001"}, {"cfA002alpha", "w2002"}, {"cfA001beta", "w3001"}})
        EXPECT_EQ(ask(lpdJob("hold", std::string("Pann\nJ") + name + "\nldf" + (cf + 2) + "\n", cf, "%!\n",
                             std::string("df") + (cf + 2))),
                  std::string(5, '\0'));
    std::map<std::string, int> listed = listedNumbers(ask("\003hold\n"));
    ASSERT_EQ(listed.size(), 6u);
    // Removed one by one, received and queued in turn: each answer names
    // the job listed under the number, and only it goes.
    for (const char* name : {"w2001", "w0001", "w3001", "w2002", "w0000", "w0002"}) {
        SCOPED_TRACE(name);
        const std::string n = std::to_string(listed.at(name));
        EXPECT_EQ(ask("\005hold ann " + n + "\n"), "Job " + n + " dequeued\n");
        std::map<std::string, int> now = listedNumbers(ask("\003hold\n"));
        listed.erase(name);
        EXPECT_EQ(now, listed) << "the others stay, under their numbers";
        if (now != listed)
            break;
    }
    // The numbers kept for the received jobs are free again.
    EXPECT_EQ(ask("\003hold\n"), "no entries\n");
}

// A job received for the queue manager's queue keeps its number from its
// receipt on: the spooler puts it into the queue under it, and no other
// job is given it meanwhile.
TEST_F(LpdQueueTest, AReceivedJobGoesIntoItsQueueUnderTheNumberItWasListedUnder)
{
    ASSERT_EQ(ask(lpdJob("print", "Pann\nJreceived\nldfA005h\n", "cfA005h", "%!\n", "dfA005h")), std::string(5, '\0'));
    const int number = numberListed(ask("\003print\n"), "received");
    ASSERT_GE(number, 0);
    // Jobs from elsewhere (another protocol, a copy) go past it.
    std::vector<int> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(queued("bob", ("other" + std::to_string(i)).c_str()));
    EXPECT_EQ(std::count(others.begin(), others.end(), number), 0);
    Job received = nextJob(1);
    MsgQId task = msgQCreate(1, 4, MSG_Q_FIFO);
    lpdJobTaken(received.node, task);
    EXPECT_EQ(lpdJobNumber(task), number);
    const int spooled = PQMCreateJob(1, 2, lpdJobNumber(task));
    EXPECT_EQ(spooled, number);
    TcpJobRecord rec;
    rec.node = received.node;
    TCPClose(rec, false);
    delete received.node;
    msgQDelete(task);
    PQMDestroyJob(spooled);
    // Kept no more once the server lets the job go: asked for, it is not
    // given as a kept one.
    const int after = PQMCreateJob(1, 2, number);
    EXPECT_GE(after, 0);
    EXPECT_NE(after, number);
}

// Each job lprm removed while it waited is in the job log once, cancelled,
// under its owner and name, by the time lprm is answered: in its queue
// (alone, by number, by another's name, all), received and not yet taken,
// and received and taken by its job task (logged as the task lets it go,
// its spooler never having put it into the queue).  The job that stays is
// not logged, and a second removal of a job gone logs nothing.
TEST_F(LpdQueueTest, JobsRemovedWhileTheyWaitAreLoggedCancelledOnce)
{
    ASSERT_EQ(jobLogInit(), 0);
    ASSERT_EQ(TCPInitServer("hold", 2), 2);
    const int alone = queued("ann", "alone", 2);
    queued("ann", "stays", 2);
    const int byNumber = queued("ann", "by-number", 2);
    queued("bob", "bobs", 2);
    queued("ann", "printing", 1);
    for (const auto& [cf, name] : {std::pair{"cfA001h", "taken"}, {"cfA002h", "untaken"}})
        ASSERT_EQ(ask(lpdJob("hold", std::string("Pann\nJ") + name + "\nldf" + (cf + 2) + "\n", cf, "%!\n",
                             std::string("df") + (cf + 2))),
                  std::string(5, '\0'));
    Job taken = nextJob(2);
    MsgQId task = msgQCreate(1, 4, MSG_Q_FIFO);
    lpdJobTaken(taken.node, task);
    std::map<std::string, int> listed = listedNumbers(ask("\003hold\n"));
    ASSERT_EQ(listed.size(), 6u);
    const std::string n = std::to_string(byNumber);
    const std::string u = std::to_string(listed.at("untaken")), t = std::to_string(listed.at("taken"));

    EXPECT_EQ(ask("\005hold ann\n"), "Job " + std::to_string(alone) + " dequeued\n");
    EXPECT_EQ(ask("\005hold ann " + n + " " + u + " " + t + "\n"),
              "Job " + n + " dequeued\nJob " + t + " dequeued\nJob " + u + " dequeued\n");
    EXPECT_NE(ask("\005hold root bob\n"), "");
    EXPECT_NE(ask("\005print ann all\n"), "");
    std::vector<JobLogRecord> records = logged();
    EXPECT_EQ(records.size(), 5u) << "all but the one its job task still has";
    TcpJobRecord rec;
    rec.node = taken.node;
    TCPClose(rec, false);
    delete taken.node;
    msgQDelete(task);

    records = logged();
    std::map<std::string, int> times;
    for (const JobLogRecord& r : records) {
        SCOPED_TRACE(r.document);
        ++times[r.document];
        EXPECT_STREQ(r.status, "Cancelled");
        EXPECT_STREQ(r.user, std::string(r.document) == "bobs" ? "bob" : "ann");
        EXPECT_GT(r.endTime, 0);
        EXPECT_LE(r.startTime, r.endTime);
    }
    const std::map<std::string, int> once = {{"alone", 1},   {"by-number", 1}, {"bobs", 1},
                                             {"printing", 1}, {"taken", 1},     {"untaken", 1}};
    EXPECT_EQ(times, once);
    EXPECT_EQ(ask("\005hold ann " + n + "\n"), "");
    EXPECT_EQ(logged().size(), records.size()) << "a job gone is logged no more";
    EXPECT_EQ(listedNumbers(ask("\003hold\n")).size(), 1u);
}

// The direct queue lists the jobs at work under the interpreter's ids: a
// job received there is listed under its client's number unless a job
// listed there has it, else the next number none has, and the interpreter
// gives none of its jobs a number a received job waits under (but to that
// job itself).
TEST_F(LpdQueueTest, DirectJobsReceivedAreListedUnderNumbersNoOtherJobThereHas)
{
    initJobIsList();
    printing(7);
    describe(7, "dan", "atwork");
    for (const auto& [cf, name] : {std::pair{"cfA007alpha", "first"}, {"cfA007beta", "second"}, {"cfA010alpha", "third"}})
        EXPECT_EQ(ask(lpdJob("direct", std::string("Pann\nJ") + name + "\nldf" + (cf + 2) + "\n", cf, "%!\n",
                             std::string("df") + (cf + 2))),
                  std::string(5, '\0'));
    std::map<std::string, int> listed = listedNumbers(ask("\003direct\n"));
    EXPECT_EQ(listed, (std::map<std::string, int>{{"atwork", 7}, {"first", 8}, {"second", 9}, {"third", 10}}));
    EXPECT_EQ(ask("\005direct root 9\n"), "Job 9 dequeued\n");
    listed.erase("second");
    EXPECT_EQ(listedNumbers(ask("\003direct\n")), listed);

    // The interpreter's next job, were it another's, would be 8: it is 9.
    const int lastId = newjobid;
    S_SetJobIdHeldHook(lpdNumberHeld);
    newjobid = 7;
    MsgQId other = msgQCreate(1, 4, MSG_Q_FIFO);
    EXPECT_EQ(S_GetNewJobIdFor(other), 9);
    newjobid = 9;
    EXPECT_EQ(S_GetNewJobIdFor(other), 11) << "10 waits too";
    // The job received under 8, handed to the interpreter, may have 8.
    Job first = nextJob(0);
    lpdJobTaken(first.node, other);
    newjobid = 7;
    EXPECT_EQ(S_GetNewJobIdFor(other), 8);
    S_SetJobIdHeldHook(nullptr);
    newjobid = lastId;
    TcpJobRecord rec;
    rec.node = first.node;
    TCPClose(rec, false);
    delete first.node;
    msgQDelete(other);
    initJobIsList();
}

// With an engine that removes a job's waiting pages, the answer follows
// what the engine did, not which job heads its list: job 41, the head of
// the print list but not begun (waiting for paper, or behind the job
// printing), is dequeued with nothing at the engine; one whose sheets the
// engine began says how many still print.  Nothing is cancelled at the
// engine's current job either way.
std::vector<int> engineRemovals;
int engineRemoveAnswer = 0;
TEST_F(LpdCurrentJobTest, TheAnswerTellsASheetAtTheEngineOnlyWhenTheEngineBeganOne)
{
    VideoHooks hooks;
    hooks.currentJobId = [](int) { return 41; };
    hooks.cancel = [](int, int* job) {
        engineCancels.push_back(*job);
        return 0;
    };
    hooks.removeJob = [](int, int job) {
        engineRemovals.push_back(job);
        return job == 41 ? engineRemoveAnswer : -1;
    };
    videoInstallHooks(hooks);
    struct Case {
        int engine;
        std::string command;
        std::string answer;
    } cases[] = {
        {0, "\005direct ann all\n", "Job 41 dequeued\nJob 42 dequeued\n"},
        {0, "\005direct ann 41\n", "Job 41 dequeued\n"},
        {1, "\005direct ann 41\n", "Job 41 dequeued; a sheet already at the engine still prints\n"},
        {3, "\005direct ann 41\n", "Job 41 dequeued; 3 sheets already at the engine still print\n"},
        {0, "\005direct ann\n", "Job 41 dequeued\n"},
    };
    for (const Case& c : cases) {
        atWork("ann", "ann");
        engineCancels.clear();
        engineRemovals.clear();
        engineRemoveAnswer = c.engine;
        EXPECT_EQ(ask(c.command), c.answer) << c.command << c.engine;
        EXPECT_EQ(engineRemovals.front(), 41) << c.command;
        EXPECT_TRUE(engineCancels.empty()) << c.command;
    }
}

// Whether the server reset the connection, seen without reading it.
bool resetByServer(int fd)
{
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// Clients that ask for a long listing and never read it hold their servers
// only until they have taken nothing for the idle time of the clock: each
// is reset then, and a real lpq beside them is answered.
TEST_F(LpdQueueTest, ListingClientsThatNeverReadAreResetOnTheClockAndLpqIsAnswered)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    // Some 300 KB of listing: more than the connection holds.
    for (int i = 0; i < 2000; ++i)
        queued("ann", (std::string(120, 'n') + std::to_string(i)).c_str());
    std::vector<std::unique_ptr<Client>> deaf;
    remote([&] {
        for (int i = 0; i < 4; ++i) {
            deaf.push_back(std::make_unique<Client>(4096));
            deaf.back()->send("\004print\n");
        }
    });
    ClientRun lpq;
    std::atomic<bool> lpqDone{false};
    std::thread asker([&] {
        // (The minute only guards against a client that would wait for ever.)
        lpq = runClient("timeout 60 lpq", "print", "ann 1");
        lpqDone = true;
    });
    const std::uint32_t start = tickGet();
    std::vector<std::uint32_t> resetAt(deaf.size(), 0);
    const bool ended = tickAsTimerUntil(
        [&] {
            for (std::size_t i = 0; i < deaf.size(); ++i)
                if (!resetAt[i] && resetByServer(deaf[i]->fd))
                    resetAt[i] = std::max<std::uint32_t>(1, tickGet() - start);
            return lpqDone && std::count(resetAt.begin(), resetAt.end(), 0u) == 0;
        },
        4 * kLpdIdleTicks);
    asker.join();
    EXPECT_TRUE(ended) << std::count(resetAt.begin(), resetAt.end(), 0u) << " deaf clients still held";
    // The window in which the connection filled counts what it took then:
    // the next one, with nothing taken, ends it (the clock counts from
    // before the listings began).
    for (std::uint32_t at : resetAt)
        EXPECT_LE(at, std::uint32_t(3 * kLpdIdleTicks));
    EXPECT_EQ(lpq.status, 0) << lpq.output;
    EXPECT_NE(lpq.output.find("Rank   Owner      Job  Files"), std::string::npos) << lpq.output.substr(0, 500);
    EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
}

// A framed client that stops reading its back channel while its job writes
// much: the back channel gives the client up once it has taken nothing for
// the idle time of the clock, the rest of the job's texts go nowhere at
// once and the job's end is not held; the client is reset at the close.
TEST_F(LpdTest, ABackChannelWhoseClientStopsReadingIsGivenUpOnTheClockAndTheJobEnds)
{
    std::unique_ptr<Client> client;
    MsgQId own = 0, speak = 0;
    Job j = framedWithBackChannel(&client, 4096, &own, &speak);
    ASSERT_NE(speak, 0);
    constexpr int kTexts = 200, kText = 4096; // far more than the connection holds
    int sent = 0;
    bool ended = false;
    const std::uint32_t start = tickGet();
    const bool done = tickAsTimerUntil(
        [&] {
            while (sent < kTexts && msgQNumMsgs(speak) < 8) {
                char* text = static_cast<char*>(sysMalloc(kText));
                std::memset(text, 'x', kText);
                S_TaskMsgWriteData(speak, text, kText);
                if (++sent == kTexts)
                    S_TaskMsgEndOfJob(speak, own);
            }
            TaskMsg reply;
            if (msgQReceive(own, &reply, sizeof reply, NO_WAIT) != ERROR)
                ended = reply.type == NotifyEndOfJob;
            return ended;
        },
        4 * kLpdIdleTicks);
    const std::uint32_t endedAt = tickGet() - start;
    EXPECT_TRUE(done) << "the back channel is held by its client";
    // (The window in which the connection filled counts what it took.)
    EXPECT_LE(endedAt, std::uint32_t(2 * kLpdIdleTicks + kTicksPerSecond));
    if (!done) {
        // Let the held back channel go, so that the test ends.
        client.reset();
        TaskMsg reply;
        msgQReceive(own, &reply, sizeof reply, WAIT_FOREVER);
    }
    TcpJobRecord rec;
    rec.socket = j.socket;
    TCPClose(rec, true);
    if (client) {
        EXPECT_TRUE(waitOnHostFor([&] { return resetByServer(client->fd); }));
    }
    msgQDelete(own);
    delete j.node;
}

TEST_F(LpdQueueTest, RealClientsListAndRemove)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    int a = queued("ann", "report");
    int b = queued("bob", "letter");
    ClientRun run;
    remote([&] { run = runClient("lpq", "print", ""); });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Rank   Owner      Job  Files"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1st    ann"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2nd    bob"), std::string::npos) << run.output;
    remote([&] { run = runClient("lpq", "direct", ""); });
    EXPECT_NE(run.output.find("no entries"), std::string::npos) << run.output;

    // ann may remove her own job and not bob's.
    remote([&] { run = runClient("lprm", "print", "-U ann " + std::to_string(b)); });
    EXPECT_EQ(owners(), (std::vector<std::string>{"ann", "bob"})) << run.output;
    remote([&] { run = runClient("lprm", "print", "-U ann " + std::to_string(a)); });
    EXPECT_EQ(owners(), (std::vector<std::string>{"bob"})) << run.output;
}

// A client's bytes from memory, from a host other than the controller's.
class RemoteHostLink : public LpdLink {
public:
    explicit RemoteHostLink(std::string in) : in_(std::move(in)) {}
    int read(void* buffer, int length) override
    {
        int n = std::min(length, int(in_.size() - pos_));
        std::memcpy(buffer, in_.data() + pos_, std::size_t(n));
        pos_ += std::size_t(n);
        return n;
    }
    int write(const void* buffer, int length) override
    {
        out.append(static_cast<const char*>(buffer), std::size_t(length));
        return length;
    }
    bool local() const override { return false; }
    std::string out;

private:
    std::string in_;
    std::size_t pos_ = 0;
};

TEST_F(LpdQueueTest, RootFromAnotherHostRemovesOnlyRootsOwnJobs)
{
    queued("ann", "a1");
    int r = queued("root", "r1");
    RemoteHostLink byName("\005print root ann\n");
    lpdServeConnection(byName);
    EXPECT_EQ(byName.out, "");
    EXPECT_EQ(owners(), (std::vector<std::string>{"ann", "root"}));
    RemoteHostLink own("\005print root " + std::to_string(r) + "\n");
    lpdServeConnection(own);
    EXPECT_EQ(own.out, "Job " + std::to_string(r) + " dequeued\n");
    EXPECT_EQ(owners(), (std::vector<std::string>{"ann"}));
}

// A client's bytes from memory, from the controller's own host.
class LocalLink : public RemoteHostLink {
public:
    using RemoteHostLink::RemoteHostLink;
    bool local() const override { return true; }
};

// Connections served side by side by tasks of one priority: each gives
// the processor up at each of its disk calls, so that their walks of the
// queue meet the jobs the others free, step by step.  Each connection's
// answer, once all have ended.
void serveAll(const std::vector<LocalLink*>& links)
{
    SemId done = semCCreate(SEM_Q_FIFO, 0);
    for (std::size_t i = 0; i < links.size(); ++i)
        taskSpawn(("conn" + std::to_string(i)).c_str(), 100, 0, 0, [&links, i, done] {
            lpdServeConnection(*links[i]);
            semGive(done);
        });
    for (std::size_t i = 0; i < links.size(); ++i)
        EXPECT_EQ(semTake(done, 1000 * kTicksPerSecond), OK);
    semDelete(done);
}

std::vector<std::string> serveAtOnce(const std::vector<std::string>& commands)
{
    std::vector<std::unique_ptr<LocalLink>> links;
    std::vector<LocalLink*> all;
    for (const std::string& c : commands) {
        links.push_back(std::make_unique<LocalLink>(c));
        all.push_back(links.back().get());
    }
    serveAll(all);
    std::vector<std::string> out;
    for (const auto& l : links)
        out.push_back(l->out);
    return out;
}

std::size_t linesWith(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// Listings and removals at once, each walking the queue while the others
// free jobs in it: a listing shows every job that stays all along, and a
// removal removes every job it names that was there, answering each once.
TEST_F(LpdQueueTest, ListingsAndRemovalsAtOnceSeeEveryJobThatStays)
{
    std::vector<int> ann, bob, carl;
    for (int i = 0; i < 120; ++i) {
        const char* who = i % 3 == 0 ? "ann" : i % 3 == 1 ? "bob" : "carl";
        int job = queued(who, ("j" + std::to_string(i)).c_str());
        (i % 3 == 0 ? ann : i % 3 == 1 ? bob : carl).push_back(job);
    }
    // bob's jobs go one by one, from the tail, as many lprm N would take
    // them; carl's all at once; ann's stay.
    std::vector<std::string> commands = {"\003print\n", "\005print root carl\n", "\003print\n"};
    for (auto b = bob.rbegin(); b != bob.rend(); ++b)
        commands.push_back("\005print bob " + std::to_string(*b) + "\n");
    commands.push_back("\003print ann\n");
    std::vector<std::string> out = serveAtOnce(commands);
    for (std::size_t listing : {std::size_t(0), std::size_t(2), commands.size() - 1})
        for (int a : ann) {
            char num[32];
            std::snprintf(num, sizeof num, " ann       %04d  ", a);
            EXPECT_EQ(linesWith(out[listing], num), 1u) << "listing " << listing << " shows ann's job " << a << " once:\n"
                                                        << out[listing];
        }
    EXPECT_EQ(linesWith(out[1], " dequeued\n"), carl.size()) << out[1];
    for (int c : carl)
        EXPECT_EQ(linesWith(out[1], "Job " + std::to_string(c) + " dequeued\n"), 1u) << out[1];
    for (std::size_t i = 3; i + 1 < commands.size(); ++i)
        EXPECT_EQ(linesWith(out[i], " dequeued\n"), 1u) << commands[i];
    EXPECT_EQ(owners(), std::vector<std::string>(ann.size(), "ann"));
}

// Long removals at once, each of its owner's many jobs: each client hears
// its first answer while the other's jobs are still being removed, not
// once every job of both is gone (a client gives up after a silence: the
// removals' work must not add up to one).
TEST_F(LpdQueueTest, LongRemovalsAtOnceEachAnswerAsTheyGo)
{
    for (int i = 0; i < 120; ++i)
        queued(i % 2 ? "ann" : "bob", "j");
    // A client that notes whose jobs the queue holds when it hears the
    // first answer.
    struct Hearing : LocalLink {
        using LocalLink::LocalLink;
        int write(const void* buffer, int length) override
        {
            if (out.empty()) {
                std::vector<PQMJobInfo> jobs;
                PQMQueueJobs(1, &jobs);
                for (const PQMJobInfo& j : jobs)
                    ownersThen.emplace_back(j.user);
            }
            return LocalLink::write(buffer, length);
        }
        std::vector<std::string> ownersThen;
    };
    Hearing ann("\005print root ann\n"), bob("\005print root bob\n");
    serveAll({&ann, &bob});
    EXPECT_EQ(linesWith(ann.out, " dequeued\n"), 60u) << ann.out;
    EXPECT_EQ(linesWith(bob.out, " dequeued\n"), 60u) << bob.out;
    EXPECT_GT(std::count(ann.ownersThen.begin(), ann.ownersThen.end(), "bob"), 0)
        << "ann's client heard nothing until bob's jobs were all gone";
    EXPECT_GT(std::count(bob.ownersThen.begin(), bob.ownersThen.end(), "ann"), 0)
        << "bob's client heard nothing until ann's jobs were all gone";
    EXPECT_TRUE(owners().empty());
}

// The despooler's gives are wake-ups, not a count of the jobs: a removal
// takes none.  Two jobs it was woken for already (it waits for a free
// entry, say) are removed, and the give for a job put into the queue
// after them is still the despooler's: else it would sleep beside that job.
TEST_F(LpdQueueTest, ARemovalLeavesTheDespoolerTheGiveForALaterJob)
{
    despoolerReset(); // its gives start afresh on this test's kernel
    std::vector<int> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(queued("ann", "a"));
    dqGiveJobSem(); // for the last one
    EXPECT_EQ(ask("\005print ann " + std::to_string(jobs[0]) + " " + std::to_string(jobs[1]) + "\n"),
              "Job " + std::to_string(jobs[0]) + " dequeued\nJob " + std::to_string(jobs[1]) + " dequeued\n");
    EXPECT_EQ(semTake(dqJobSemaphore(), NO_WAIT), OK) << "the removal took the give for a job still queued";
}

// While a long removal of its owner's jobs goes on, the despooler takes the
// print queue's next job out of the queue and the interpreter begins it
// (job 42): the removal chose it and no longer finds it in the queue, and
// stops it at work, answering for it once.  Two removals at once answer
// each job once between them.
TEST_F(LpdCurrentJobTest, AJobHandedOnWhileARemovalGoesOnIsStoppedAndAnsweredOnce)
{
    // Clients that, at the first answer of either removal, let the queue's
    // head be handed on (to the interpreter, as its job 42 in the first
    // round and again, a later job under the id given again, in the
    // second).
    static int head;
    struct HandingOn : LocalLink {
        using LocalLink::LocalLink;
        int write(const void* buffer, int length) override
        {
            if (head < 0) {
                head = PQMGetHead(1);
                PQMRemoveJob(head);
                jobIsRipping(42, head);
            }
            return LocalLink::write(buffer, length);
        }
    };
    for (int removals : {1, 2}) {
        initJobIsList();
        head = -1;
        std::vector<int> jobs;
        for (int i = 0; i < 20; ++i)
            jobs.push_back(queued("ann", "j"));
        HandingOn first("\005print ann all\n");
        HandingOn second("\005print root all\n");
        std::vector<LocalLink*> links{&first};
        if (removals == 2)
            links.push_back(&second);
        serveAll(links);
        ASSERT_GE(head, 0);
        const std::string both = first.out + second.out;
        for (int j : jobs)
            EXPECT_EQ(linesWith(both, "Job " + std::to_string(j) + " dequeued\n"), 1u)
                << removals << " removals, job " << j << " (handed on " << head << "):\n"
                << first.out << "--\n"
                << second.out;
        EXPECT_TRUE(owners().empty());
        EXPECT_EQ(ask("\003print\n"), "no entries\n") << "the job stopped at work is listed no more";
    }
}

// The despooler itself beside a long removal of its owner's jobs (in a
// connection's task), with an interpreter (a task of the test's) that runs
// each job it is handed to its end at once.  The despooler starts at the
// removal's first answer, as when the job holding the printer ends then,
// and looks for a job while the removal goes on: none of the jobs the
// removal chose is interpreted to its end.  Each is answered once, and the
// job log holds each once, cancelled, under its own name and owner.
TEST_F(LpdQueueTest, NoJobARemovalChoseRunsToItsEndBesideTheDespooler)
{
    ASSERT_EQ(zuvuDudaravuvo(), 0);
    destroyInit();
    ASSERT_EQ(jobLogInit(), 0);
    jobIsSetRippingHook(destroy_RememberJob); // as the start-up does
    despoolerReset();
    std::map<int, std::string> names;
    for (int i = 0; i < 48; ++i) {
        const std::string name = "job" + std::to_string(i);
        names[queued("ann", name.c_str())] = name;
    }
    // What the interpreter did with each job it was handed: "eoj" (ran it
    // to its end) or "cancel".
    static std::vector<std::pair<int, std::string>> ends;
    ends.clear();
    taskSpawn("interp", 90, 0, 15000, [] {
        int id = 100, number = -1;
        for (;;) {
            TaskMsg m;
            if (msgQReceive(rodaMsgQ, &m, sizeof m, WAIT_FOREVER) == ERROR)
                return;
            if (m.type == NewJob) {
                number = jobWordNumber(m.c);
                BaseDictWriteJobId(++id);
                jobIsRipping(id, number);
            }
            if (m.type == EndOfJob || m.type == Cancel) {
                ends.emplace_back(number, m.type == EndOfJob ? "eoj" : "cancel");
                jobIsDoneRipping(id);
                jobIsDonePrinting(id);
                BaseDictReset();
                S_JobLogDoCommand(id, m.type == EndOfJob ? 21 : 23, "");
            }
            playConsumer(m, rodaBufferPool);
        }
    });
    struct Releasing : LocalLink {
        using LocalLink::LocalLink;
        int write(const void* buffer, int length) override
        {
            if (!started) {
                started = true;
                taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
                dqGiveJobSem();
            }
            return LocalLink::write(buffer, length);
        }
        bool started = false;
    };
    Releasing removal("\005print ann all\n");
    std::atomic<bool> removed{false};
    taskSpawn("conn0", 100, 0, 0, [&] {
        lpdServeConnection(removal);
        removed = true;
    });
    EXPECT_TRUE(stepClockUntil([&] { return removed.load(); }, 100000));
    // The despooler is done, and the job log has heard every end.
    EXPECT_TRUE(stepClockUntil(
        [] { return dqJobTaken() < 0 && msgQNumMsgs(rodaMsgQ) == 0 && jobLogEndsPending() == 0; }, 100000));
    for (const char* task : {"dequeue", "interp"})
        if (TaskId t = taskNameToId(task); t != ERROR)
            taskDelete(t);
    for (const auto& [number, what] : ends)
        EXPECT_EQ(what, "cancel") << "job " << number << " was handed on and interpreted to its end";
    std::map<std::string, int> times;
    for (const auto& [number, name] : names) {
        EXPECT_EQ(linesWith(removal.out, "Job " + std::to_string(number) + " dequeued\n"), 1u)
            << "job " << number << ":\n" << removal.out;
        times[name] = 1;
    }
    std::map<std::string, int> logged;
    for (const JobLogRecord& r : this->logged()) {
        logged[r.document] += 1;
        EXPECT_STREQ(r.status, "Cancelled") << r.document;
        EXPECT_STREQ(r.user, "ann") << r.document;
    }
    EXPECT_EQ(logged, times);
    EXPECT_TRUE(owners().empty());
    jobIsSetRippingHook(nullptr);
    destroyReset();
    zuvuDudaravuvoEnd();
}

// The controller stopped while a received job waited for its queue.
class LpdLeftoverTest : public LpdTest {
protected:
    void prepareDisk() override
    {
        LpdTest::prepareDisk();
        put("tmp/cfA017client", "Hclient\nPann\nJreport\nldfA017client\nUdfA017client\n");
        put("tmp/dfA017client", "%!PS\nshowpage\n");
        put("tmp/dfB018client", "%!PS\n"); // its control file never came
        put("tmp/lpd4_cfA019client", "Pann\nldfA019client\n");
        put("tmp/lpd4_dfA019client", "%!PS\n");
        put("tmp/printjoblog", "the job log's own\n");
    }
};

TEST_F(LpdLeftoverTest, FilesOfAJobReceivedBeforeTheStopAreRemovedAtStartUp)
{
    EXPECT_EQ(tmpFiles(), (std::vector<std::string>{"printjoblog"}));
}

// Jobs lpr was told the print queue took, when the controller stops (past
// the stop's bound, or killed) before they are in the queue manager's hands:
// at the next start each that came whole goes to its queue once.
class LpdKeptTest : public LpdTest {
protected:
    static void send(const std::string& bytes)
    {
        remote([&] {
            Client c;
            ASSERT_GE(c.fd, 0);
            c.send(bytes);
            c.finish();
            EXPECT_EQ(c.rest(), std::string(5, '\0')) << "every step answered as taken";
        });
    }
    static std::string job(const std::string& queue, int n)
    {
        std::string num = "00" + std::to_string(n);
        return lpdJob(queue, "Pann\nJjob" + std::to_string(n) + "\nldfA" + num + "host\nUdfA" + num + "host\n",
                      "cfA" + num + "host", "%!job" + std::to_string(n) + "\n", "dfA" + num + "host");
    }
    // A job of the queue manager's print queue, committed, under the number
    // the server's job of that job task is listed under.
    static int committedJob(MsgQId task)
    {
        int n = PQMCreateJob(1, 0, lpdJobNumber(task));
        EXPECT_GE(n, 0);
        FileStream* f = PQMOpenSubFile(n, 0);
        EXPECT_NE(f, nullptr);
        if (f) {
            f->write("%!\n", 1, 3);
            FileStream::close(f);
        }
        char temp[kPQMPathSize];
        EXPECT_EQ(PQMSubmitSubFile(PQMGetTempPath(n, 0, temp), n, 0), 0);
        return n;
    }
    static std::vector<int> printQueue()
    {
        std::vector<int> out;
        for (int j = PQMGetHead(1); j >= 0 && out.size() < 10; j = PQMGetNextJob(j))
            out.push_back(j);
        return out;
    }
    // The controller stops, its server takes no more connections and its
    // task ends; then it starts again on the same disk.
    void restart()
    {
        lpdStopTakingJobs();
        ASSERT_TRUE(waitOnHostFor([] { return taskNameToId("tcplisten") == ERROR; }));
        lpdReset();
        PQMReset();
        ASSERT_EQ(PQMInitialize(), 0);
        initJobIsList();
        netSetPortOffset(freeOffset());
        ASSERT_EQ(TCPInitServer("direct", 0), 0);
        ASSERT_EQ(TCPInitServer("print", 1), 1);
    }
};

TEST_F(LpdKeptTest, JobsTakenForThePrintQueueGoToItOnceAfterARestart)
{
    for (int n = 1; n <= 5; ++n)
        send(job(n == 5 ? "direct" : "print", n));
    // 1: spooled, its mark not yet gone when the controller stopped.
    Job spooled = nextJob(1);
    MsgQId task = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
    lpdJobTaken(spooled.node, task);
    int pqmJob = committedJob(task);
    lpdJobSpooling(task, pqmJob);
    ASSERT_EQ(PQMAppendJob(pqmJob, 1, 1), 0);
    // 2: being spooled, not yet committed.
    Job spooling = nextJob(1);
    MsgQId task2 = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
    lpdJobTaken(spooling.node, task2);
    lpdJobSpooling(task2, PQMCreateJob(1, 0, lpdJobNumber(task2)));
    // 3, 4: waiting in the server's list; 5: waiting for the direct queue.
    // And a job whose control file came but whose data file was cut short
    // (no mark: not all its files were answered).
    put("tmp/lpd90_cfA090host", "Pann\nldfA090host\n");
    put("tmp/lpd90_dfA090host", "%!ha");
    // And one whose second data file never came.
    put("tmp/lpd91_cfA091host", "Pann\nldfA091host\nodfB091host\n");
    put("tmp/lpd91_dfA091host", "%!one\n");
    put("tmp/lpd91.cfA091host", "q print\nb 6\nd dfA091host\n");
    delete spooled.node;
    delete spooling.node;

    restart();
    EXPECT_EQ(printQueue(), std::vector<int>{pqmJob}) << "job 1 is in the queue once";
    // Jobs 2, 3 and 4 wait for the print queue's listener, in their order,
    // each whole, with the room for its spool copy promised again.
    ASSERT_EQ(lpdJobsNotTaken(), 3);
    EXPECT_EQ(S_DiskPromisedBytes(), 3 * (7 + kLpdDocumentHeaderMax));
    for (int n = 2; n <= 4; ++n) {
        SCOPED_TRACE(n);
        Job j = nextJob(1);
        ASSERT_NE(j.node, nullptr);
        EXPECT_EQ(j.node->name, "cfA00" + std::to_string(n) + "host");
        EXPECT_EQ(j.node->queueName, "print");
        TcpJobRecord rec;
        rec.node = j.node;
        std::string text = readAll(rec, false);
        EXPECT_NE(text.find("%%Title: job" + std::to_string(n) + "\n"), std::string::npos) << text;
        const std::string end = "%!job" + std::to_string(n) + "\n|END";
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), end.size())), end);
        TCPClose(rec, false);
        delete j.node;
    }
    EXPECT_TRUE(tmpFiles().empty()) << ::testing::PrintToString(tmpFiles());
    EXPECT_EQ(S_DiskPromisedBytes(), 0);
    // A job received now is told from the kept ones.
    send(job("print", 2));
    Job again = nextJob(1);
    ASSERT_NE(again.node, nullptr);
    EXPECT_EQ(again.node->name, "cfA002host");
    TcpJobRecord rec;
    rec.node = again.node;
    EXPECT_NE(readAll(rec, false).find("%!job2\n"), std::string::npos);

    // Taken and closed before the next stop: nothing comes back.
    TCPClose(rec, false);
    delete again.node;
    restart();
    EXPECT_TRUE(tmpFiles().empty()) << ::testing::PrintToString(tmpFiles());
    EXPECT_EQ(lpdJobsNotTaken(), 0);
    msgQDelete(task);
    msgQDelete(task2);
}

// Clear Queues beside jobs received for the print queue: one the spooler
// has just put into the queue (its mark not yet gone), one a job task has
// taken, two waiting in the server's list.  Each goes, and none of them
// comes back at the next start.
TEST_F(LpdKeptTest, ClearingTheQueuesRemovesEveryJobReceivedAndNoneComesBackAtTheNextStart)
{
    for (int n = 1; n <= 4; ++n)
        send(job("print", n));
    Job spooled = nextJob(1);
    MsgQId task = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
    lpdJobTaken(spooled.node, task);
    int pqmJob = committedJob(task);
    ASSERT_TRUE(lpdJobSpooling(task, pqmJob));
    ASSERT_EQ(PQMAppendJob(pqmJob, 1, 1), 0);
    Job taken = nextJob(1);
    MsgQId task2 = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
    lpdJobTaken(taken.node, task2);

    EXPECT_EQ(lpdRemoveEveryJob(), 4);
    EXPECT_TRUE(printQueue().empty());
    EXPECT_TRUE(lpdJobRemoved(taken.node)) << "its task ends it";
    EXPECT_EQ(lpdJobsNotTaken(), 0);
    // (The one its spooler put into the queue is listed until the spooler
    // is done with it, as at any removal.)
    const std::string listed = ask("\003print\n");
    for (const char* name : {" job2 ", " job3 ", " job4 "})
        EXPECT_EQ(listed.find(name), std::string::npos) << listed;
    delete spooled.node;
    delete taken.node;

    restart();
    EXPECT_EQ(lpdJobsNotTaken(), 0) << "a job received before the clear is taken again";
    EXPECT_TRUE(printQueue().empty());
    EXPECT_TRUE(tmpFiles().empty()) << ::testing::PrintToString(tmpFiles());
    msgQDelete(task);
    msgQDelete(task2);
}

// Two jobs of one connection for the hold queue, the controller killed
// after the last acknowledgement: each goes to its queue after the
// restart with its own data, and nothing of them stays once both are done.
TEST_F(LpdKeptTest, EachJobOfAConnectionIsKeptWithItsOwnFilesOverACrash)
{
    ASSERT_EQ(TCPInitServer("hold", 2), 2);
    for (const auto& order : std::vector<std::vector<std::string>>{{"d1", "c1", "d2", "c2"}, {"c1", "c2", "d"}}) {
        const std::string what = ::testing::PrintToString(order);
        remote([&] {
            Client c;
            ASSERT_GE(c.fd, 0);
            c.send(twoJobs("hold", order));
            c.finish();
            EXPECT_EQ(c.rest(), std::string(1 + 2 * order.size(), '\0')) << what << ": every step answered as taken";
        });
        restart();
        ASSERT_EQ(TCPInitServer("hold", 2), 2);
        ASSERT_EQ(lpdJobsNotTaken(), 2) << what;
        for (const char* name : {"first", "second"}) {
            Job j = nextJob(2);
            ASSERT_NE(j.node, nullptr);
            EXPECT_EQ(j.node->queueName, "hold");
            TcpJobRecord rec;
            rec.node = j.node;
            std::string text = readAll(rec, false);
            EXPECT_NE(text.find("%%Title: " + std::string(name) + "\n"), std::string::npos) << what << text;
            const std::string end = (order.size() == 3 ? std::string("%!shared") : "%!" + std::string(name)) + "\n|END";
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), end.size())), end) << what;
            TCPClose(rec, false);
            delete j.node;
        }
        EXPECT_TRUE(tmpFiles().empty()) << what << ::testing::PrintToString(tmpFiles());
    }
}

// One connection brings job 1 whole, then a job whose data file never comes
// whole (the client closes in its middle, names a file it may not, or falls
// silent): the server answers the error, and job 1, answered as taken, has
// gone to its queue and is kept over a crash, while nothing of the other
// stays.
TEST_F(LpdKeptTest, AJobOfAConnectionIsKeptWhateverBefallsTheJobAfterIt)
{
    const std::string second = subFile(2, "cfA002host", "Pann\nJjob2\nldfA002host\n");
    struct Case {
        const char* what;
        std::string then;
        bool silent;
    } cases[] = {
        {"closed in a file", second + "\003100 dfA002host\n%!half", false},
        {"a file refused", second + "\0035 ../dfA002host\n", false},
        {"silent in a file", second + "\003100 dfA002host\n%!half", true},
    };
    for (const Case& k : cases) {
        std::string answers;
        auto client = [&] {
            Client c;
            c.send(job("print", 1) + k.then);
            if (!k.silent)
                c.finish();
            answers = c.rest();
        };
        if (k.silent)
            EXPECT_TRUE(tickingUntilDone(client)) << k.what;
        else
            remote(client);
        EXPECT_EQ(answers.substr(0, 5), std::string(5, '\0')) << k.what << ": job 1 answered as taken";
        EXPECT_EQ(answers.substr(answers.size() - 1), "\xff") << k.what;
        EXPECT_EQ(lpdJobsNotTaken(), 1) << k.what << ": job 1 went to its queue";
        restart();
        ASSERT_EQ(lpdJobsNotTaken(), 1) << k.what << ": job 1 is kept over the crash";
        Job j = nextJob(1);
        ASSERT_NE(j.node, nullptr);
        EXPECT_EQ(j.node->name, "cfA001host") << k.what;
        TcpJobRecord rec;
        rec.node = j.node;
        const std::string text = readAll(rec, false);
        EXPECT_NE(text.find("%%Title: job1\n"), std::string::npos) << k.what << text;
        EXPECT_EQ(text.substr(text.size() - std::min<std::size_t>(text.size(), 11)), "%!job1\n|END") << k.what;
        TCPClose(rec, false);
        delete j.node;
        EXPECT_TRUE(tmpFiles().empty()) << k.what << ::testing::PrintToString(tmpFiles());
    }
}

// lprm meeting a job on its way from the server into its queue: one removed
// before the spooler puts it there goes into no queue; one the spooler has
// begun to put there is the queue's, removed from it once it is there and
// answered once, and never answered while it is not.
TEST_F(LpdKeptTest, ARemovalMeetingAJobOnItsWayIntoItsQueueAnswersOnlyForWhatItRemoves)
{
    for (int n = 1; n <= 4; ++n)
        send(job("print", n));
    struct Taken {
        Job job;
        MsgQId task = 0;
    };
    auto take = [] {
        Taken t{nextJob(1), msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO)};
        lpdJobTaken(t.job.node, t.task);
        return t;
    };
    auto close = [](Taken& t) {
        TcpJobRecord rec;
        rec.node = t.job.node;
        TCPClose(rec, false);
        delete t.job.node;
        msgQDelete(t.task);
    };
    auto listing = [] { return ask("\003print\n"); };
    // Each is listed under the number the queue gives it.
    std::string numbers[5];
    for (int n = 1; n <= 4; ++n)
        numbers[n] = std::to_string(numberListed(listing(), "job" + std::to_string(n)));

    // 1: removed while its job task reads it; the spooler is told not to
    // put it into the queue, and destroys it.
    Taken first = take();
    EXPECT_EQ(ask("\005print root " + numbers[1] + "\n"), "Job " + numbers[1] + " dequeued\n");
    EXPECT_TRUE(lpdJobRemoved(first.job.node));
    const int pqm1 = committedJob(first.task);
    EXPECT_FALSE(lpdJobSpooling(first.task, pqm1)) << "a removed job goes into no queue";
    PQMDestroyJob(pqm1);
    close(first);

    // 2: the spooler is putting it into the queue: not answered as removed
    // while it is on its way, and listed once in the queue after.
    Taken second = take();
    const int pqm2 = committedJob(second.task);
    EXPECT_EQ(std::to_string(pqm2), numbers[2]);
    ASSERT_TRUE(lpdJobSpooling(second.task, pqm2));
    EXPECT_EQ(ask("\005print root " + numbers[2] + "\n"), "");
    EXPECT_FALSE(lpdJobRemoved(second.job.node));
    ASSERT_EQ(PQMAppendJob(pqm2, 1, 1), 0);
    EXPECT_EQ(printQueue(), std::vector<int>{pqm2});
    EXPECT_EQ(linesWith(listing(), "job2"), 0u) << "the queue manager's job has no name of the client's";
    char num[16];
    std::snprintf(num, sizeof num, "%04d", pqm2);
    EXPECT_EQ(linesWith(listing(), num), 1u) << listing();

    // Now in the queue, not yet told so: "all" removes it there, once, and
    // job 3, still in the server's list; job 4 goes into the queue after
    // and stays.
    Taken fourth = take();
    EXPECT_EQ(ask("\005print root all\n"),
              "Job " + numbers[2] + " dequeued\nJob " + numbers[3] + " dequeued\nJob " + numbers[4] + " dequeued\n");
    lpdJobSpooled(second.task);
    close(second);
    EXPECT_TRUE(printQueue().empty());
    EXPECT_TRUE(lpdJobRemoved(fourth.job.node));
    const int pqm4 = committedJob(fourth.task);
    EXPECT_FALSE(lpdJobSpooling(fourth.task, pqm4));
    PQMDestroyJob(pqm4);
    close(fourth);
    EXPECT_EQ(listing(), "no entries\n");
}

// lprm all while the spooler puts received jobs into the queue: one
// received when the removal began and put into its queue (as the spooler
// does, asked in the moment it appends) while the removal destroys the
// queue's jobs is removed all the same, answered once, and none is left in
// the queue or listed.
TEST_F(LpdKeptTest, AJobSpooledWhileARemovalGoesOnIsRemovedAndAnsweredOnce)
{
    for (int n = 1; n <= 4; ++n)
        send(job("print", n));
    auto listing = [] { return ask("\003print\n"); };
    std::vector<std::string> numbers;
    for (int n = 1; n <= 4; ++n)
        numbers.push_back(std::to_string(numberListed(listing(), "job" + std::to_string(n))));
    // The spooler puts the received job at the head of the server's list
    // into its queue; its job task ends.
    auto spoolNext = [] {
        Job j = nextJob(1);
        MsgQId task = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
        lpdJobTaken(j.node, task);
        const int pqm = committedJob(task);
        bool removed = false;
        PQMAppendJobIf(pqm, 1, 1, [&] { return lpdJobSpooling(task, pqm); }, &removed);
        if (removed)
            PQMDestroyJob(pqm);
        else
            lpdJobSpooled(task);
        TcpJobRecord rec;
        rec.node = j.node;
        TCPClose(rec, false);
        delete j.node;
        msgQDelete(task);
    };
    spoolNext(); // job 1 is in the queue
    ASSERT_EQ(printQueue().size(), 1u);
    // At the removal's first answer, job 2 goes into the queue.
    struct Spooling : LocalLink {
        using LocalLink::LocalLink;
        int write(const void* buffer, int length) override
        {
            if (!spooled && spool) {
                spooled = true;
                spool();
            }
            return LocalLink::write(buffer, length);
        }
        std::function<void()> spool;
        bool spooled = false;
    };
    Spooling removal("\005print root all\n");
    removal.spool = spoolNext;
    serveAll({&removal});
    EXPECT_TRUE(removal.spooled);
    for (const std::string& n : numbers)
        EXPECT_EQ(linesWith(removal.out, "Job " + n + " dequeued\n"), 1u) << "job " << n << ":\n" << removal.out;
    // The rest, still in the server's list, went with their files.
    EXPECT_TRUE(printQueue().empty());
    EXPECT_EQ(listing(), "no entries\n");
}

// The temporary folder as each step of the marks' writing finds it, where a
// crash may come.
std::vector<std::map<std::string, std::string>> keepingSteps;
std::atomic<std::size_t> keepingStepsTaken{0};
std::string keptFolder;
void takeKeepingStep()
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(keptFolder)) {
        std::ifstream f(e.path(), std::ios::binary);
        files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    keepingSteps.push_back(std::move(files));
    ++keepingStepsTaken;
}

// Job 1 of a connection answered whole, then more jobs on it, their data
// files before and after their control files: a crash at any step of the
// writing their marks takes leaves job 1 to go to its queue at the next
// start.
TEST_F(LpdKeptTest, AJobAnsweredWholeIsKeptAtEveryStepOfTheFilesAfterIt)
{
    keptFolder = host("tmp");
    keepingSteps.clear();
    keepingStepsTaken = 0;
    lpdSetKeepingHook(takeKeepingStep);
    std::size_t whole = 0;
    remote([&] {
        Client c;
        c.send(job("print", 1));
        char acks[5];
        for (std::size_t got = 0; got < sizeof acks;) {
            ssize_t n = ::recv(c.fd, acks + got, sizeof acks - got, 0);
            ASSERT_GT(n, 0);
            got += std::size_t(n);
        }
        whole = keepingStepsTaken; // job 1 answered whole: every step from here on
        c.send(subFile(2, "cfA002host", "Pann\nJjob2\nldfA002host\n") + subFile(3, "dfA002host", "%!job2\n") +
               subFile(3, "dfA003host", "%!job3\n") + subFile(2, "cfA003host", "Pann\nJjob3\nldfA003host\n"));
        c.finish();
        EXPECT_EQ(c.rest(), std::string(8, '\0'));
    });
    lpdSetKeepingHook(nullptr);
    ASSERT_GT(keepingSteps.size(), whole);
    for (std::size_t step = whole; step < keepingSteps.size(); ++step) {
        SCOPED_TRACE(step);
        std::filesystem::remove_all(keptFolder);
        std::filesystem::create_directories(keptFolder);
        for (const auto& [name, text] : keepingSteps[step])
            put("tmp/" + name, text);
        unsigned lastTag = 0;
        std::vector<LpdJobNode*> kept = lpdKeptJobsAtStart(&lastTag);
        ASSERT_FALSE(kept.empty()) << ::testing::PrintToString(keepingSteps[step]);
        EXPECT_EQ(kept[0]->name, "cfA001host");
        ASSERT_EQ(kept[0]->files.size(), 1u);
        EXPECT_EQ(kept[0]->files[0].name, "dfA001host");
        for (LpdJobNode* node : kept)
            delete node;
    }
}

// A mark whose last line a crash cut short (a power cut in the middle of
// an append leaves it so): the job came whole and the next start hands it
// on; the spooling line that start adds is read, so that a crash after the
// commit, before the mark goes, does not hand the job on a second time.
TEST_F(LpdKeptTest, AMarkCutMidLineIsReadWholeAfterTheNextStartAddsToIt)
{
    struct Case {
        const char* what;
        const char* mark;
    } cases[] = {
        {"a data file's lines cut short", "q print\nd dfA001host\nb"},
        {"an earlier start's spooling line cut short", "q print\nd dfA001host\nb 7\ns 9"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        put("tmp/lpd5_cfA001host", "Pann\nJjob1\nldfA001host\nUdfA001host\n");
        put("tmp/lpd5_dfA001host", "%!job1\n");
        put("tmp/lpd5.cfA001host", k.mark);
        unsigned lastTag = 0;
        std::vector<LpdJobNode*> kept = lpdKeptJobsAtStart(&lastTag);
        ASSERT_EQ(kept.size(), 1u) << "the job came whole";
        const std::string stored = kept[0]->stored;
        for (LpdJobNode* node : kept)
            delete node;
        // The spooler commits it; the controller is killed before the mark
        // goes.
        int pqmJob = committedJob(0);
        lpdKeptSpooling(stored, pqmJob);
        ASSERT_EQ(PQMAppendJob(pqmJob, 1, 1), 0);
        kept = lpdKeptJobsAtStart(&lastTag);
        EXPECT_TRUE(kept.empty()) << "the job would be in its queue twice";
        for (LpdJobNode* node : kept)
            delete node;
        EXPECT_TRUE(tmpFiles().empty()) << ::testing::PrintToString(tmpFiles());
        EXPECT_EQ(printQueue().back(), pqmJob);
    }
    EXPECT_EQ(printQueue().size(), 2u);
}

// A listener that cannot serve says why and lets the start-up go on.
class ListenerStartTest : public LpdTest {
protected:
    void SetUp() override
    {
        PQMReset();
        SystemDictTest::SetUp();
        lpdReset();
        hearReset();
        ready_ = semCCreate(SEM_Q_FIFO, 0);
    }
    void TearDown() override
    {
        hearReset();
        LpdTest::TearDown();
    }
    static inline SemId ready_ = 0;
};

TEST_F(ListenerStartTest, APortInUseOrAMissingQueueNameIsReportedAndTheStartUpGoesOn)
{
    int offset = freeOffset();
    netSetPortOffset(offset);
    // Another program holds the port.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(std::uint16_t(kLpdPort + offset));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    struct Case {
        int queue;
        std::string message;
    } cases[] = {
        {0, "port " + std::to_string(kLpdPort + offset) + " on 127.0.0.1: " + std::strerror(EADDRINUSE)},
        {5, "Did not find queuename"},
    };
    for (const Case& k : cases) {
        HearController c;
        c.ready = [] { semGive(ready_); };
        hearSetController(c);
        testing::internal::CaptureStdout();
        int queue = k.queue;
        taskSpawn("tcpl", 100, 0, 0, [queue] { hear_TCP_main(queue, 0); });
        EXPECT_EQ(semTake(ready_, WAIT_FOREVER), OK);
        settle();
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(k.message), std::string::npos) << out;
        EXPECT_EQ(tcpQueueNumber("direct"), -1);
    }
    ::close(holder);
}

// The listeners and job tasks: the pump takes each job to the consumer,
// which the test plays with the interpreter's queue and pool.
class HearTest : public LpdTest {
protected:
    void SetUp() override
    {
        PQMReset();
        SystemDictTest::SetUp();
        ASSERT_EQ(PQMInitialize(), 0);
        // The job-state lists' lock of this kernel: the listings the
        // listeners make take it, and a lock made in an earlier test's
        // kernel names another semaphore in this one.
        initJobIsList();
        lpdReset();
        speakReset();
        hearReset();
        netStatusCallsClear();
        netSetPortOffset(freeOffset());
        ASSERT_EQ(zuvuDudaravuvo(), 0);
        online_ = semBCreate(SEM_Q_FIFO, SEM_FULL);
        ready_ = semCCreate(SEM_Q_FIFO, 0);
        busy_ = 0;
        idle_ = 0;
        ended_ = 0;
        HearController c;
        c.online = online_;
        c.ready = [] { semGive(ready_); };
        c.busy = [] { ++busy_; };
        c.idle = [] { ++idle_; };
        hearSetController(c);
        // Each listener reads the dictionary and opens the port on the host.
        taskSpawn("tcpl0", 100, 0, 0, [] { hear_TCP_main(0, 0); });
        semTake(ready_, WAIT_FOREVER);
        taskSpawn("tcpl1", 100, 0, 0, [] { hear_TCP_main(1, 0); });
        semTake(ready_, WAIT_FOREVER);
        settle();
    }
    void TearDown() override
    {
        netmiscSetLending(ConsumerInterpreter, {rodaGetResource, rodaFreeResource});
        netmiscSetLending(ConsumerSpooler, {});
        zuvuDudaravuvoEnd();
        hearReset();
        LpdTest::TearDown();
    }

    // Plays the interpreter (or the consumer of queue q and pool) until
    // count jobs have ended and their job tasks have finished: "new",
    // "data:..", "end of document", "break", "eoj" per message.
    std::vector<std::string> consume(int count, MsgQId q = 0, BufferPool* pool = nullptr)
    {
        if (!q) {
            q = rodaMsgQ;
            pool = rodaBufferPool;
        }
        ended_ += count;
        std::vector<std::string> log = playUntil(q, pool, [&](const TaskMsg* m) {
            if (m && m->type == EndOfJob)
                --count;
            return count <= 0;
        });
        // The job tasks finish their clean-up (the controller is told idle
        // last).
        EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "a job task did not finish";
        settle();
        return log;
    }

    // Plays the consumer of queue q until done(the message played, or null
    // when none came) holds.
    template <class Done>
    static std::vector<std::string> playUntil(MsgQId q, BufferPool* pool, Done done)
    {
        std::vector<std::string> log;
        // Each message is played as it comes; minutes without the end only
        // guard against a hang.
        waitOnHostFor([&] {
            TaskMsg m;
            while (msgQReceive(q, &m, sizeof m, NO_WAIT) != ERROR) {
                log.push_back(playConsumer(m, pool));
                if (done(&m))
                    return true;
            }
            return done(nullptr);
        });
        return log;
    }

    static void sendJob(const std::string& bytes)
    {
        remote([&] {
            Client c;
            EXPECT_GE(c.fd, 0) << "no connection: " << std::strerror(errno);
            c.send(bytes);
            c.finish();
            c.rest();
        });
    }

    // Lets the job tasks run until done() holds.
    template <class Done>
    static void runUntil(Done done)
    {
        EXPECT_TRUE(waitOnHostFor(done));
        settle();
    }

    SemId online_ = 0;
    static inline SemId ready_ = 0;
    // Jobs the listeners took (the controller told busy) and job tasks
    // finished (told idle); jobs the test saw end.
    static inline std::atomic<int> busy_{0}, idle_{0};
    int ended_ = 0;
};

// A spooler the test plays: its own queue, and a pool of its own lent to
// each job it takes (played through spoolPool).
MsgQId spoolQueue = 0;
BufferPool* spoolPool = nullptr;
int spoolGet(MsgQId* q, BufferPool** pool)
{
    *q = spoolQueue;
    *pool = lendPool(spoolPool);
    return *pool ? 0 : -1;
}
void spoolFree() {}
// The same lent to one job at a time, as a spooler of one consumer task is.
bool spoolLent = false;
int spoolGetOne(MsgQId* q, BufferPool** pool)
{
    if (spoolLent)
        return -1;
    spoolLent = true;
    return spoolGet(q, pool);
}
void spoolFreeOne() { spoolLent = false; }

// The spooler the test plays, until endSpooler: lent to every job that asks
// (several at once), or to one job at a time.
void playSpooler(bool oneAtATime)
{
    spoolQueue = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    spoolPool = S_GetBufferPool(10);
    spoolLent = false;
    netmiscSetLending(ConsumerSpooler, oneAtATime ? ConsumerLending{spoolGetOne, spoolFreeOne}
                                                  : ConsumerLending{spoolGet, spoolFree});
}
void endSpooler()
{
    netmiscSetLending(ConsumerSpooler, {});
    freeLentPools(spoolPool);
    S_FreeBufferPool(spoolPool);
    msgQDelete(spoolQueue);
}

TEST_F(HearTest, LpdJobIsPumpedDocumentByDocumentAndItsFilesGo)
{
    std::string control = "Pann\nJreport\nfdfA1h\nldfA2h\nUdfA1h\nUdfA2h\n";
    std::string job = "\002direct\n\002" + std::to_string(control.size()) + " cfA1h\n" + control +
                      std::string(1, '\0') + "\0034 dfA1h\n%!a\n" + std::string(1, '\0') + "\0036 dfA2h\ntext.\n" +
                      std::string(1, '\0');
    sendJob(job);
    std::vector<std::string> log = consume(1);
    std::string header = "%!PS-Adobe-2.0\n%%Title: report\n%%For: ann\n%%EndComments\n";
    EXPECT_EQ(log, (std::vector<std::string>{"new", "data:" + header + "%!a\n", "end of document", "break",
                                             "data:" + header + "%!PS header\ntext.\n", "end of document", "break",
                                             "end of document", "eoj"}));
    EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(HearTest, RealLprJobsArePumpedAndLeaveNothingBehind)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lpr" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* file;
        std::string content;
        std::string expect; // what the document's data ends with
    } cases[] = {
        {"job.ps", "%!PS\n/Courier findfont 10 scalefont setfont\n", "%!PS\n/Courier findfont 10 scalefont setfont\n"},
        {"notes.txt", "plain words\n", "%!PS header\nplain words\n"},
    };
    for (const Case& k : cases) {
        std::string path = (dir / k.file).string();
        {
            FILE* f = std::fopen(path.c_str(), "w");
            std::fputs(k.content.c_str(), f);
            std::fclose(f);
        }
        ClientRun run;
        remote([&] { run = runClient("lpr", "direct", path); });
        EXPECT_EQ(run.status, 0) << run.output;
        std::vector<std::string> log = consume(1);
        ASSERT_EQ(log.size(), 6u) << k.file;
        EXPECT_EQ(log[0], "new");
        std::string data = log[1];
        // The header from the control file's J and P lines, then the file.
        EXPECT_EQ(data.rfind("data:%!PS-Adobe-2.0\n%%Title: ", 0), 0u) << data;
        EXPECT_NE(data.find("\n%%For: "), std::string::npos) << data;
        EXPECT_EQ(data.substr(data.size() - k.expect.size()), k.expect) << data;
        EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
                  (std::vector<std::string>{"end of document", "break", "end of document", "eoj"}));
        EXPECT_TRUE(tmpFiles().empty()) << k.file;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(HearTest, EachQueueIsListedUnderItsListenersFirstName)
{
    // The print queue's second listener serves it too, under its own name.
    taskSpawn("tcpl1s", 100, 0, 0, [] { hear_TCP_main(1, 1); });
    semTake(ready_, WAIT_FOREVER);
    settle();
    EXPECT_EQ(tcpQueueNumber("spool"), 1);
    char name[32];
    EXPECT_STREQ(PQMGetLPDQueueName(0, name), "direct");
    EXPECT_STREQ(PQMGetLPDQueueName(1, name), "print");
    EXPECT_STREQ(PQMGetLPDQueueName(2, name), ""); // no listener
    EXPECT_STREQ(PQMGetATALKQueueName(1, name), "");
}

TEST_F(HearTest, FramedJobIsOneDocumentAndStatusIsAnswered)
{
    Client* client = nullptr;
    remote([&] {
        client = new Client;
        client->send("%direct\n" + segment("%!a1", 0) + segment("end", 1));
        client->finish();
    });
    std::vector<std::string> log = consume(1);
    EXPECT_EQ(log, (std::vector<std::string>{"new", "data:%!a1", "data:end", "end of document", "break",
                                             "end of document", "eoj"}));
    std::string back;
    remote([&] { back = client->rest(); });
    delete client;
    EXPECT_EQ(back, segment("", 1));

    remote([&] {
        client = new Client;
        client->send("%direct\n" + segment("%!ORV-PAPSTATUS", 1));
        client->finish();
    });
    consume(0);
    remote([&] { back = client->rest(); });
    delete client;
    // The text with its terminating zero, the end of the answer, and the
    // end mark at the end of the job; no job reached the interpreter.
    EXPECT_EQ(back, segment(std::string("status: idle", 13), 0) + segment("", 1) + segment("", 1));
    EXPECT_EQ(msgQNumMsgs(rodaMsgQ), 0);
}

// A status request on the direct queue while a direct job is at work: it
// is answered at once, naming that job, not when the job has ended.
TEST_F(HearTest, AStatusRequestIsAnsweredBesideTheDirectJobAtWork)
{
    Client* working = nullptr;
    remote([&] {
        working = new Client;
        working->send("%direct\n" + segment("%!PS at work\n", 0));
    });
    std::vector<std::string> log = playUntil(rodaMsgQ, rodaBufferPool, [](const TaskMsg* m) {
        return m && m->type == ReadData;
    });
    EXPECT_EQ(log, (std::vector<std::string>{"new", "data:%!PS at work\n"}));
    // The interpreter lists the job it works on.
    jobIsRipping(42, -1);
    NonSpoolJobInfo d;
    std::strcpy(d.user, "ann");
    std::strcpy(d.title, "report");
    assignNonSpoolJobIsInfo(42, &d);

    std::string back;
    remote([&] {
        Client c;
        c.send("%direct\n" + segment("%!ORV-PAPSTATUS", 1));
        c.finish();
        back = c.rest();
    });
    EXPECT_EQ(back, segment(std::string("status: busy; job: ann; document: report", 41), 0) + segment("", 1) +
                        segment("", 1));
    runUntil([] { return idle_ >= 1; });
    EXPECT_EQ(msgQNumMsgs(rodaMsgQ), 0) << "the status request reached the interpreter";

    // The job at work ends as ever.
    jobIsDoneRipping(42);
    initJobIsList();
    remote([&] {
        working->send(segment("", 1));
        working->finish();
    });
    ended_ = 1;
    log = consume(1);
    EXPECT_EQ(log.back(), "eoj");
    remote([&] { back = working->rest(); });
    delete working;
    EXPECT_EQ(back, segment("", 1));
}

TEST_F(HearTest, LpdJobsRunOneAfterTheOtherAndFramedJobsBesideThem)
{
    playSpooler(false);
    // An LPD job for the print queue reaches the spooler, which does not
    // answer yet.
    sendJob(lpdJob("print", "Pann\nfdfA1h\nUdfA1h\n", "cfA1h", "%!first\n", "dfA1h"));
    runUntil([] { return msgQNumMsgs(spoolQueue) >= 1; });
    EXPECT_EQ(msgQNumMsgs(spoolQueue), 1) << "the first job's NewJob";
    // An LPD job for the direct queue waits for it to end: its listener
    // has taken it (the controller is told busy) and goes no further.
    sendJob(lpdJob("direct", "Pann\nfdfB1h\nUdfB1h\n", "cfB1h", "%!second\n", "dfB1h"));
    runUntil([] { return busy_ >= 2; });
    EXPECT_EQ(msgQNumMsgs(rodaMsgQ), 0) << "the second LPD job started before the first ended";
    // A framed job for the print queue is not held up.
    Client* framed = nullptr;
    remote([&] {
        framed = new Client;
        framed->send("%print\n" + segment("%!framed", 1));
        framed->finish();
    });
    runUntil([] { return msgQNumMsgs(spoolQueue) >= 2; });
    EXPECT_EQ(msgQNumMsgs(spoolQueue), 2) << "the framed job's NewJob";

    std::vector<std::string> spooled = consume(2, spoolQueue, spoolPool);
    EXPECT_EQ(std::count(spooled.begin(), spooled.end(), "eoj"), 2);
    EXPECT_NE(std::find(spooled.begin(), spooled.end(), "data:%!framed"), spooled.end()) << ::testing::PrintToString(spooled);
    std::vector<std::string> direct = consume(1);
    ASSERT_GE(direct.size(), 2u);
    EXPECT_EQ(direct[1].substr(direct[1].size() - 9), "%!second\n");
    remote([&] { framed->rest(); });
    delete framed;
    endSpooler();
}

// LPD jobs for the print queue wait in the server's list while a direct
// LPD job is at work.  A status request and a query on the print queue are
// answered at once, and a framed print job that came after the first of them reaches
// the spooler after it and before the LPD job that came after it.
TEST_F(HearTest, FramedConnectionsAreNotHeldBehindWaitingLpdJobsAndKeepTheirPlace)
{
    playSpooler(true);
    sendJob(lpdJob("direct", "Pann\nfdfA1h\nUdfA1h\n", "cfA1h", "%!direct\n", "dfA1h"));
    playUntil(rodaMsgQ, rodaBufferPool, [](const TaskMsg* m) { return m && m->type == ReadData; });
    sendJob(lpdJob("print", "Pbob\nfdfB1h\nUdfB1h\n", "cfB1h", "%!lpr one\n", "dfB1h"));
    runUntil([] { return busy_ >= 2; });
    Client* framed = nullptr;
    remote([&] {
        framed = new Client;
        framed->send("%print\n" + segment("%!framed", 1));
        framed->finish();
    });
    runUntil([] { return busy_ >= 3; });
    std::string back;
    remote([&] {
        Client c;
        c.send("%print\n" + segment("%!ORV-PAPSTATUS", 1));
        c.finish();
        back = c.rest();
    });
    EXPECT_EQ(back.substr(8, 8), "status: ") << "no status beside the waiting jobs";
    EXPECT_EQ(busy_, 4);
    // A query goes to the spooler at once: it is answered when read, not
    // when the queue reaches it.
    Client* query = nullptr;
    remote([&] {
        query = new Client;
        query->send("%print\n" + segment("%!PS-Adobe-3.0 Query\n%%?BeginQuery: q\nfalse = flush\n%%?EndQuery: x\n", 1));
        query->finish();
    });
    ended_ += 1;
    std::vector<std::string> asked = playUntil(spoolQueue, spoolPool, [](const TaskMsg* m) {
        if (!m)
            kernelClockStep(1);
        return m && m->type == EndOfJob;
    });
    EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "the query's task did not finish";
    settle();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "new"), asked.end()) << "the query did not reach the spooler";
    remote([&] { query->rest(); });
    delete query;
    EXPECT_EQ(busy_, 5);
    // The listener still waits with the first LPD job for the print queue.
    sendJob(lpdJob("print", "Pcid\nfdfC1h\nUdfC1h\n", "cfC1h", "%!lpr two\n", "dfC1h"));
    runUntil([] { return true; });
    EXPECT_EQ(msgQNumMsgs(spoolQueue), 0) << "a print job went ahead of the direct job holding the turn";

    // The direct job ends; the print jobs reach the spooler in the order
    // they came, one after the other.
    std::vector<std::string> direct = consume(1);
    EXPECT_EQ(direct.back(), "eoj");
    // A job waiting for the spooler asks again at each retry of the clock.
    int left = 3;
    ended_ += left;
    std::vector<std::string> spooled = playUntil(spoolQueue, spoolPool, [&left](const TaskMsg* m) {
        if (m && m->type == EndOfJob)
            --left;
        if (!m)
            kernelClockStep(1);
        return left <= 0;
    });
    EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "a job task did not finish";
    settle();
    auto at = [&](const std::string& text) {
        auto i = std::find_if(spooled.begin(), spooled.end(),
                              [&](const std::string& e) { return e.find(text) != std::string::npos; });
        EXPECT_NE(i, spooled.end()) << text << " was not spooled";
        return i - spooled.begin();
    };
    EXPECT_LT(at("%!lpr one"), at("%!framed"));
    EXPECT_LT(at("%!framed"), at("%!lpr two"));
    EXPECT_EQ(std::count(spooled.begin(), spooled.end(), "new"), 3);
    remote([&] { framed->rest(); });
    delete framed;
    endSpooler();
}

// Plays the spooler lent one job at a time until `jobs` jobs have ended
// there, the clock going on a tick whenever no task works on the host (a
// job asks for it again at each retry); the log, or what came so far when
// the jobs stopped for a thousand ticks in a row (they wait on each other
// then).
std::vector<std::string> spoolJobs(int jobs)
{
    std::vector<std::string> log;
    std::uint32_t lastCame = tickGet();
    tickAsTimerUntil([&] {
        TaskMsg m;
        while (msgQReceive(spoolQueue, &m, sizeof m, NO_WAIT) != ERROR) {
            lastCame = tickGet();
            log.push_back(playConsumer(m, spoolPool));
            if (m.type == EndOfJob)
                --jobs;
        }
        return jobs <= 0 || tickGet() - lastCame >= 1000;
    }, std::numeric_limits<int>::max() - 1);
    return log;
}

// Where in the log the entry holding the text came, and how often it came.
std::pair<long, long> spooledAt(const std::vector<std::string>& log, const std::string& text)
{
    auto has = [&](const std::string& e) { return e.find(text) != std::string::npos; };
    auto i = std::find_if(log.begin(), log.end(), has);
    return {i == log.end() ? -1 : i - log.begin(), std::count_if(log.begin(), log.end(), has)};
}

// Two lpr jobs and two framed jobs for the print queue at once, round
// after round: every job reaches the spooler once, whatever order the
// connections come in and meet each other's turns.
TEST_F(HearTest, BurstsOfLprAndFramedJobsAtOnceEachReachTheSpoolerOnce)
{
    playSpooler(true);
    for (int round = 0; round < 30 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string tag = std::to_string(round);
        std::vector<std::unique_ptr<Client>> framed(2);
        remote([&] {
            std::vector<std::thread> clients;
            for (int i = 0; i < 2; ++i) {
                const std::string n = std::to_string(100 + i);
                clients.emplace_back([&, n] {
                    Client c;
                    c.send(lpdJob("print", "Pann\nfdfA" + n + "h\nUdfA" + n + "h\n", "cfA" + n + "h",
                                  "%!lpr " + tag + "-" + n + "\n", "dfA" + n + "h"));
                    c.finish();
                    c.rest();
                });
                clients.emplace_back([&, i] {
                    framed[std::size_t(i)] = std::make_unique<Client>();
                    framed[std::size_t(i)]->send("%print\n" + segment("%!framed " + tag + "-" + std::to_string(i), 1));
                    framed[std::size_t(i)]->finish();
                });
            }
            for (std::thread& t : clients)
                t.join();
        });
        ended_ += 4;
        std::vector<std::string> log = spoolJobs(4);
        EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 4) << "the jobs stopped";
        EXPECT_EQ(std::count(log.begin(), log.end(), "new"), 4);
        for (const std::string& text : {"%!lpr " + tag + "-100", "%!lpr " + tag + "-101", "%!framed " + tag + "-0",
                                        "%!framed " + tag + "-1"})
            EXPECT_EQ(spooledAt(log, text).second, 1) << text;
        EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "a job task did not finish";
        settle();
        remote([&] {
            for (auto& c : framed)
                c->rest();
        });
    }
    // The job tasks remove the files they read once their consumer has
    // answered, which may come after the controller is told idle.
    EXPECT_TRUE(waitOnHostFor([this] { return tmpFiles().empty(); })) << ::testing::PrintToString(tmpFiles());
    endSpooler();
}

// A framed print job reaches the spooler after the framed print job that
// came before it, however much later that one's data come (within the
// idle time).
TEST_F(HearTest, FramedJobsReachTheSpoolerInTheOrderTheyCame)
{
    playSpooler(true);
    for (int round = 0; round < 10 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<Client> first, second;
        // The first sends its data a little after its connection: the
        // server holds it meanwhile.
        remote([&] {
            first = std::make_unique<Client>();
            first->send("%print\n" + segment("%!first", 1).substr(0, 8));
        });
        runUntil([] { return lpdConnectionsHeld() == 1; });
        remote([&] {
            second = std::make_unique<Client>();
            second->send("%print\n" + segment("%!second", 1));
            second->finish();
        });
        runUntil([] { return lpdConnectionsHeld() == 2; });
        for (int i = 0; i < 3; ++i) {
            waitOnHostFor([] { return kernelTasksOnHost() <= 1; });
            settle();
        }
        remote([&] {
            first->send("%!first");
            first->finish();
        });
        ended_ += 2;
        std::vector<std::string> log = spoolJobs(2);
        EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 2) << "the jobs stopped";
        EXPECT_EQ(spooledAt(log, "%!first").second, 1);
        EXPECT_EQ(spooledAt(log, "%!second").second, 1);
        EXPECT_LT(spooledAt(log, "%!first").first, spooledAt(log, "%!second").first);
        EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "a job task did not finish";
        settle();
        remote([&] {
            first->rest();
            second->rest();
        });
    }
    endSpooler();
}

// A framed connection silent before its first data holds the framed print
// job after it only until it is closed at the idle time of the clock; a
// status request before it holds it not at all.
TEST_F(HearTest, AFramedJobWaitsForASilentFramedConnectionBeforeItOnlyUntilItIsClosed)
{
    playSpooler(true);
    // A status request whose client keeps its connection open, and a
    // connection silent in its first segment.
    std::unique_ptr<Client> status, silent, job;
    remote([&] {
        status = std::make_unique<Client>();
        status->send("%print\n" + segment("%!ORV-PAPSTATUS", 1));
    });
    runUntil([] { return busy_ >= 1; });
    remote([&] {
        silent = std::make_unique<Client>();
        silent->send("%print\n" + segment(std::string(100, ' '), 0).substr(0, 8));
    });
    // (The status request's connection is held until its client ends it.)
    runUntil([] { return lpdConnectionsHeld() == 2; });
    remote([&] {
        job = std::make_unique<Client>();
        job->send("%print\n" + segment("%!after the silent one", 1));
        job->finish();
    });
    runUntil([] { return lpdConnectionsHeld() == 3; });
    for (int i = 0; i < 3; ++i) {
        waitOnHostFor([] { return kernelTasksOnHost() <= 1; });
        settle();
    }
    EXPECT_EQ(msgQNumMsgs(spoolQueue), 0) << "the framed job went ahead of the connection before it";

    std::vector<std::string> log;
    const std::uint32_t start = tickGet();
    std::uint32_t closedAt = 0, reachedAt = 0;
    const bool done = tickAsTimerUntil(
        [&] {
            TaskMsg m;
            while (msgQReceive(spoolQueue, &m, sizeof m, NO_WAIT) != ERROR) {
                log.push_back(playConsumer(m, spoolPool));
                if (m.type == ReadData && m.b && !reachedAt)
                    reachedAt = tickGet() - start;
            }
            if (!closedAt && closedByServer(silent->fd))
                closedAt = tickGet() - start;
            // (The silent connection never was a job.)
            return closedAt && std::count(log.begin(), log.end(), "eoj") == 1;
        },
        4 * kLpdIdleTicks);
    EXPECT_TRUE(done) << ::testing::PrintToString(log);
    EXPECT_GE(closedAt, std::uint32_t(kLpdIdleTicks));
    EXPECT_LE(reachedAt, std::uint32_t(kLpdIdleTicks + kTicksPerSecond));
    EXPECT_GE(reachedAt, std::uint32_t(kLpdIdleTicks));
    EXPECT_EQ(spooledAt(log, "%!after the silent one").second, 1) << ::testing::PrintToString(log);
    ended_ = 2;
    remote([&] {
        status->finish();
        status->rest();
    });
    EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "a job task did not finish";
    settle();
    remote([&] { job->rest(); });
    endSpooler();
}

// The threads of this program.
int hostThreads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

// A framed job that goes silent or trickles inside a segment loses its
// connection at the idle time of the clock, and the direct job behind it
// prints.
TEST_F(HearTest, AFramedJobSilentOrTricklingInASegmentIsClosedAndTheJobBehindRuns)
{
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "silent");
        const int base = busy_;
        Client* framed = nullptr;
        remote([&] {
            framed = new Client;
            // A segment of 100 bytes of which 13 come.
            framed->send("%direct\n" + segment(std::string(100, ' '), 0).substr(0, 8) + "%!PS at work\n");
        });
        std::vector<std::string> log = playUntil(rodaMsgQ, rodaBufferPool, [](const TaskMsg* m) {
            return m && m->type == ReadData;
        });
        EXPECT_EQ(log, (std::vector<std::string>{"new", "data:%!PS at work\n"}));
        sendJob(lpdJob("direct", "Pann\nfdfB1h\nUdfB1h\n", "cfB1h", "%!behind\n", "dfB1h"));
        runUntil([base] { return busy_ >= base + 2; });

        const std::uint32_t start = tickGet();
        std::uint32_t dripped = start, closedAt = 0;
        const bool closed = tickAsTimerUntil(
            [&] {
                TaskMsg m;
                while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR)
                    log.push_back(playConsumer(m, rodaBufferPool));
                const std::uint32_t now = tickGet();
                if (trickle && now - dripped >= std::uint32_t(3 * kTicksPerSecond)) {
                    dripped = now;
                    framed->send("y");
                }
                if (!closedByServer(framed->fd))
                    return false;
                closedAt = now - start;
                return true;
            },
            4 * kLpdIdleTicks);
        EXPECT_TRUE(closed);
        EXPECT_GE(closedAt, std::uint32_t(kLpdIdleTicks));
        EXPECT_LE(closedAt, std::uint32_t(kLpdIdleTicks + kTicksPerSecond));
        delete framed;
        // The job behind it prints.
        if (std::count(log.begin(), log.end(), "eoj") < 2) {
            std::vector<std::string> rest = playUntil(rodaMsgQ, rodaBufferPool, [&](const TaskMsg* m) {
                return m && m->type == EndOfJob && std::count(log.begin(), log.end(), "eoj") + 1 >= 2;
            });
            log.insert(log.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 2);
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& e) {
            return e.size() >= 9 && e.substr(e.size() - 9) == "%!behind\n";
        }));
        EXPECT_TRUE(waitOnHostFor([base] { return idle_ >= base + 2; }));
        settle();
    }
    EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
    EXPECT_TRUE(tmpFiles().empty());
}

// Many framed connections silent in their first segment: none has a job
// task (nor its back channel), they wait in the server, a listing is
// answered beside them, and as the clock goes on all are closed at the
// idle time after their first header, however many they are.
TEST_F(HearTest, SilentFramedConnectionsAreBoundedInTasksAndAllClosedOnTheClock)
{
    const int threadsBefore = hostThreads();
    constexpr int kClients = 5 * kLpdFramedMax;
    std::vector<int> fds;
    remote([&] {
        for (int i = 0; i < kClients; ++i) {
            Client c;
            ASSERT_GE(c.fd, 0);
            c.send("%direct\n" + segment(std::string(1000, ' '), 0).substr(0, 8));
            fds.push_back(std::exchange(c.fd, -1));
        }
    });
    ASSERT_EQ(int(fds.size()), kClients);
    ASSERT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == kClients || busy_ == kClients; }));
    for (int i = 0; i < 3; ++i) {
        waitOnHostFor([] { return kernelTasksOnHost() == 0; });
        settle();
    }
    EXPECT_EQ(lpdConnectionsHeld(), kClients);
    EXPECT_EQ(busy_, 0);
    // At most a job task and its back channel each of those that may have
    // one (and a thread or two the host's sockets may start).
    EXPECT_LE(hostThreads() - threadsBefore, 2 * kLpdFramedMax + 2);
    EXPECT_EQ(ask("\003print\n"), "no entries\n");

    std::uint32_t start = tickGet();
    const bool allClosed = tickAsTimerUntil(
        [&] {
            TaskMsg m;
            while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR)
                playConsumer(m, rodaBufferPool);
            return std::all_of(fds.begin(), fds.end(), closedByServer) && lpdConnectionsHeld() == 0;
        },
        4 * kClients / kLpdFramedMax * kLpdIdleTicks);
    EXPECT_TRUE(allClosed) << lpdConnectionsHeld() << " still held";
    // All at once, at the idle time.
    EXPECT_LE(tickGet() - start, std::uint32_t(kLpdIdleTicks + kTicksPerSecond));
    for (int fd : fds)
        ::close(fd);
    EXPECT_TRUE(waitOnHostFor([] { return idle_ == busy_; }));
    settle();
}

// Everything a client is sent until the server closes, and whether the
// close was a reset (the client was given up, what it sent unread).
std::pair<std::string, bool> restAndReset(const Client& c)
{
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, std::size_t(n));
            continue;
        }
        return {out, n < 0 && errno == ECONNRESET};
    }
}

// Framed connections to the print queue, more than the server holds, that
// send their command and a first header announcing 200 bytes and then
// nothing (or a byte of a "%!PS-Adobe" line each second: the job's kind is
// not told yet), then an honest one whose data follow its
// header a second later, then a framed print job sent whole: the job waits
// for those before it at most the idle time in all, and reaches the spooler
// after the honest one; each hostile connection is closed (those the
// server cannot hold give way to the newer ones), each with its own line
// on the console.
TEST_F(HearTest, AFramedJobWaitsForSilentOrTricklingFramedConnectionsAtMostTheIdleTimeInAll)
{
    const std::string kSlowStart = "%!PS-Adobe-3.0\n";
    playSpooler(true);
    constexpr int kHostile = 80;
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "silent");
        const int base = busy_;
        std::vector<std::unique_ptr<Client>> hostile;
        std::unique_ptr<Client> honest, job;
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        remote([&] {
            for (int i = 0; i < kHostile; ++i) {
                hostile.push_back(std::make_unique<Client>());
                hostile.back()->send("%print\n" + segment(std::string(200, ' '), 1).substr(0, 8));
            }
            honest = std::make_unique<Client>();
            honest->send("%print\n" + segment("%!honest", 1).substr(0, 8));
            job = std::make_unique<Client>();
            job->send("%print\n" + segment("%!the job", 1));
            job->finish();
        });
        // The server holds as many as it may, the newest; the oldest gave way.
        // (The console is read once the round is over: what fails meanwhile
        // is told then.)
        const int gaveWay = kHostile + 2 - kLpdConnectionsMax;
        const bool held = waitOnHostFor([&] {
            return lpdConnectionsHeld() == kLpdConnectionsMax &&
                   std::count_if(hostile.begin(), hostile.end(), [](const auto& c) { return closedByServer(c->fd); }) ==
                       gaveWay;
        });
        for (int i = 0; i < 3; ++i) {
            waitOnHostFor([] { return kernelTasksOnHost() == 0; });
            settle();
        }
        const int tasksBefore = busy_ - base;

        std::vector<std::string> log;
        const std::uint32_t start = tickGet();
        std::uint32_t dripped = 0, honestAt = 0, reachedAt = 0;
        std::size_t drips = 0;
        std::vector<std::uint32_t> closedAt(hostile.size(), 0);
        const bool done = tickAsTimerUntil(
            [&] {
                const std::uint32_t now = tickGet() - start;
                if (!honestAt && now >= std::uint32_t(kTicksPerSecond)) {
                    honestAt = now;
                    honest->send("%!honest");
                    honest->finish();
                }
                if (trickle && now - dripped >= std::uint32_t(kTicksPerSecond)) {
                    dripped = now;
                    const std::string next(1, kSlowStart[drips++ % kSlowStart.size()]);
                    for (std::size_t i = 0; i < hostile.size(); ++i)
                        if (!closedAt[i])
                            hostile[i]->send(next);
                }
                for (std::size_t i = 0; i < hostile.size(); ++i)
                    if (!closedAt[i] && closedByServer(hostile[i]->fd))
                        closedAt[i] = std::max<std::uint32_t>(now, 1);
                TaskMsg m;
                while (msgQReceive(spoolQueue, &m, sizeof m, NO_WAIT) != ERROR) {
                    log.push_back(playConsumer(m, spoolPool));
                    if (!reachedAt && log.back() == "data:%!the job")
                        reachedAt = now;
                }
                return std::count(log.begin(), log.end(), "eoj") == 2 &&
                       std::count(closedAt.begin(), closedAt.end(), 0u) == 0;
            },
            4 * kLpdIdleTicks);
        std::fflush(stdout);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(held) << lpdConnectionsHeld() << " held";
        EXPECT_EQ(tasksBefore, 0) << "a connection without its first data has a job task";
        EXPECT_TRUE(done) << ::testing::PrintToString(log);
        EXPECT_GT(reachedAt, 0u);
        EXPECT_LE(reachedAt, std::uint32_t(kLpdIdleTicks + kTicksPerSecond));
        for (std::uint32_t at : closedAt)
            EXPECT_LE(at, std::uint32_t(kLpdIdleTicks + kTicksPerSecond));
        EXPECT_LT(spooledAt(log, "%!honest").first, spooledAt(log, "%!the job").first) << ::testing::PrintToString(log);
        EXPECT_EQ(spooledAt(log, "%!honest").second, 1);
        EXPECT_EQ(spooledAt(log, "%!the job").second, 1);
        EXPECT_EQ(linesWith(console, "tcpserver: the framed connection for print ends: "), std::size_t(kHostile))
            << console;
        EXPECT_EQ(linesWith(console, "a connection waits to be taken"), std::size_t(gaveWay)) << console;
        EXPECT_EQ(linesWith(console, trickle ? "bytes in 5 s of waiting" : "its client sent nothing for 5 s"),
                  std::size_t(kHostile - gaveWay))
            << console;
        ended_ += 2;
        EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "a job task did not finish";
        settle();
        remote([&] {
            honest->rest();
            job->rest();
        });
        EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
    }
    endSpooler();
}

// Framed jobs sent whole, as many as the server holds, while the framed job
// tasks are all taken (the first job at the interpreter, seven waiting for
// it): a connection that comes meanwhile waits to be taken, and none of
// them gives way to it.  Every job reaches the interpreter, every client
// gets its job's end and a plain close, and the listing is answered once
// one of them has ended.
TEST_F(HearTest, AFramedJobSentWholeWaitsForItsJobTaskHoweverManyConnectionsWait)
{
    constexpr int kJobs = kLpdConnectionsMax;
    std::vector<std::unique_ptr<Client>> clients;
    remote([&] {
        for (int i = 0; i < kJobs; ++i) {
            clients.push_back(std::make_unique<Client>());
            clients.back()->send("%direct\n" + segment("%!job " + std::to_string(i) + "\n", 1));
            clients.back()->finish();
        }
    });
    ASSERT_TRUE(waitOnHostFor([] { return busy_ == kLpdFramedMax && lpdConnectionsHeld() == kJobs; }))
        << busy_ << " " << lpdConnectionsHeld();
    std::string listing;
    std::atomic<bool> connected{false};
    std::thread asker([&] {
        Client c;
        connected = c.fd >= 0;
        c.send("\003direct\n");
        c.finish();
        listing = c.rest();
    });
    ASSERT_TRUE(waitOnHostFor([&] { return connected.load(); }));
    // The listener looks again, on the clock, at whom it may take.
    tickAsTimerUntil([] { return false; }, -kTicksPerSecond);
    EXPECT_EQ(lpdConnectionsHeld(), kJobs);

    // The interpreter plays the jobs as they come, the clock going on (the
    // listener looks on it for a job task come free).
    std::vector<std::string> log;
    int left = kJobs;
    ended_ += kJobs;
    EXPECT_TRUE(tickAsTimerUntil(
        [&] {
            TaskMsg m;
            while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
                log.push_back(playConsumer(m, rodaBufferPool));
                left -= m.type == EndOfJob;
            }
            return left == 0 && idle_ >= ended_;
        },
        60 * kTicksPerSecond))
        << left << " jobs left";
    settle();
    for (int i = 0; i < kJobs; ++i)
        EXPECT_EQ(std::count(log.begin(), log.end(), "data:%!job " + std::to_string(i) + "\n"), 1) << "job " << i;
    remote([&] {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto [back, reset] = restAndReset(*clients[i]);
            EXPECT_FALSE(reset) << "job " << i;
            EXPECT_EQ(back, segment("", 1)) << "job " << i;
        }
        asker.join();
    });
    EXPECT_EQ(listing, "no entries\n");
    EXPECT_TRUE(waitOnHostFor([] { return lpdConnectionsHeld() == 0; }));
}

// Clients number their jobs each on its own (LPRng per queue), so two jobs
// may bring files of the same names, the second while the first waits for
// its consumer.  Each prints once, from the queue it was sent to, with its
// own data.
TEST_F(HearTest, JobsWithTheSameFileNamesEachPrintOnceFromTheirOwnQueue)
{
    playSpooler(false);
    const std::string control = "Pann\nfdfA123host\nUdfA123host\n";
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {{"direct", "print"}, {"print", "direct"}, {"direct", "direct"}, {"print", "print"}};
    for (const Case& k : cases) {
        const std::string what = std::string(k.first) + " then " + k.second;
        sendJob(lpdJob(k.first, control, "cfA123host", "%!first\n", "dfA123host"));
        sendJob(lpdJob(k.second, control, "cfA123host", "%!second\n", "dfA123host"));
        // What each job's consumer got: the job's data once.
        auto consumerOf = [](const char* queue) {
            return std::string(queue) == "print" ? std::pair{spoolQueue, spoolPool} : std::pair{rodaMsgQ, rodaBufferPool};
        };
        auto [q1, pool1] = consumerOf(k.first);
        std::vector<std::string> first = consume(1, q1, pool1);
        ASSERT_GE(first.size(), 2u) << what;
        EXPECT_EQ(first[1].substr(first[1].size() - 8), "%!first\n") << what;
        // The second job reaches its consumer, or its job task ends without.
        auto [q2, pool2] = consumerOf(k.second);
        const int before = idle_;
        MsgQId second = q2;
        runUntil([&] { return msgQNumMsgs(second) > 0 || idle_ > before; });
        ASSERT_GT(msgQNumMsgs(q2), 0) << what << ": the second job ended without reaching its consumer";
        std::vector<std::string> log = consume(1, q2, pool2);
        ASSERT_GE(log.size(), 2u) << what;
        EXPECT_EQ(log[1].substr(log[1].size() - 9), "%!second\n") << what;
        EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 1) << what;
        EXPECT_EQ(msgQNumMsgs(rodaMsgQ) + msgQNumMsgs(spoolQueue), 0) << what << ": a job went to two consumers";
        EXPECT_TRUE(tmpFiles().empty()) << what;
    }
    endSpooler();
}

// RFC 1179 lets a connection bring several jobs, each a control file with
// the data files it names, in any order: each job prints its own data, once,
// and nothing of either stays.  A data file both control files name prints
// for each.
TEST_F(HearTest, EachControlFileOfAConnectionPrintsItsOwnDataFiles)
{
    const std::vector<std::vector<std::string>> orders = {
        {"c1", "d1", "c2", "d2"}, {"d1", "c1", "d2", "c2"}, {"d1", "d2", "c1", "c2"}, {"c1", "c2", "d"}};
    for (const auto& order : orders) {
        const std::string what = ::testing::PrintToString(order);
        sendJob(twoJobs("direct", order));
        std::vector<std::string> log = consume(2);
        std::vector<std::string> data;
        for (const std::string& m : log)
            if (m.rfind("data:", 0) == 0)
                data.push_back(m);
        ASSERT_EQ(data.size(), 2u) << what << ::testing::PrintToString(log);
        const bool shared = order.size() == 3;
        EXPECT_NE(data[0].find("%%Title: first\n"), std::string::npos) << what;
        EXPECT_EQ(data[0].substr(data[0].rfind('\n', data[0].size() - 2) + 1), shared ? "%!shared\n" : "%!first\n")
            << what;
        EXPECT_NE(data[1].find("%%Title: second\n"), std::string::npos) << what;
        EXPECT_EQ(data[1].substr(data[1].rfind('\n', data[1].size() - 2) + 1), shared ? "%!shared\n" : "%!second\n")
            << what;
        EXPECT_EQ(std::count(log.begin(), log.end(), "eoj"), 2) << what;
        EXPECT_TRUE(tmpFiles().empty()) << what << ::testing::PrintToString(tmpFiles());
    }
}

// A burst of lpr, half to direct and half to print, while the interpreter
// and the spooler are busy: the server takes every connection and answers
// lpq meanwhile, the jobs wait in its list, each listed once, and each then
// prints once from the queue it was sent to.
TEST_F(HearTest, ABurstOfLprIsTakenWhileTheConsumersAreBusyAndEachJobPrintsOnce)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    playSpooler(false);
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("burst" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    constexpr int kJobs = 60;
    auto queueOf = [](int i) { return i % 2 ? "print" : "direct"; };
    std::vector<ClientRun> runs(kJobs);
    std::vector<ClientRun> polls;
    std::vector<std::string> listed;
    remote([&] {
        std::atomic<int> done{0};
        std::vector<std::thread> lprs;
        for (int i = 0; i < kJobs; ++i) {
            std::string path = (dir / ("job" + std::to_string(i) + ".ps")).string();
            std::ofstream(path) << "%!job" << i << "\n";
            lprs.emplace_back([&, i, path] {
                runs[std::size_t(i)] = runClient("lpr", queueOf(i), "-J burst" + std::to_string(i) + " " + path);
                ++done;
            });
        }
        // lpq asks all along the burst, a bounded number of times: each
        // lpq takes one of the few hundred privileged source ports, which
        // stay in TIME_WAIT for a minute after it, and a server that
        // answers at once would otherwise be asked until none is left.
        while (done < kJobs && polls.size() < 24)
            polls.push_back(runClient("lpq", "direct", ""));
        for (std::thread& t : lprs)
            t.join();
        for (const char* queue : {"direct", "print"})
            listed.push_back(runClient("lpq", queue, "").output);
    });
    for (int i = 0; i < kJobs; ++i)
        EXPECT_EQ(runs[std::size_t(i)].status, 0) << "lpr " << i << ": " << runs[std::size_t(i)].output;
    EXPECT_FALSE(polls.empty());
    for (const ClientRun& p : polls)
        EXPECT_TRUE(p.status == 0 && (p.output.find("Rank") != std::string::npos ||
                                      p.output.find("no entries") != std::string::npos))
            << "lpq during the burst: " << p.output;
    // Every job waits, listed once in its queue.
    for (std::size_t q = 0; q < listed.size(); ++q) {
        for (int i = int(q); i < kJobs; i += 2) {
            std::string name = " burst" + std::to_string(i) + " ";
            std::size_t at = listed[q].find(name);
            EXPECT_NE(at, std::string::npos) << name << " not listed: " << listed[q];
            if (at != std::string::npos) {
                EXPECT_EQ(listed[q].find(name, at + 1), std::string::npos) << name << " listed twice";
            }
        }
    }

    // The consumers take the jobs: each reaches the consumer of its queue once.
    std::vector<std::vector<int>> got(2);
    int ended = 0;
    ended_ += kJobs;
    waitOnHostFor([&] {
        for (int q = 0; q < 2; ++q) {
            MsgQId queue = q ? spoolQueue : rodaMsgQ;
            BufferPool* pool = q ? spoolPool : rodaBufferPool;
            TaskMsg m;
            while (msgQReceive(queue, &m, sizeof m, NO_WAIT) != ERROR) {
                std::string entry = playConsumer(m, pool);
                std::size_t at = entry.find("%!job");
                if (entry.rfind("data:", 0) == 0 && at != std::string::npos)
                    got[std::size_t(q)].push_back(std::atoi(entry.c_str() + at + 5));
                if (m.type == EndOfJob)
                    ++ended;
            }
        }
        return ended >= kJobs;
    });
    EXPECT_TRUE(waitOnHostFor([this] { return idle_ >= ended_; })) << "a job task did not finish";
    settle();
    for (int q = 0; q < 2; ++q) {
        std::vector<int> want;
        for (int i = q; i < kJobs; i += 2)
            want.push_back(i);
        std::sort(got[std::size_t(q)].begin(), got[std::size_t(q)].end());
        EXPECT_EQ(got[std::size_t(q)], want) << (q ? "print" : "direct");
    }
    EXPECT_TRUE(tmpFiles().empty());
    std::filesystem::remove_all(dir);
    endSpooler();
}

// Ten jobs of ann's to the direct queue while the interpreter is busy: the
// first waits for the interpreter's answer, the second for its listener's
// turn, the others in the server's list.  lprm removes each job it names
// wherever it waits, and nothing of them reaches the interpreter.  The job
// log holds each once, cancelled, but the first: the interpreter had it,
// and its end of the job logs it.
TEST_F(HearTest, LprmRemovesReceivedJobsWhereverTheyWaitAndNoneOfThemPrints)
{
    ASSERT_EQ(jobLogInit(), 0);
    auto job = [](int n) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", n);
        std::string df = std::string("dfA") + number + "h";
        return lpdJob("direct", "Pann\nJjob" + std::to_string(n) + "\nf" + df + "\nU" + df + "\n",
                      std::string("cfA") + number + "h", "%!job" + std::to_string(n) + "\n", df);
    };
    for (int n = 1; n <= 10; ++n)
        sendJob(job(n));
    runUntil([] { return msgQNumMsgs(rodaMsgQ) >= 1 && busy_ >= 2; });
    std::string listing = ask("\003direct\n");
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 11) << listing;
    // At the interpreter's door, at the listener, in the list.
    EXPECT_EQ(ask("\005direct ann 5 2 1\n"), "Job 1 dequeued\nJob 2 dequeued\nJob 5 dequeued\n");
    listing = ask("\003direct\n");
    for (int n : {1, 2, 5})
        EXPECT_EQ(listing.find(" job" + std::to_string(n) + " "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" job3 "), std::string::npos) << listing;
    // Everybody's, from the controller's own host.
    EXPECT_EQ(ask("\005direct root all\n"),
              "Job 3 dequeued\nJob 4 dequeued\nJob 6 dequeued\nJob 7 dequeued\nJob 8 dequeued\nJob 9 dequeued\nJob 10 dequeued\n");
    EXPECT_EQ(ask("\003direct\n"), "no entries\n");
    // The interpreter answers: the first job is cancelled before any data.
    std::vector<std::string> log = playUntil(rodaMsgQ, rodaBufferPool, [](const TaskMsg*) { return idle_ >= busy_; });
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"new", "cancel"}));
    EXPECT_TRUE(tmpFiles().empty());
    std::map<std::string, int> times;
    for (const JobLogRecord& r : logged()) {
        times[r.document] += 1;
        EXPECT_STREQ(r.status, "Cancelled") << r.document;
        EXPECT_STREQ(r.user, "ann") << r.document;
    }
    std::map<std::string, int> once;
    for (int n = 2; n <= 10; ++n)
        once["job" + std::to_string(n)] = 1;
    EXPECT_EQ(times, once);
    // The next job prints.
    sendJob(job(11));
    log = consume(1);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].substr(log[1].size() - 8), "%!job11\n");
}

// A direct job whose job task waits for the interpreter, busy with a job
// from elsewhere (the despooler's, say): lprm ends it there, before the
// interpreter ever had it, and the job log keeps it, cancelled, once.
TEST_F(HearTest, ADirectJobRemovedWhileItWaitsForTheInterpreterIsLoggedCancelled)
{
    ASSERT_EQ(jobLogInit(), 0);
    MsgQId interpreter = 0;
    BufferPool* pool = nullptr;
    ASSERT_EQ(rodaGetResource(&interpreter, &pool), 0); // another job has it
    sendJob(lpdJob("direct", "Pann\nJwaiting\nfdfA007h\nUdfA007h\n", "cfA007h", "%!waiting\n", "dfA007h"));
    runUntil([] { return busy_ >= 1; });
    const int number = numberListed(ask("\003direct\n"), "waiting");
    ASSERT_GE(number, 0);
    EXPECT_EQ(ask("\005direct ann\n"), "Job " + std::to_string(number) + " dequeued\n");
    // Its task looks again for the interpreter on the clock, and ends it.
    EXPECT_TRUE(tickAsTimerUntil([] { return idle_ >= 1; }, 100 * kPumpRetryTicks));
    settle();
    rodaFreeResource();
    EXPECT_EQ(msgQNumMsgs(rodaMsgQ), 0) << "nothing of it reached the interpreter";
    std::vector<JobLogRecord> records = logged();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].document, "waiting");
    EXPECT_STREQ(records[0].user, "ann");
    EXPECT_STREQ(records[0].status, "Cancelled");
    EXPECT_EQ(ask("\003direct\n"), "no entries\n");
}

TEST_F(HearTest, OfflineHoldsNewJobsUntilOnline)
{
    // Offline as the controller goes there: the semaphore, then the
    // network services.
    semTake(online_, WAIT_FOREVER);
    orvNetworkOffline();
    Client* client = nullptr;
    remote([&] {
        client = new Client;
        client->send("\002direct\n\0037 dfA1h\n%!held\n" + std::string(1, '\0') +
                     "\00219 cfA1h\nPann\nfdfA1h\nUdfA1h\n" + std::string(1, '\0'));
        client->finish();
    });
    // The listener comes back from the host with the connection; then every
    // task waits on the kernel (the clock stands still): had it gone on with
    // the job, the job would have reached the interpreter or the disk.
    ASSERT_TRUE(waitOnHostFor([] {
        settle();
        return kernelTasksOnHost() == 0;
    }));
    EXPECT_EQ(msgQNumMsgs(rodaMsgQ), 0) << "a job started while offline";
    EXPECT_EQ(tmpFiles().size(), 0u) << "a job was taken in while offline";

    orvNetworkOnline();
    semGive(online_);
    std::vector<std::string> log = consume(1);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "new");
    EXPECT_EQ(log[1], "data:%!PS-Adobe-2.0\n%%Title: \n%%For: ann\n%%EndComments\n%!held\n");
    EXPECT_EQ(log.back(), "eoj");
    std::string answers;
    remote([&] { answers = client->rest(); });
    delete client;
    EXPECT_EQ(answers, std::string(5, '\0')) << "the job line and both files were acknowledged";
}

TEST_F(HearTest, GoingOfflineDuringATransferLetsItFinish)
{
    std::string job = lpdJob("direct", "Pann\nfdfA1h\nUdfA1h\n", "cfA1h", "%!during\n", "dfA1h");
    Client* client = nullptr;
    std::string answers;
    remote([&] {
        client = new Client;
        client->send(job.substr(0, 10));
        // The job line's acknowledgement: "tcplisten" is reading the
        // connection.
        char ack = 1;
        if (::recv(client->fd, &ack, 1, 0) == 1)
            answers += ack;
    });
    EXPECT_EQ(answers, std::string(1, '\0')) << "the job line was not acknowledged";
    semTake(online_, WAIT_FOREVER);
    orvNetworkOffline();
    remote([&] {
        client->send(job.substr(10));
        client->finish();
        answers += client->rest();
    });
    delete client;
    EXPECT_EQ(answers, std::string(5, '\0')) << "the transfer was served to its end";
    orvNetworkOnline();
    semGive(online_);
    std::vector<std::string> log = consume(1);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].substr(log[1].size() - 9), "%!during\n");
    EXPECT_TRUE(tmpFiles().empty());
}

} // namespace

namespace {

// Queued jobs end to end: the real spooler behind the print queue, the
// despooler replaying to the interpreter (played by the test), and the job
// end moving the job to the printed queue.
class SpoolEndToEndTest : public HearTest {
protected:
    std::uint64_t capacity() const override { return 64ull << 20; }
    void prepareDisk() override
    {
        put("initdict", std::string(kDictionary) + "3PSQUEUEDIR=/scsi0/spool/lpq3\n3QUEUETYPE=printed\n");
        put("spool/passwd", "");
        put("spool/psheader.ps", "%!PS header\n");
        put("tmp/.keep", "");
    }
    void SetUp() override
    {
        HearTest::SetUp();
        ASSERT_EQ(S_ForceBrainAvailUpdate(), 0);
        netmiscSetLending(ConsumerSpooler, {spoolerGetResource, spoolerFreeResource});
        destroyInit();
    }
    void TearDown() override
    {
        TaskId t = taskNameToId("dequeue");
        if (t != ERROR)
            taskDelete(t);
        despoolerReset();
        spoolerReset();
        destroyReset();
        HearTest::TearDown();
    }
    // Lets the tasks work, stepping the clock, until done() (minutes of
    // host time only guard against a hang).
    template <class Done>
    static void workUntil(Done done)
    {
        const HangGuard giveUp;
        while (!done() && !giveUp.expired()) {
            {
                HostWait wait;
                ::usleep(1000);
            }
            taskDelay(0);
            kernelClockStep(1);
        }
    }
};

TEST_F(SpoolEndToEndTest, AnLprJobOfTwoDocumentsIsSpooledReplayedAndEndsInThePrintedQueue)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("spool" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string one = (dir / "one.ps").string(), two = (dir / "two.ps").string();
    std::ofstream(one) << "%!PS\n(first) print\n";
    std::ofstream(two) << "%!PS\n(second) print\n";
    ClientRun run;
    remote([&] { run = runClient("lpr", "print", one + " " + two); });
    EXPECT_EQ(run.status, 0) << run.output;
    auto jobs = [](int queue) {
        std::vector<int> out;
        for (int j = PQMGetHead(queue); j >= 0 && out.size() < 10; j = PQMGetNextJob(j))
            out.push_back(j);
        return out;
    };
    workUntil([&] { return jobs(1).size() == 1 && taskNameToId("spool0") == ERROR; });
    ASSERT_EQ(jobs(1).size(), 1u) << "the job was not spooled";
    int job = jobs(1)[0];
    PQMJobInfo info;
    ASSERT_EQ(PQMGetJobInfo(job, &info), 0);
    EXPECT_EQ(info.subFiles, 2);

    // The despooler replays it; the test plays the interpreter.
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    std::vector<std::string> log;
    std::int32_t word = 0;
    std::string replayed;
    workUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == NewJob) {
                word = m.c;
                // Out of its queue and not yet begun by the interpreter.
                replayed = ask("\003print\n");
            }
            log.push_back(playConsumer(m, rodaBufferPool));
            if (m.type == EndOfJob)
                return true;
        }
        return false;
    });
    ASSERT_EQ(log.size(), 8u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "new");
    EXPECT_EQ(jobWordKind(word), JobDespooler);
    EXPECT_EQ(jobWordNumber(word), job);
    EXPECT_EQ(log[1].substr(log[1].size() - 14), "%%EndComments\n") << "the first document's header alone";
    EXPECT_EQ(log[2], "data:%!PS\n(first) print\n");
    EXPECT_EQ(log[3], "end of document");
    EXPECT_EQ(log[4], "break");
    EXPECT_NE(log[5].find("%%EndComments\n%!PS\n(second) print\n"), std::string::npos) << log[5];
    EXPECT_EQ(log[6], "end of document");
    EXPECT_EQ(log[7], "eoj");
    EXPECT_TRUE(jobs(1).empty()) << "the job left its queue for the replay";
    char number[16];
    std::snprintf(number, sizeof number, " %04d ", job);
    EXPECT_EQ(replayed.find("\n1st "), replayed.find('\n')) << "listed, ranked, while it waits: " << replayed;
    EXPECT_NE(replayed.find(number), std::string::npos) << replayed;
    EXPECT_EQ(std::count(replayed.begin(), replayed.end(), '\n'), 2) << replayed;

    // The interpreter host reports the job it runs; the job log its end.
    destroy_RememberJob(501, jobWordNumber(word));
    S_JobLogDoCommand(501, kJobLogFinished, "");
    EXPECT_EQ(jobs(3), std::vector<int>{job});
    std::filesystem::remove_all(dir);
}

// lprm of a queued job the despooler has taken out of its queue, before the
// interpreter has begun it (the interpreter may still be busy with another
// job): it is answered as removed, and the despooler cancels it at the
// interpreter, which gets nothing more of it.
TEST_F(SpoolEndToEndTest, AJobTheDespoolerTookIsRemovedBeforeTheInterpreterBeginsIt)
{
    if (!haveClients())
        GTEST_SKIP() << "lpr, lpq, lprm or /etc/printcap missing";
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("taken" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string one = (dir / "one.ps").string();
    std::ofstream(one) << "%!PS\n(never) print\n";
    ClientRun run;
    remote([&] { run = runClient("lpr", "print", one); });
    EXPECT_EQ(run.status, 0) << run.output;
    workUntil([&] { return PQMGetHead(1) >= 0 && taskNameToId("spool0") == ERROR; });
    const int job = PQMGetHead(1);
    ASSERT_GE(job, 0) << "the job was not spooled";
    taskSpawn("dequeue", 100, VX_FP_TASK, 15000, [] { despooler_main(); });
    std::vector<std::string> log;
    std::string removal;
    workUntil([&] {
        TaskMsg m;
        while (msgQReceive(rodaMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
            if (m.type == NewJob)
                removal = ask("\005print root all\n");
            log.push_back(playConsumer(m, rodaBufferPool));
            if (m.type == Cancel || m.type == EndOfJob)
                return true;
        }
        return false;
    });
    EXPECT_NE(removal.find("dequeued"), std::string::npos) << "lprm answered: " << removal;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "new");
    EXPECT_EQ(log.back(), "cancel") << ::testing::PrintToString(log);
    for (const std::string& entry : log)
        EXPECT_EQ(entry.find("never"), std::string::npos) << "data of the removed job reached the interpreter";
    // The interpreter never began it: the despooler's end leaves it as an
    // aborted job leaves, for the printed queue.
    workUntil([] { return dqJobTaken() < 0; });
    EXPECT_EQ(PQMGetHead(3), job) << "the cancelled job is not in the printed queue";
    EXPECT_EQ(PQMJobIsTaken(job), 0);
    std::filesystem::remove_all(dir);
}

// The disk as a crash right after the spooler committed a job would leave
// it: the files received, and the mark not yet gone.
std::vector<std::pair<std::string, std::string>> atCommit;
std::string tmpFolder;
void crashAtCommit(MsgQId notify)
{
    atCommit.clear();
    for (const auto& e : std::filesystem::directory_iterator(tmpFolder)) {
        std::ifstream f(e.path(), std::ios::binary);
        atCommit.emplace_back(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(f), {}));
    }
    lpdJobSpooled(notify);
}

// The spooler tells the server the queue manager's job it commits an LPD
// job as: a crash right after the commit leaves a mark the next start
// knows for a job in its queue, and the job goes to its queue only once.
TEST_F(SpoolEndToEndTest, AJobCommittedBeforeACrashIsNotSpooledAgain)
{
    tmpFolder = host("tmp");
    spoolerSetAppendingHook(lpdJobSpooling);
    spoolerSetAppendedHook(crashAtCommit);
    sendJob(lpdJob("print", "Pann\nJonce\nldfA007host\n", "cfA007host", "%!once\n", "dfA007host"));
    workUntil([&] { return PQMGetHead(1) >= 0 && taskNameToId("spool0") == ERROR && tmpFiles().size() == 1; });
    spoolerSetAppendingHook(nullptr);
    spoolerSetAppendedHook(nullptr);
    int job = PQMGetHead(1);
    ASSERT_GE(job, 0) << "the job was not spooled";
    EXPECT_EQ(tmpFiles(), std::vector<std::string>{".keep"}) << "its files go once it is spooled";
    std::string mark;
    for (const auto& [name, text] : atCommit) {
        if (name.find('.') != std::string::npos && name != ".keep")
            mark = text;
        put("tmp/" + name, text);
    }
    EXPECT_NE(mark.find("\ns " + std::to_string(job) + " "), std::string::npos) << mark;
    unsigned lastTag = 0;
    std::vector<LpdJobNode*> kept = lpdKeptJobsAtStart(&lastTag);
    EXPECT_TRUE(kept.empty()) << "the job would be spooled twice";
    for (LpdJobNode* node : kept)
        delete node;
    EXPECT_EQ(tmpFiles(), std::vector<std::string>{".keep"});
    EXPECT_EQ(PQMGetHead(1), job);
    EXPECT_EQ(PQMGetNextJob(job), -1);
}

// lprm all from a client while the spooler (the real one, with the
// server's hooks as the start installs them) puts received jobs into their
// queue: each job is either answered as removed and goes from the queue
// and the listing, or is not answered and stays there, listed once; and a
// job whose client was done before the removal came is removed, wherever
// it was then (received, on its way into the queue, or in it).  The
// removal meets the spooler's append at a different step under each seed
// of the kernel's schedule.
TEST_F(SpoolEndToEndTest, ARemovalWhileTheSpoolerAppendsAnswersExactlyForTheJobsThatGo)
{
    spoolerSetAppendingHook(lpdJobSpooling);
    spoolerSetAppendedHook(lpdJobSpooled);
    struct Unhook {
        ~Unhook()
        {
            spoolerSetAppendingHook(nullptr);
            spoolerSetAppendedHook(nullptr);
        }
    } unhook;
    constexpr int kJobs = 4;
    std::atomic<int> sent{0};
    std::array<std::atomic<bool>, kJobs + 1> done{};
    std::vector<std::thread> clients;
    for (int n = 1; n <= kJobs; ++n)
        clients.emplace_back([&sent, &done, n] {
            const std::string id = std::to_string(100 + n);
            Client c;
            c.send(lpdJob("print", "Pann\nJjob" + id + "\nldfA" + id + "host\n", "cfA" + id + "host",
                          "%!PS\n(" + id + ") print\n", "dfA" + id + "host"));
            c.finish();
            c.rest();
            done[n] = true;
            ++sent;
        });
    // The removal comes once the spooler is at work.
    workUntil([&] { return taskNameToId("spool0") != ERROR || sent == kJobs; });
    std::set<std::string> doneBefore;
    for (int n = 1; n <= kJobs; ++n)
        if (done[n])
            doneBefore.insert("job" + std::to_string(100 + n));
    std::string removal;
    std::atomic<bool> answered{false};
    clients.emplace_back([&] {
        Client c;
        c.send("\005print root all\n");
        c.finish();
        removal = c.rest();
        answered = true;
    });
    workUntil([&] { return answered && sent == kJobs && taskNameToId("spool0") == ERROR && tmpFiles().size() == 1; });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(tmpFiles(), std::vector<std::string>{".keep"});
    std::vector<int> queued;
    for (int j = PQMGetHead(1); j >= 0 && queued.size() <= kJobs; j = PQMGetNextJob(j))
        queued.push_back(j);
    std::set<int> removed;
    for (std::size_t at = 0, nl; (nl = removal.find('\n', at)) != std::string::npos; at = nl + 1) {
        int number = 0;
        char word[16] = {};
        if (std::sscanf(removal.substr(at, nl - at).c_str(), "Job %d %15s", &number, word) == 2 &&
            std::string(word) == "dequeued") {
            EXPECT_TRUE(removed.insert(number).second) << "answered twice: " << removal;
        }
    }
    EXPECT_EQ(removed.size() + queued.size(), std::size_t(kJobs))
        << "answered: " << removal << "queued: " << ::testing::PrintToString(queued);
    const std::string listing = ask("\003print\n");
    for (int job : queued) {
        EXPECT_FALSE(removed.count(job)) << "job " << job << " was answered as removed and stays queued";
        PQMJobInfo info;
        ASSERT_EQ(PQMGetJobInfo(job, &info), 0);
        EXPECT_FALSE(doneBefore.count(info.job)) << info.job << " was sent before the removal came and stays";
        char number[16];
        std::snprintf(number, sizeof number, "%04d", job);
        EXPECT_EQ(linesWith(listing, number), 1u) << listing;
    }
    if (queued.empty()) {
        EXPECT_EQ(listing, "no entries\n");
    }
}

// The hold queue with its listener: its jobs are spooled and stay.
class SpoolHoldTest : public SpoolEndToEndTest {
protected:
    void prepareDisk() override
    {
        SpoolEndToEndTest::prepareDisk();
        put("initdict", std::string(kDictionary) + "2RTCPQNAME=hold\n3PSQUEUEDIR=/scsi0/spool/lpq3\n3QUEUETYPE=printed\n");
    }
    void SetUp() override
    {
        SpoolEndToEndTest::SetUp();
        taskSpawn("tcpl2", 100, 0, 0, [] { hear_TCP_main(2, 0); });
        semTake(ready_, WAIT_FOREVER);
        settle();
    }
};

// Two jobs in one connection to the hold queue: each is spooled, with its
// own name and data, and nothing of them stays in the temporary folder.
TEST_F(SpoolHoldTest, EachControlFileOfAConnectionIsQueuedWithItsOwnData)
{
    sendJob(twoJobs("hold", {"d1", "c1", "d2", "c2"}));
    workUntil([&] { return idle_ >= 2 && taskNameToId("spool0") == ERROR; });
    std::vector<std::string> names;
    for (int j = PQMGetHead(2); j >= 0 && names.size() < 10; j = PQMGetNextJob(j)) {
        PQMJobInfo info;
        ASSERT_EQ(PQMGetJobInfo(j, &info), 0);
        names.emplace_back(info.job);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(tmpFiles(), std::vector<std::string>{".keep"});
}

} // namespace
} // namespace lpdTest
