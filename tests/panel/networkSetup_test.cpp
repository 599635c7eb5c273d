// The network screens: addresses edited number by number, the EEPROM's
// network record kept in step with the dictionary, the parallel port's
// time-out and queue, AppleTalk without zones.
#include <cstring>

#include "host/system/usrNetwork.h"
#include "panel/networkSetup.h"
#include "panel/setupLib.h"
#include "platform/board.h"
#include "platform/eeprom.h"
#include "platform/sim.h"
#include "setupFixture.h"

namespace networkSetupTest {
namespace {

// Each test starts from a complete network record in the EEPROM, so a test can tell the fields a
// setup step rewrites from those it must leave alone.
class NetworkSetupTest : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        BootParams p{};
        std::strcpy(p.bootDev, "ztnet");
        std::strcpy(p.targetName, "printer1");
        std::strcpy(p.ead, "10.10.10.10:ffffff00");
        std::strcpy(p.other, "0A0A0AB1C20A");
        std::strcpy(p.hostName, "server");
        std::strcpy(p.had, "10.0.0.10");
        std::strcpy(p.gad, "10.0.0.1");
        unsigned char record[kNetConfigBufferSize] = {};
        int length = 0;
        ASSERT_EQ(usrNetConfigWrite(&p, record, &length), 0);
        // The write has to report the whole record's length; a shorter count ends the setup here
        // instead of leaving the tests a cut record.
        ASSERT_EQ(eepromWrite(record, length), length);
    }
    // Reads the record back through the parser rather than comparing bytes. It returns a value, so
    // it uses EXPECT: ASSERT only compiles in functions returning void.
    BootParams stored()
    {
        unsigned char record[kNetConfigBufferSize] = {};
        int n = eepromRead(record, kNetConfigBufferSize);
        BootParams p{};
        EXPECT_EQ(usrNetConfigParse(&p, record, n), 0);
        return p;
    }
    // Runs the TCP/IP step with the keys; the console's text.
    std::string tcpStep(std::initializer_list<int> keys, int* result)
    {
        testing::internal::CaptureStdout();
        // The outcome is checked only after the capture has been closed, so a dialogue that does
        // not end still leaves stdout restored for later tests.
        bool ended = drive(keys, [result] { *result = doTCPSetupStuff(); });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ended);
        return out;
    }
};

