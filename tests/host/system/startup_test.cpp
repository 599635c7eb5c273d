// The controller's start on a fresh copy of the authored disk: the system
// dictionary is built for the board, the engine description follows the
// band size, the system tasks start one at a time in their order, and the
// system goes online even when the interpreter cannot start.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/sysLib.h"
#include "host/service/diskFixture.h"
#include "host/service/dictLib.h"
#include "host/service/strRes.h"
#include "host/service/rodaResource.h"
#include "host/system/pfile.h"
#include "host/system/startup.h"
#include "output/compress.h"
#include "host/system/sysStat.h"
#include "host/system/system.h"
#include "output/q415Engine.h"
#include "platform/board.h"
#include "platform/copier.h"
#include "platform/sim.h"
#include "platform/eeprom.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class StartupTest : public DiskTest {
protected:
    void SetUp() override
    {
        DiskTest::SetUp();
        // The board as the boot leaves it, with 32 MB and the copier on.
        sim::boardReset();
        sysBoardReset();
        boardSetMemBanks(16, 16);
        init_mem_size();
        sysHwInit();
        sim::copierInstall();
        sim::copierReset();
        sim::copierSetOutDir(root_ + "/out");
        q415ModuleReset();
        dictSetSystemName(nullptr);
        std::filesystem::copy(repoDisk(), root_ + "/disk",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        eepromSetFile(root_ + "/eeprom.bin");
    }
    void TearDown() override
    {
        // The queues of the tasks started here die with the kernel.
        setupDone = 0;
        PRINTFILEEnd();
        compressReset();
        zuvuDudaravuvoEnd();
        q415ModuleReset();
        sim::copierReset();
        eepromSetFile("");
        strFreeStringTable(sysLCDStrs, kStringTableSize);
        strFreeStringTable(sysRegularStrs, kStringTableSize);
        DiskTest::TearDown();
    }
    std::uint64_t capacity() const override { return 64ull << 20; }

    static std::filesystem::path repoDisk()
    {
        return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "disk";
    }

    // The initdict line for key set to value.
    void setInitdict(const std::string& key, const std::string& value)
    {
        std::string text = get("initdict");
        std::size_t at = text.find(key + "=");
        ASSERT_NE(at, std::string::npos) << key;
        std::size_t end = text.find('\n', at);
        text.replace(at, end - at, key + "=" + value);
        put("initdict", text);
    }

    // Runs the start-up until it has gone online (it lowers itself to the
    // key loop's priority) and the panel shows it; whether it did.
    bool startUntilOnline()
    {
        TaskId t = taskSpawn("startup", 5, VX_FP_TASK, 10000, systemMain);
        for (int i = 0; i < 20000; ++i) {
            int priority = 0;
            if (taskPriorityGet(t, &priority) == OK && priority == 40 && sysStatusOutstanding() == 0)
                return true;
            // The tick comes as from the board's timer, not from this task,
            // which waits on the host meanwhile.
            HostWait w;
            std::thread([] { kernelClockStep(1); }).join();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
};

TEST_F(StartupTest, AFreshDiskIsSetUpForTheBoardAndGoesOnlineWithoutTheInterpreterConfiguration)
{
    // No TCP listener: the test binds no port.  No configuration file: the
    // interpreter task stops at once and the start goes on.
    setInitdict("ENABLE_TCPIP", "No");
    std::filesystem::remove(host("pesko/morvo.cfg"));
    std::filesystem::remove(host("q415/q415.epd"));
    testing::internal::CaptureStdout();
    bool online = startUntilOnline();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(online) << out;

    int value = 0;
    EXPECT_EQ(dictReadInt(SYSDICT, "PHYS_MEMSIZE", &value), 0);
    EXPECT_EQ(value, 33554432);
    EXPECT_EQ(dictReadInt(SYSDICT, "BAND_SIZE", &value), 0);
    EXPECT_EQ(value, 256) << "128 from initdict becomes 256 above 16 MB";
    char text[kDictValueSize] = {};
    EXPECT_EQ(dictRead(SYSDICT, "FIRST_TIME", text), 0);
    EXPECT_STREQ(text, "No") << "the first-time setup ran";
    EXPECT_EQ(dictRead(SYSDICT, "SWREVISION", text), 0);
    EXPECT_STREQ(text, "Unknown") << "no release file";
    EXPECT_EQ(readFile(host("q415/q415.epd")), readFile(host("q415/q415256.epd")));

    EXPECT_EQ(startupTasksStarted(),
              (std::vector<std::string>{"sysStat", "pfile", "status", "compress", "roda", "dequeue", "hearad", "hearap",
                                        "hearah", "hearc"}));
    EXPECT_NE(out.find("RODA: Can not access Morvo config file"), std::string::npos) << out;

    // The panel: status string 80, then 3 (starting up), then idle.
    std::size_t please = out.find(std::string("LCD |") + std::string(GetStringforIndex(80)).substr(0, 10));
    std::size_t starting = out.find(std::string("LCD |") + std::string(GetStringforIndex(3)).substr(0, 10));
    std::size_t idle = out.find("LCD |Idle");
    ASSERT_NE(please, std::string::npos) << out;
    ASSERT_NE(starting, std::string::npos) << out;
    ASSERT_NE(idle, std::string::npos) << out;
    EXPECT_LT(please, starting);
    EXPECT_LT(starting, idle);
    EXPECT_EQ(printer_state, 0u);
}

} // namespace
