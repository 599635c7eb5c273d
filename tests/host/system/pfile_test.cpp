// The print-file task feeds the controller's own files to the interpreter
// as jobs: header first, the file in pool buffers, the end-of-data
// sequence, and one request at a time.  The interpreter is a stand-in task
// that records what reaches it and answers like the interpreter task.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/bufferLib.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "host/service/strings.h"
#include "host/system/statusFixture.h"

namespace pfileTest {
namespace {

struct Seen {
    int type;
    std::int32_t c; // length of a ReadData, job word of a NewJob
    bool operator==(const Seen&) const = default;
    friend void PrintTo(const Seen& s, std::ostream* os) { *os << "{" << s.type << "," << s.c << "}"; }
};

class PrintFileTest : public StatusTest {
protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        ASSERT_EQ(zuvuDudaravuvo(), 0);
        taskSpawn("roda", 50, 0, 0, [this] { interpreter(); });
    }
    void TearDown() override
    {
        PRINTFILEEnd();
        zuvuDudaravuvoEnd();
        StatusTest::TearDown();
    }

    void interpreter()
    {
        for (;;) {
            TaskMsg m;
            if (msgQReceive(rodaMsgQ, &m, sizeof m, WAIT_FOREVER) == ERROR)
                return;
            bool data = m.type == ReadData && m.b;
            seen_.push_back({m.type, m.type == ReadData && !m.b ? 0 : m.c});
            if (data && holdBuffers_) {
                held_.push_back(reinterpret_cast<const char*>(m.b));
                if (int(held_.size()) == kRodaPoolBuffers && onEveryBufferHeld_)
                    onEveryBufferHeld_();
            } else if (data) {
                S_SetBufferEmpty(rodaBufferPool, reinterpret_cast<const char*>(m.b));
            }
            if (data && cancelAtFirstData_) {
                cancelAtFirstData_ = false;
                S_CancelRip(); // as the front panel does
            }
            if (m.type == NewJob && m.a)
                S_TaskMsgNotifyNewJob(msgQueue(m.a));
            if (m.type == EndOfJob && m.a)
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            if (m.type == Cancel) {
                holdBuffers_ = false;
                for (const char* b : held_)
                    S_SetBufferEmpty(rodaBufferPool, b);
                held_.clear();
                msgQFlush(rodaMsgCancelQ);
                if (m.a)
                    S_TaskMsgNotifyCancel(msgQueue(m.a));
            }
        }
    }

    void startPfile() { pfile_ = taskSpawn("pfile", 100, VX_FP_TASK, 0, pfileMain); }

    // Steps the clock until done holds; the print-file task reads the disk
    // on the host meanwhile, during which the clock stands still; the host
    // gets a moment at each step.
    template <typename F>
    bool pumpUntil(F done)
    {
        return stepClockUntil(done, 5000, hostPause);
    }

    // The job messages of a file with the given data blocks.
    static std::vector<Seen> job(std::vector<std::int32_t> blocks)
    {
        std::vector<Seen> v{{NewJob, jobWord(JobPrintFile, 0)}};
        for (std::int32_t n : blocks)
            v.push_back({ReadData, n});
        for (Seen s : {Seen{ReadData, 0}, Seen{SendBreak, 0}, Seen{ReadData, 0}, Seen{EndOfJob, 0}})
            v.push_back(s);
        return v;
    }

    bool cancelled() const
    {
        return std::any_of(seen_.begin(), seen_.end(), [](const Seen& s) { return s.type == Cancel; });
    }
    // What reached the interpreter after the first cancel.
    std::vector<Seen> afterTheCancel() const
    {
        auto cancel = std::find_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.type == Cancel; });
        return cancel == seen_.end() ? std::vector<Seen>{} : std::vector<Seen>(cancel + 1, seen_.end());
    }

    bool idleAfter(std::size_t messages)
    {
        return pumpUntil([&] { return seen_.size() >= messages && systemGetPrinterBusy() == 0; });
    }

    std::vector<Seen> seen_;
    bool cancelAtFirstData_ = false;
    // The interpreter keeps the data buffers (until a cancel) and, once it
    // holds all of them, runs onEveryBufferHeld_.
    bool holdBuffers_ = false;
    std::vector<const char*> held_;
    std::function<void()> onEveryBufferHeld_;
    TaskId pfile_ = 0;
};

TEST_F(PrintFileTest, HeaderThenTheFileInPoolBuffersThenTheEndOfData)
{
    startPfile();
    put("five.ps", std::string(5000, 'x'));
    put("empty.ps", "");
    std::string header(100, '%');
    EXPECT_EQ(printPSFileWHeader("/scsi0/five.ps", header.data(), 100), 0);
    EXPECT_EQ(printPSFile("/scsi0/empty.ps"), 0);
    std::vector<Seen> expected = job({100, 4096, 904});
    std::vector<Seen> second = job({});
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_TRUE(idleAfter(expected.size()));
    EXPECT_EQ(seen_, expected);
    EXPECT_EQ(GetRODAOwnerTaskId(), 0) << "the interpreter was given back";
}

