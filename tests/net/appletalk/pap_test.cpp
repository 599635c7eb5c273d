// PAP servers and connections through the library, with the peer as a
// workstation: names, status, connections by arbitration, job data read a
// flow quantum at a time, back-channel writes, the idle time-out and both
// ways of closing.
#include "server/hearAtalk.h"
#include "server/hearTcp.h"
#include "sessionFixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/service/bufferLib.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "server/netmisc.h"
#include "server/queryServer.h"
#include "server/speak.h"
#include "server/spooler.h"
#include "platform/memPart.h"

namespace papTest {
namespace {

using PapNameTest = AtalkSessionTest;

// Starts a server on a task, answering the controller's name lookups for
// every name in taken.
TEST_F(PapNameTest, ATakenNameGetsASuffix)
{
    struct Case {
        std::string name, registered;
    } cases[] = {
        {"ZTE_Direct", "ZTE_Direct-01"},
        {std::string(30, 'N'), std::string(29, 'N') + "-01"},
    };
    for (const Case& c : cases) {
        char out[40] = {};
        auto job = onTask([&] { return PAPInitServer(c.name.c_str(), "LaserWriter", out); });
        for (int p = 0; p < 60 && !job->done; ++p) {
            for (const NbpSeen& n : nbpSent()) {
                if (text(n.tuples[0].object) != c.name)
                    continue;
                Bytes reply = {0x31, static_cast<unsigned char>(n.id)};
                Bytes t = nbpTuple(me_.net, kPeerNode, 0x81, 1, c.name, "LaserWriter", "*");
                reply.insert(reply.end(), t.begin(), t.end());
                fromPeer(2, 2, 2, reply);
            }
            periods(1);
        }
        ASSERT_TRUE(job->done);
        EXPECT_GE(job->rc, 0);
        EXPECT_EQ(std::string(out), c.registered);
    }
}

TEST_F(PapNameTest, AStatusForANameNoOneAnswersFailsAfterFiveLookups)
{
    static unsigned char entity[kPapEntitySize], status[kPapStatusBuffer];
    static int st;
    NBPSetEntity(entity, "Nobody", "LaserWriter", "*");
    auto job = onTask([] { return PAPStatus(entity, nullptr, status, &st); });
    int lookups = 0;
    for (int p = 0; p < 40 && !job->done; ++p) {
        lookups += static_cast<int>(nbpSent().size());
        periods(1);
    }
    ASSERT_TRUE(job->done);
    EXPECT_EQ(job->rc, kAtNameNotFound);
    EXPECT_EQ(st, kAtNameNotFound);
    EXPECT_EQ(lookups, 5);
    EXPECT_EQ(text(status + 4), "status: looking for printer");
    int other = 0;
    EXPECT_EQ(PAPCancel(&other), kAtPapNoConnection);
}

TEST_F(PapNameTest, AnOpenToAnAddressAsksAtOnceAndAgainWhileThePrinterIsBusy)
{
    static unsigned char status[kPapStatusBuffer];
    static int st, connection;
    static AtalkAddress printer;
    printer = AtalkAddress{me_.net, static_cast<std::uint8_t>(kPeerNode), 0x81};
    auto job = onTask([] { return PAPOpen(&connection, nullptr, &printer, 8, status, &st); });
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u) << "no name lookup first";
    EXPECT_EQ(out[0].h.dstSocket, 0x81);
    EXPECT_EQ(out[0].control & 0x20, 0x20u);
    unsigned id = out[0].user[0];
    EXPECT_EQ(id, 9u) << "ids from 9: analysers read 1 to 8 as a session protocol's";
    EXPECT_EQ(out[0].user[1], 1);
    ASSERT_EQ(out[0].data.size(), 4u);
    EXPECT_EQ(out[0].data[1], 8);
    EXPECT_EQ(out[0].data[2] << 8 | out[0].data[3], 1) << "the first wait time";
    Bytes busy = {0x81, 8, 0xFF, 0xFF};
    Bytes idle = pascal("status: busy");
    busy.insert(busy.end(), idle.begin(), idle.end());
    atpFromPeer(out[0].h.srcSocket, 0x81, 0xB0, 0, out[0].tid, {static_cast<unsigned char>(id), 2, 0, 0}, busy);
    sent(); // the release
    periods(3);
    EXPECT_TRUE(atpSent().empty());
    periods(1);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u) << "asked again four periods on";
    EXPECT_EQ(out[0].data[2] << 8 | out[0].data[3], 3);
    Bytes accept = {0x84, 4, 0, 0};
    accept.insert(accept.end(), idle.begin(), idle.end());
    atpFromPeer(out[0].h.srcSocket, 0x81, 0xB0, 0, out[0].tid, {static_cast<unsigned char>(id), 2, 0, 0}, accept);
    ASSERT_TRUE(finish(job, 1));
    EXPECT_EQ(job->rc, 0);
    EXPECT_EQ(connection, static_cast<int>(id));
    EXPECT_EQ(PAPWriteLimit(connection), 4 * 512) << "the printer's flow quantum";
    EXPECT_EQ(text(status + 4), "status: busy");
}

class PapTest : public AtalkSessionTest {
protected:
    void SetUp() override
    {
        AtalkSessionTest::SetUp();
        // The listeners' and back channels' state of an earlier kernel.
        hearReset();
        hearAtalkReset();
        speakReset();
        auto job = onTask([this] { return PAPInitServer("ZTE_Direct", "LaserWriter", nullptr); });
        ASSERT_TRUE(finish(job, 30));
        ASSERT_EQ(job->rc, 0);
        sent(); // the name's probes
        // The peer finds the server's socket by its name.
        Bytes q = {0x21, 7};
        Bytes t = nbpTuple(me_.net, kPeerNode, 0x85, 0, "=", "LaserWriter", "*");
        q.insert(q.end(), t.begin(), t.end());
        fromPeer(2, 0x85, 2, q);
        auto replies = nbpSent();
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replies[0].count, 1u);
        EXPECT_EQ(text(replies[0].tuples[0].object), "ZTE_Direct");
        server_ = replies[0].tuples[0].socket;
    }

    void openConn(unsigned fromSocket, unsigned id, unsigned wait, unsigned tid, unsigned quantum = 8)
    {
        Bytes data = {static_cast<unsigned char>(fromSocket), static_cast<unsigned char>(quantum)};
        put16(data, wait);
        atpFromPeer(server_, fromSocket, 0x60, 1, tid, {static_cast<unsigned char>(id), 1, 0, 0}, data);
    }

    // A connection accepted from the peer's socket 0x82 with id 9 (or the
    // socket and id given); the connection number.
    int connect(unsigned quantum = 8, unsigned socket = 0x82, unsigned id = 9)
    {
        auto listen = onTask([] { return PAPStartListen(0, 0); });
        openConn(socket, id, 0, tid_++, quantum);
        periods(4);
        EXPECT_TRUE(listen->done);
        EXPECT_EQ(listen->rc, 0);
        auto out = atpSent();
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1)
            return -1;
        EXPECT_EQ(out[0].user, (User{static_cast<unsigned char>(id), 2, 0, 0}));
        conn_ = out[0].data[0];
        return PAPCheckNextJob(0);
    }

    // The listener's job task for the connection (of queue 0, the direct
    // one, or the queue given).
    std::shared_ptr<Job> handleJob(int job, int queue = 0)
    {
        return onTask([job, queue] {
            hearHandleJob(0, job, queue);
            return 0;
        });
    }

    // A read of the whole buffer (filled with '#' first) on a task of its
    // own.
    std::shared_ptr<Job> startRead(int job)
    {
        std::memset(buffer_, '#', sizeof buffer_);
        length_ = sizeof buffer_;
        return onTask([job] { return PAPRead(job, buffer_, &length_, &eof_, &status_); });
    }

    unsigned server_ = 0;
    unsigned conn_ = 0; // the connection's socket
    unsigned tid_ = 30;
    static inline char buffer_[4096];
    static inline int length_ = 0, eof_ = 0, status_ = 0;
};

