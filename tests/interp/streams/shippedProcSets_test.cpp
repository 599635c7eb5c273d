// The procedure sets the controller's disk ships (disk/pesko/Resource/ProcSet),
// run by the booted image from a disk that holds them where the controller
// keeps them: each is listed and has a status, the override set is found
// as a ProcSet resource, and the print server's frame works with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interp/graphics/graphicsFixture.h"
#include "interp/params/param.h"
#include "support/bootedDiskFiles.h"

namespace shippedProcSetsTest {
namespace {

const std::filesystem::path kShipped = std::filesystem::path(VZT_SOURCE_DIR) / "disk" / "pesko" / "Resource" / "ProcSet";

// Where the booted image finds resource files: the generic resource device.
constexpr const char* kBootResourceDir = "%genericresource%";

class ShippedProcSets : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        root_ = bootedDiskFilesStart("vzt-procsets-");
        ASSERT_NE(stderrStream, nullptr);
        // Resource files as Resource/<category>/<key> in the interpreter's
        // folder, as the controller finds them.
        setResourceDir("Resource/");
        const std::filesystem::path folder = root_ / "disk" / "pesko" / "Resource" / "ProcSet";
        std::filesystem::create_directories(folder);
        for (const auto& entry : std::filesystem::directory_iterator(kShipped)) {
            std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
            names_.push_back(entry.path().filename().string());
        }
        ASSERT_FALSE(names_.empty());
    }
    void TearDown() override
    {
        setResourceDir(kBootResourceDir);
        bootedDiskFilesStop();
        GraphicsTest::TearDown();
        std::filesystem::remove_all(root_);
    }

    static void setResourceDir(const char* text)
    {
        ParamItem item{"GenericResourceDir", {}};
        item.value.text = text;
        paramSetOne("system", &item, 1, 0);
    }

    std::filesystem::path root_;
    std::vector<std::string> names_;
};

// Each is listed and has the status of a file; the override set, which
// needs no page device, is found as the ProcSet it says it is.
TEST_F(ShippedProcSets, EachIsListedAndTheOverrideSetIsFound)
{
    for (const std::string& name : names_) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(("false (" + name + ") { (" + name + ") eq or } 64 string /ProcSet resourceforall").c_str()),
                  ok("true"));
        EXPECT_EQ(run(("/" + name + " /ProcSet resourcestatus").c_str()), ok("2 -1 true"));
    }
    EXPECT_EQ(run("/MorvoOverride /ProcSet findresource type"), ok("dicttype"));
    // Found again: the same instance, now loaded, and the one the frame
    // finds in userdict.
    EXPECT_EQ(run("/MorvoOverride /ProcSet findresource /MorvoOverride /ProcSet findresource eq "
                  "/MorvoOverride /ProcSet resourcestatus pop pop "
                  "userdict /MorvoOverride get /MorvoOverride /ProcSet findresource eq"),
              ok("true 1 true"));
}

// The frame the print server puts a queued job's configuration in, with the
// set found as a resource rather than run: an option that fails leaves the
// operands and dictionaries it pushed behind it, and what the options
// defined stays in overridedict, out of the job's dictionaries.  Options
// define objects of the job's own (local) VM there.
TEST_F(ShippedProcSets, TheOverrideSetFoundAsAResourceRunsTheFrame)
{
    ASSERT_EQ(run("/MorvoOverride /ProcSet findresource pop"), ok(""));
    EXPECT_EQ(run("countdictstack 1 2 countdictstack [ { MorvoOverride begin overridedict begin "
                  "/option [ 3 4 ] def 5 6 10 dict begin nosuchoperator "
                  "end end } MorvoOverride /featurecleanup get exec countdictstack 4 -1 roll sub"),
              ok("1 2 0"));
    EXPECT_EQ(run("MorvoOverride /overridedict get /option get aload pop currentdict /option known"),
              ok("3 4 false"));
    EXPECT_EQ(run("MorvoOverride gcheck MorvoOverride /overridedict get gcheck"), ok("false false"));
}

} // namespace
} // namespace shippedProcSetsTest
