// The SCSI controller driver and library against the simulated chip and its
// image-file disks.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include "board/cacheLib.h"
#include "board/scsiLib.h"
#include "platform/ios.h"
#include "scsiFixture.h"

namespace scsiTest {
namespace {

// Lists the DMA pieces the chip recorded, in order, as text such as "in bounce 24, in bounce 9".
// The expected strings of the table depend on this exact layout.
std::string describePieces()
{
    std::ostringstream s;
    for (const sim::ScsiDmaPiece& p : sim::scsiDmaPieces()) {
        // The stream position is 0 until something is written, so the comma falls only between
        // pieces.
        if (s.tellp() > 0)
            s << ", ";
        // Masking off the top three bits leaves the physical address, so the cached and uncached
        // views of the bounce buffer compare equal. Only a piece that starts at the very start of
        // that buffer is called "bounce".
        s << (p.toDevice ? "out " : "in ") << ((p.address & 0x1FFFFFFF) == (orvScsiGlue.bounce & 0x1FFFFFFF) ? "bounce " : "direct ")
          << p.count;
    }
    return s.str();
}

// The last READ or WRITE the target at id saw, by its form.
std::string lastTransfer(int id)
{
    // Searched from the newest command back, so that a later command of another kind, such as a
    // sense request, does not hide the transfer.
    auto seen = sim::scsiCommandsSeen(id);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        const auto& c = *it;
        char buf[80];
        // The six-byte form has a 21-bit block number, its top five bits in byte 1. The length
        // byte is printed raw: 0 there means 256 blocks.
        if (c[0] == 0x08 || c[0] == 0x0A) {
            std::snprintf(buf, sizeof buf, "%s(6) block 0x%x length %d", c[0] == 0x08 ? "READ" : "WRITE",
                          ((c[1] & 0x1F) << 16) | (c[2] << 8) | c[3], c[4]);
            return buf;
        }
        // The ten-byte form has a 32-bit block number in bytes 2 to 5 and a 16-bit length in bytes
        // 7 and 8, high byte first.
        if (c[0] == 0x28 || c[0] == 0x2A) {
            std::snprintf(buf, sizeof buf, "%s(10) block 0x%x length %d", c[0] == 0x28 ? "READ" : "WRITE",
                          (c[2] << 24) | (c[3] << 16) | (c[4] << 8) | c[5], (c[7] << 8) | c[8]);
            return buf;
        }
    }
    return "none";
}

// Counts from the last trace clear, so a test that needs an exact number must clear the trace or
// use a target nobody has spoken to yet.
int countOf(int id, std::uint8_t opcode)
{
    int n = 0;
    for (const auto& c : sim::scsiCommandsSeen(id))
        n += c[0] == opcode;
    return n;
}

// The cast prints a negative value as its 32-bit pattern.
std::string hex(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", unsigned(v));
    return buf;
}

// Target 1 holds a large sparse disk, with the controller up and a block device made on it. The
// image has to be attached before the probe, or the probe finds no target and set-up stops.
class ScsiBus : public ScsiBoardTest {
protected:
    void SetUp() override
    {
        ScsiBoardTest::SetUp();
        std::string message;
        // Big enough for a block address of 0x200000 (the file is sparse).
        ASSERT_EQ(sim::scsiAttachImage(1, makeImage("big.img", 0x200010), &message), 0) << message;
        ASSERT_NE(startController(), nullptr);
        // Probing may wait on clock ticks, which pass only while onTask steps them; called
        // directly from the test it could wait for good.
        blk_ = onTask([] {
            ScsiPhysDev* dev = orvScsiGetDevByID(1, 0);
            return dev ? scsiBlkDevCreate(dev, 0, 0) : nullptr;
        });
        ASSERT_NE(blk_, nullptr);
        // Drops the commands of the probe, so that a test counts its own only.
        sim::scsiTraceClear();
    }

