// The vzt5's parallel port: the transfer filter, the IEEE 1284 event
// machine on the simulated interface chip, and the spooler that cuts the
// received stream into jobs in "/scsi0/centSpoolFile".

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board/cent.h"
#include "board/tbcp.h"
#include "boardFixture.h"
#include "portHost.h"
#include "platform/kernelHostWaits.h"
#include "platform/parallelPort.h"

namespace centTest {
namespace {

// ---- The transfer filter ---------------------------------------------------------------

struct Cut {
    std::vector<std::string> jobs; // each job's output, the last one maybe unfinished
};

// Runs blocks through the spooler's block filter as the spooler does: a job
// that ends inside a block goes on with the next job from there.
Cut filterBlocks(const std::vector<std::string>& blocks, bool processEof = true)
{
    CentFilter f;
    TBCPReset(f.info);
    f.processEof = processEof;
    Cut cut;
    // One empty entry is there from the start, so back() is valid for the first write. Each end of
    // a job adds another, which is why a block that finishes with an end leaves "" as its last
    // entry.
    cut.jobs.emplace_back();
    auto write = [](void* c, const std::uint8_t* b, int n) {
        static_cast<Cut*>(c)->jobs.back().append(reinterpret_cast<const char*>(b), std::size_t(n));
    };
    for (const std::string& block : blocks) {
        auto* data = reinterpret_cast<const std::uint8_t*>(block.data());
        int length = int(block.size());
        int at = 0;
        while (at < length) {
            // A result below 0 means the block is used up with the job still open; otherwise it is
            // where the next job starts in the same block. The filter state f is kept from block
            // to block, which lets it recognise an exit sequence cut in two.
            int next = centFilterBlock(f, data, length, at, write, &cut);
            if (next < 0)
                break;
            cut.jobs.emplace_back();
            at = next;
        }
    }
    return cut;
}

TEST(TransferFilter, CutsJobsAndUnquotes)
{
    const std::string uel = "\x1b%-12345X";
    // In the quoting cases, the byte after 0x01 stands for itself with bit 0x40 flipped: 'D'
    // (0x44) gives 0x04, '[' (0x5B) gives 0x1B and '\' (0x5C) gives 0x1C. Literals are split as in
    // "\x01" "DB" because a hex escape swallows the hex digits after it. The lengths given to
    // std::string count bytes and must be changed along with the text.
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::vector<std::string> jobs; // the last entry: what follows the last end
        bool processEof = true;
    } cases[] = {
        {"two jobs in a block", {std::string("job1\x04job2\x04", 10)}, {"job1", "job2", ""}},
        {"0x04 bytes after an end belong to no job", {std::string("a\x04\x04\x04" "b\x04", 6)}, {"a", "b", ""}},
        {"the exit sequence ends a job and is not data", {"one" + uel + "two"}, {"one", "two"}},
        {"an almost exit sequence is data", {"a\x1b%-1234Xb"}, {"a\x1b%-1234Xb"}},
        {"the exit sequence split over blocks", {"x\x1b%-1", "2345Xy"}, {"x", "y"}},
        {"flow-control bytes are dropped", {"a\x03\x05\x11\x13\x14\x1c" "b"}, {"ab"}},
        {"0x01 'M' turns quoting on: 0x01 'D' is a data 0x04",
         {std::string("\x01MA\x01" "DB\x01[\x01\\\x04", 11)},
         {std::string("A\x04" "B\x1b\x1c", 5), ""}},
        {"0x01 'M' inside quoting is nothing", {"\x01MA\x01MB"}, {"AB"}},
        {"a bad quote makes the rest plain data", {std::string("\x01MA\x01zq\x01r\x04", 9)}, {"Azq\x01r", ""}},
        {"0x01 without 'M' at the start is data", {"\x01xy"}, {"\x01xy"}},
        {"quoting ends with its job", {std::string("\x01MA\x04\x01" "DC", 7)}, {"A", "\x01" "DC"}},
        {"a block opening with 0x04 inside a job ends it", {"abc", "\x04" "def"}, {"abc", "def"}},
        {"ignoring end of file: everything is data", {std::string("a\x04" "b", 3) + uel}, {std::string("a\x04" "b", 3) + uel}, false},
    };
    for (const Case& c : cases) {
        Cut cut = filterBlocks(c.blocks, c.processEof);
        EXPECT_EQ(cut.jobs, c.jobs) << c.what;
    }
}

TEST(TransferFilter, JobEndedByTimeOutKeepsWhatTheFilterHeld)
{
    CentFilter f;
    TBCPReset(f.info);
    std::string out;
    auto write = [](void* c, const std::uint8_t* b, int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(b), std::size_t(n));
    };
    const std::string tail = "data\x1b%-12";
    // The block stops inside a possible exit sequence, so the filter writes "data" and holds back
    // the five bytes from 0x1B on until it knows more. The time-out settles it: they were data.
    EXPECT_EQ(centFilterBlock(f, reinterpret_cast<const std::uint8_t*>(tail.data()), int(tail.size()), 0, write, &out), -1);
    EXPECT_EQ(out, "data");
    centFilterJobTimedOut(f, write, &out);
    EXPECT_EQ(out, tail) << "the started exit sequence is the job's data";
    EXPECT_EQ(f.info.state, 2);
    // The next byte opens a new job, where 0x01 'M' may turn quoting on again.
    EXPECT_TRUE(f.atJobStart);
}