TEST_F(PapTest, TheLongestWaitingOpenWinsAndTheOtherHearsBusy)
{
    auto listen = onTask([] { return PAPStartListen(0, 0); });
    EXPECT_EQ(PAPCheckNextJob(0), -2) << "still listening";
    openConn(0x81, 5, 5, 1);
    periods(1);
    openConn(0x82, 9, 9, 2);
    periods(2);
    EXPECT_FALSE(listen->done);
    EXPECT_TRUE(atpSent().empty());
    periods(1);
    ASSERT_TRUE(listen->done);
    EXPECT_EQ(listen->rc, 0);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].h.dstSocket, 0x82);
    EXPECT_EQ(out[0].tid, 2u);
    EXPECT_EQ(out[0].control & 0xF0, 0xB0u) << "exactly-once, end of message";
    EXPECT_EQ(out[0].user, (User{9, 2, 0, 0}));
    ASSERT_GE(out[0].data.size(), 4u);
    EXPECT_EQ(out[0].data[1], 8);
    EXPECT_EQ(out[0].data[2] << 8 | out[0].data[3], 0);
    int job = PAPCheckNextJob(0);
    EXPECT_GE(job, 1);
    EXPECT_EQ(PAPCheckNextJob(0), -3) << "being taken over";

    // The other one's retransmission: the printer is busy, with its status.
    EXPECT_EQ(PAPNewStatus(0, "status: offline"), 0);
    openConn(0x81, 5, 5, 1);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].h.dstSocket, 0x81);
    EXPECT_EQ(out[0].user, (User{5, 2, 0, 0}));
    ASSERT_GE(out[0].data.size(), 5u);
    EXPECT_EQ(out[0].data[2] << 8 | out[0].data[3], 0xFFFF);
    EXPECT_EQ(text(out[0].data.data() + 4), "status: offline");
}

TEST_F(PapTest, StatusRequestsAndOddPacketsLeaveTheServerListening)
{
    // An OpenConn carrying more than its eight bytes, an unknown function.
    atpFromPeer(server_, 0x83, 0x40, 1, 3, {4, 1, 0, 0}, Bytes(12, 0));
    atpFromPeer(server_, 0x83, 0x40, 1, 4, {4, 77, 0, 0}, {});
    sent();
    atpFromPeer(server_, 0x83, 0x40, 1, 5, {0, 8, 0, 0});
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{0, 9, 0, 0}));
    EXPECT_EQ(out[0].control, 0x90u);
    ASSERT_EQ(out[0].data.size(), 4u + 1 + 12);
    EXPECT_EQ(text(out[0].data.data() + 4), "status: idle");
}

TEST_F(PapTest, JobDataIsReadAQuantumAtATimeWithinTheCallersBuffer)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static char buffer[4096 + 16];
    std::memset(buffer, '#', sizeof buffer);
    static int length, eof, status;
    length = 4096;
    auto read = onTask([job] { return PAPRead(job, buffer, &length, &eof, &status); });
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    const AtpSeen q = out[0];
    EXPECT_EQ(q.control, 0x62u) << "exactly-once, release timer 2";
    EXPECT_EQ(q.bitmap, 0xFFu);
    EXPECT_EQ(q.user, (User{9, 3, 0, 1}));
    EXPECT_EQ(q.h.dstSocket, 0x82);
    EXPECT_EQ(status, 1);
    // Retransmitted every 20 periods while no Data comes.
    periods(20);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tid, q.tid);
    atpFromPeer(q.h.srcSocket, 0x82, 0xB0, 0, q.tid, {9, 4, 1, 0}, {'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(finish(read, 1));
    EXPECT_EQ(read->rc, 0);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].function(), 0xC0u) << "released";

    // A read into 300 bytes asks for one packet and stays inside them.
    length = 300;
    read = onTask([job] { return PAPRead(job, buffer, &length, &eof, &status); });
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bitmap, 0x01u);
    EXPECT_EQ(out[0].user, (User{9, 3, 0, 2}));
    atpFromPeer(out[0].h.srcSocket, 0x82, 0xB0, 0, out[0].tid, {9, 4, 0, 0}, Bytes(512, 'x'));
    ASSERT_TRUE(finish(read, 1));
    EXPECT_EQ(length, 300);
    EXPECT_EQ(buffer[300], '#');
}