TEST_F(NetworkSetupTest, AddressesAreFourNumbersUpTo255)
{
    // Both ends of the range count as valid (0 and 255), 256 is the first refused. The case with a
    // trailing blank shows that an edit line padded to 16 columns is not valid as it stands.
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.255", true}, {"0.0.0.0", true},   {"300.1.2.3", false}, {"10.1.2", false},
        {"1.2.3.4.5", false},    {"1.2.3.x", false},  {"", false},          {"1..2.3", false},
        {"256.0.0.0", false},    {"1.2.3.4 ", false}, {"-1.2.3.4", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(isValidTCPAddress(text), valid) << text;
    EXPECT_FALSE(isValidTCPAddress(nullptr));
}

TEST_F(NetworkSetupTest, AddressKeysStepAndMoveByNumber)
{
    // A position is the index of a number's first character: 0, 4, 8 and 10 in 192.168.1.255. Keys
    // 4 and 3 step the number up and down, wrapping between 255 and 0; keys 1 and 2 move to the
    // next and previous number, wrapping at the ends.
    const struct {
        const char* before;
        int position, key;
        const char* after;
        int positionAfter;
    } cases[] = {
        {"192.168.1.255", 10, 4, "192.168.1.0", 10},
        {"192.168.1.0", 10, 3, "192.168.1.255", 10},
        {"9.9.9.9", 0, 4, "10.9.9.9", 0},
        {"10.9.9.9", 3, 4, "10.10.9.9", 3},
        {"192.168.1.255", 10, 1, "192.168.1.255", 0},
        {"192.168.1.255", 0, 2, "192.168.1.255", 10},
        {"192.168.1.255", 4, 1, "192.168.1.255", 8},
    };
    for (const auto& c : cases) {
        char line[17];
        std::snprintf(line, sizeof line, "%-16s", c.before);
        int key = c.key, position = c.position, length = int(std::strlen(c.before));
        tcpEditFuncPtr(line, &key, &position, &length);
        EXPECT_EQ(std::string(line), pad(c.after)) << c.before << " key " << c.key;
        EXPECT_EQ(position, c.positionAfter) << c.before << " key " << c.key;
        EXPECT_EQ(length, int(std::strlen(c.after)));
        // The key is replaced by -1 once the function has acted on it.
        EXPECT_EQ(key, -1);
    }
    // The time-out steps by one and wraps between 5 and 100. Going from 100 to 5 also has to blank
    // the two digits left over.
    const std::pair<const char*, std::pair<int, const char*>> timeouts[] = {
        {"100", {4, "5"}}, {"5", {3, "100"}}, {"15", {4, "16"}}};
    for (const auto& [before, step] : timeouts) {
        char line[17];
        std::snprintf(line, sizeof line, "%-16s", before);
        int key = step.first, position = 0, length = int(std::strlen(before));
        centEditFuncPtr(line, &key, &position, &length);
        EXPECT_EQ(std::string(line), pad(step.second)) << before;
    }
}

TEST_F(NetworkSetupTest, TheRecordIsWrittenOnlyForAChange)
{
    dictWrite(SYSDICT, "IPADDRESS", "10.10.10.10");
    dictWrite(SYSDICT, "SUBNETMASK", "255.255.255.0");
    dictWrite(SYSDICT, "GATEWAY", "10.0.0.1");
    int result = 99;
    // TCP/IP on, the three addresses accepted as they are.
    std::string out = tcpStep({5, 5, 5, 5}, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.find("WRITING TO EEPROM"), std::string::npos) << out;
    EXPECT_EQ(setupGetResetFlag(), 0);

    // The address's last number up by one.
    out = tcpStep({5, 1, 1, 1, 4, 5, 5, 5}, &result);
    // Of the keys just sent, the first 5 keeps TCP/IP on, three 1s move from the first number to
    // the fourth, 4 makes 10 into 11, and the last three accept address, mask and gateway.
    EXPECT_NE(out.find("WRITING TO EEPROM...DONE"), std::string::npos) << out;
    EXPECT_EQ(value("IPADDRESS"), "10.10.10.11");
    EXPECT_EQ(setupGetResetFlag(), 1);
    BootParams p = stored(); // what the network start reads after the restart
    EXPECT_STREQ(p.ead, "10.10.10.11:ffffff00");
    EXPECT_STREQ(p.gad, "10.0.0.1");
    EXPECT_STREQ(p.bootDev, "ztnet") << "the rest of the record is kept";
}

TEST_F(NetworkSetupTest, AnInvalidDictionaryAddressTakesTheRecords)
{
    // Three numbers make no address, so this one and the gateway are invalid, while the mask is
    // valid but differs from the record's.
    dictWrite(SYSDICT, "IPADDRESS", "10.1.2");
    dictWrite(SYSDICT, "SUBNETMASK", "255.255.0.0");
    dictWrite(SYSDICT, "GATEWAY", "bad");
    int result = 99;
    std::string out = tcpStep({4, 5}, &result); // TCP/IP off
    EXPECT_EQ(value("IPADDRESS"), "10.10.10.10");
    EXPECT_EQ(value("SUBNETMASK"), "255.255.0.0");
    EXPECT_EQ(value("GATEWAY"), "127.0.0.1");
    EXPECT_EQ(value("ENABLE_TCPIP"), "No");
    BootParams p = stored();
    EXPECT_STREQ(p.ead, "10.10.10.10:ffff0000") << "the dictionary's valid mask goes into the record";
    EXPECT_STREQ(p.gad, "127.0.0.1");
}

TEST_F(NetworkSetupTest, ParallelQueueFollowsTheQueuesSwitchedOn)
{
    sim::boardReset();
    boardSetMemBanks(16, 16);
    struct Case {
        const char* queue;
        const char* direct;
        const char* queues;
        const char* enabledAfter;
        const char* queueAfter;
    };
    // The port stays enabled only when the switch of its own queue is Yes: ENABLEQUEUES for PRINT,
    // ENABLEDIRECT for DIRECT. The queue's name is kept even when the port goes off.
    const Case cases[] = {
        {"PRINT", "Yes", "No", "No", "PRINT"},
        {"DIRECT", "No", "Yes", "No", "DIRECT"},
        {"PRINT", "Yes", "Yes", "Yes", "PRINT"},
    };
    for (const Case& c : cases) {
        // Set again for each case, because the case before may have switched the port off.
        dictWrite(SYSDICT, "ENABLE_PARALLEL", "Yes");
        dictWrite(SYSDICT, "CENTQUEUE", c.queue);
        dictWrite(SYSDICT, "ENABLEDIRECT", c.direct);
        dictWrite(SYSDICT, "ENABLEQUEUES", c.queues);
        doUpdateCentQueue();
        EXPECT_EQ(value("ENABLE_PARALLEL"), c.enabledAfter) << c.queue << c.direct << c.queues;
        EXPECT_EQ(value("CENTQUEUE"), c.queueAfter);
    }
    // With the smaller memory the queue moves to DIRECT. ENABLEDIRECT is still Yes from the last
    // case, and the port stays on although ENABLEQUEUES is No.
    boardSetMemBanks(8, 8);
    dictWrite(SYSDICT, "CENTQUEUE", "PRINT");
    dictWrite(SYSDICT, "ENABLEQUEUES", "No");
    doUpdateCentQueue();
    EXPECT_EQ(value("ENABLE_PARALLEL"), "Yes");
    EXPECT_EQ(value("CENTQUEUE"), "DIRECT") << "16 MB: the direct queue";
}

TEST_F(NetworkSetupTest, NoZonesClearsTheZone)
{
    dictWrite(SYSDICT, "APPLETALK_ZONE", "Old Zone");
    Dialogue d([] { doNetworkSetupStuff(1); });
    ASSERT_TRUE(d.keys({5})); // AppleTalk on
    ASSERT_TRUE(d.waiting());
    // Read only once the dialogue waits for a key again, when the message is on the panel.
    EXPECT_EQ(panelView().line1, shown(45));
    ASSERT_TRUE(d.keys({6}));
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value("APPLETALK_ZONE"), "");
}

} // namespace
} // namespace networkSetupTest
