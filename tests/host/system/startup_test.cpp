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
    for (const char* name : {"AppleTalk", "ipxTask", "joblog", "sysDisp", "startup"})
        EXPECT_EQ(taskIdVerify(taskNameToId(name)), OK) << name << " runs";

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

// The dictionary follows the board at each start: a new memory size
// rebuilds it from initdict, the band size follows the memory, and the
// revision keys are filled in when missing.
TEST_F(StartupTest, TheDictionaryFollowsTheBoard)
{
    struct Case {
        const char* name;
        int bank;           // MB in each of the two banks
        const char* stored; // the dictionary before the start
        bool release;       // "/scsi0/release.version" exists
        int setup;          // isSetupDone's answer
        const char* band;   // "BAND_SIZE" after, null for missing
        const char* sw;     // "SWREVISION" after
        const char* kept;   // "KEPT" after, null for gone
    };
    const Case cases[] = {
        {"128 on 32 MB becomes 256", 16, "PHYS_MEMSIZE=33554432\nBAND_SIZE=128\nFIRST_TIME=No\nKEPT=1\n", false, 0,
         "256", "Unknown", "1"},
        {"256 on 16 MB becomes 128", 8, "PHYS_MEMSIZE=16777216\nBAND_SIZE=256\nFIRST_TIME=No\nKEPT=1\n", true, 0,
         "128", "2.1B", "1"},
        {"frame mode stays", 16, "PHYS_MEMSIZE=33554432\nBAND_SIZE=0\nFIRST_TIME=No\nKEPT=1\n", false, 0, "0",
         "Unknown", "1"},
        {"a missing band size", 16, "PHYS_MEMSIZE=33554432\nFIRST_TIME=No\nKEPT=1\n", false, 0, "256", "Unknown",
         "1"},
        {"first-time setup asked", 16, "PHYS_MEMSIZE=33554432\nBAND_SIZE=256\nFIRST_TIME=Yes\nKEPT=1\n", false, 1,
         "256", "Unknown", "1"},
        {"new memory rebuilds", 16, "PHYS_MEMSIZE=16777216\nBAND_SIZE=128\nFIRST_TIME=No\nKEPT=1\n", false, 1,
         "256", "Unknown", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boardSetMemBanks(c.bank, c.bank);
        init_mem_size();
        put("seed", c.stored);
        std::filesystem::remove(host("release.version"));
        if (c.release)
            put("release.version", "2.1B build 7\nsecond line\n");
        dictDelete(SYSDICT);
        ASSERT_EQ(dictLoad(SYSDICT, "/scsi0/seed"), 0);
        EXPECT_EQ(isSetupDone(), c.setup);
        char value[kDictValueSize] = {};
        int found = dictRead(SYSDICT, "BAND_SIZE", value);
        EXPECT_EQ(found == 0 ? std::string(value) : std::string("(missing)"), c.band ? c.band : "(missing)");
        EXPECT_EQ(dictRead(SYSDICT, "SWREVISION", value), 0);
        EXPECT_STREQ(value, c.sw);
        EXPECT_EQ(dictRead(SYSDICT, "HWREVISION", value), 0);
        found = dictRead(SYSDICT, "KEPT", value);
        EXPECT_EQ(found == 0 ? std::string(value) : std::string("(gone)"), c.kept ? c.kept : "(gone)");
        EXPECT_EQ(dictReadInt(SYSDICT, "PHYS_MEMSIZE", &found), 0);
        EXPECT_EQ(std::uint32_t(found), getMemSize());
    }
}

} // namespace