// Packets that name the connection wrongly are strays, however well they
// fit the transaction: a Data packet with another connection's id or
// another function, and requests to the connection's socket from another
// node or with another id.  The read takes the peer's own packets, the
// write answers the peer's own SendData, and the close ends on the peer's
// own answer.
TEST_F(PapTest, PacketsNamingTheConnectionWronglyAreStrays)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static int wstatus;
    auto read = startRead(job);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    const AtpSeen q = out[0];
    ASSERT_EQ(q.user, (User{9, 3, 0, 1}));
    const Bytes evil = {'e', 'v', 'i', 'l'};
    // The last packet, end of message, as the peer would send it: but for
    // another connection, or not Data, or from another node.
    atpFromPeer(q.h.srcSocket, 0x82, 0xB0, 1, q.tid, {7, 4, 1, 0}, evil);
    atpFromPeer(q.h.srcSocket, 0x82, 0xB0, 1, q.tid, {9, 9, 1, 0}, evil);
    fromPeer(q.h.srcSocket, 0x82, 3, atpPacket(0xB0, 1, q.tid, {9, 4, 1, 0}, evil), kPeerNode + 1);
    periods(1);
    EXPECT_FALSE(read->done);
    atpFromPeer(q.h.srcSocket, 0x82, 0xA0, 0, q.tid, {9, 4, 1, 0}, Bytes(512, 'a'));
    EXPECT_FALSE(read->done);
    atpFromPeer(q.h.srcSocket, 0x82, 0xB0, 1, q.tid, {9, 4, 1, 0}, {'e', 'n', 'd'});
    ASSERT_TRUE(finish(read, 1)) << "the peer's last packet was taken for a duplicate";
    EXPECT_EQ(read->rc, 0);
    EXPECT_EQ(length_, 515);
    EXPECT_EQ(eof_, 1);
    EXPECT_EQ(std::string(buffer_, 512), std::string(512, 'a'));
    EXPECT_EQ(std::string(buffer_ + 512, 3), "end");
    atpSent(); // the release

    // A CloseConn from another node or with another id closes nothing, and
    // a SendData with another id takes no data.
    fromPeer(conn_, 0x82, 3, atpPacket(0x40, 0, 40, {9, 6, 0, 0}), kPeerNode + 1);
    atpFromPeer(conn_, 0x82, 0x40, 0, 41, {7, 6, 0, 0});
    EXPECT_TRUE(atpSent().empty()) << "no CloseConnReply";
    auto write = onTask([job] { return PAPWrite(job, "ok", 2, 0, &wstatus); });
    atpFromPeer(conn_, 0x82, 0x62, 0xFF, 42, {7, 3, 0, 1});
    fromPeer(conn_, 0x82, 3, atpPacket(0x62, 0xFF, 43, {9, 3, 0, 1}), kPeerNode + 1);
    EXPECT_TRUE(atpSent().empty()) << "no Data for a stray";
    atpFromPeer(conn_, 0x82, 0x62, 0xFF, 44, {9, 3, 0, 1});
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tid, 44u);
    EXPECT_EQ(out[0].user, (User{9, 4, 0, 0}));
    atpFromPeer(conn_, 0x82, 0xC0, 0, 44, {});
    ASSERT_TRUE(finish(write, 1));
    EXPECT_EQ(write->rc, 0);

    // The close waits for the peer's CloseConnReply.
    auto close = onTask([job] { return PAPClose(job); });
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 6, 0, 0}));
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {7, 7, 0, 0});
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {9, 4, 0, 0});
    EXPECT_FALSE(close->done);
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {9, 7, 0, 0});
    ASSERT_TRUE(finish(close, 1));
    EXPECT_EQ(close->rc, 0);
}

// A Data packet that comes before the peer's own and is not of its
// answer is no part of the job: one past the peer's last packet (end of
// message at sequence 0), one from another socket, node or connection, of
// another transaction.
TEST_F(PapTest, ForgedDataBeforeThePeersOwnIsNoPartOfTheJob)
{
    int job = connect();
    ASSERT_GE(job, 1);
    struct Forged {
        const char* name;
        unsigned node, socket, seq, control, id;
        int tidOffset;
    } cases[] = {
        {"sequence 1 without end of message", kPeerNode, 0x82, 1, 0xA0, 9, 0},
        {"sequence 1 with end of message", kPeerNode, 0x82, 1, 0xB0, 9, 0},
        {"another socket", kPeerNode, 0x90, 0, 0xB0, 9, 0},
        {"another node", kPeerNode + 1, 0x82, 0, 0xB0, 9, 0},
        {"another connection", kPeerNode, 0x82, 0, 0xB0, 7, 0},
        {"another transaction", kPeerNode, 0x82, 0, 0xB0, 9, 1},
    };
    for (const Forged& f : cases) {
        SCOPED_TRACE(f.name);
        auto read = startRead(job);
        auto out = atpSent();
        ASSERT_EQ(out.size(), 1u);
        const AtpSeen q = out[0];
        EXPECT_EQ(q.h.srcSocket, conn_) << "sent from the connection's socket";
        fromPeer(q.h.srcSocket, f.socket, 3,
                 atpPacket(f.control, f.seq, q.tid + f.tidOffset, {static_cast<unsigned char>(f.id), 4, 0, 0},
                           Bytes(512, 'e')),
                 f.node);
        atpFromPeer(q.h.srcSocket, 0x82, 0xB0, 0, q.tid, {9, 4, 1, 0}, {'g', 'o', 'o', 'd'});
        ASSERT_TRUE(finish(read, 1));
        EXPECT_EQ(read->rc, 0);
        EXPECT_EQ(length_, 4);
        EXPECT_EQ(eof_, 1);
        EXPECT_EQ(std::string(buffer_, 4), "good");
        EXPECT_EQ(buffer_[4], '#');
        atpSent(); // the release
    }
}

// The peer's requests count only from its own socket with its connection
// id: a CloseConn, SendData or Tickle from another socket of its node (or
// another node, or with another id) neither ends the connection, takes the
// back channel's data, nor keeps the connection alive.
TEST_F(PapTest, RequestsCountOnlyFromThePeersOwnSocket)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static int wstatus;
    auto write = onTask([job] { return PAPWrite(job, "ok", 2, 0, &wstatus); });
    struct Forged {
        const char* name;
        unsigned node, socket, id;
    } cases[] = {
        {"another socket", kPeerNode, 0x90, 9},
        {"another node", kPeerNode + 1, 0x82, 9},
        {"another id", kPeerNode, 0x82, 7},
    };
    unsigned tid = 60;
    auto forge = [&](int function) {
        for (const Forged& f : cases) {
            SCOPED_TRACE(f.name);
            const unsigned char control = function == 3 ? 0x62 : 0x40;
            fromPeer(conn_, f.socket, 3,
                     atpPacket(control, 0xFF, tid++,
                               {static_cast<unsigned char>(f.id), static_cast<unsigned char>(function), 0, 1}),
                     f.node);
            for (const AtpSeen& a : atpSent())
                EXPECT_EQ(a.user[1], 5) << "nothing but this side's tickles";
        }
    };
    forge(6); // CloseConn
    forge(3); // SendData
    EXPECT_FALSE(write->done);
    periods(300);
    forge(5); // Tickle
    periods(299);
    forge(5);
    EXPECT_FALSE(write->done);
    periods(1);
    ASSERT_TRUE(finish(write, 1)) << "forged tickles kept the connection";
    EXPECT_EQ(write->rc, kAtPapClosed);
}

TEST_F(PapTest, WritesGoOutWhenThePeerAsksAndKeepToItsFlowQuantum)
{
    int job = connect(1);
    ASSERT_GE(job, 1);
    EXPECT_EQ(PAPWriteLimit(job), 512);
    static int status;
    static char big[600];
    EXPECT_EQ(PAPWrite(job, big, 513, 0, &status), kAtPapTooLong);
    EXPECT_EQ(PAPWrite(job, big, 10, 0, &status), kAtPapTooLong) << "a failed write stays failed";
}

