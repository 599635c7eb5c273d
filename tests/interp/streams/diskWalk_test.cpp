// The host-disk devices' walk of the folder: symbolic links that lead back
// into the folder, dangling links and deep chains of folders; every folder
// is entered at most once per walk, so a listing ends and shows each file
// once; the walk enters a folder only when the template can match a name
// inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fileFixture.h"

namespace diskWalkTest {
namespace {

namespace fs = std::filesystem;

class DiskWalkTest : public FileHarness {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        // Subfolders are walked only when the disk emulates the file system.
        emulatePSFileSystem = true;
    }

    // A link at rel (in the interpreter's folder) to target, as given.
    void link(const std::string& rel, const fs::path& target) const
    {
        fs::create_directories(host(rel).parent_path());
        fs::create_symlink(target, host(rel));
    }

    // The names a job's filenameforall reports for the template, sorted.
    std::vector<std::string> listed(const std::string& pattern)
    {
        notes().clear();
        PSRun r = run(("(" + pattern + ") {note} 200 string filenameforall").c_str());
        EXPECT_EQ(r.error, "") << pattern;
        std::vector<std::string> got = notes();
        std::sort(got.begin(), got.end());
        return got;
    }

    // The names the device's enumeration reports for the template, sorted.
    static std::vector<std::string> enumerated(const char* device, const char* pattern)
    {
        const char* rest = nullptr;
        FileSystemDevice* d = deviceForName(device, &rest);
        std::vector<std::string> got;
        EXPECT_EQ(d->procs->enumerate(
                      d, pattern,
                      [](const char* name, void* data) {
                          static_cast<std::vector<std::string>*>(data)->push_back(name);
                          return 0;
                      },
                      &got),
                  0);
        std::sort(got.begin(), got.end());
        return got;
    }

    using Names = std::vector<std::string>;
};

// Links back to the folder itself, to a parent (relative and absolute) and
// to nothing: the walk ends and reports each file once, under its own name.
TEST_F(DiskWalkTest, LinksBackIntoTheFolderAreNotWalkedAgain)
{
    put("a.ps", "a");
    put("sub/b.ps", "b");
    link("self", ".");
    link("sub/me", ".");
    link("sub/up", "..");
    link("sub/top", fs::absolute(host("")));
    link("sub/inner/upper", "../..");
    link("dangling", "nowhere");
    link("sub/dangling.ps", "../gone.ps");

    // (The harness keeps its standard output and error in the folder.)
    EXPECT_EQ(listed("*"), (Names{"a.ps", "stderr.log", "stdout.log", "sub/b.ps"}));
    EXPECT_EQ(listed("%disk0%*.ps"), (Names{"%disk0%a.ps", "%disk0%sub/b.ps"}));
    EXPECT_EQ(listed("*.ps"), (Names{"a.ps", "sub/b.ps"}));
    EXPECT_EQ(enumerated("%os%", "%os%/scsi0/pesko/*s"),
              (Names{"%os%/scsi0/pesko/a.ps", "%os%/scsi0/pesko/sub/b.ps"}));

    // A walk that starts below the top meets the top through the link
    // first and lists it there, still once.
    Names fromSub = listed("sub/*.ps");
    EXPECT_EQ(std::count(fromSub.begin(), fromSub.end(), "sub/b.ps"), 1);
    EXPECT_EQ(fromSub.size(), 2u);

    // exit still ends a walk over the looped folder at once.
    notes().clear();
    PSRun r = run("(*) {note exit} 200 string filenameforall 7");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "7");
    EXPECT_EQ(notes().size(), 1u);
}

// A folder linked under a second name is walked once: its files are
// listed once, under a name that opens them.
TEST_F(DiskWalkTest, AFolderLinkedTwiceIsListedOnce)
{
    put("real/c.ps", "c");
    link("alias", "real");
    Names got = listed("*.ps");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == "real/c.ps" || got[0] == "alias/c.ps") << got[0];
    notes().clear();
    PSRun r = run(("(" + got[0] + ") (r) file 10 string readstring pop note").c_str());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(notes(), Names{"c"});
}

