// The vzt5e's parallel port: the chunk ring, the "/cent0" driver against
// the simulated port latch with a host on its cable, and the calls the
// print server's listener makes.

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "board/variant/centApiE.h"
#include "board/variant/centDrvE.h"
#include "board/variant/sysLibE.h"
#include "boardFixture.h"
#include "portHost.h"
#include "platform/parallelPort.h"

namespace centETest {
namespace {

using namespace vzt5e;

// Since 7 and 26 share no factor, 26 letters pass before the text repeats (seed 0 gives A, H, O,
// V, C), so a lost or swapped byte shows in a comparison. Capital letters alone also keep the text
// free of the end bytes that text mode looks for.
std::string pattern(int n, int seed = 0)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += char('A' + (i * 7 + seed) % 26);
    return s;
}

class LatchPort : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        // BoardTest::SetUp has already run sysHwInit, but before this switch, so the hardware
        // set-up is run again with the second image's routines chosen.
        sysUseSecondImageRoutines();
        sysHwInit();
        sim::parallelInstall(sim::ParallelPortKind::Latch);
        centServerReset();
    }

    void TearDown() override
    {
        // Unloading comes first, while the latch the driver works on is still installed. The board
        // variant and the serial setting are put back here because LatchPort's changes would
        // otherwise reach tests of other fixtures.
        centUnloadServer();
        sim::parallelInstall(sim::ParallelPortKind::None);
        sysSetBoardVariant(nullptr);
        boardSetSerialPresent(true);
        BoardTest::TearDown();
    }

    static void flow() { portFlow(); }
    static void send(const std::string& s) { portSend(s); }
    static void ticks(int n) { portTicks(n); }

    // Mode 1 is the byte-for-byte mode, 0 the text mode. The checks are EXPECTs because an ASSERT
    // cannot be used in a function that returns a value, so after a failure the caller still gets
    // whatever descriptor came back. The driver is set up on each call: a test that calls this
    // twice has to unload the driver in between.
    int openRaw(int mode = 1)
    {
        EXPECT_EQ(centInitDriver(), 0);
        EXPECT_EQ(centCreateDevice("/cent0"), 0);
        int fd = ios::open("/cent0", ios::RDONLY, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ios::ioctl(fd, kCentIoctlMode, mode), 0);
        return fd;
    }

    // A task that reads fd in 4096-byte reads, keeping each read's count,
    // until a read gives 0 or less.
    struct Reader {
        // The last entry is the 0 or negative count that ended the task, so a whole job of 20
        // bytes leaves {20, 0}.
        std::vector<int> counts;
        std::string data;
        std::atomic<bool> done{false};
        std::atomic<bool> paused{false};
    };
    // The task keeps a reference to r, so r must live until done is set. The closing settle lets
    // the task reach its first read, or its pause loop, before the test sends anything.
    static void startReader(Reader& r, int fd, int priority = 90)
    {
        taskSpawn("tReader", priority, 0, 20000, [&r, fd] {
            char buf[4096];
            for (;;) {
                // The pause is looked at before a read and once a tick, so it does not hold back a
                // read that is already waiting.
                while (r.paused)
                    taskDelay(1);
                int n = ios::read(fd, buf, sizeof buf);
                r.counts.push_back(n);
                if (n <= 0)
                    break;
                r.data.append(buf, std::size_t(n));
            }
            r.done = true;
        });
        settle();
    }
};

TEST_F(LatchPort, ShortJobWaitsInByteModeUntilTheTimeOut)
{
    int fd = openRaw();
    Reader r;
    startReader(r, fd);
    send(pattern(20));
    EXPECT_EQ(sim::parallelHostWaiting(), 0u);
    EXPECT_TRUE(centDevState().jobInProgress);
    EXPECT_TRUE(r.counts.empty()) << "nothing is handed over before the time-out";
    // The time-out is 1000 ticks, ten seconds at 100 ticks a second; 999 and then 1 pin it to the
    // exact tick.
    ticks(999);
    EXPECT_TRUE(r.counts.empty());
    ticks(1);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.counts, (std::vector<int>{20, 0}));
    EXPECT_EQ(r.data, pattern(20));
    EXPECT_FALSE(centDevState().jobInProgress);
    EXPECT_NE(sim::ctrl1Written() & 0x08, 0u) << "back to byte mode";
}