    // Covers the whole of target 1, blocks 0 to 0x20000F; made anew for each test.
    BlkDev* blk_ = nullptr;
};

// One transfer and the text it should leave behind. The result and the chip's trace are folded
// into one string, so a mismatch shows both at once.
struct TableCase {
    const char* what;
    std::function<std::string(ScsiBus&, BlkDev*)> run;
    const char* expected;
};

// Gives a host pointer into board memory that the DMA can reach directly, unlike a vector or a
// stack array. The 64 spare bytes leave room for an offset of up to 64; the result is null if the
// allocation fails. The callers never free it.
unsigned char* boardBuffer(std::size_t size, int offset)
{
    std::uint32_t a = cacheDmaMalloc(size + 64);
    return a ? sim::memPhys(a, std::uint32_t(size + 64)) + offset : nullptr;
}

// The cases share blk_ and the controller, so a case that injects a fault on target 1 or swaps the
// controller has to undo that before it returns.
TEST_F(ScsiBus, TransfersCommandsAndRetriesAsTheChipSeesThem)
{
    const TableCase table[] = {
        {"33 bytes into a buffer 8 past a 32-byte boundary",
         [](ScsiBus&, BlkDev*) {
             // The buffer starts 8 bytes into a 32-byte line, so 24 bytes reach the boundary and 9
             // are left. Neither piece fills a line, and both go through the bounce buffer. The
             // target sends 0, 1, 2 and so on, so the loop below also proves that the pieces were
             // joined in order.
             unsigned char* b = boardBuffer(64, 8);
             const std::uint8_t cdb[6] = {0x1C, 0, 0, 0, 33, 0}; // RECEIVE DIAGNOSTIC RESULTS
             int r = orvScsiCommand(scsiPhysDevIdGet(nullptr, 1, 0), cdb, 6, b, 33, false);
             for (int i = 0; i < 33; ++i)
                 if (b[i] != i)
                     return std::string("bytes differ");
             return (r == OK ? "" : "failed: ") + describePieces();
         },
         "in bounce 24, in bounce 9"},
        {"128 KB into an aligned buffer",
         [](ScsiBus&, BlkDev* blk) {
             // 256 blocks are 131072 bytes: 65504 + 65504 + 64. 65504 is the largest multiple of
             // 32 below 64 KB, so each piece starts on a boundary again.
             int r = scsiRdSecs(blk, 100, 256, boardBuffer(128 << 10, 0));
             return (r == OK ? "" : "failed: ") + describePieces();
         },
         "in direct 65504, in direct 65504, in direct 64"},
        {"4 KB out of an aligned buffer",
         [](ScsiBus&, BlkDev* blk) {
             // 8 blocks are 4096 bytes: 1536 + 1536 + 1024, so writes go out in pieces of at most
             // three blocks here.
             int r = scsiWrtSecs(blk, 0, 8, boardBuffer(4096, 0));
             return (r == OK ? "" : "failed: ") + describePieces();
         },
         "out direct 1536, out direct 1536, out direct 1024"},
        {"a 25 ns clock",
         [](ScsiBus&, BlkDev*) {
             Ncr5390Ctrl* c = ncr5390CtrlCreate(sim::kScsiChipBase, 1, 25, orvScsiDmaBytesIn, orvScsiDmaBytesOut);
             int r = ncr5390CtrlInit(c, 7, 0, -1);
             // Read before the board's own controller is put back, as these are values of the chip
             // and not of the object c.
             std::string s = "factor " + std::to_string(sim::scsiChipClockFactor()) + ", time-out " +
                             std::to_string(sim::scsiChipSelectionTimeout());
             delete c;
             scsiBdReset(nullptr); // the board's own controller again
             return (r == OK ? "" : "failed: ") + s;
         },
         "factor 5, time-out 245"},
        {"256 sectors at block 100",
         [](ScsiBus&, BlkDev* blk) {
             // 256 blocks is the most the six-byte form can ask for, and its length byte is then
             // 0.
             std::vector<unsigned char> b(256 * 512);
             int r = scsiRdSecs(blk, 100, 256, b.data());
             return (r == OK ? "" : "failed: ") + lastTransfer(1);
         },
         "READ(6) block 0x64 length 0"},
        {"257 sectors at block 100",
         [](ScsiBus&, BlkDev* blk) {
             // One block more no longer fits the length byte, so the ten-byte form is used
             // although the block number is small.
             std::vector<unsigned char> b(257 * 512);
             int r = scsiRdSecs(blk, 100, 257, b.data());
             return (r == OK ? "" : "failed: ") + lastTransfer(1);
         },
         "READ(10) block 0x64 length 257"},
        {"one sector at block 0x200000",
         [](ScsiBus&, BlkDev* blk) {
             // 0x1FFFFF is the last block number that fits in 21 bits; this is the first that
             // needs the ten-byte form.
             unsigned char b[512];
             int r = scsiRdSecs(blk, 0x200000, 1, b);
             return (r == OK ? "" : "failed: ") + lastTransfer(1);
         },
         "READ(10) block 0x200000 length 1"},
        {"a unit attention at every try",
         [](ScsiBus&, BlkDev* blk) {
             // 100 faults outlast the retries: the read is sent four times and then given up. The
             // error number is fetched before the fault is removed, and the fault must go because
             // later users of target 1 would meet it.
             sim::scsiInject(1, sim::ScsiFault::UnitAttention, 100);
             unsigned char b[512];
             int r = scsiRdSecs(blk, 0, 1, b);
             int e = errnoGet();
             sim::scsiInject(1, sim::ScsiFault::None);
             return std::to_string(r) + " " + hex(e) + " after " + std::to_string(countOf(1, 0x08)) + " reads";
         },
         "-1 0x370009 after 4 reads"},
        {"a disk spinning up for 2 s",
         [](ScsiBus& t, BlkDev*) {
             std::string message;
             sim::scsiAttachImage(2, t.makeImage("spin.img", 64), &message);
             sim::scsiInject(2, sim::ScsiFault::SpinUp, 2 * kTicksPerSecond);
             ::testing::internal::CaptureStdout();
             // Called directly, as the whole case already runs on the task of onTask. Five TEST
             // UNIT READY commands fail, each followed by a waiting message, and the sixth
             // succeeds.
             ScsiPhysDev* dev = orvScsiGetDevByID(2, 0);
             std::string out = ::testing::internal::GetCapturedStdout();
             std::size_t waits = 0;
             // Stepping one past each match keeps find from returning the same message again.
             for (std::size_t at = 0; (at = out.find("Waiting for unit 2 to be ready\n", at)) != std::string::npos;
                  ++at)
                 ++waits;
             return std::string(dev ? "found" : "not found") + " after " + std::to_string(countOf(2, 0x00)) +
                    " TEST UNIT READY, " + std::to_string(waits) + " waits";
         },
         "found after 6 TEST UNIT READY, 5 waits"},
    };
    for (const TableCase& c : table) {
        sim::scsiTraceClear();
        // The test's task steps the clock meanwhile, so retries and spin-up waits inside a case do
        // come to an end.
        std::string got = onTask([&] { return c.run(*this, blk_); });
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(ScsiBus, DataGoesToTheImageFileAndComesBackByteForByte)
{
    // Four blocks of data: the first goes to disk block 5, the other three to blocks 6 to 8. Only
    // those three are read back.
    std::vector<unsigned char> out(3 * 512 + 512), in(3 * 512);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 7 + 3);
    // From the host's own memory (the bounce buffer carries it) and from a
    // board buffer that starts off a boundary.
    unsigned char* board = boardBuffer(3 * 512, 8);
    std::memcpy(board, out.data() + 512, 3 * 512);
    EXPECT_EQ(onTask([&] { return scsiWrtSecs(blk_, 5, 1, out.data()); }), OK);
    EXPECT_EQ(onTask([&] { return scsiWrtSecs(blk_, 6, 3, board); }), OK);
    // Reads the image behind the driver's back, so that a fault shared by the write and read paths
    // cannot cancel itself out.
    std::ifstream f(dir_ + "/big.img", std::ios::binary);
    f.seekg(5 * 512);
    std::vector<char> disk(4 * 512);
    f.read(disk.data(), std::streamsize(disk.size()));
    EXPECT_EQ(std::memcmp(disk.data(), out.data(), disk.size()), 0);
    EXPECT_EQ(onTask([&] { return scsiRdSecs(blk_, 6, 3, in.data()); }), OK);
    EXPECT_EQ(std::memcmp(in.data(), out.data() + 512, in.size()), 0);
    // Past the end: refused before the bus.
    EXPECT_EQ(onTask([&] { return scsiRdSecs(blk_, 0x200010, 1, in.data()); }), ERROR);
}

// Faults injected with a count of 1 are used up by one command, which is why the same read is
// expected to work straight afterwards. Each lasting fault gets a target of its own and stays on
// it.
TEST_F(ScsiBus, TargetsThatMisbehaveEndInTheirErrors)
{
    std::string message;
    unsigned char b[1024];
    // Busy: the library says so and fails; the next try goes through.
    sim::scsiInject(1, sim::ScsiFault::Busy, 1);
    ::testing::internal::CaptureStdout();
    // The error number belongs to the task that made the call, so it is fetched inside the lambda;
    // after onTask the test would read its own.
    EXPECT_EQ(onTask([&] { return scsiRdSecs(blk_, 0, 1, b) == ERROR ? errnoGet() : 0; }), S_scsiLib_DEV_NOT_READY);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("device returned busy status.\n"), std::string::npos);
    EXPECT_EQ(onTask([&] { return scsiRdSecs(blk_, 0, 1, b); }), OK);

    // A short transfer fails the read; the data of the next read are whole.
    sim::scsiInject(1, sim::ScsiFault::ShortTransfer, 1);
    EXPECT_EQ(onTask([&] { return scsiRdSecs(blk_, 0, 2, b); }), ERROR);
    EXPECT_EQ(onTask([&] { return scsiRdSecs(blk_, 0, 2, b); }), OK);

    // No answer at all: no device, and the error number says why.
    ASSERT_EQ(sim::scsiAttachImage(3, makeImage("quiet.img", 16), &message), 0);
    sim::scsiInject(3, sim::ScsiFault::Silence);
    EXPECT_EQ(onTask([] { return orvScsiGetDevByID(3, 0) ? 0 : errnoGet(); }), S_scsiLib_SELECT_TIMEOUT);
    // Nothing is attached at 5, and that must look the same as a silent target.
    EXPECT_EQ(onTask([] { return orvScsiGetDevByID(5, 0) ? 0 : errnoGet(); }), S_scsiLib_SELECT_TIMEOUT);

    // No medium: given up at once, no device.
    ASSERT_EQ(sim::scsiAttachImage(4, makeImage("empty.img", 16), &message), 0);
    sim::scsiInject(4, sim::ScsiFault::NoMedium);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(onTask([] { return orvScsiGetDevByID(4, 0); }), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("No medium in unit 4\n"), std::string::npos);
    // One try only, where a disk that is spinning up is asked again and again.
    EXPECT_EQ(countOf(4, 0x00), 1);

    // A CD-ROM: its type, removable, one block device only, no writes.
    ASSERT_EQ(sim::scsiAttachImage(6, makeImage("cd.img", 16), &message), 0);
    // Set before the probe, which is what fills in devType and removable.
    sim::scsiSetDeviceType(6, 5);
    ScsiPhysDev* cd = onTask([] { return orvScsiGetDevByID(6, 0); });
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->devType, 5);
    EXPECT_TRUE(cd->removable);
    EXPECT_EQ(cd->numBlocks, 16u);
    BlkDev* cdBlk = onTask([&] { return scsiBlkDevCreate(cd, 0, 0); });
    ASSERT_NE(cdBlk, nullptr);
    EXPECT_EQ(onTask([&] { return scsiBlkDevCreate(cd, 0, 0); }), nullptr);
    EXPECT_EQ(onTask([&] { return scsiWrtSecs(cdBlk, 0, 1, b) == ERROR ? errnoGet() : 0; }),
              S_scsiLib_WRITE_PROTECTED);
    EXPECT_EQ(scsiPhysDevDelete(cd), ERROR); // it still has its block device
    // The block device has to go first; only then can the physical device be deleted.
    scsiBlkDevDelete(cdBlk);
    EXPECT_EQ(scsiPhysDevDelete(cd), OK);
}