// ---- The port ----------------------------------------------------------------------------

class ChipPort : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        // mkdtemp writes the name it made into this array, so it cannot be a constant string.
        char tmpl[] = "/tmp/vzt-cent-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // "/scsi0" is a directory of the host, so the tests can look for the spool file, or place
        // a file for the port code to find, with ordinary host calls.
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", dir_), OK);
        sim::parallelInstall(sim::ParallelPortKind::Chip);
        centReset();
    }

    void TearDown() override
    {
        sim::parallelInstall(sim::ParallelPortKind::None);
        std::error_code ec;
        // The form with an error code does not throw, so a failed removal cannot break off the
        // tear-down.
        std::filesystem::remove_all(dir_, ec);
        BoardTest::TearDown();
    }

    static void flow() { portFlow(); }
    static void send(const std::string& s) { portSend(s); }
    static void ticks(int n) { portTicks(n); }

    // Asking for a job is what lets the port take bytes, so the flow afterwards brings in what the
    // host was already holding. The task writes to ready when it returns, so the variable must
    // outlive it; -2 means still waiting.
    static void startCheck(std::atomic<int>& ready)
    {
        ready = -2;
        taskSpawn("tCheck", 90, 0, 20000, [&ready] { ready = centCheckNextJob(); });
        flow();
    }

    // The job the spooler has ready, read to its end.
    std::string readJob(std::atomic<int>& ready, int maxTicks = 5000)
    {
        for (int i = 0; i < maxTicks && ready == -2; ++i)
            ticks(1);
        EXPECT_EQ(ready, 0) << "no job";
        if (ready != 0)
            return "<none>";
        std::string job;
        for (;;) {
            char buf[1000];
            // size is the room on the way in and the count on the way out, so it is set again for
            // each read.
            int size = sizeof buf, eof = 0;
            EXPECT_EQ(centRead(buf, &size, &eof), 0);
            // Appended before eof is looked at, since the last bytes and the end may arrive in one
            // call.
            job.append(buf, std::size_t(size));
            if (eof || size <= 0)
                break;
        }
        return job;
    }

    // The next whole job as the listener reads it.
    std::string nextJob(int maxTicks = 5000)
    {
        std::atomic<int> ready{-2};
        startCheck(ready);
        return readJob(ready, maxTicks);
    }

    std::string dir_;
};

TEST_F(ChipPort, JobsAreCutFromTheStream)
{
    ASSERT_EQ(centInitServer(15, 0), 0);
    settle();
    EXPECT_EQ(sim::parallelChipLines() & 0x80, 0x80) << "Busy between jobs";
    // Sent before any job is asked for, so all 4 bytes stay with the host until nextJob starts its
    // check.
    send("hold");
    EXPECT_EQ(sim::parallelHostWaiting(), 4u) << "the host waits until a job is asked for";
    EXPECT_EQ(nextJob(), "hold") << "ended by the 15-second time-out";
    // 5 + 1 + 6 + 1 = 13 bytes, two jobs that reach the spooler together. The second must be found
    // in the rest of the block.
    send(std::string("first\x04second\x04", 13));
    EXPECT_EQ(nextJob(), "first");
    EXPECT_EQ(nextJob(), "second") << "from the same block, without a new read";
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/centSpoolFile")) << "a job read to its end is deleted";
}