TEST_F(LatchPort, LongJobGoesByDmaChunkByChunkAndIsFlushedAfterASecond)
{
    int fd = openRaw();
    Reader r;
    startReader(r, fd);
    // 5000 bytes are two chunks of 2048 and a rest of 904.
    const std::string job = pattern(5000, 3);
    // The first 32 bytes go separately so that the registers can be looked at just as the port
    // changes from interrupts to DMA. The count then expected is 2048 - 32 = 2016.
    sim::parallelHostSend(job.data(), 32);
    flow();
    EXPECT_EQ(sim::ctrl1Written() & 0x08, 0u) << "32 bytes by interrupt, then the interrupt is off";
    EXPECT_NE(sim::ctrl0Written() & 0x10, 0u) << "and DMA on";
    EXPECT_EQ(sim::regRead(0xb000005c), 2016u) << "for the rest of the first chunk";
    send(job.substr(32));
    EXPECT_EQ(r.counts, (std::vector<int>{2048, 2048})) << "two whole chunks";
    // The flush is due 100 ticks after the last bytes, so nothing may show at 99. It gives the
    // reader the 904 bytes but leaves the job open; the end comes 1000 ticks later.
    ticks(99);
    EXPECT_EQ(r.counts.size(), 2u);
    ticks(1);
    EXPECT_EQ(r.counts, (std::vector<int>{2048, 2048, 904})) << "the flush hands the third chunk over";
    ticks(1000);
    ASSERT_TRUE(r.done) << "the time-out ends the job";
    EXPECT_EQ(r.counts.back(), 0);
    EXPECT_EQ(r.data, job);
    EXPECT_NE(sim::ctrl1Written() & 0x08, 0u);

    // The next job starts in byte mode again.
    Reader r2;
    // The same descriptor serves the second job. The first task has ended by now, so the two do
    // not compete for the bytes.
    startReader(r2, fd);
    send("next");
    ticks(1000);
    EXPECT_EQ(r2.data, "next");
}

TEST_F(LatchPort, FullRingHoldsTheHostUntilTheReaderFreesAChunk)
{
    int fd = openRaw();
    Reader r;
    // Set before the task starts, so that it does not take a chunk out of the ring.
    r.paused = true;
    startReader(r, fd);
    // Four chunks fill the ring, and the 100 bytes beyond them are what the host must be left
    // holding.
    const std::string job = pattern(4 * 2048 + 100, 5);
    send(job);
    EXPECT_EQ(centDevState().stalled, 2) << "the fifth chunk has no room";
    EXPECT_EQ(sim::parallelHostWaiting(), 100u) << "the host is held, nothing is lost";
    // Twice the usual time-out, to show that it does not run while the port is stalled.
    ticks(2000);
    EXPECT_EQ(sim::parallelHostWaiting(), 100u) << "no time-out ends a held job";
    r.paused = false;
    ticks(2);
    EXPECT_EQ(sim::parallelHostWaiting(), 0u) << "reading a chunk resumes the port";
    EXPECT_EQ(centDevState().stalled, 0);
    // 100 ticks for the flush of the last 100 bytes, then 1000 for the time-out that ends the job.
    ticks(1100);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.data, job);
}

TEST_F(LatchPort, TextModeEndsTheJobAtTheEndBytes)
{
    for (char end : {'\x04', '\x0C', '\x1A'}) {
        SCOPED_TRACE(int(end));
        // Each round unloads the driver at its end, so it starts here from a cleared state and
        // creates the device again.
        centServerReset();
        int fd = openRaw(0);
        send(std::string("ab") + end + "cd");
        ticks(1000);
        char buf[16];
        EXPECT_EQ(ios::read(fd, buf, sizeof buf), 2);
        EXPECT_EQ(std::string(buf, 2), "ab");
        EXPECT_EQ(ios::read(fd, buf, sizeof buf), 0);
        EXPECT_EQ(ios::read(fd, buf, sizeof buf), 0) << "the end stays reported";
        // Reads go on giving 0 until the device is closed; opening it again is what lets the bytes
        // behind the end byte through as a new job.
        ios::close(fd);
        fd = ios::open("/cent0", ios::RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ios::ioctl(fd, kCentIoctlMode, 0), 0);
        EXPECT_EQ(ios::read(fd, buf, sizeof buf), 2) << "the rest after the device is opened again";
        EXPECT_EQ(std::string(buf, 2), "cd");
        ios::close(fd);
        centUnloadDriver();
    }
}