// Two sources of write protection, a folder served as a disk and an image file without write
// permission, must behave alike: the mode header says so, writing and formatting fail, reading
// works.
TEST_F(ScsiBus, TheFolderAndReadOnlyImagesAreWriteProtected)
{
    std::string ro = makeImage("ro.img", 32);
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    std::string message;
    ASSERT_EQ(sim::scsiAttachImage(2, ro, &message), 0);
    // 1000 blocks and 100 bytes over; the remainder is not counted, so the device reports 1000
    // blocks.
    sim::scsiAttachFolder(0, [] { return std::uint64_t(1000) * 512 + 100; });
    unsigned char b[512] = {};
    for (int id : {0, 2}) {
        SCOPED_TRACE(id);
        ScsiPhysDev* dev = onTask([id] { return orvScsiGetDevByID(id, 0); });
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->numBlocks, id == 0 ? 1000u : 32u);
        unsigned char header[4] = {};
        EXPECT_EQ(onTask([&] { return scsiModeSense(dev, 0, 0, header, 4); }), OK);
        // Byte 2 of the mode header holds the device-specific flags, whose top bit means write
        // protected.
        EXPECT_EQ(header[2] & 0x80, 0x80);
        BlkDev* blk = onTask([&] { return scsiBlkDevCreate(dev, 0, 0); });
        EXPECT_EQ(onTask([&] { return scsiWrtSecs(blk, 0, 1, b) == ERROR ? errnoGet() : 0; }),
                  S_scsiLib_WRITE_PROTECTED);
        // Formatting goes to the physical device and not through blk, so it needs a refusal of its
        // own.
        EXPECT_EQ(onTask([&] { return scsiIoctl(dev, ios::FIODISKFORMAT, 0) == ERROR ? errnoGet() : 0; }),
                  S_scsiLib_WRITE_PROTECTED);
        EXPECT_EQ(onTask([&] { return scsiRdSecs(blk, 0, 1, b); }), OK);
    }
}