TEST_F(PrintFileTest, RequestsWaitWhileOfflineAndAVanishedFileIsSkipped)
{
    ASSERT_EQ(semTake(onlineSem, NO_WAIT), OK); // offline
    startPfile();
    put("gone.ps", "soon gone");
    put("next.ps", "abc");
    testing::internal::CaptureStdout();
    put("turned.ps", "soon a folder");
    EXPECT_EQ(printPSFile("/scsi0/gone.ps"), 0);
    EXPECT_EQ(printPSFile("/scsi0/turned.ps"), 0);
    EXPECT_EQ(printPSFile("/scsi0/next.ps"), 0);
    std::filesystem::remove(host("gone.ps"));
    std::filesystem::remove(host("turned.ps"));
    std::filesystem::create_directories(host("turned.ps"));
    kernelClockStep(50);
    EXPECT_TRUE(seen_.empty()) << "nothing is printed while offline";
    semGive(onlineSem);
    bool idle = idleAfter(job({3}).size());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(idle) << out;
    EXPECT_NE(out.find("Counld not open file /scsi0/gone.ps"), std::string::npos) << out;
    EXPECT_NE(out.find("Counld not open file /scsi0/turned.ps"), std::string::npos) << out;
    EXPECT_EQ(seen_, job({3})) << "the next request prints";
    EXPECT_FALSE(taskIsSuspended(pfile_));
}

TEST_F(PrintFileTest, RequestsThatDoNotFitOrNameNoFileAreRefused)
{
    startPfile();
    put("ok.ps", "x");
    std::string longPath = "/scsi0/" + std::string(121, 'a'); // 128 characters
    std::string header(kPrintFileHeaderMax + 1, '%');
    std::filesystem::create_directories(host("folder"));
    struct Case {
        std::string path;
        int headerLength;
        const char* printed;
    };
    const Case cases[] = {
        {longPath, 0, "File name too long to print"},
        {"/scsi0/ok.ps", int(header.size()), "Header of /scsi0/ok.ps too long to print"},
        {"/scsi0/missing.ps", 0, "File /scsi0/missing.ps does not exist"},
        {"/scsi0/folder", 0, "/scsi0/folder is a folder, not a file to print"},
        {"/scsi0", 0, "/scsi0 is a folder"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(printPSFileWHeader(c.path.c_str(), header.data(), c.headerLength), -1) << c.path;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.path << " printed " << out;
    }
    EXPECT_TRUE(printFileRequests().empty());
    EXPECT_EQ(msgQNumMsgs(pfileMsgQ), 0);

    // The largest header that fits goes whole.
    EXPECT_EQ(printPSFileWHeader("/scsi0/ok.ps", header.data(), kPrintFileHeaderMax), 0);
    ASSERT_TRUE(idleAfter(job({kPrintFileHeaderMax, 1}).size()));
    EXPECT_EQ(seen_, job({kPrintFileHeaderMax, 1}));
}

TEST_F(PrintFileTest, ACancelDuringTheDataEndsTheJobAndTheNextIsServed)
{
    startPfile();
    put("big.ps", std::string(20000, 'z'));
    put("after.ps", "ab");
    cancelAtFirstData_ = true;
    EXPECT_EQ(printPSFile("/scsi0/big.ps"), 0);
    EXPECT_EQ(printPSFile("/scsi0/after.ps"), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return !seen_.empty() && seen_.back().type == EndOfJob && systemGetPrinterBusy() == 0;
    }));
    ASSERT_TRUE(cancelled()) << "the cancel reached the interpreter";
    EXPECT_EQ(afterTheCancel(), job({2})) << "the next request is a job of its own";
    EXPECT_EQ(GetRODAOwnerTaskId(), 0);
}

// While the task waits for the interpreter to return a buffer, cancels
// (the front panel's and the query server's) come faster than it reads its
// queue, fill it, and one more waits for room.  The wait's end posts the
// task's next step: the task, the queue's only reader, must never wait for
// room there.  The cancel reaches the interpreter, every sender goes on, and
// the next request prints.
TEST_F(PrintFileTest, CancelsThatFillItsQueueWhileItWaitsForABufferStopNeitherTheTaskNorTheirSenders)
{
    startPfile();
    put("big.ps", std::string(100000, 'z'));
    put("after.ps", "ab");
    constexpr int kCancels = kPrintFileQueueLength + 3;
    std::atomic<int> sent{0};
    holdBuffers_ = true;
    onEveryBufferHeld_ = [&sent] {
        // More urgent than the task: each cancel goes at once.
        taskSpawn("tCancels", 40, 0, 8000, [&sent] {
            for (int i = 0; i < kCancels; ++i) {
                S_CancelRip();
                ++sent;
            }
        });
    };
    EXPECT_EQ(printPSFile("/scsi0/big.ps"), 0);
    EXPECT_EQ(printPSFile("/scsi0/after.ps"), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return sent == kCancels && !seen_.empty() && seen_.back().type == EndOfJob && systemGetPrinterBusy() == 0;
    })) << sent << " cancels sent";
    ASSERT_TRUE(cancelled()) << "the cancel reached the interpreter";
    EXPECT_EQ(afterTheCancel(), job({2})) << "the next request is a job of its own";
    EXPECT_FALSE(taskIsSuspended(pfile_));
}

} // namespace
} // namespace pfileTest
