// The authored disk content as the controller starts the interpreter from
// it: the engine's files describe the q415, and the configuration file and
// the dictionary's memory keys start the built VM image and run jobs.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "configFixture.h"
#include "host/interp/orvdevparam.h"
#include "host/system/usrNetwork.h"
#include "interp/memory/arena.h"
#include "interp/params/param.h"

namespace startupTest {
namespace {

std::string printed;
std::string errors;

void outputProc(const char* data, std::int32_t length, std::intptr_t)
{
    printed.append(data, std::size_t(length));
}

void errorProc(std::int32_t, const char* text, std::int32_t length, std::intptr_t)
{
    errors.append(text, std::size_t(length));
}

void progressProc(RODADeviceDescription*, std::intptr_t) {}

class AuthoredDisk : public ConfigTest {
protected:
    void prepareDisk() override { layAuthoredDisk(); }

    // The engine description for a band size, as the start-up puts it in
    // place.
    void useEpd(const std::string& which)
    {
        std::filesystem::copy_file(host("q415/q415" + which + ".epd"), host("q415/q415.epd"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    void configure(const std::string& which)
    {
        useEpd(which);
        startCapture();
        MorvoDevConfig_Init("q415");
        std::string text = console();
        EXPECT_EQ(text.find("Check failed"), std::string::npos) << text;
        EXPECT_EQ(text.find("Could not find"), std::string::npos) << text;
    }
};

TEST_F(AuthoredDisk, TheEngineFilesDescribeTheQ415)
{
    configure("128");
    const MorvoDeviceConfig& c = MorvoDevConfig_config;
    EXPECT_STREQ(c.deviceName, "Q415");
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.colorModel, 3);
    EXPECT_EQ(c.bitsPerColor, 8);
    EXPECT_EQ(c.packing, 0);
    EXPECT_EQ(c.invert, 0) << "the interpreter refuses inverted CMYK";
    EXPECT_EQ(c.resolutionX, 600);
    EXPECT_EQ(c.resolutionY, 600);
    EXPECT_EQ(c.bandHeight, 128);
    EXPECT_EQ(c.numberOfBuffers, 1);
    EXPECT_EQ(c.inputTrays, 3);
    EXPECT_EQ(c.originLeadingEdge, 0);
    EXPECT_EQ(c.mirrored, 0);
    EXPECT_STREQ(c.paramsFileName, "PSparams");
    EXPECT_STREQ(c.startupFileName, "startup.ps");
    EXPECT_EQ(MorvoDevConfig_IsRGBSupported(), 0);
    const float(*pairs)[2] = nullptr;
    ASSERT_EQ(MorvoDevConfig_Resolutions(&pairs), 1);
    EXPECT_EQ(pairs[0][0], 600);
    for (int i = 0; i < kMorvoResolutionsMapSize; ++i)
        EXPECT_EQ(MorvoDevConfig_ResolutionsMap()[i] & 1, 1) << "600 dpi allowed at map index " << i;

    // Letter, A4, legal and B5, each as the engine's paper-size codes know
    // it; every imageable width fits a band line of 20480 bytes.
    int n = 0;
    const MorvoMediaEntry* m = MorvoDevConfig_MediaArray(&n);
    ASSERT_EQ(n, 4);
    struct Size {
        const char* name;
        float width, height;
    };
    const Size sizes[] = {{"US Letter", 612, 792}, {"A4", 595, 842}, {"US Legal", 612, 1008}, {"B5", 516, 729}};
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(sizes[i].name);
        EXPECT_STREQ(m[i].name, sizes[i].name);
        EXPECT_EQ(m[i].width, sizes[i].width);
        EXPECT_EQ(m[i].height, sizes[i].height);
        std::int32_t pixels = MorvoPointsToPixels(m[i].width - m[i].left - m[i].right, 600);
        EXPECT_LE(pixels, 5120);
        EXPECT_LE(MorvoByteWidth(8, 3, 0, pixels), 20480);
    }
    // Letter's margins are those of the built-in letter.
    EXPECT_EQ(m[0].left, 12);
    EXPECT_EQ(m[0].top, 22);
    EXPECT_EQ(m[0].right, 9);
    EXPECT_EQ(m[0].bottom, 10);
    EXPECT_LE(c.byteWidth, 20480);

    configure("256");
    EXPECT_EQ(MorvoDevConfig_config.type, 1);
    EXPECT_EQ(MorvoDevConfig_config.bandHeight, 256);
    configure("frame");
    EXPECT_EQ(MorvoDevConfig_config.type, 0);
    EXPECT_EQ(MorvoDevConfig_config.numberOfBuffers, 1);
}

TEST_F(AuthoredDisk, TheConfigurationStartsTheInterpreterAndItRunsJobs)
{
    RUN_ALONE_UNLESS_ONLY();
    std::filesystem::copy_file(imageFolder() + "/PostScript.VM", host("PostScript.VM"));
    useEpd("128");
    std::strcpy(sysBootParams.other, "0800F1A2B3C4");

    RODAInitRecord init{};
    startCapture();
    MorvoConfig_Init(&init);
    std::string text = console();
    EXPECT_STREQ(init.vmFileName, "PostScript.VM");
    ASSERT_NE(init.vmFileSearch, nullptr);
    EXPECT_STREQ(init.vmFileSearch->path, "/scsi0/");
    ASSERT_NE(init.persistentDirectory, nullptr);
    EXPECT_STREQ(init.persistentDirectory->path, "/scsi0/q415/q415/");
    EXPECT_STREQ(init.resourceDatabase->directories->path, "/scsi0/pesko/");
    EXPECT_EQ(init.schedulerQuantum, 1000);
    EXPECT_EQ(init.memoryInitialSize, 3000000) << "INITIAL_VM of the authored dictionary";

    // As the host's front end completes the record.
    init.error = errorProc;
    init.optionsA = kRODAOptionEmulateFileSystem;
    RODAKeyValue* sets = OrvParameterSets();
    init.hostParameters = sets;
    startCapture();
    std::int32_t r = ZUVUDudaravuvo(&init);
    console();
    ASSERT_EQ(r, kRODAOk) << errors;

    startCapture();
    MorvoDevConfig_Init(MorvoConfig_GetDefPrinterName());
    console();
    RODADeviceRecord device{};
    MorvoDevConfig_FillRecord(&device);
    device.output = outputProc;
    device.error = errorProc;
    RODANullDeviceProcedures(&device);
    device.progress = progressProc;
    // Without the host's buffer procedures the interpreter takes its band
    // buffer from its own memory: a small one leaves the job its room.
    device.description.bandHeight = 8;
    startCapture();
    r = RODAStartInterpreter(&device);
    console();
    ASSERT_EQ(r, kRODAOk) << errors;

    auto run = [](const std::string& job) {
        std::int32_t result = RODAExecutePostScript(job.data(), std::int32_t(job.size()));
        return result != kRODAOk ? result : RODAEndOfFile();
    };
    startCapture();
    EXPECT_EQ(run("(ready) print flush"), kRODAOk);
    // A job that needs more than the first block: the interpreter grows
    // through the memory callback, below the ceiling.
    EXPECT_EQ(run("[ 1 1 200 { pop 10000 string } for ] length 200 eq { (grown) print flush } if"), kRODAOk);
    text = console();
    EXPECT_NE(text.find("GetMemory Call for "), std::string::npos);
    EXPECT_EQ(printed, "readygrown") << text;
    EXPECT_EQ(errors, "");
    EXPECT_GT(MorvoConfig_MemoryGiven(), 3000000);
    EXPECT_LT(MorvoConfig_MemoryGiven(), MorvoConfig_MemoryCeiling());

    // The EtherTalk device as the interpreter holds it.
    ParamValue v{};
    ASSERT_EQ(paramGet("EtherTalk", "Type", &v), 1);
    EXPECT_STREQ(v.text, "Communications");
    ASSERT_EQ(paramGet("EtherTalk", "EthernetAddress", &v), 1);
    EXPECT_STREQ(v.text, "08:00:f1:a2:b3:c4");

    startCapture();
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
    EXPECT_EQ(RODAFinalize(), kRODAOk);
    console();
    MorvoConfig_FreeRecord(&init);
    ReturnKeyValues(sets);
    sysBootParams.other[0] = '\0';
}

} // namespace
} // namespace startupTest
