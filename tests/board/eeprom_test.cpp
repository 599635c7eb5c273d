/*
 * Runs the EEPROM driver against a simulated chip, unprotected and protected, and checks return
 * values, the bytes read back and the chip's own counts. The fixture swaps the driver's tick wait
 * for one that steps the virtual clock and adds up the ticks, so waiting is what lets the
 * simulated chip finish. Where a test needs protection it sets that before eepromInit, whose
 * result tells the two kinds apart. The last test goes one layer up, to the record kept both in
 * the EEPROM and in the clock's memory.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "boardFixture.h"
#include "platform/eeprom.h"
#include "platform/rtc.h"

namespace eepromTest {
namespace {

// The driver's tick waits step the virtual clock: each wait lets exactly
// the ticks it asks for pass (the simulated chip finishes a program on a
// later tick), and the other tasks have their turn.
class Eeprom : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        eepromSetFile("");
        eepromSetTickWait([this](int n) {
            ticksWaited_ += n;
            kernelClockStep(n);
            taskDelay(0);
        });
    }
    void TearDown() override
    {
        // The wait hook holds this fixture's address, so it has to go before the object does.
        eepromSetTickWait(nullptr);
        BoardTest::TearDown();
    }
    int ticksWaited_ = 0; // ticks the driver asked to wait
};

TEST_F(Eeprom, NetworkRecordWriteIsCutAndAnUnchangedRecordWritesNoByte)
{
    EXPECT_EQ(eepromInit(), 0); // the simulated chip takes plain writes
    unsigned char record[200];
    for (int i = 0; i < 200; ++i)
        record[i] = static_cast<unsigned char>(i);
    long before = sim::eepromChipByteWrites();
    // Of the 200 bytes asked for, 109 are taken; the read below is cut the same way, which is why
    // back needs no more room.
    EXPECT_EQ(eepromWrite(record, 200), 109);
    EXPECT_EQ(sim::eepromChipByteWrites() - before, 109);
    unsigned char back[109];
    EXPECT_EQ(eepromRead(back, 200), 109);
    EXPECT_EQ(std::memcmp(back, record, 109), 0);
    EXPECT_EQ(getBoardRevision(), 15); // byte 8191 untouched: unprogrammed

    before = sim::eepromChipByteWrites();
    int waited = ticksWaited_;
    EXPECT_EQ(eepromWrite(record, 109), 109);
    EXPECT_EQ(sim::eepromChipByteWrites(), before);
    EXPECT_EQ(ticksWaited_, waited) << "no tick waited for";
    EXPECT_EQ(sim::ctrl0Written() & 0x400u, 0u); // write enable dropped
}

TEST_F(Eeprom, ProtectedChipIsDetectedAndWrittenPageByPage)
{
    sim::eepromChipSetProtected(true);
    ASSERT_EQ(eepromInit(), 1);
    unsigned char record[109];
    for (int i = 0; i < 109; ++i)
        record[i] = static_cast<unsigned char>(0x40 + i);
    // bytes 8032..8140 lie in pages 125, 126 and 127
    EXPECT_EQ(eepromWrite(record, 109), 109);
    unsigned char back[109];
    eepromRead(back, 109);
    EXPECT_EQ(std::memcmp(back, record, 109), 0);
    EXPECT_EQ(sim::ctrl0Written() & 0x400u, 0u);
}

TEST_F(Eeprom, ProtectedWriteCrossingAPageIsTwoPageWrites)
{
    sim::eepromChipSetProtected(true);
    ASSERT_EQ(eepromInit(), 1);
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    long before = sim::eepromChipPagePrograms();
    // Bytes 8060 to 8063 end one 64-byte page and 8064 to 8067 begin the next, so eight bytes cost
    // two programs.
    EXPECT_EQ(eepromWriteAt(data, 8, 8060), 8); // 8064 starts a page
    EXPECT_EQ(sim::eepromChipPagePrograms() - before, 2);
    unsigned char back[8];
    EXPECT_EQ(eepromReadAt(back, 8, 8060), 8);
    EXPECT_EQ(std::memcmp(back, data, 8), 0);
}

TEST_F(Eeprom, ProtectedWriteOnAChipThatNeverCompletesFails)
{
    sim::eepromChipSetProtected(true);
    ASSERT_EQ(eepromInit(), 1);
    // Stuck only once eepromInit has found the protection, so the failure comes from the write
    // alone.
    sim::eepromChipSetStuck(true);
    unsigned char record[4] = {1, 2, 3, 4};
    EXPECT_EQ(eepromWrite(record, 4), -1);
    EXPECT_EQ(sim::ctrl0Written() & 0x400u, 0u);
}

TEST_F(Eeprom, LostClockCopyIsRepairedFromTheEeprom)
{
    unsigned char info[kHwInfoSize] = {0x00, 0x40, 0xBC, 0x12, 0x34, 0x56};
    info[27] = 7;
    ASSERT_EQ(passWriteInfo(info), 0);
    unsigned char garbage[kRtcMemSize];
    std::memset(garbage, 0x5A, sizeof garbage);
    ASSERT_EQ(rtClockWriteBuf(garbage, kRtcMemSize, 0), kRtcMemSize); // a new battery
    unsigned char got[kHwInfoSize] = {};
    ASSERT_EQ(passGetInfo(got), 0);
    EXPECT_EQ(std::memcmp(got, info, kHwInfoSize), 0);
    unsigned char clockCopy[kRtcMemSize], eepromCopy[kEepromBufSize];
    rtClockReadBuf(clockCopy, kRtcMemSize, 0);
    eepromReadBuf(eepromCopy, kEepromBufSize, 0);
    // The record alone could have come straight from the EEPROM; equal raw copies show that the
    // clock's memory was written back too.
    EXPECT_EQ(std::memcmp(clockCopy, eepromCopy, kRtcMemSize), 0);
}

} // namespace
} // namespace eepromTest
