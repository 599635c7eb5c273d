// Each setting the setup menus write reaches the layer that acts on it: a
// screen is answered as an operator would, then the reader of the key the
// screen wrote is asked what it now does.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/interp/rodaMain.h"
#include "host/service/sysKeys.h"
#include "output/q415Engine.h"
#include "panel/printerSetup.h"
#include "panel/systemSetup.h"
#include "server/hearSpx.h"
#include "server/jobLog.h"
#include "setupFixture.h"

namespace menuSettingsTest {
namespace {

class MenuSettingsTest : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        // The interpreter is not running here: without its file the start
        // page is only tried, which the console tells.
        std::filesystem::remove(host("pspages/startpage.ps"));
    }
};

// What the interpreter does at its start: "start page" when it prints one,
// and "cover page" when every job that printed gets one after it.
std::string interpreterStart()
{
    testing::internal::CaptureStdout();
    PrintStartPage();
    std::string console = testing::internal::GetCapturedStdout();
    coverPageFlag = 0;
    RODA_CheckCoverPageFlag();
    std::string effect;
    if (console.find("could not open:/scsi0/pspages/startpage.ps") != std::string::npos)
        effect += "start page;";
    if (coverPageFlag)
        effect += "cover page;";
    return effect;
}

std::string engineStart()
{
    q415State.traySetting = -1;
    q415LoadInitialValues(0);
    return "tray " + std::to_string(q415State.traySetting) + "; toner low stops " +
           std::to_string(q415GetLowTonerBehavior());
}

TEST_F(MenuSettingsTest, EachMenuSettingReachesItsReader)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> before; // over the authored dictionary
        std::function<void()> screen;
        std::vector<int> keys;
        const char* key;
        const char* written;
        std::function<std::string()> effect;
        const char* seen;
    };
    const Case cases[] = {
        {"start page yes", {}, [] { doPrinterStartPage(); }, {3, 5}, kSysKeyStartPage, "Yes", interpreterStart,
         "start page;"},
        {"start page back to no", {{kSysKeyStartPage, "Yes"}}, [] { doPrinterStartPage(); }, {4, 5}, kSysKeyStartPage, "No",
         interpreterStart, ""},
        {"cover page yes", {}, [] { doPrinterCoverPage(); }, {3, 5}, kSysKeyCoverPage, "Yes", interpreterStart,
         "cover page;"},
        {"toner low stops the engine", {{kSysKeyInputSlot, "Tray1"}}, [] { doPrinterTonerLowMode(); }, {3, 5}, "LOWTONERPRINT", "Yes", engineStart,
         "tray 1; toner low stops 1"},
        {"paper source manual feeder", {{kSysKeyInputSlot, "Tray1"}}, [] { doPrinterPaperSource(); }, {4, 4, 5}, kSysKeyInputSlot,
         "AuxiliaryTray", engineStart, "tray 3; toner low stops 0"},
        {"paper source second cassette", {{kSysKeyInputSlot, "Tray1"}}, [] { doPrinterPaperSource(); }, {4, 5}, kSysKeyInputSlot, "Tray2",
         engineStart, "tray 2; toner low stops 0"},
        {"job log printed automatically", {}, [] { doJobLogSetupStuff(); }, {3, 5, 5, 6}, "JOBLOGAUTOPRN", "Yes",
         [] { return "auto print " + std::to_string(JobLogCheckAutoPrintFlag()); }, "auto print 1"},
        // Direct kept, queues kept, hold no, printed kept, its size kept.
        {"no hold queue", {}, [] { doQBXQueueSetupStuff(); }, {5, 5, 4, 5, 5, 5},
         "ENABLEHOLD", "No", [] { return "SPX queues " + std::to_string(netspxLoadQueueNames()); }, "SPX queues 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dictDelete(SYSDICT);
        ASSERT_EQ(dictLoad(SYSDICT, "/scsi0/initdict"), 0);
        for (const auto& [key, v] : c.before)
            ASSERT_EQ(dictWrite(SYSDICT, key, v), 0);
        Dialogue d(c.screen);
        ASSERT_TRUE(d.keys(c.keys));
        ASSERT_TRUE(d.finished());
        EXPECT_EQ(value(c.key), c.written);
        EXPECT_EQ(c.effect(), c.seen);
    }
}

} // namespace
} // namespace menuSettingsTest