// Folders nested deeper than the host has directories open at once are
// walked to the bottom; no folder is reported as a file, and a listing run
// from inside another listing's procedure is whole.
TEST_F(DiskWalkTest, DeepChainsAreWalkedToTheBottom)
{
    std::string dir;
    Names files;
    for (int i = 1; i <= 9; ++i) {
        dir += "d" + std::to_string(i) + "/";
        files.push_back(dir + "f" + std::to_string(i));
        put(files.back(), "x");
    }
    std::sort(files.begin(), files.end());
    link(dir + "back", "../../..");
    EXPECT_EQ(listed("d*"), files);
    EXPECT_EQ(listed("d1/d2/*/f5"), Names{"d1/d2/d3/d4/d5/f5"});

    // Every inner listing sees all the files.
    notes().clear();
    PSRun r = run("(d*) {pop (d*) {note} 200 string filenameforall} 200 string filenameforall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(notes().size(), files.size() * files.size());
    for (const std::string& f : files)
        EXPECT_EQ(std::size_t(std::count(notes().begin(), notes().end(), f)), files.size()) << f;
}

// A link to a file, here one outside the disk's folder, shows nothing of
// that file: it does not open, status does not find it, and listings leave
// it out, as they leave out a link to nothing.
TEST_F(DiskWalkTest, ALinkToAFileOutsideShowsNothingOfIt)
{
    {
        std::ofstream(root_ / "outside.txt") << "secret";
    }
    put("in.txt", "in");
    link("out.txt", root_ / "outside.txt");
    notes().clear();
    PSRun r = run("(out.txt) (r) file 10 string readstring pop note");
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(notes().empty());
    r = run("clear (out.txt) status (in.txt) status");
    EXPECT_EQ(r.stack.substr(0, 6), "false ");
    EXPECT_EQ(r.stack.substr(r.stack.size() - 5), " true");
    EXPECT_EQ(listed("*.txt"), Names{"in.txt"});
}

// The walk enters a folder only when the template can match a name inside
// it; what it reports is what matching every name would give.  The start-
// up clean of spill files lists "PSdlist.*" and "PSslist.*" this way: only
// the top folder is read (and a folder whose own name fits the template).
TEST_F(DiskWalkTest, TemplatesReportTheSameNamesWhereverTheyMatch)
{
    for (const char* f : {"PSdlist.0", "PSdlist.17", "PSslist.2", "PSdlist.d/x", "sub/PSdlist.1", "DB/PSdlist.3",
                          "sub/b.ps", "sub/deep/c.ps", "sab/d.ps", "top.ps"})
        put(f, "");
    link("sub/deep/me", ".");
    link("loop", ".");

    struct Case {
        const char* device;
        const char* pattern;
        Names names;
    };
    const Case cases[] = {
        {"%disk0%", "PSdlist.*", {"PSdlist.0", "PSdlist.17", "PSdlist.d/x"}},
        {"%disk0%", "PSslist.*", {"PSslist.2"}},
        {"%disk0%", "s?b/*.ps", {"sab/d.ps", "sub/b.ps", "sub/deep/c.ps"}},
        {"%disk0%", "*/b.ps", {"sub/b.ps"}},
        {"%disk0%", "*c.ps", {"sub/deep/c.ps"}},
        {"%disk0%", "sub/deep/*", {"sub/deep/c.ps"}},
        {"%disk0%", "sub\\*", {}},
        {"%disk0%", "%disk0%s*/b.ps", {"%disk0%sub/b.ps"}},
        {"%disk0%", "%d*0%sub/*", {"%disk0%sub/PSdlist.1", "%disk0%sub/b.ps", "%disk0%sub/deep/c.ps"}},
        {"%os%", "%os%/scsi0/pesko/DB/*", {"%os%/scsi0/pesko/DB/PSdlist.3"}},
        {"%os%", "/scsi0/pesko/PSdlist.1*", {"/scsi0/pesko/PSdlist.17"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(enumerated(c.device, c.pattern), c.names) << c.pattern;
}

}  // namespace
} // namespace diskWalkTest