TEST_F(PapTest, ABackChannelWriteAnswersTheNextSendData)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static int status;
    auto write = onTask([job] { return PAPWrite(job, "ok", 2, 0, &status); });
    EXPECT_TRUE(atpSent().empty()) << "nothing until the peer asks";
    EXPECT_EQ(PAPWrite(job, "x", 1, 0, &status), -1) << "one write at a time";
    // A wrong sequence number is ignored; the expected one is answered.
    atpFromPeer(conn_, 0x82, 0x62, 0xFF, 10, {9, 3, 0, 5});
    EXPECT_TRUE(atpSent().empty());
    atpFromPeer(conn_, 0x82, 0x62, 0xFF, 11, {9, 3, 0, 1});
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].control, 0xB0u);
    EXPECT_EQ(out[0].user, (User{9, 4, 0, 0}));
    EXPECT_EQ(out[0].data, (Bytes{'o', 'k'}));
    EXPECT_FALSE(write->done) << "until released";
    atpFromPeer(conn_, 0x82, 0xC0, 0, 11, {});
    ASSERT_TRUE(finish(write, 1));
    EXPECT_EQ(write->rc, 0);

    // A tickle carrying data does not deafen the connection; the end of
    // file travels in the Data.
    atpFromPeer(conn_, 0x82, 0x40, 0, 12, {9, 5, 0, 0}, {1, 2, 3});
    write = onTask([job] { return PAPWrite(job, nullptr, 0, 1, &status); });
    atpFromPeer(conn_, 0x82, 0x62, 0xFF, 13, {9, 3, 0, 2});
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 4, 1, 0}));
    EXPECT_TRUE(out[0].data.empty());
}

TEST_F(PapTest, SixHundredSilentPeriodsEndTheConnection)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static char buffer[4096];
    static int length, eof, status, wstatus;
    length = sizeof buffer;
    auto read = onTask([job] { return PAPRead(job, buffer, &length, &eof, &status); });
    auto write = onTask([job] { return PAPWrite(job, "late", 4, 0, &wstatus); });
    periods(599);
    EXPECT_FALSE(read->done);
    periods(1);
    ASSERT_TRUE(finish(read, 1) && finish(write, 1));
    EXPECT_EQ(read->rc, kAtPapClosed);
    EXPECT_EQ(write->rc, kAtPapClosed);
    sent();
    periods(70);
    EXPECT_TRUE(atpSent().empty()) << "no SendData or tickle after the end";
    EXPECT_EQ(PAPWrite(job, "x", 1, 0, &wstatus), kAtPapClosed);
    length = sizeof buffer;
    EXPECT_EQ(PAPRead(job, buffer, &length, &eof, &status), kAtPapNoConnection);
    EXPECT_EQ(PAPClose(job), kAtNoSuch) << "the stack no longer knows it";
}

// A read with a time limit: data that comes within it is read and the next
// read waits its own time again; a peer that only tickles past it has its
// connection closed from this side, told by a CloseConn, the read ending
// as for a closed connection.
TEST_F(PapTest, AReadWithALimitClosesAConnectionThatBringsNoData)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static char buffer[4096];
    static int length, eof, status;
    auto read = [&] {
        length = sizeof buffer;
        return onTask([job] { return PAPReadWithin(job, buffer, &length, &eof, &status, 10); });
    };
    auto first = read();
    periods(15);
    auto out = atpSent();
    ASSERT_FALSE(out.empty());
    atpFromPeer(out[0].h.srcSocket, 0x82, 0xB0, 0, out[0].tid, {9, 4, 0, 0}, {'%', '!'});
    ASSERT_TRUE(finish(first, 1));
    EXPECT_EQ(first->rc, 0);
    EXPECT_EQ(length, 2);
    atpSent();

    auto second = read(); // 10 s: 20 periods
    for (int p = 1; p < 20; ++p) {
        if (p % 5 == 0)
            atpFromPeer(conn_, 0x82, 0x40, 0, 300 + p, {9, 5, 0, 0});
        periods(1);
    }
    EXPECT_FALSE(second->done) << "its own wait, not the first read's";
    sent();
    periods(1);
    ASSERT_TRUE(finish(second, 1));
    EXPECT_EQ(second->rc, kAtPapClosed);
    out = atpSent();
    ASSERT_FALSE(out.empty());
    const AtpSeen close = out.back(); // after the read's last SendData
    EXPECT_EQ(close.user, (User{9, 6, 0, 0})) << "CloseConn";
    EXPECT_EQ(close.h.srcSocket, conn_);
    atpFromPeer(conn_, 0x82, 0x90, 0, close.tid, {9, 7, 0, 0});
    EXPECT_EQ(PAPClose(job), kAtNoSuch) << "the stack no longer knows it";
    periods(70);
    EXPECT_TRUE(atpSent().empty()) << "nothing more to the peer";
}

TEST_F(PapTest, ThePeerClosing)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static int status;
    auto write = onTask([job] { return PAPWrite(job, "bye", 3, 0, &status); });
    atpFromPeer(conn_, 0x82, 0x40, 0, 20, {9, 6, 0, 0});
    ASSERT_TRUE(finish(write, 1));
    EXPECT_EQ(write->rc, kAtPapClosed);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 7, 0, 0}));
    EXPECT_EQ(out[0].tid, 20u);
    EXPECT_EQ(PAPWrite(job, "x", 1, 0, &status), kAtPapClosed);
}

TEST_F(PapTest, ClosingFromThisSide)
{
    int job = connect();
    ASSERT_GE(job, 1);
    auto close = onTask([job] { return PAPClose(job); });
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 6, 0, 0}));
    EXPECT_EQ(out[0].h.dstSocket, 0x82);
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {9, 7, 0, 0});
    ASSERT_TRUE(finish(close, 1));
    EXPECT_EQ(close->rc, 0);
    // Never answered: five tries four periods apart.
    job = connect();
    ASSERT_GE(job, 1);
    close = onTask([job] { return PAPClose(job); });
    int sends = static_cast<int>(atpSent().size());
    for (int p = 0; p < 20 && !close->done; ++p) {
        periods(1);
        sends += static_cast<int>(atpSent().size());
    }
    ASSERT_TRUE(close->done);
    EXPECT_EQ(close->rc, kAtNoResponse);
    EXPECT_GE(sends, 5);
}

// A controller that stops closes the connections whose peer has sent no
// data (they hold no job) and leaves those that have: the reader of a
// silent one hears its read cancelled and closes it as any ended one.
TEST_F(PapTest, AConnectionIsClosedAsSilentOnlyWhileItHasSentNoData)
{
    int job = connect();
    ASSERT_GE(job, 1);
    static char buffer[4096];
    static int length, eof, status;
    length = sizeof buffer;
    auto read = onTask([job] { return PAPRead(job, buffer, &length, &eof, &status); });
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 3, 0, 1})) << "the read's SendData";
    auto close = onTask([job] { return PAPCloseIfSilent(job); });
    ASSERT_TRUE(finish(read, 1));
    EXPECT_EQ(read->rc, kAtCancelled);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 6, 0, 0})) << "CloseConn";
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {9, 7, 0, 0});
    ASSERT_TRUE(finish(close, 1));
    EXPECT_EQ(close->rc, 0);
    EXPECT_EQ(PAPClose(job), kAtNoSuch) << "the reader's close frees the record";

    // One that has sent data goes on.
    job = connect();
    ASSERT_GE(job, 1);
    length = sizeof buffer;
    read = onTask([job] { return PAPRead(job, buffer, &length, &eof, &status); });
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    atpFromPeer(out[0].h.srcSocket, 0x82, 0xB0, 0, out[0].tid, {9, 4, 0, 0}, {'%', '!'});
    ASSERT_TRUE(finish(read, 1));
    ASSERT_EQ(read->rc, 0);
    atpSent();
    length = sizeof buffer;
    read = onTask([job] { return PAPRead(job, buffer, &length, &eof, &status); });
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(PAPCloseIfSilent(job), kAtNoSuch);
    EXPECT_TRUE(atpSent().empty()) << "no CloseConn";
    atpFromPeer(out[0].h.srcSocket, 0x82, 0xB0, 0, out[0].tid, {9, 4, 1, 0}, {'x'});
    ASSERT_TRUE(finish(read, 1));
    EXPECT_EQ(read->rc, 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(PAPCloseIfSilent(999), kAtPapNoConnection);
}

