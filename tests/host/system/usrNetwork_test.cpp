/*
 * Drives the network settings through their whole life: BootParams are packed into a byte record,
 * written to a file-backed EEPROM, parsed back, edited through the console dialogue and used to
 * start the Ethernet interface. The Ethernet address travels apart from that record:
 * usrNetConfigWrite puts it in the hardware-information record and usrNetConfigParse fetches it
 * from there. The tests therefore share more than their local buffers: the global sysBootParams,
 * the EEPROM and clock files, the run's hardware address and the dialogue's input stream, which
 * the fixture sets up and takes down around each test.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/ether.h"
#include "board/sysLib.h"
#include "board/zt5netDrv.h"
#include "host/system/usrNetwork.h"
#include "platform/board.h"
#include "platform/eeprom.h"
#include "platform/etherChip.h"
#include "platform/rtc.h"
#include "platform/sim.h"
#include "board/boardFixture.h"

namespace usrNetworkTest {
namespace {

// The board as the boot leaves it: the network start brings up the
// Ethernet driver.
class NetRecordTest : public BoardTest {
protected:
    // The base board comes up first. The EEPROM and the clock are then pointed at files in a fresh
    // directory, so a record written by one test can't be read by the next.
    void SetUp() override
    {
        BoardTest::SetUp();
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/vzt-net-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        eepromSetFile(root_ + "/eeprom.bin");
        rtClockSetFile(root_ + "/rtc.bin");
        // sysBootParams is a global that usrNetInit fills, and its Ethernet address takes
        // precedence in usrNetHardwareAddressGet. Left over from an earlier test, it would change
        // the outcome of this one.
        std::memset(&sysBootParams, 0, sizeof sysBootParams);
    }
    void TearDown() override
    {
        usrNetSetHardwareAddress("");
        // The dialogue must let go of the stream before fclose, or the network code would be left
        // holding a closed FILE pointer.
        usrNetConfigInputSet(nullptr);
        if (input_)
            std::fclose(input_);
        // Both devices are turned away from the test's files before remove_all deletes the
        // directory under them.
        eepromSetFile("");
        rtClockSetFile("");
        std::filesystem::remove_all(root_);
        BoardTest::TearDown();
    }

    static BootParams sample()
    {
        BootParams p{};
        std::strcpy(p.bootDev, "ztnet");
        std::strcpy(p.targetName, "printer1");
        std::strcpy(p.ead, "10.10.10.10:ffffff00"); // 0x0A bytes in the binary fields
        std::strcpy(p.other, "0A0A0AB1C20A");
        std::strcpy(p.hostName, "server");
        std::strcpy(p.had, "10.0.0.10");
        std::strcpy(p.gad, "10.0.0.1");
        std::strcpy(p.startupScript, "");
        std::strcpy(p.bootFile, "/scsi0/vzt5.st");
        std::strcpy(p.usr, "admin");
        return p;
    }
    // Answers for the console dialogue.
    void answers(const std::string& text)
    {
        // fmemopen reads straight from this buffer, so the text is kept in a member that outlives
        // the call. Use it once per test: TearDown closes just the stream that input_ holds at the
        // end.
        text_ = text;
        input_ = fmemopen(text_.data(), text_.size(), "r");
        usrNetConfigInputSet(input_);
    }
    std::vector<unsigned char> stored()
    {
        // The whole record area is read, including whatever lies behind a shorter record, so two
        // snapshots can be compared byte for byte.
        std::vector<unsigned char> b(kNetConfigRecordMax);
        eepromRead(b.data(), kNetConfigRecordMax);
        return b;
    }

    std::string root_;
    std::string text_;
    std::FILE* input_ = nullptr;
};

TEST_F(NetRecordTest, WriteThenParseGivesTheSameFields)
{
    BootParams in = sample();
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    EXPECT_LE(length, kNetConfigRecordMax);
    // The 31 bytes are the header line (12), the device line (6), the target line (9) and the four
    // raw address bytes; the line feed after them is left out of the comparison.
    EXPECT_EQ(std::memcmp(rec, "ORV ZT5 2.2\nztnet\nprinter1\n\x0a\x0a\x0a\x0a\n", 31), 0);

    BootParams out;
    // The 0x55 fill proves that the parser sets or clears the fields itself. Without it, a field
    // that it skipped, such as flags or procNum, might pass by luck.
    std::memset(&out, 0x55, sizeof out);
    ASSERT_EQ(usrNetConfigParse(&out, rec, length), 0);
    EXPECT_STREQ(out.bootDev, "ztnet");
    EXPECT_STREQ(out.targetName, "printer1");
    EXPECT_STREQ(out.ead, "10.10.10.10:ffffff00");
    EXPECT_STREQ(out.hostName, "server");
    EXPECT_STREQ(out.had, "10.0.0.10");
    EXPECT_STREQ(out.gad, "10.0.0.1");
    EXPECT_STREQ(out.startupScript, "");
    EXPECT_STREQ(out.bootFile, "/scsi0/vzt5.st");
    EXPECT_STREQ(out.usr, "admin");
    EXPECT_STREQ(out.bad, "");
    EXPECT_STREQ(out.passwd, "");
    EXPECT_EQ(out.procNum, 0);
    EXPECT_EQ(out.flags, 0);
    // The Ethernet address comes from the hardware-information record.
    EXPECT_STREQ(out.other, "0A0A0AB1C20A");
    // Nobody called passWriteInfo here, so these six bytes can only have been stored by
    // usrNetConfigWrite. Packing a record thus has a side effect beyond the caller's buffer.
    unsigned char hw[kHwInfoSize];
    ASSERT_EQ(passGetInfo(hw), 0);
    EXPECT_EQ(std::memcmp(hw, "\x0a\x0a\x0a\xb1\xc2\x0a", 6), 0);
}

TEST_F(NetRecordTest, RecordSurvivesTheEepromAndARestart)
{
    BootParams in = sample();
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    ASSERT_EQ(eepromWrite(rec, length), length);
    // Selecting the same files again stands for the restart: what is read next must come from the
    // file.
    eepromSetFile(root_ + "/eeprom.bin");
    rtClockSetFile(root_ + "/rtc.bin");
    unsigned char back[kNetConfigBufferSize];
    // The parser gets the count returned by this read, not the length of the record that was
    // written, so it has to find the end of the record by itself.
    int n = eepromRead(back, kNetConfigBufferSize);
    BootParams out;
    ASSERT_EQ(usrNetConfigParse(&out, back, n), 0);
    EXPECT_STREQ(out.ead, "10.10.10.10:ffffff00");
    EXPECT_STREQ(out.usr, "admin");
}

TEST_F(NetRecordTest, AZeroMaskStillEndsTheAddress)
{
    BootParams in = sample();
    // With no mask after the address the write still succeeds, and the address reads back with an
    // explicit mask of eight zeros.
    std::strcpy(in.ead, "192.168.1.20");
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    BootParams out;
    ASSERT_EQ(usrNetConfigParse(&out, rec, length), 0);
    EXPECT_STREQ(out.ead, "192.168.1.20:00000000");
}

TEST_F(NetRecordTest, BadOrShortRecordsParseSafely)
{
    BootParams out;
    std::memset(&out, 0x55, sizeof out);
    // All zero bytes, which differs from an untouched EEPROM file, whose first byte reads as 0xFF.
    // Either way the header doesn't match.
    const unsigned char blank[kNetConfigRecordMax] = {};
    EXPECT_EQ(usrNetConfigParse(&out, blank, sizeof blank), -1);
    EXPECT_STREQ(out.bootDev, ""); // cleared all the same
    EXPECT_EQ(usrNetConfigParse(&out, reinterpret_cast<const unsigned char*>("ORV ZT5"), 7), -1);

    BootParams in = sample();
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    // The header text is 11 characters long, so 11 is the shortest cut that still counts as a
    // record; the 7 bytes above were refused. From there on a record cut at any point is accepted,
    // and the strlen check makes sure usr is still terminated.
    for (int cut = 11; cut < length; ++cut) {
        ASSERT_EQ(usrNetConfigParse(&out, rec, cut), 0) << cut;
        EXPECT_LT(std::strlen(out.usr), sizeof out.usr);
    }

    // Text running on without a line end stays within its field.
    std::string longText = std::string("ORV ZT5 2.2\n") + std::string(97, 'n');
    // The 12 header bytes and 97 letters make 109, the record size that the EEPROM holds, with no
    // line feed after the header.
    ASSERT_EQ(usrNetConfigParse(&out, reinterpret_cast<const unsigned char*>(longText.data()),
                                static_cast<int>(longText.size())), 0);
    // The field keeps 19 characters and a terminator. The rest of the run is dropped and doesn't
    // spill into targetName.
    EXPECT_EQ(std::string(out.bootDev), std::string(19, 'n'));
    EXPECT_STREQ(out.targetName, "");
}

TEST_F(NetRecordTest, InvalidAddressesAreRefusedWithTheirMessages)
{
    struct Case {
        const char* field;
        const char* value;
        const char* message;
    } cases[] = {
        {"ead", "10.1.2:ffffff00", "\"10.1.2:ffffff00\" is not a valid internet address.\n"},
        {"ead", "", "\"\" is not a valid internet address.\n"},
        {"had", "host", "\"host\" is not a valid Hardware address.\n"},
        {"gad", "", "\"\" is not a valid Gateway address.\n"},
        {"gad", "1.2.3.256", "\"1.2.3.256\" is not a valid Gateway address.\n"},
    };
    for (const Case& c : cases) {
        BootParams in = sample();
        // The refused field is chosen by name, since the three messages differ: ead is an internet
        // address, had a Hardware address and gad a Gateway address.
        char* f = !std::strcmp(c.field, "ead") ? in.ead : !std::strcmp(c.field, "had") ? in.had : in.gad;
        std::strcpy(f, c.value);
        unsigned char rec[kNetConfigBufferSize];
        // An impossible length used as a marker. It must still be -5 afterwards, because a refused
        // write leaves the caller's length alone.
        int length = -5;
        testing::internal::CaptureStdout();
        EXPECT_EQ(usrNetConfigWrite(&in, rec, &length), -1) << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(length, -5);
    }
}

TEST_F(NetRecordTest, ARecordTooLongForTheEepromIsRefused)
{
    BootParams in = sample();
    // Each field is acceptable by itself; the 60 extra characters push the total past 109 bytes.
    // The limit is on the whole record, and the write reports it with -1 and a message.
    std::strcpy(in.startupScript, std::string(60, 's').c_str());
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(usrNetConfigWrite(&in, rec, &length), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("EEPROM holds 109"), std::string::npos);
}

TEST_F(NetRecordTest, AMalformedEthernetAddressKeepsTheBoardsOwn)
{
    unsigned char hw[kHwInfoSize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(passWriteInfo(hw), 0);
    BootParams in = sample();
    // This is not twelve hex digits. Unlike a bad internet address it doesn't fail the write: the
    // address stored above stays, and the parser then hands that one back.
    std::strcpy(in.other, "zz");
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    ASSERT_EQ(passGetInfo(hw), 0);
    EXPECT_EQ(std::memcmp(hw, "\x00\x11\x22\x33\x44\x55", 6), 0);
    BootParams out;
    ASSERT_EQ(usrNetConfigParse(&out, rec, length), 0);
    EXPECT_STREQ(out.other, "001122334455");
}

TEST_F(NetRecordTest, StationAddress)
{
    unsigned char mac[6];
    // The lookup is tried from its weakest source upwards: first nothing at all, then the
    // hardware-information record, then the boot parameters, which win over that record.
    EXPECT_EQ(usrNetHardwareAddressGet(mac), -1); // no record, no board address
    unsigned char hw[kHwInfoSize] = {0x08, 0x00, 0x2b, 0x01, 0x02, 0x03};
    ASSERT_EQ(passWriteInfo(hw), 0);
    EXPECT_EQ(usrNetHardwareAddressGet(mac), 0);
    EXPECT_EQ(std::memcmp(mac, "\x08\x00\x2b\x01\x02\x03", 6), 0);
    std::strcpy(sysBootParams.other, "00A0B1C2D3E4");
    EXPECT_EQ(usrNetHardwareAddressGet(mac), 0);
    EXPECT_EQ(std::memcmp(mac, "\x00\xa0\xb1\xc2\xd3\xe4", 6), 0);
}

TEST_F(NetRecordTest, NetworkStartFromTheEeprom)
{
    // A new board's blank EEPROM: nothing failed, the TCP/IP services run
    // on the host's addresses.
    testing::internal::CaptureStdout();
    // A blank EEPROM counts as success, so a board that has not been configured still boots; the
    // user just gets the hint to run netConfig.
    EXPECT_EQ(usrNetInit(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "No network settings in the Eeprom: the TCP/IP services use the host's addresses.\n"
              "  Type \"netConfig\" to configure the network.\n");
    EXPECT_STREQ(sysBootParams.bootDev, "");

    BootParams in = sample();
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    eepromWrite(rec, length);
    testing::internal::CaptureStdout();
    EXPECT_EQ(usrNetInit(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // A search limited to position 0 is a starts-with test. The expected text stops at the open
    // parenthesis, so what follows it is not pinned down here.
    EXPECT_EQ(out.rfind("bootDev ztnet  hardware address 0A0A0AB1C20A  internet address 10.10.10.10:ffffff00\n"
                        "DEFAULT_BOOT_LINE (",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("  ztnet(0,0)server:/scsi0/vzt5.st tn=printer1 e=10.10.10.10:ffffff00 o=0A0A0AB1C20A "
                       "h=10.0.0.10 g=10.0.0.1 u=admin \n"),
              std::string::npos)
        << out;
    EXPECT_STREQ(sysBootParams.targetName, "printer1");
}

TEST_F(NetRecordTest, NetworkStartAttachesTheInterfaceUnderTheRunsAddress)
{
    BootParams in = sample();
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    eepromWrite(rec, length);
    // This address applies to the current run and goes ahead of the one that the write above has
    // just stored for the board.
    usrNetSetHardwareAddress("0040bc0a0b0c");
    testing::internal::CaptureStdout();
    EXPECT_EQ(usrNetInit(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("zt5netInit w/ inet addr: 10.10.10.10 (0x0a0a0a0a)  hw addr: 0x0040bc0a0b0c\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("start_net: <---\n"), std::string::npos) << out;
    EXPECT_STREQ(sysBootParams.other, "0040bc0a0b0c");
    ASSERT_NE(zt5net_softc[0], nullptr);
    // Both bits have to be set, so the mask is compared with itself; a plain non-zero test would
    // pass with one of them.
    EXPECT_EQ(zt5net_softc[0]->flags & (kZt5netFlagUp | kZt5netFlagRunning), kZt5netFlagUp | kZt5netFlagRunning);
    EXPECT_EQ(zt5netActive, 1);
    unsigned char chip[6];
    sim::etherChipAddress(chip);
    EXPECT_EQ(std::memcmp(chip, "\x00\x40\xbc\x0a\x0b\x0c", 6), 0);
    // The board's own address in the EEPROM stays.
    unsigned char mac[6];
    usrNetSetHardwareAddress("");
    // usrNetInit left the run's address in sysBootParams.other. Unless that is wiped, the lookup
    // would return it and say nothing about the stored address.
    std::memset(&sysBootParams, 0, sizeof sysBootParams);
    ASSERT_EQ(usrNetHardwareAddressGet(mac), 0);
    EXPECT_EQ(std::memcmp(mac, "\x0a\x0a\x0a\xb1\xc2\x0a", 6), 0);
}

TEST_F(NetRecordTest, ShowPrintsEveryFieldAndHidesThePassword)
{
    BootParams p = sample();
    std::strcpy(p.passwd, "secret");
    p.flags = 0x20;
    testing::internal::CaptureStdout();
    usrBootParamsShow(&p);
    // A null pointer is reported in words and must not be followed. It shares the capture with the
    // normal call, so both outputs are searched in one string.
    usrBootParamsShow(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("boot device = \"ztnet\"\nhost name = \"server\"\nlocal name = \"printer1\"\n", 0), 0u);
    EXPECT_NE(out.find("ethernet hardware addr = \"0A0A0AB1C20A\"\nproc number = 0\nflags = 0x20\n"), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_NE(out.find("usrBootParamsShow passed a NULL pointer\n"), std::string::npos);
}

TEST_F(NetRecordTest, DialogueWithReturnEverywhereKeepsTheRecord)
{
    BootParams in = sample();
    unsigned char rec[kNetConfigBufferSize];
    int length = 0;
    ASSERT_EQ(usrNetConfigWrite(&in, rec, &length), 0);
    eepromWrite(rec, length);
    std::vector<unsigned char> before = stored();

    answers(std::string(11, '\n') + "y\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(netConfig(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Default network [ztnet]:  "), std::string::npos);
    EXPECT_NE(out.find("Local internet address [10.10.10.10]:  "), std::string::npos);
    EXPECT_NE(out.find("Subnet mask [255.255.255.0]:  "), std::string::npos);
    EXPECT_NE(out.find("Ethernet hardware address [0A0A0AB1C20A]:  "), std::string::npos);
    EXPECT_NE(out.find("Writing values to EEPROM\n"), std::string::npos);
    // The confirmed write goes ahead even though nothing was altered, and it must reproduce the
    // same bytes.
    EXPECT_EQ(stored(), before);
}

TEST_F(NetRecordTest, DialogueOnABlankEepromBuildsARecord)
{
    // The third line is no address, so the question is put again and the fourth line answers it.
    // With no stored value to offer, the address prompts appear without brackets.
    answers("\nboard\nnot an address\n192.168.5.9\n255.255.0.0\n\n0000C0FFEE01\n\n\n\n\n\n\nY\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(netConfig(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Local internet address:  "), std::string::npos);
    EXPECT_NE(out.find("not an address is not a valid internet address. Try again\n"), std::string::npos);
    EXPECT_NE(out.find("Ethernet hardware address:  "), std::string::npos);
    EXPECT_NE(out.find("Network parameters have been modified. Reboot for them to take effect.\n"), std::string::npos);

    std::vector<unsigned char> rec = stored();
    BootParams p;
    ASSERT_EQ(usrNetConfigParse(&p, rec.data(), static_cast<int>(rec.size())), 0);
    EXPECT_STREQ(p.bootDev, "ztnet");
    EXPECT_STREQ(p.targetName, "board");
    EXPECT_STREQ(p.ead, "192.168.5.9:ffff0000");
    EXPECT_STREQ(p.other, "0000C0FFEE01");
    EXPECT_STRNE(p.had, "0.0.0.0"); // the built-in defaults
    EXPECT_STRNE(p.gad, "0.0.0.0");
}

TEST_F(NetRecordTest, DialogueEndingEarlyChangesNothing)
{
    // The input runs out after two answers. End of input counts as backing out, so netConfig
    // returns 0 and writes nothing.
    answers("\n\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(netConfig(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Nothing changed!!\n"), std::string::npos);
    // 0xFF is what this EEPROM holds before its first write, so the record area was not touched.
    EXPECT_EQ(stored()[0], 0xFF);
}

} // namespace
} // namespace usrNetworkTest