TEST_F(ChipPort, PartialBlockIsFlushedAfterTwoSeconds)
{
    ASSERT_EQ(centInitServer(15, 0), 0);
    std::atomic<int> ready{-2};
    startCheck(ready);
    send(std::string(100, 'x'));
    // Output is captured in two pieces, ticks 1 to 199 and tick 200, so the spooler's message
    // shows on which tick the block was handed over.
    testing::internal::CaptureStdout();
    ticks(199);
    std::string before = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    ticks(1);
    std::string at = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before.find("DMA received"), std::string::npos) << before;
    EXPECT_NE(at.find("DMA received 100 bytes"), std::string::npos) << "the block two seconds later: " << at;
    EXPECT_EQ(ready, -2) << "the job goes on";
    send(std::string("y\x04", 2));
    // 210 ticks leave room for one flush at 200 but are far from the 1500 of the 15-second
    // time-out, so the 0x04 must have ended the job.
    EXPECT_EQ(readJob(ready, 210), std::string(100, 'x') + "y") << "ended by the next flush, not the time-out";
}

TEST_F(ChipPort, ShortTimeOutKeepsTheLastBytes)
{
    // A one-second time-out falls before the two-second flush, so a job can end while its last
    // bytes have not yet been flushed.
    ASSERT_EQ(centInitServer(1, 0), 0);
    std::string job(300, 'q');
    std::atomic<int> ready{-2};
    startCheck(ready);
    send("p");
    ticks(200); // the first block: from now on a read waits one second
    send(job);
    EXPECT_EQ("p" + job, readJob(ready)) << "bytes since the last flush are not dropped by the time-out";
}

TEST_F(ChipPort, IgnoringEndOfFileEndsJobsByTimeOutOnly)
{
    // With the second argument 1, neither the 0x04 nor the exit sequence cuts the stream. All 12
    // bytes come back as one job, ended after 3 seconds.
    ASSERT_EQ(centInitServer(3, 1), 0);
    const std::string data = std::string("a\x04" "b", 3) + "\x1b%-12345X";
    send(data);
    EXPECT_EQ(nextJob(), data);
}

TEST_F(ChipPort, SpoolFileThatCannotBeMadeHoldsTheHost)
{
    ASSERT_EQ(centInitServer(15, 0), 0);
    // Every descriptor taken: the spool file cannot be opened.
    std::atomic<int> ready{-2};
    startCheck(ready);
    std::vector<int> fds;
    // The same file is opened again and again until open fails, which leaves no descriptor for the
    // spool file. The server is started first, so that its own set-up does not fail for the same
    // reason.
    for (int fd; (fd = ios::open("/scsi0/filler", ios::RDWR | ios::CREAT, 0644)) >= 0;)
        fds.push_back(fd);
    send(std::string("kept\x04", 5));
    // Long enough for the flush at 200 ticks and several failed tries to open the spool file after
    // it.
    ticks(400);
    EXPECT_EQ(ready, -2);
    EXPECT_EQ(sim::parallelChipLines() & 0x80, 0x80) << "Busy while the block waits";
    for (int fd : fds)
        ios::close(fd);
    // Tries come 50 ticks apart, so 60 is sure to include one after the descriptors are free.
    ticks(60);
    ASSERT_EQ(ready, 0) << "tried again within 50 ticks";
    char buf[16];
    int size = sizeof buf, eof = 0;
    ASSERT_EQ(centRead(buf, &size, &eof), 0);
    EXPECT_EQ(std::string(buf, std::size_t(size)), "kept");
}

TEST_F(ChipPort, SetUpFailuresAreReported)
{
    ASSERT_EQ(centInitServer(15, 0), 0);
    EXPECT_EQ(centInitServer(15, 0), -1) << "\"/cent\" is already a device";
}

// ---- IEEE 1284 ---------------------------------------------------------------------------

struct HostStep {
    const char* what;
    // A negative selectIn makes the step a strobe of request, and the other two lines are then not
    // used. dcr, ieeeMode and event are what the port must show after the step.
    int selectIn, autoFd, init; // -1: a strobe of `request` instead
    int request;
    std::uint8_t dcr;
    int ieeeMode, event;
};