// The listener's side: a job task whose connection has sent nothing when
// the controller stops ends at once, its connection closed; one accepted
// from then on is not read at all.
TEST_F(PapTest, TheStopEndsTheListenersJobOfAConnectionThatHasSentNothing)
{
    int job = connect();
    ASSERT_GE(job, 1);
    auto handled = handleJob(job);
    periods(1);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 3, 0, 1})) << "the job's first read";
    EXPECT_FALSE(handled->done);
    hearAtalkEndSilentConnections();
    periods(1);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 6, 0, 0})) << "CloseConn";
    ASSERT_TRUE(finish(handled, 2)) << "the job task waits for the peer's answer no longer than its own close";
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {9, 7, 0, 0});
    periods(1);

    job = connect();
    ASSERT_GE(job, 1);
    handled = handleJob(job);
    periods(1);
    EXPECT_TRUE(atpSent().empty()) << "no read";
    // The job's end (an empty document) goes back once the peer asks.
    atpFromPeer(conn_, 0x82, 0x62, 0xFF, 11, {9, 3, 0, 1});
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 4, 1, 0}));
    atpFromPeer(conn_, 0x82, 0xC0, 0, 11, {});
    periods(1);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 6, 0, 0})) << "then the close";
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {9, 7, 0, 0});
    ASSERT_TRUE(finish(handled, 2));
    hearAtalkReset();
}

// A peer that opens the direct queue and only tickles keeps its connection
// alive but holds no turn of the queue: a job behind it is read at once.
// Its own read ends when a job has waited for its data long enough (the
// wait time-out, 300 s as the controller starts): the peer is told by a
// CloseConn.
TEST_F(PapTest, ATicklingPeerHoldsNoTurnAndIsClosedAtTheWaitTimeout)
{
    hearInitSemaphores(1);
    ASSERT_EQ(hearWaitTimeout(), 300);
    int tickler = connect();
    ASSERT_GE(tickler, 1);
    const unsigned ticklerSocket = conn_;
    auto first = handleJob(tickler);
    periods(1);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 3, 0, 1})) << "the first read";

    // The ordinary job behind it.
    int ordinary = connect(8, 0x83, 10);
    ASSERT_GE(ordinary, 1);
    const unsigned ordinarySocket = conn_;
    auto second = handleJob(ordinary);

    // 300 s are 589 periods of the stack (five went by since the read).
    const int waitPeriods = (300 * kTicksPerSecond + kAtalkPeriodTicks - 1) / kAtalkPeriodTicks;
    bool closed = false, asked = false;
    unsigned closeTid = 0;
    int period = 5;
    for (; period < waitPeriods + 20 && !closed; ++period) {
        if (period % 20 == 0)
            atpFromPeer(ticklerSocket, 0x82, 0x40, 0, 500 + period, {9, 5, 0, 0}); // a tickle, every 10 s
        periods(1);
        for (const AtpSeen& a : atpSent()) {
            if (a.h.dstSocket == 0x82 && a.user == User{9, 6, 0, 0}) {
                EXPECT_GE(period, waitPeriods - 1) << "closed before its wait";
                closed = true;
                closeTid = a.tid;
                EXPECT_EQ(a.h.srcSocket, ticklerSocket);
            }
            if (a.h.dstSocket == 0x83 && a.user == User{10, 3, 0, 1} && !asked) {
                EXPECT_FALSE(closed) << "the ordinary job waited for the tickler";
                EXPECT_LE(period, 10);
                EXPECT_EQ(a.h.srcSocket, ordinarySocket);
                asked = true;
            }
        }
        if (period == 10) {
            EXPECT_EQ(semTake(directConnectSem, NO_WAIT), OK) << "the tickler holds the direct queue";
            semGive(directConnectSem);
        }
        if (closed && closeTid) {
            atpFromPeer(ticklerSocket, 0x82, 0x90, 0, closeTid, {9, 7, 0, 0});
            closeTid = 0;
        }
    }
    EXPECT_TRUE(closed) << "the tickler is told";
    EXPECT_TRUE(asked) << "the ordinary job is read at once";
    EXPECT_LE(period, waitPeriods + 2);
    ASSERT_TRUE(finish(first, 2));

    // The ordinary job's peer goes away; the direct queue was never taken.
    atpFromPeer(ordinarySocket, 0x83, 0x40, 0, 900, {10, 6, 0, 0});
    ASSERT_TRUE(finish(second, 2));
    EXPECT_EQ(semTake(directConnectSem, NO_WAIT), OK);
    semGive(directConnectSem);
    hearAtalkReset();
    hearReset();
}

// A stop while a tickling peer that has sent nothing is connected: the
// peer is told at once.  It held no turn of the direct queue meanwhile: the
// job that asks for it (an accepted lpr job, say) has it at once.
TEST_F(PapTest, TheStopClosesATicklingPeerAtOnceAndItHeldNoChannel)
{
    hearInitSemaphores(1);
    int tickler = connect();
    ASSERT_GE(tickler, 1);
    auto first = handleJob(tickler);
    periods(1);
    auto waiting = onTask([] {
        semTake(directConnectSem, WAIT_FOREVER);
        semGive(directConnectSem);
        return 0;
    });
    for (int period = 1; period <= 100; ++period) {
        if (period % 20 == 0)
            atpFromPeer(conn_, 0x82, 0x40, 0, 700 + period, {9, 5, 0, 0});
        periods(1);
    }
    sent();
    EXPECT_TRUE(waiting->done) << "the tickler held the direct queue";
    EXPECT_FALSE(first->done);
    hearAtalkEndSilentConnections();
    periods(1);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 6, 0, 0})) << "CloseConn";
    atpFromPeer(conn_, 0x82, 0x90, 0, out[0].tid, {9, 7, 0, 0});
    ASSERT_TRUE(finish(waiting, 1));
    ASSERT_TRUE(finish(first, 1));
    hearAtalkReset();
    hearReset();
}