TEST_F(LatchPort, IoctlsAndOpensAreChecked)
{
    int fd = openRaw();
    struct Case {
        int request;
        std::intptr_t arg;
        int result;
    } cases[] = {
        {kCentIoctlMode, 2, kCentBadMode},      {kCentIoctlTimeout, 0, kCentBadTimeout},
        {kCentIoctlTimeout, 101, kCentBadTimeout}, {kCentIoctlTimeout, 100, 0},
        {kCentIoctlLine, 6, kCentBadLine},      {kCentIoctlLine, -1, kCentBadLine},
        {7, 0, kCentBadRequest},                {kCentIoctlLine, 1, 0},
    };
    // The accepted time-outs run from 1 to 100 seconds. The valid 100 is the last time-out in the
    // table, so its value is the one left for the check below: 100 seconds times 100 ticks.
    for (const Case& c : cases)
        EXPECT_EQ(ios::ioctl(fd, c.request, c.arg), c.result) << c.request << " " << c.arg;
    EXPECT_EQ(centDevState().timeoutTicks, 100 * 100);
    EXPECT_LT(ios::open("/cent0", ios::RDONLY, 0), 0) << "one open at a time";
    // Closed first, so that the next two opens are refused for their name and their mode, not
    // because the device is in use.
    ios::close(fd);
    EXPECT_LT(ios::open("/cent0/x", ios::RDONLY, 0), 0) << "no names under the device";
    EXPECT_LT(ios::open("/cent0", ios::RDWR, 0), 0);
    int w = ios::open("/cent0", ios::WRONLY, 0);
    ASSERT_GE(w, 0);
    EXPECT_EQ(ios::ioctl(w, kCentIoctlMode, 1), kCentOpenForWriting);
    EXPECT_EQ(ios::write(w, "x", 1), 1) << "taken and not sent";
    char c;
    EXPECT_EQ(ios::read(w, &c, 1), -1);
    ios::close(w);
    EXPECT_EQ(centCreateDevice("/cent1"), -1);
}

TEST_F(LatchPort, OffLineHoldsTheHostAndOnLineGoesOn)
{
    int fd = openRaw();
    Reader r;
    startReader(r, fd);
    send(pattern(10));
    EXPECT_EQ(ios::ioctl(fd, kCentIoctlLine, kLineOffline), 0);
    EXPECT_EQ(sim::ctrl1Written() & 0x800, 0u) << "Select off";
    EXPECT_EQ(sim::ctrl1Written() & 0x200, 0u) << "error active";
    // The other seed makes the two halves differ, so the comparison at the end also proves their
    // order.
    send(pattern(10, 1));
    EXPECT_EQ(sim::parallelHostWaiting(), 10u);
    EXPECT_EQ(r.counts, (std::vector<int>{10})) << "the bytes so far are handed over, not as the end";
    EXPECT_EQ(ios::ioctl(fd, kCentIoctlLine, kLineOnline), 0);
    flow();
    EXPECT_EQ(sim::parallelHostWaiting(), 0u);
    ticks(1000);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.data, pattern(10) + pattern(10, 1));
}

// ---- The listener's calls ----------------------------------------------------------

TEST_F(LatchPort, ServerCallsTakeOneJobAtATime)
{
    EXPECT_EQ(centOnline(), 0) << "no descriptor yet: nothing to do";
    ASSERT_EQ(centInitServer(15, 0), 0);
    EXPECT_EQ(sim::ctrl1Written() & 0x800, 0u) << "off line until the first open";

    // An empty job (its first byte ends it) is passed over.
    std::atomic<int> checked{-2};
    taskSpawn("tCheck", 90, 0, 20000, [&] { checked = centCheckNextJob(); });
    settle();
    send("\x04");
    ticks(1500);
    EXPECT_EQ(checked, -2) << "still waiting";
    send("Z");
    ticks(1500);
    ASSERT_EQ(checked, 0);
    char buf[64];
    // len carries the room in and the byte count out. eof starts at -1 so that a 0 is seen to have
    // been written by the call.
    int len = sizeof buf, eof = -1;
    qbxCentRead(buf, &len, &eof);
    EXPECT_EQ(len, 1) << "one byte, then the end";
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(eof, 0);
    len = sizeof buf;
    qbxCentRead(buf, &len, &eof);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(eof, 1);

    // The next job waits for centClose.
    checked = -2;
    taskSpawn("tCheck2", 90, 0, 20000, [&] { checked = centCheckNextJob(); });
    send("job2");
    ticks(1500);
    EXPECT_EQ(checked, -2);
    std::atomic<bool> waited{false};
    taskSpawn("tWait", 95, 0, 20000, [&] {
        centWaitForEndOfJob();
        waited = true;
    });
    settle();
    EXPECT_FALSE(waited) << "a job is active";
    centClose();
    ticks(1);
    EXPECT_EQ(checked, 0);
    len = sizeof buf;
    qbxCentRead(buf, &len, &eof);
    EXPECT_EQ(std::string(buf, std::size_t(len)), "job2");
    centClose();
    ticks(1);
    EXPECT_TRUE(waited);
    // TearDown unloads once more, so the call has to bear being made twice in a row.
    centUnloadServer();
}

} // namespace
} // namespace centETest