// An argument has the form id=path. Each refusal returns -1, and the first two are also checked
// for a message that names the cause.
TEST_F(ScsiBus, CommandLineTargetsNeedWholeBlocksOfAFile)
{
    std::string message;
    std::string ragged = dir_ + "/ragged.img";
    // The temporary stream closes at the end of the statement, so the 16 bytes are in the file
    // before it is attached.
    std::ofstream(ragged) << "not whole blocks";
    EXPECT_EQ(sim::scsiAttachArgument("2=" + ragged, &message), -1);
    EXPECT_NE(message.find("not whole 512-byte blocks"), std::string::npos) << message;
    EXPECT_EQ(sim::scsiAttachArgument("3=" + dir_ + "/missing.img", &message), -1);
    EXPECT_NE(message.find("no disk image file"), std::string::npos) << message;
    // These files are four whole blocks long, so only the ids 7 and 0 can be the reason for the
    // refusal.
    EXPECT_EQ(sim::scsiAttachArgument("7=" + makeImage("x.img", 4), &message), -1);
    EXPECT_EQ(sim::scsiAttachArgument("0=" + makeImage("x.img", 4), &message), -1);
    EXPECT_EQ(sim::scsiAttachArgument("x.img", &message), -1);
    EXPECT_EQ(sim::scsiAttachArgument("4=" + makeImage("y.img", 4), &message), 0);
    EXPECT_NE(onTask([] { return orvScsiGetDevByID(4, 0); }), nullptr);
    // The refused argument for target 3 must have attached nothing.
    EXPECT_EQ(onTask([] { return orvScsiGetDevByID(3, 0); }), nullptr);
}