TEST_F(PapTest, CancellingTheListen)
{
    auto listen = onTask([] { return PAPStartListen(0, 0); });
    EXPECT_EQ(PAPCancelListen(0), 0);
    ASSERT_TRUE(finish(listen, 1));
    EXPECT_EQ(listen->rc, kAtCancelled);
    EXPECT_EQ(PAPCheckNextJob(0), kAtCancelled);
    EXPECT_EQ(PAPCheckNextJob(7), -1);
    EXPECT_EQ(PAPStartListen(7, 0), -1);
    // Without a listen an OpenConn hears busy.
    openConn(0x81, 5, 0, 40);
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data[2] << 8 | out[0].data[3], 0xFFFF);
}

TEST_F(PapTest, NoMemoryForAConnectionClosesItAndLeavesTheNextListenToTheListener)
{
    papLibRefuseNewRecords(true);
    auto listen = onTask([] { return PAPStartListen(0, 0); });
    openConn(0x82, 9, 0, tid_++);
    periods(4);
    ASSERT_TRUE(listen->done);
    ASSERT_EQ(listen->rc, 0);
    ASSERT_EQ(atpSent().size(), 1u) << "the OpenConnReply";
    auto check = onTask([] { return PAPCheckNextJob(0); });
    auto out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, (User{9, 6, 0, 0})) << "the connection is closed";
    EXPECT_EQ(out[0].h.dstSocket, 0x82);
    atpFromPeer(out[0].h.srcSocket, 0x82, 0x90, 0, out[0].tid, {9, 7, 0, 0});
    ASSERT_TRUE(finish(check, 1)) << "returns at once, not listening for the next connection";
    EXPECT_EQ(check->rc, kAtNoMemory);

    // Until the listener listens again, a workstation hears busy.
    openConn(0x83, 10, 0, tid_++);
    out = atpSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].h.dstSocket, 0x83);
    EXPECT_EQ(out[0].data[2] << 8 | out[0].data[3], 0xFFFF);

    // The listener's next listen takes the next connection.
    papLibRefuseNewRecords(false);
    int job = connect();
    ASSERT_GE(job, 1);
    EXPECT_EQ(PAPWriteLimit(job), 8 * 512);
}

// Connections opened and closed until the references come round again: the
// ones still open are never given out twice.
TEST_F(PapTest, WrappingReferencesPassOverOpenConnections)
{
    int served = connect();
    ASSERT_GE(served, 1);
    static unsigned char status[kPapStatusBuffer];
    static int st, connection;
    static AtalkAddress printer;
    // A connection of this side's to the peer's printer at socket 0x81 (flow
    // quantum 2): its number.
    auto open = [&]() -> int {
        printer = AtalkAddress{me_.net, static_cast<std::uint8_t>(kPeerNode), 0x81};
        auto job = onTask([] { return PAPOpen(&connection, nullptr, &printer, 8, status, &st); });
        auto out = atpSent();
        if (out.size() != 1)
            return -1;
        atpFromPeer(out[0].h.srcSocket, 0x81, 0xB0, 0, out[0].tid, {out[0].user[0], 2, 0, 0}, {0x84, 2, 0, 0, 0});
        sent(); // the release
        if (!finish(job, 1) || job->rc != 0)
            return -1;
        return connection;
    };
    auto close = [&](int c) {
        auto job = onTask([c] { return PAPClose(c); });
        auto out = atpSent();
        if (out.size() == 1)
            atpFromPeer(out[0].h.srcSocket, 0x84, 0x90, 0, out[0].tid, {out[0].user[0], 7, 0, 0});
        return finish(job, 1) ? job->rc.load() : 1;
    };
    int kept = open();
    ASSERT_GE(kept, 1);
    EXPECT_NE(kept, served);
    std::vector<int> refs;
    bool wrapped = false;
    while (!wrapped || refs.back() < std::max(served, kept) + 2) {
        int c = open();
        ASSERT_GE(c, 1) << "after " << refs.size();
        ASSERT_NE(c, served);
        ASSERT_NE(c, kept);
        wrapped |= !refs.empty() && c < refs.back();
        refs.push_back(c);
        ASSERT_EQ(close(c), 0);
        ASSERT_LE(refs.size(), 300u);
    }
    // Every reference but the two open ones once, then the first two again.
    EXPECT_EQ(refs.size(), 255u);
    std::set<int> distinct(refs.begin(), refs.end());
    EXPECT_EQ(distinct.size(), 253u);
    EXPECT_FALSE(distinct.count(0));
    EXPECT_EQ(PAPWriteLimit(served), 8 * 512);
    EXPECT_EQ(PAPWriteLimit(kept), 2 * 512);
}

// The consumer a PAP job is lent (the spooler's or the query server's
// lending), played by the test: its queue and pool.
struct PlayedConsumer {
    static inline MsgQId queue = 0;
    static inline BufferPool* pool = nullptr;
    static int get(MsgQId* q, BufferPool** p)
    {
        *q = queue;
        *p = pool;
        return 0;
    }
    static void free() {}
};

// What a played job gave its consumer: one entry a message ("data:<bytes>",
// "cut:<bytes>" for a request's cut start, "end of document", "break",
// "eoj"), and the bitmap of each SendData the controller asked with.
struct PlayedJob {
    std::vector<std::string> log;
    std::vector<unsigned> bitmaps;
};

class PapJobTest : public PapTest {
protected:
    void SetUp() override
    {
        PapTest::SetUp();
        hearInitSemaphores(1);
        PlayedConsumer::queue = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
        PlayedConsumer::pool = S_GetBufferPool(5);
        for (ConsumerType type : {ConsumerInterpreter, ConsumerSpooler, ConsumerQueueManager})
            netmiscSetLending(type, {PlayedConsumer::get, PlayedConsumer::free});
    }
    void TearDown() override
    {
        netmiscSetLending(ConsumerInterpreter, {rodaGetResource, rodaFreeResource});
        netmiscSetLending(ConsumerSpooler, {spoolerGetResource, spoolerFreeResource});
        netmiscSetLending(ConsumerQueueManager, {rqmGetResource, rqmFreeResource});
        S_FreeBufferPool(PlayedConsumer::pool);
        msgQDelete(PlayedConsumer::queue);
        hearAtalkReset();
        hearReset();
        PapTest::TearDown();
    }