void runSteps(const std::vector<HostStep>& steps)
{
    for (const HostStep& s : steps) {
        if (s.selectIn < 0)
            sim::parallelHostStrobe(std::uint8_t(s.request));
        else
            sim::parallelHostSetLines(s.selectIn, s.autoFd, s.init);
        // Gives the port's code its turn before the state is looked at, without letting a tick
        // pass that would count towards an event time-out.
        taskDelay(0);
        CentPortState st = centPortState();
        EXPECT_EQ(sim::parallelChipLines(), s.dcr) << s.what;
        EXPECT_EQ(st.ieeeMode, s.ieeeMode) << s.what;
        EXPECT_EQ(st.currentEvent, s.event) << s.what;
    }
}

// In the steps, mode 99 stands while a negotiation is open, 4 once ECP is agreed and 1 after the
// return to compatibility; event -1 means that no exchange is going on. Each step starts from the
// state the one before it left, so their order matters.
TEST_F(ChipPort, EcpNegotiationDataAndTermination)
{
    ASSERT_EQ(centInit(), 0);
    settle();
    ASSERT_EQ(sim::parallelChipLines(), 0x51);
    runSteps({
        {"event 1: nSelectIn high, nAutoFd low", 1, 0, 1, 0, 0x39, 99, 2},
        {"event 4 needs nAutoFd high first", 1, 1, 1, 0, 0x39, 99, 2},
        {"events 3-4: the ECP request strobed", -1, 0, 0, 0x10, 0x59, 4, 6},
    });
    // The text is 8 bytes long, the count then expected in the chip's FIFO.
    send("ecp data");
    EXPECT_EQ(sim::parallelChipFifoCount(), 8u) << "received in ECP mode";
    runSteps({
        {"event 22: nSelectIn low", 0, 1, 1, 0, 0x89, 4, 24},
        {"event 25: nAutoFd low", 0, 0, 1, 0, 0xD9, 4, 27},
        {"event 28: nAutoFd high, event 29 back to compatibility", 0, 1, 1, 0, 0x59, 1, -1},
    });
}

TEST_F(ChipPort, OtherRequestsAndResets)
{
    // A refused request leaves the mode at 99, while the two accepted ones set 2 and 3. The reset
    // step expects the same mode as before it: the reset clears the event, not the mode.
    struct Case {
        int request;
        std::uint8_t dcr;
        int ieeeMode, event;
    } cases[] = {
        {0x00, 0x69, 2, 6},  // nibble: PError and nFault high, XFlag low, nAck high
        {0x01, 0x69, 3, 4},  // byte mode without reverse data
        {0x40, 0x69, 99, 6}, // EPP is refused: XFlag low, event 6
    };
    ASSERT_EQ(centInit(), 0);
    for (const Case& c : cases) {
        runSteps({
            {"event 1", 1, 0, 1, 0, 0x39, 99, 2},
            {"nAutoFd high", 1, 1, 1, 0, 0x39, 99, 2},
            {"request", -1, 0, 0, c.request, c.dcr, c.ieeeMode, c.event},
            // The host drops nInit with nSelectIn: the chip is reset.
            {"reset", 0, 1, 0, 0, 0x69, c.ieeeMode, -1},
        });
        // All three lines go high again, with no event under way, so that the next round can begin
        // with event 1.
        sim::parallelHostSetLines(1, 1, 1);
        settle();
        EXPECT_EQ(centPortState().currentEvent, -1) << c.request;
    }
}

TEST_F(ChipPort, NegotiationIsIgnoredWhenSwitchedOff)
{
    // The file is empty, so its being there is what counts. It must exist before centInit, after
    // which enable1284 is expected to be off.
    std::FILE* f = std::fopen((dir_ + "/disable.1284").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(centInit(), 0);
    EXPECT_FALSE(centPortState().enable1284);
    // The lines stay at their idle 0x51 and the mode at 1: the host's request gets no answer at
    // all.
    runSteps({{"event 1 gets no event 2", 1, 0, 1, 0, 0x51, 1, -1}});
}

TEST_F(ChipPort, EventTimerResetsAStalledNegotiation)
{
    ASSERT_EQ(centInit(), 0);
    // Set in seconds and before event 1, so that the wait for event 4 runs with it: 2 seconds are
    // 200 ticks, tested at 199 and 200.
    ecpEventTimeoutVal = 2;
    runSteps({{"event 1", 1, 0, 1, 0, 0x39, 99, 2}});
    ticks(199);
    EXPECT_EQ(centPortState().currentEvent, 2);
    ticks(1);
    EXPECT_EQ(centPortState().currentEvent, -1) << "no event 4 within 2 seconds";
}

} // namespace
} // namespace centTest