// With no ticks counted there is no time to divide by, and the rates must print as 0. After a
// reset there are no transactions at all, which has a message of its own.
TEST_F(ScsiBus, StatisticsWithoutTicksShowNoRates)
{
    unsigned char b[512];
    ASSERT_EQ(onTask([&] { return scsiRdSecs(blk_, 0, 1, b); }), OK);
    ::testing::internal::CaptureStdout();
    scsiStat();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("0 KB per second, 0 interrupts per second\n"), std::string::npos) << out;
    scsiStatReset();
    ::testing::internal::CaptureStdout();
    scsiStat();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "there have been no scsi transactions\n");
}

} // namespace

namespace {

TEST_F(ScsiBus, SelfTestsWriteReadAndInquire)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(onTask([] { return orvScsiTest(1, 1); }), OK);
    // 401 loops go one past the progress line at 400, so both that line and the final total are
    // printed.
    EXPECT_EQ(onTask([] { return testScsi(1, 401); }), OK);
    EXPECT_EQ(onTask([] { return orvScsiTest(4, 1); }), ERROR); // nothing there
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("succeeded in transferring 10 Mb of data\n"), std::string::npos) << out;
    EXPECT_NE(out.find("testScsi:   400 loops\n"), std::string::npos) << out;
    EXPECT_NE(out.find("all 401 inquiry's were successful\n"), std::string::npos) << out;
    EXPECT_NE(out.find("scsi id 4 is not a block device\n"), std::string::npos) << out;
    // The pattern of the pass is on the disk.
    std::ifstream f(dir_ + "/big.img", std::ios::binary);
    unsigned char b[4];
    // The last four bytes of the first 0x500000. The sparse file reads as zero where nothing was
    // written, while the pattern's last byte is the low byte of its offset, 0xFF.
    f.seekg(0x500000 - 4);
    f.read(reinterpret_cast<char*>(b), 4);
    EXPECT_EQ(b[3], static_cast<unsigned char>(0x500000 - 1));
}

} // namespace
} // namespace scsiTest