    // The workstation writes each block in turn (the last with the end of
    // file), each as the answer to the controller's next SendData: the
    // packets the SendData's bitmap asks for, as an ATP responder sends
    // them.  Then it closes the connection.
    PlayedJob play(int queue, const std::vector<std::string>& blocks)
    {
        // Each job on a connection of its own.
        const unsigned socket = 0x82 + played_, id = 9 + played_;
        ++played_;
        const auto me = static_cast<unsigned char>(id);
        PlayedJob played;
        int job = connect(8, socket, id);
        EXPECT_GE(job, 1);
        if (job < 1)
            return played;
        auto handled = handleJob(job, queue);
        std::size_t next = 0;
        unsigned closeTid = 900;
        for (int period = 0; period < 400 && !handled->done; ++period) {
            for (const AtpSeen& a : atpSent()) {
                if (a.h.dstSocket != socket || a.user[1] != 3 || a.function() != 0x40)
                    continue; // not a SendData
                played.bitmaps.push_back(a.bitmap);
                if (next == blocks.size()) {
                    atpFromPeer(conn_, socket, 0x40, 0, closeTid++, {me, 6, 0, 0}); // CloseConn
                    continue;
                }
                const std::string& b = blocks[next++];
                const unsigned char eof = next == blocks.size() ? 1 : 0;
                const std::size_t pieces = b.empty() ? 1 : (b.size() + 511) / 512;
                for (std::size_t i = 0; i < pieces; ++i) {
                    if (!(a.bitmap >> i & 1))
                        continue;
                    std::string piece = b.substr(i * 512, 512);
                    atpFromPeer(a.h.srcSocket, socket, i + 1 == pieces ? 0xB0 : 0xA0, unsigned(i), a.tid,
                                {me, 4, eof, 0}, Bytes(piece.begin(), piece.end()));
                }
            }
            TaskMsg m;
            while (msgQReceive(PlayedConsumer::queue, &m, sizeof m, NO_WAIT) != ERROR) {
                switch (m.type) {
                case NewJob:
                    S_TaskMsgNotifyNewJob(msgQueue(m.a));
                    break;
                case ReadData:
                    if (!m.b) {
                        played.log.push_back("end of document");
                        break;
                    }
                    played.log.push_back((m.a == kReadDataCut ? "cut:" : "data:") +
                                         std::string(reinterpret_cast<char*>(m.b), std::size_t(m.c)));
                    S_SetBufferEmpty(PlayedConsumer::pool, reinterpret_cast<char*>(m.b));
                    break;
                case SendBreak:
                    played.log.push_back("break");
                    break;
                case EndOfJob:
                    played.log.push_back("eoj");
                    S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
                    break;
                default:
                    played.log.push_back("type " + std::to_string(m.type));
                    break;
                }
            }
            periods(1);
        }
        EXPECT_TRUE(handled->done) << "the job ended";
        periods(2);
        sent(); // the connection's last packets
        return played;
    }

    unsigned played_ = 0;
};

// A query job of 20 sections, 6.6 KB, as a driver sends it.
std::string queryJob()
{
    std::string job = "%!PS-Adobe-3.0 Query\n";
    for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(i);
        job += "%%?BeginQuery: UnknownKeyword" + n + "\n" + std::string(260, 'q') + "\n%%?EndQuery: ANS" + n + "\n";
    }
    return job + "%%EOF\n";
}

// The job cut into a first block of `first` bytes and whole blocks after it.
std::vector<std::string> cut(const std::string& job, std::size_t first)
{
    std::vector<std::string> blocks = {job.substr(0, first)};
    for (std::size_t at = first; at < job.size(); at += 4096)
        blocks.push_back(job.substr(at, 4096));
    return blocks;
}

// However short the workstation's first block, every read asks for a whole
// flow quantum: its next block comes whole, and the job reaches its
// consumer byte for byte.  A first block shorter than a job's first line
// is read on until the consumer is chosen from that line.
TEST_F(PapJobTest, AJobReachesItsConsumerWholeHoweverItsFirstBlockIsCut)
{
    const std::string job = queryJob();
    ASSERT_GT(job.size(), 6000u);
    for (std::size_t first : {100, 500, 4096, 5, 1}) {
        SCOPED_TRACE("first block " + std::to_string(first));
        PlayedJob played = play(1, cut(job, first));
        std::string data;
        for (const std::string& entry : played.log)
            if (entry.rfind("data:", 0) == 0)
                data += entry.substr(5);
        EXPECT_EQ(data, job);
        ASSERT_FALSE(played.log.empty());
        EXPECT_EQ(played.log[0].substr(0, 25), "data:%!PS-Adobe-3.0 Query") << "the spooler's first block";
        for (unsigned bitmap : played.bitmaps)
            EXPECT_EQ(bitmap, 0xFFu);
        EXPECT_EQ(played.log.back(), "eoj");
    }
}

