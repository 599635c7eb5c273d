// The video board driver against the simulated board: the mailbox
// handshake and its time-out, stray mailbox interrupts, the FPGA load, and
// the line feeding of an uncompressed separation.
#include <gtest/gtest.h>

#include <atomic>

#include "engineFixture.h"

namespace vidBoardTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

class VidBoardTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        boardUp();
        sim::copierClearReceived();
    }
};

TEST_F(VidBoardTest, ByteNotTakenInTimeFailsTheWrite)
{
    struct Case {
        int limit;     // bytes the machine controller still takes
        Bytes taken;
    };
    // Each byte waits for the one before it to be taken.
    const Case cases[] = {{1, {0xF3}}, {0, {}}};
    for (const Case& c : cases) {
        sim::copierClearReceived();
        sim::copierSetTakeLimit(c.limit);
        const std::uint8_t msg[3] = {0xF3, 0x01, 0x02};
        int r = 0;
        std::uint32_t t0 = tickGet();
        ASSERT_TRUE(inTask([&] { r = vidMcWriteMsg(0, msg, 3); }, 100));
        EXPECT_EQ(r, -1) << c.limit;
        EXPECT_EQ(sim::copierReceived(), c.taken) << c.limit;
        EXPECT_GE(tickGet() - t0, 12u) << "twelve waits of a hundredth of a second";
        EXPECT_LE(tickGet() - t0, 14u);
    }
}

TEST_F(VidBoardTest, MailboxInterruptWithoutANewByteOnlyCounts)
{
    long before = vidMcBadIntCount();
    int queued = msgsRecvd(0);
    ASSERT_TRUE(inTask([] { vidMcIntHand(0); }));
    EXPECT_EQ(vidMcBadIntCount(), before + 1);
    EXPECT_EQ(msgsRecvd(0), queued);

    // A real reply goes through the interrupt into the queue.
    int r = -2;
    ASSERT_TRUE(inTask([&] { r = sendMsgQ415(0, 0x3E); }));
    EXPECT_EQ(r, 0x7F) << "identity 0x3F with its parity bit";
    EXPECT_EQ(vidMcBadIntCount(), before + 1);
    EXPECT_GT(vidCounters().mc, 0);
}

TEST_F(VidBoardTest, FpgaFileLoadsOnlyItsBits)
{
    put("q415/plain.rbt", "0110100111");
    put("q415/noisy.rbt", "Bitstream header\r\n01 10\n1x0-0\t1\n11\n");
    int r = -2;
    ASSERT_TRUE(inTask([&] { r = load_xilinx(0, "/scsi0/q415/plain.rbt"); }));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sim::copierFpgaBits(), "0110100111");
    ASSERT_TRUE(inTask([&] { r = load_xilinx(0, "/scsi0/q415/noisy.rbt"); }));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sim::copierFpgaBits(), "0110100111");
    ASSERT_TRUE(inTask([&] { r = load_xilinx(0, "/scsi0/q415/missing.rbt"); }));
    EXPECT_EQ(r, -1);
    ASSERT_TRUE(inTask([&] { r = vidInitBoardLUT(0, nullptr, 1, 0); }));
    EXPECT_EQ(r, -1) << "a second look-up table is refused";
}

std::atomic<int> sepsDone{0};
void countSep() { ++sepsDone; }

TEST_F(VidBoardTest, LowResolutionSendsEveryUncompressedLineTwice)
{
    std::vector<std::uint8_t> image(3 * 64, 0x40);
    struct Case {
        int yRes, yOffset, lines, trailing;
        long sends;
    };
    const Case cases[] = {{400, 0, 3, 5, 8}, {399, 0, 3, 5, 16}, {300, 2, 3, 1, 12}};
    for (const Case& c : cases) {
        sepsDone = 0;
        long before = vidCounters().line;
        ASSERT_TRUE(inTask([&] {
            vidPrintSep(0, image.data(), std::uint32_t(image.size()), nullptr, 0, 0, c.yOffset, 64, c.lines,
                        c.trailing, 0x04 | 3, 8, 0, 600, c.yRes, countSep);
        }));
        EXPECT_EQ(sepsDone, 1) << c.yRes;
        // One call a line sent, and the last call ends the separation.
        EXPECT_EQ(vidCounters().line - before, c.sends + 1) << c.yRes;
    }
}

TEST_F(VidBoardTest, RecoverReleasesAnOutstandingSeparationOnce)
{
    sepsDone = 0;
    std::vector<std::uint8_t> stream(32, 0xFF); // never reaches a page end
    ASSERT_TRUE(inTask([&] {
        vidPrintSep(0, stream.data(), std::uint32_t(stream.size()), nullptr, 0, 0, 0, 64, 3, 5, 0x10 | 3, 32, 3,
                    600, 600, countSep);
    }));
    EXPECT_EQ(sepsDone, 0);
    vidRecoverSemaphore(0);
    EXPECT_EQ(sepsDone, 1);
    vidRecoverSemaphore(0);
    EXPECT_EQ(sepsDone, 1);
}

} // namespace
} // namespace vidBoardTest
