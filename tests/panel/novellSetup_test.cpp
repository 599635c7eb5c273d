// The NetWare screens against a file server played on the segment: an
// entry set up from the servers found, with the print server's password
// checked before it is kept.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "host/service/dictLib.h"
#include "host/service/strRes.h"
#include "net/netware/ncp.h"
#include "net/netware/novellfuncs.h"
#include "net/netware/query.h"
#include "net/netware/nwServing.h"
#include "panel/novellSetup.h"
#include "panel/panel.h"
#include "panel/setupLib.h"
#include "platform/eeprom.h"
#include "platform/ios.h"
#include "platform/panelPort.h"

namespace novellSetupTest {
namespace {

using namespace netware_test;

const nwpeer::Network kNet = {0x00, 0x00, 0xAB, 0xCD};

class NovellSetupTest : public NetWareTest {
protected:
    void SetUp() override
    {
        NetWareTest::SetUp();
        ncpReset();
        novlReset();
        queryReset();
        station_.emplace(segment_.path(), kPeerMac);
        ASSERT_TRUE(station_->ok());
        fs_.emplace("FS1", kNet, station_->address());
        fs_->addUser("guest", "");
        fs_->addPrintServer("PS1", "B");

        char tmpl[] = "/tmp/vzt-nwsetup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::copy(std::filesystem::path(VZT_SOURCE_DIR) / "disk",
                              root_ + "/disk", std::filesystem::copy_options::recursive);
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/disk", 64ull << 20), OK);
        ios::ioDefPathSet("/scsi0/");
        dictSetSystemName(nullptr);
        ASSERT_EQ(dictInit(), 0);
        ASSERT_EQ(initString(), 0);
        eepromSetFile(root_ + "/eeprom.bin");
        sim::panelPortReset();
        PMInit();
    }
    void TearDown() override
    {
        eepromSetFile("");
        strFreeStringTable(sysLCDStrs, kStringTableSize);
        strFreeStringTable(sysRegularStrs, kStringTableSize);
        NetWareTest::TearDown();
        ncpReset();
        novlReset();
        queryReset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Runs the dialogue while the file server answers, pressing each key
    // once the dialogue waits for one; whether it took them all and ended.
    bool drive(std::vector<int> keys, std::function<void()> body)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        taskSpawn("tDialogue", 50, 0, 20000, [body, done] {
            body();
            *done = true;
        });
        bool ended = serveUntil(
            *station_, *fs_,
            [&] {
                if (!keys.empty() && panelAwaitingKey()) {
                    panelInjectKey(keys.front());
                    keys.erase(keys.begin());
                }
                return done->load();
            },
            200000);
        return ended && keys.empty();
    }

    std::string value(const char* key)
    {
        char v[kDictValueSize] = {};
        return dictRead(SYSDICT, key, v) == 0 ? std::string(v) : std::string("<missing>");
    }

    std::string root_;
    std::optional<TestStation> station_;
    std::optional<nwpeer::NwFileServer> fs_;
};

TEST_F(NovellSetupTest, AnEntryIsWrittenOnlyWithItsPasswordChecked)
{
    setupSetResetFlag(0);
    int result = 99;
    testing::internal::CaptureStdout();
    // NetWare on; the frame type kept; change.  The one file server and
    // the one print server are taken without a key; the guest may list
    // them.  The print server refuses no password: "B" (two steps up from
    // a blank) is taken; the poll interval as it is; the print queue.
    bool ended = drive({3, 5, 5, 4, 5, 4, 4, 5, 5, 5}, [&] { result = doNovellSetupStuff(0); });
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(value("ENABLE_NOVELL"), "Yes");
    EXPECT_EQ(value("NOVFSCNT"), "1");
    EXPECT_EQ(value("0NOVSERVER"), "FS1");
    EXPECT_EQ(value("0NOVPSERVER0"), "PS1");
    EXPECT_EQ(value("0NOVPASSWD0"), "B");
    EXPECT_EQ(value("0NOVPOLLINT"), "15");
    EXPECT_EQ(value("0NOVZTQUEUE"), "PRINT");
    EXPECT_EQ(setupGetResetFlag(), 1);
    EXPECT_EQ(out.find("passwd"), std::string::npos) << "no password on the console";
}

TEST_F(NovellSetupTest, NetWareOffClearsTheEntriesAndAQueueSwitchedOffIsNone)
{
    dictWrite(SYSDICT, "ENABLE_NOVELL", "Yes");
    dictWrite(SYSDICT, "NOVFSCNT", "2");
    int result = 99;
    ASSERT_TRUE(drive({4, 5}, [&] { result = doNovellSetupStuff(1); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(value("ENABLE_NOVELL"), "No");
    EXPECT_EQ(value("NOVFSCNT"), "0");

    dictWrite(SYSDICT, "NOVFSCNT", "1");
    dictWrite(SYSDICT, "0NOVZTQUEUE", "HOLD");
    dictWrite(SYSDICT, "ENABLEHOLD", "No");
    novellUpdateFileServers();
    EXPECT_EQ(value("0NOVZTQUEUE"), "NONE") << "the hold queue is off";
}

} // namespace
} // namespace novellSetupTest