// The query server takes one request a piece: on PAP a request is a block,
// whatever its length, as the workstation wrote it (a write is at most one
// block).  A whole block is answered at once, without waiting for the next
// one, and the end of the file comes through with the block that brings it.
TEST_F(PapJobTest, EachBlockIsARequestToTheQueryServer)
{
    const std::string header = "%!ORV-SERVICES" + std::string(4, ' ') + "RQMM" + std::string(28, ' ');
    const std::string padded = "QMGetQueueList" + std::string(4096 - header.size() - 14, ' ');
    const std::string longRequest = "QMGetNumFromName " + std::string(5000, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::vector<std::string> requests; // what reaches the query server, in order
    } cases[] = {
        {"two requests in two blocks",
         {header + "QMGetQueueList", "QMGetDiskSpace"},
         {"data:QMGetQueueList", "data:QMGetDiskSpace"}},
        {"a request filling its block, then the end of the file with another",
         {header + padded, header + "QMGetDiskSpace"},
         {"data:" + padded, "data:" + header + "QMGetDiskSpace"}},
        {"whole blocks of requests in a row",
         {header + padded, "QMMaxJobNum" + std::string(4085, ' '), "QMGetDiskSpace"},
         {"data:" + padded, "data:QMMaxJobNum" + std::string(4085, ' '), "data:QMGetDiskSpace"}},
        {"a request longer than a block: its pieces",
         {header + longRequest.substr(0, 4046), longRequest.substr(4046), "QMGetDiskSpace"},
         {"data:" + longRequest.substr(0, 4046), "data:" + longRequest.substr(4046), "data:QMGetDiskSpace"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayedJob played = play(0, c.blocks);
        std::vector<std::string> requests;
        for (const std::string& entry : played.log)
            if (entry.rfind("data:", 0) == 0 || entry.rfind("cut:", 0) == 0)
                requests.push_back(entry);
        EXPECT_EQ(requests, c.requests);
        // The workstation's end of file reaches the query server after the
        // last request, which answers it with its own.
        const auto last = std::find(played.log.begin(), played.log.end(), c.requests.back());
        ASSERT_NE(last, played.log.end());
        ASSERT_NE(last + 1, played.log.end());
        EXPECT_EQ(*(last + 1), "end of document");
        EXPECT_FALSE(played.log.empty() || played.log.back() != "eoj");
    }
}

// A connection takes its queue's turn among the jobs of every protocol only
// for a job: one that talks to the query server and then keeps silent (a
// request filling its block, say, and then no more) holds no other
// client's job, while a job's start holds the direct queue until its read
// ends at the wait time-out, and gives it back then.  Either way the peer
// is told, and the job ends.
TEST_F(PapJobTest, AConnectionTakesItsQueuesTurnOnlyForAJob)
{
    ASSERT_EQ(hearWaitTimeout(), 300);
    const std::string header = "%!ORV-SERVICES" + std::string(4, ' ') + "RQMM" + std::string(28, ' ');
    const struct {
        const char* what;
        std::string block;
        bool turn;
    } cases[] = {
        {"a request filling its block", header + "QMGetQueueList" + std::string(4096 - 64, ' '), false},
        {"a short request", header + "QMGetQueueList", false},
        {"the start of a job", "%!PS\n(direct) print\n", true},
    };
    const int waitPeriods = (300 * kTicksPerSecond + kAtalkPeriodTicks - 1) / kAtalkPeriodTicks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned socket = 0x82 + played_, id = 9 + played_;
        ++played_;
        const auto me = static_cast<unsigned char>(id);
        int job = connect(8, socket, id);
        ASSERT_GE(job, 1);
        auto handled = handleJob(job, 0);
        bool answered = false, closed = false, handed = false;
        int heldPeriods = 0, period = 0;
        for (; period < waitPeriods + 40 && !handled->done; ++period) {
            for (const AtpSeen& a : atpSent()) {
                if (a.h.dstSocket != socket || a.function() != 0x40)
                    continue;
                if (a.user[1] == 3 && !answered) {
                    answered = true;
                    for (std::size_t i = 0; i * 512 < c.block.size(); ++i) {
                        const std::string piece = c.block.substr(i * 512, 512);
                        const bool last = (i + 1) * 512 >= c.block.size();
                        atpFromPeer(a.h.srcSocket, socket, last ? 0xB0 : 0xA0, unsigned(i), a.tid, {me, 4, 0, 0},
                                    Bytes(piece.begin(), piece.end()));
                    }
                }
                if (a.user[1] == 6) {
                    closed = true;
                    atpFromPeer(a.h.srcSocket, socket, 0x90, 0, a.tid, {me, 7, 0, 0});
                }
            }
            TaskMsg m;
            while (msgQReceive(PlayedConsumer::queue, &m, sizeof m, NO_WAIT) != ERROR) {
                if (m.type == NewJob)
                    S_TaskMsgNotifyNewJob(msgQueue(m.a));
                if (m.type == ReadData && m.b) {
                    handed = true;
                    S_SetBufferEmpty(PlayedConsumer::pool, reinterpret_cast<char*>(m.b));
                }
                if (m.type == EndOfJob)
                    S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            }
            if (handed) {
                if (semTake(directConnectSem, NO_WAIT) == OK)
                    semGive(directConnectSem);
                else
                    ++heldPeriods;
            }
            if (period % 20 == 0)
                atpFromPeer(conn_, socket, 0x40, 0, 500 + period, {me, 5, 0, 0}); // a tickle, every 10 s
            periods(1);
        }
        EXPECT_TRUE(handled->done) << "the job ended";
        EXPECT_TRUE(handed) << "the block reached its consumer";
        EXPECT_TRUE(closed) << "the peer is told";
        EXPECT_GE(period, waitPeriods - 2) << "ended before its wait";
        if (c.turn) {
            EXPECT_GE(heldPeriods, waitPeriods - 10) << "the job held the direct queue while it waited";
        } else {
            EXPECT_EQ(heldPeriods, 0) << "the query-server conversation held the direct queue";
        }
        EXPECT_EQ(semTake(directConnectSem, NO_WAIT), OK) << "the direct queue given back";
        semGive(directConnectSem);
        periods(2);
        sent();
    }
}

// A workstation that sends the first bytes of a PostScript job's mark and
// then only tickles holds its queue no longer than a job waits for its
// data: the read on ends at the wait time-out, the peer is told, and the
// job ends before any consumer was asked for.
TEST_F(PapJobTest, AShortFirstBlockAndThenSilenceEndsAtTheWaitTimeout)
{
    ASSERT_EQ(hearWaitTimeout(), 300);
    int job = connect();
    ASSERT_GE(job, 1);
    auto handled = handleJob(job, 1);
    const int waitPeriods = (300 * kTicksPerSecond + kAtalkPeriodTicks - 1) / kAtalkPeriodTicks;
    std::set<unsigned> reads; // the SendData transactions (a retransmission is one)
    int period = 0;
    bool closed = false;
    const auto answer = [&] {
        for (const AtpSeen& a : atpSent()) {
            if (a.h.dstSocket != 0x82 || a.function() != 0x40)
                continue;
            if (a.user[1] == 3 && reads.insert(a.tid).second && reads.size() == 1)
                atpFromPeer(a.h.srcSocket, 0x82, 0xB0, 0, a.tid, {9, 4, 0, 0}, {'%', '!', 'P', 'S', '-'});
            if (a.user[1] == 6) {
                closed = true;
                atpFromPeer(a.h.srcSocket, 0x82, 0x90, 0, a.tid, {9, 7, 0, 0});
            }
        }
    };
    for (; period < waitPeriods + 20 && !handled->done; ++period) {
        answer();
        if (period % 20 == 0)
            atpFromPeer(conn_, 0x82, 0x40, 0, 500 + period, {9, 5, 0, 0}); // a tickle, every 10 s
        periods(1);
    }
    answer();
    EXPECT_TRUE(handled->done);
    EXPECT_TRUE(closed) << "the peer is told";
    EXPECT_EQ(reads.size(), 2u) << "the first block and the read on";
    EXPECT_LE(period, waitPeriods + 3);
    TaskMsg m;
    EXPECT_EQ(msgQReceive(PlayedConsumer::queue, &m, sizeof m, NO_WAIT), ERROR) << "no consumer was asked for";
}

TEST_F(PapTest, TheBackChannelWritesInPiecesTheWorkstationTakes)
{
    int job = connect(1); // the workstation takes 512 bytes a SendData
    ASSERT_GE(job, 1);
    speakReset();
    MsgQId speak = 0;
    ASSERT_EQ(speakNewTask(job, 0, &speak), 0);
    auto* text = static_cast<char*>(sysMalloc(1300));
    for (int i = 0; i < 1300; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    S_TaskMsgWriteData(speak, text, 1300);
    MsgQId own = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
    S_TaskMsgEndOfJob(speak, own);
    taskDelay(0);

    // The workstation asks again and again: the text in pieces, then the
    // end-of-file mark.
    std::vector<std::size_t> lengths;
    std::string got;
    bool endOfFile = false;
    for (unsigned seq = 1; seq < 8 && !endOfFile; ++seq) {
        atpFromPeer(conn_, 0x82, 0x62, 0x01, 200 + seq, {9, 3, 0, static_cast<unsigned char>(seq)});
        taskDelay(0);
        auto out = atpSent();
        ASSERT_EQ(out.size(), 1u) << seq;
        lengths.push_back(out[0].data.size());
        got.append(out[0].data.begin(), out[0].data.end());
        endOfFile = out[0].user[2] == 1;
        atpFromPeer(conn_, 0x82, 0xC0, 0, 200 + seq, {});
        taskDelay(0);
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{512, 512, 276, 0}));
    EXPECT_EQ(got.substr(0, 3), "abc");
    EXPECT_EQ(got.size(), 1300u);
    TaskMsg reply;
    ASSERT_EQ(msgQReceive(own, &reply, sizeof reply, 0), static_cast<int>(sizeof reply));
    EXPECT_EQ(reply.type, NotifyEndOfJob);
    msgQDelete(own);
}

} // namespace
} // namespace papTest
