/*
 * Checks an EEPROM and a battery clock, whose contents live in two files of a temporary folder,
 * through the calls that read, write, compare and repair them. The fixture points both chips at
 * their files; restart() in the middle of a test makes them load the files again, so what is read
 * afterwards must have been stored. The record tests damage one chip's copy and expect it back
 * from the other's. One test sets two tasks against each other under stepped ticks, and the last
 * two add a disk to load the FPGA image from.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/eeprom.h"
#include "platform/ios.h"
#include "platform/rtc.h"
#include "support/kernelFixture.h"
#include "support/stepClock.h"

namespace eepromTest {
namespace {

class ChipTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // mkdtemp replaces the X's in place, so the name must be a writable array.
        char tmpl[] = "/tmp/vzt-chip-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        restart();
    }
    void TearDown() override
    {
        eepromSetFile("");
        rtClockSetFile("");
        std::filesystem::remove_all(root_);
        KernelTest::TearDown();
    }
    // What a restart of the program does: the chips read their files afresh.
    void restart()
    {
        eepromSetFile(root_ + "/eeprom.bin");
        rtClockSetFile(root_ + "/rtc.bin");
    }
    std::string root_;
};

TEST_F(ChipTest, NetworkAreaHolds109BytesAcrossARestart)
{
    // The data starts 0, newline, newline, 3, so a store that stopped at zero bytes or translated
    // line ends would fail the compare. Of the 200 bytes offered, the 109 that fit are taken.
    std::vector<unsigned char> data(200);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i % 3 ? '\n' : i);
    EXPECT_EQ(eepromWrite(data.data(), 200), 109);
    restart();
    std::vector<unsigned char> back(300, 0xEE);
    EXPECT_EQ(eepromRead(back.data(), 300), 109);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 109), 0);
    EXPECT_EQ(back[109], 0xEE);
    EXPECT_EQ(std::filesystem::file_size(root_ + "/eeprom.bin"), 8192u);

    EXPECT_EQ(eepromReset(), 109);
    EXPECT_EQ(eepromRead(back.data(), 109), 109);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[108], 0);
}

// The buffer area of either chip is 50 bytes, and an access that would leave it is refused whole,
// not cut short. 10 bytes at 40 end at 50 and pass; 11 would end at 51 and give -1.
TEST_F(ChipTest, BufferAreaAccessesStayInside)
{
    unsigned char b[16] = {1, 2, 3};
    EXPECT_EQ(eepromReadBuf(b, 11, 40), -1);
    EXPECT_EQ(eepromReadBuf(b, 10, 40), 10);
    EXPECT_EQ(eepromWriteBuf(b, 11, 40), -1);
    EXPECT_EQ(eepromWriteBuf(b, 10, 40), 10);
    EXPECT_EQ(rtClockReadBuf(b, 4, 46), 4);
    EXPECT_EQ(rtClockReadBuf(b, 4, 47), -1);
    EXPECT_EQ(rtClockWriteBuf(b, 4, -1), -1);
}

TEST_F(ChipTest, BoardIdByte)
{
    // An unprogrammed chip reads 0xFF: revision 15 with the serial console.
    EXPECT_EQ(getBoardRevision(), 15);
    EXPECT_EQ(serialConsole(), 1);
    EXPECT_EQ(setBoardRevision(0x08), 0xFF);
    EXPECT_EQ(getBoardRevision(), 8);
    EXPECT_EQ(serialConsole(), 0);
    restart();
    EXPECT_EQ(setBoardRevision(-1), 0x08);
}

TEST_F(ChipTest, BoardIdBitsAndTheirCaches)
{
    // The low four bits are the revision, and bit 0x10 agrees with the syncScsi column in all four
    // rows. The rev7 column is not a plain comparison with 7: revision 1 expects 1, while 0 and 15
    // expect 0.
    struct Case {
        int byte;
        int revision, syncScsi, serial, cache, rev7;
    } cases[] = {
        {0xFF, 15, 1, 1, 1, 0}, // unprogrammed
        {0x00, 0, 0, 0, 0, 0},
        {0x17, 7, 1, 0, 0, 1},
        {0xA1, 1, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        setBoardRevision(c.byte);
        EXPECT_EQ(test_getBoardRevision(), c.byte);
        EXPECT_EQ(getBoardRevision(), c.revision) << c.byte;
        EXPECT_EQ(useScsiSyncXfer(), c.syncScsi) << c.byte;
        EXPECT_EQ(serialConsole(), c.serial) << c.byte;
        EXPECT_EQ(SCachePresent(), c.cache) << c.byte;
        EXPECT_EQ(isRev7OrAbove(), c.rev7) << c.byte;
    }
    // Both answers are cached until the byte is written through the driver.
    unsigned char other = 0x02;
    // Address 8191 is the board-id byte. The last row left revision 1 cached, so the answer 2
    // shows that a write by address drops the cache too.
    EXPECT_EQ(eepromWriteAt(&other, 1, 8191), 1);
    EXPECT_EQ(getBoardRevision(), 2);
    EXPECT_EQ(isRev7OrAbove(), 1);
}

// The image fills 0 to 8031, the network settings 8032 to 8140, and the buffer area with the
// board-id byte 8141 to 8191. A read or write stops at the end of the part it starts in: from 8100
// it moves 8141 - 8100 = 41 bytes. An address outside the chip moves 0.
TEST_F(ChipTest, AccessesAreCutAtTheEndOfTheirRange)
{
    std::vector<unsigned char> data(300, 0x11);
    struct Case {
        int address, length, moved;
    } cases[] = {
        {8000, 300, 32},  // FPGA image: up to byte 8031
        {8032, 300, 109}, // network settings
        {8100, 300, 41},
        {8141, 300, 51},  // buffer area and the board-id byte
        {8191, 300, 1},
        {8192, 4, 0},
        {-1, 4, 0},
    };
    // The writes of this loop leave 0x11 in every byte from 8000 to 8191, which the compares below
    // depend on.
    for (const Case& c : cases) {
        std::vector<unsigned char> back(300, 0);
        EXPECT_EQ(eepromReadAt(back.data(), c.length, c.address), c.moved) << c.address;
        EXPECT_EQ(eepromWriteAt(data.data(), c.length, c.address), c.moved) << c.address;
    }
    // A compare reaches at most to the buffer area.
    EXPECT_EQ(eepromCompareAt(data.data(), 200, 8000), 0);
    data[140] = 0x22; // byte 8140, the network area's last
    EXPECT_EQ(eepromCompareAt(data.data(), 200, 8000), -1);
    data[140] = 0x11;
    data[141] = 0x22; // byte 8141 is not compared
    EXPECT_EQ(eepromCompareAt(data.data(), 200, 8000), 0);
}

TEST_F(ChipTest, AFileOfTheWrongSizeIsAnUnprogrammedChip)
{
    {
        // The block closes the stream, so the five bytes are in the file before restart() reads
        // it.
        std::ofstream f(root_ + "/eeprom.bin", std::ios::binary | std::ios::trunc);
        f << "short";
    }
    restart();
    unsigned char b[4];
    EXPECT_EQ(eepromRead(b, 4), 4);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(getBoardRevision(), 15);
}

// passGetInfo() takes the clock's copy if it is valid, otherwise the EEPROM's, and puts the one it
// took in place of a damaged copy. With neither valid it returns -1 and writes nothing.
TEST_F(ChipTest, HardwareInformationRecordIsKeptTwiceAndRepaired)
{
    unsigned char rec[kHwInfoSize];
    EXPECT_EQ(passGetInfo(rec), -1); // never written

    unsigned char mine[kHwInfoSize] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0x0A};
    // Bytes 24 to 27 hold the engine count, highest byte first, so this is a count of 42.
    mine[27] = 42;
    EXPECT_EQ(passWriteInfo(mine), 0);
    restart();
    ASSERT_EQ(passGetInfo(rec), 0);
    EXPECT_EQ(std::memcmp(rec, mine, kHwInfoSize), 0);

    // A new clock battery: the clock copy is garbage, the EEPROM's is taken
    // and copied back to the clock.
    unsigned char junk[50];
    std::memset(junk, 0x5A, sizeof junk);
    ASSERT_EQ(rtClockWriteBuf(junk, 50, 0), 50);
    ASSERT_EQ(passGetInfo(rec), 0);
    EXPECT_EQ(std::memcmp(rec, mine, kHwInfoSize), 0);
    unsigned char clock[50], eeprom[50];
    rtClockReadBuf(clock, 50, 0);
    eepromReadBuf(eeprom, 50, 0);
    EXPECT_EQ(std::memcmp(clock, eeprom, 50), 0);

    // A damaged EEPROM copy is repaired from the clock.
    ASSERT_EQ(eepromWriteBuf(junk, 50, 0), 50);
    ASSERT_EQ(passGetInfo(rec), 0);
    eepromReadBuf(eeprom, 50, 0);
    // The array clock still holds the good copy read after the first repair.
    EXPECT_EQ(std::memcmp(clock, eeprom, 50), 0);

    // Both damaged: nothing to read, nothing repaired.
    ASSERT_EQ(rtClockWriteBuf(junk, 50, 0), 50);
    ASSERT_EQ(eepromWriteBuf(junk, 50, 0), 50);
    EXPECT_EQ(passGetInfo(rec), -1);
    EXPECT_EQ(passReadEngineCount(), -1);
    rtClockReadBuf(clock, 50, 0);
    EXPECT_EQ(clock[0], 0x5A);
}

TEST_F(ChipTest, EngineCountKeepsTheAddress)
{
    EXPECT_EQ(passReadEngineCount(), -1);
    unsigned char mine[kHwInfoSize] = {0x00, 0x40, 0xBC, 0x01, 0x02, 0x03};
    mine[10] = 0x77; // reserved bytes are carried
    ASSERT_EQ(passWriteInfo(mine), 0);
    passWriteEngineCount(1000);
    EXPECT_EQ(passReadEngineCount(), 1000);
    passWriteEngineCount(0xFFFFFFFEu);
    restart();
    // The result is wider than 32 bits, so this count comes back as 4294967294 and cannot be
    // mistaken for a negative error value.
    EXPECT_EQ(passReadEngineCount(), 0xFFFFFFFEll);
    unsigned char rec[kHwInfoSize];
    ASSERT_EQ(passGetInfo(rec), 0);
    EXPECT_EQ(std::memcmp(rec, mine, 24), 0);
    EXPECT_EQ(rec[24], 0xFF);
    EXPECT_EQ(rec[27], 0xFE);
}

TEST_F(ChipTest, SerialNumberAddressGoesToTheClockAndThenTheEeprom)
{
    unsigned char old[kHwInfoSize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(passWriteInfo(old), 0);
    // The low 24 bits go into the address: 0xAB123456 gives the three bytes of kMakerOui, then
    // 0x12, 0x34, 0x56, and 0xAB is dropped.
    ASSERT_EQ(passWriteRTClock(0xAB123456u), 0);
    unsigned char eeprom[50];
    eepromReadBuf(eeprom, 50, 0);
    EXPECT_EQ(eeprom[1], 0x11); // not yet copied: both copies valid, and different
    unsigned char rec[kHwInfoSize];
    // Of two valid copies that differ the clock's wins, and this read is what brings the EEPROM
    // into line.
    ASSERT_EQ(passGetInfo(rec), 0);
    const unsigned char want[6] = {kMakerOui[0], kMakerOui[1], kMakerOui[2], 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(rec, want, 6), 0);
    EXPECT_EQ(passReadEngineCount(), 0);
    unsigned char clock[50];
    rtClockReadBuf(clock, 50, 0);
    eepromReadBuf(eeprom, 50, 0);
    EXPECT_EQ(std::memcmp(clock, eeprom, 50), 0);
}

TEST_F(ChipTest, ClockKeepsItsSettingAcrossARestart)
{
    std::tm tm{};
    tm.tm_year = 105;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    rtClockSetTime(&tm);
    restart();
    std::tm now{};
    rtClockGetTime(&now);
    EXPECT_EQ(now.tm_year, 105);
    EXPECT_EQ(now.tm_mon, 5);
    EXPECT_EQ(now.tm_mday, 15);
    EXPECT_EQ(now.tm_hour, 12);
}

TEST_F(ChipTest, DosRecordsAndTheEngineClock)
{
    DosTime dos{1997, 3, 1, 9, 5, 3};
    EXPECT_EQ(dosTimeText(dos), "3/1/1997  9:05:03\n");
    std::tm tm{};
    std::time_t t = convDos2Tm(&dos, &tm);
    EXPECT_EQ(tm.tm_year, 97);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_wday, 6); // a Saturday, found by the conversion
    DosTime back{};
    EXPECT_EQ(convTm2Dos(&tm, &back), t);
    EXPECT_EQ(dosTimeText(back), dosTimeText(dos));

    // The engine's count wraps into 1970 when it passes 2^32 with its offset.
    std::time_t zero = 0;
    // The expected values are local time too: west of Greenwich the epoch still falls in 1969.
    std::tm epoch{};
    localtime_r(&zero, &epoch);
    DosTime fifo{};
    // An offset of 0x7C53CD90 fits both checks: added to 0x83AC3270 it makes 2^32, which wraps to
    // 0, and a count of 0 leaves the offset itself, 2085866896 seconds, early in February 2036.
    convFifo2Dos(0x83AC3270u, &fifo);
    EXPECT_EQ(fifo.year, epoch.tm_year + 1900);
    EXPECT_EQ(fifo.hour, epoch.tm_hour);
    convFifo2Dos(0, &fifo);
    EXPECT_EQ(fifo.year, 2036);
    EXPECT_EQ(fifo.month, 2);
}

TEST_F(ChipTest, ClockSetFromTheConsole)
{
    char answers[] = "2005 2 28 23 59 30\n";
    std::FILE* in = fmemopen(answers, sizeof answers - 1, "r");
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    setTime(in, out);
    std::fclose(in);
    // open_memstream brings text and size up to date on a flush or close, so out is closed before
    // they are used.
    std::fclose(out);
    std::string shown(text, size);
    std::free(text);
    EXPECT_EQ(shown.rfind("set the real time clock\nyear: month[1-12]: day: hour[0-23]: minute: second: ", 0), 0u)
        << shown;
    EXPECT_NE(shown.find("Feb 28 23:59"), std::string::npos) << shown;
    DosTime dos{};
    fillDate(&dos);
    EXPECT_EQ(dos.year, 2005);
    EXPECT_EQ(dos.day, 28);

    // A console that closes half-way leaves the clock alone.
    char few[] = "1999 1\n";
    in = fmemopen(few, sizeof few - 1, "r");
    out = open_memstream(&text, &size);
    setTime(in, out);
    std::fclose(in);
    std::fclose(out);
    std::free(text);
    fillDate(&dos);
    EXPECT_EQ(dos.year, 2005);
}

// A writer holds the chip across its tick waits, and tasks share the
// processor's host thread: a task that reads or writes the chip while
// another is in the middle of a write waits until that write ends, so it
// reads the whole new record, and its own write comes whole after it.
TEST_F(ChipTest, AnAccessDuringAnotherTasksWriteWaitsForItsEnd)
{
    ASSERT_EQ(eepromInit(), 0); // plain writes: two ticks after each byte changed
    // A failed ASSERT returns from the test at once, so a destructor takes the tick wait away on
    // every way out.
    struct Untimed {
        ~Untimed() { eepromSetTickWait(nullptr); }
    } untimed;
    const std::vector<unsigned char> first(kEepromNetSize, 0x11), second(kEepromNetSize, 0x22);
    struct Case {
        const char* second; // what the second task does
        bool writes;
    } cases[] = {{"a read", false}, {"a write", true}};
    for (const Case& c : cases) {
        // The wait is off during the reset. The reset leaves zeros, so all 109 bytes of the first
        // pattern are changes at two ticks each: 218 ticks, well inside the limit of 1000 below.
        eepromSetTickWait(nullptr);
        ASSERT_EQ(eepromReset(), kEepromNetSize);
        eepromSetTickWait([](int n) { taskDelay(n); });
        bool firstDone = false, secondDone = false, firstDoneBeforeSecond = false;
        int firstResult = 0, secondResult = 0;
        std::vector<unsigned char> seen(kEepromNetSize);
        taskSpawn("tFirst", 60, 0, 0, [&] {
            firstResult = eepromWrite(first.data(), kEepromNetSize);
            firstDone = true;
        });
        ASSERT_FALSE(firstDone) << "the first write waits for ticks";
        // A lower number is more urgent, so this task runs as soon as it is spawned, and what
        // holds it up is the chip, not its priority.
        taskSpawn("tSecond", 50, 0, 0, [&] {
            secondResult = c.writes ? eepromWrite(second.data(), kEepromNetSize)
                                    : eepromRead(seen.data(), kEepromNetSize);
            firstDoneBeforeSecond = firstDone;
            secondDone = true;
        });
        EXPECT_FALSE(secondDone) << c.second << " waits for the write under way";
        // The second task waits on the host for the chip, the first one for
        // ticks: step them until the first write is over.
        for (int tick = 0; tick < 1000 && !firstDone; ++tick) {
            kernelClockStep(1);
            settle();
        }
        ASSERT_TRUE(firstDone);
        EXPECT_TRUE(stepClockUntil([&] { return secondDone; }, 1000)) << c.second;
        EXPECT_EQ(firstResult, kEepromNetSize) << c.second;
        EXPECT_EQ(secondResult, kEepromNetSize) << c.second;
        EXPECT_TRUE(firstDoneBeforeSecond) << c.second;
        std::vector<unsigned char> now(kEepromNetSize);
        EXPECT_EQ(eepromRead(now.data(), kEepromNetSize), kEepromNetSize);
        if (c.writes) {
            EXPECT_EQ(now, second) << "the second write came whole after the first";
        } else {
            EXPECT_EQ(seen, first) << "the read saw the whole record the write left";
            EXPECT_EQ(now, first);
        }
    }
}

// Adds the disk /scsi0, which is the folder root_/disk on the host. image() writes there directly,
// and the inherited TearDown removes it with root_.
class XilinxTest : public ChipTest {
protected:
    void SetUp() override
    {
        ChipTest::SetUp();
        ios::iosInit(20, 50);
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/disk"), OK);
    }
    void image(std::size_t size, char fill)
    {
        std::ofstream f(root_ + "/disk/xilinx.bin", std::ios::binary | std::ios::trunc);
        f << std::string(size, fill);
    }
};

// A result of 1 means the chip was written, 0 that it was left alone. The image area is exactly
// 8032 bytes; one byte less or more, equal contents or a missing file give 0.
TEST_F(XilinxTest, OnlyAnImageOfExactSizeThatDiffersIsWritten)
{
    image(8031, 'a');
    EXPECT_EQ(updateXilinx("/scsi0/xilinx.bin"), 0);
    image(8033, 'a');
    EXPECT_EQ(updateXilinx("/scsi0/xilinx.bin"), 0);
    image(8032, 'a');
    EXPECT_EQ(updateXilinx("/scsi0/xilinx.bin"), 1);
    EXPECT_EQ(updateXilinx("/scsi0/xilinx.bin"), 0); // now equal
    EXPECT_EQ(updateXilinx("/scsi0/none.bin"), 0);
    // The network area is untouched.
    unsigned char b[4];
    eepromRead(b, 4);
    EXPECT_EQ(b[0], 0xFF);
}

TEST_F(XilinxTest, CompareOnlyLeavesTheImageAndTheDefaultNameFollowsTheRevision)
{
    setBoardRevision(0xF3);
    image(8032, 'b');
    std::filesystem::rename(root_ + "/disk/xilinx.bin", root_ + "/disk/xilinx3.bin");
    // The second argument decides whether a differing image is written; the result is 1 for a
    // difference either way. So the chip itself is read below to see that this call changed
    // nothing.
    EXPECT_EQ(cmpUpdateXilinx(nullptr, 0), 1);
    unsigned char first;
    eepromReadAt(&first, 1, 0);
    EXPECT_EQ(first, 0xFF); // only compared
    EXPECT_EQ(cmpUpdateXilinx(nullptr, 1), 1);
    EXPECT_EQ(cmpUpdateXilinx(nullptr, 0), 0);

    // The stored image comes back out whole.
    ASSERT_EQ(mkxf(nullptr), 0);
    // The rename above left no xilinx.bin on the disk, so mkxf() made this one; its default name
    // carries no revision.
    std::ifstream f(root_ + "/disk/xilinx.bin", std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out, std::string(8032, 'b'));
    EXPECT_EQ(mkxf("/nodevice/x.bin"), -1);
}

} // namespace
} // namespace eepromTest
