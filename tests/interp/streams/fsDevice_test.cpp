// File-system devices: prefixes, resolution, wildcards, the host-disk
// devices and the device operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fileFixture.h"

namespace fsDeviceTest {
namespace {

using FsDeviceTest = FileHarness;

TEST_F(FsDeviceTest, DevicePrefixes)
{
    const char* rest = nullptr;
    FileSystemDevice* d = deviceForName("%disk0%a", &rest);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "disk0");
    EXPECT_STREQ(rest, "a");
    EXPECT_EQ(deviceForName("%disk0", &rest), d);
    EXPECT_STREQ(rest, "");
    EXPECT_EQ(deviceForName("%disk", &rest), nullptr);
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(deviceForName("plain", &rest), nullptr);
    EXPECT_STREQ(rest, "plain");
    EXPECT_EQ(fileDeviceOpen("%disk%a", "r"), nullptr);
}

TEST_F(FsDeviceTest, WildcardMatch)
{
    struct Case {
        const char* text;
        const char* pattern;
        int match;
    };
    const Case cases[] = {
        {"abc", "a*c", 1}, {"abc", "a?c", 1}, {"ac", "a?c", 0},   {"a*c", "a\\*c", 1},
        {"abc", "a\\*c", 0}, {"", "*", 1},    {"abc", "*", 1},     {"abc", "*b", 0},
        {"abcb", "*b", 1},  {"ab", "ab\\", 1}, {"abc", "a*b*c", 1}, {"x", "", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;

    // Whether a text that begins so can match: what decides if a walk
    // enters a folder ("name/").
    const Case starts[] = {
        {"sub/", "s?b/*.ps", 1},        {"sab/", "sub/*", 0},           {"sub/", "sub\\*", 0},
        {"a*", "a\\*c", 1},             {"ab", "a\\*c", 0},             {"", "x", 1},
        {"x/", "*c", 1},                {"DB/", "PSdlist.*", 0},        {"PSdlist.d/", "PSdlist.*", 1},
        {"abc", "ab", 0},               {"ab/", "ab\\", 0},             {"%disk0%s/", "%d*0%s/*", 1},
    };
    for (const Case& c : starts)
        EXPECT_EQ(wildcardPrefixMatch(c.text, c.pattern), c.match != 0) << c.text << " ~ " << c.pattern;

    // Many stars and a long name that fits all but the last part: the
    // answer comes at once, not after every placing of the stars.
    const std::string name(60, 'a');
    std::string nearly;
    for (int i = 0; i < 15; ++i)
        nearly += "*a";
    EXPECT_EQ(wildcardMatch(name.c_str(), (nearly + "*b").c_str()), 0);
    EXPECT_EQ(wildcardMatch(name.c_str(), (nearly + "*a").c_str()), 1);
    EXPECT_TRUE(wildcardPrefixMatch((name + "/").c_str(), (nearly + "*b").c_str()));
}

TEST_F(FsDeviceTest, NamesWithoutPrefixAreLookedUpOnDisk0Only)
{
    put("here", "1");
    const char* rest = nullptr;
    FileSystemDevice* d = deviceResolve("here", &rest);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "disk0");
    // "os" is never searched, even when it comes first.
    FileSystemDevice* os = deviceForName("%os%", &rest);
    deviceRemove(os);
    os->priority = 0;
    deviceInsert(os);
    EXPECT_EQ(deviceNext(nullptr), os);
    EXPECT_STREQ(deviceResolve("here", &rest)->name, "disk0");
    EXPECT_EQ(deviceResolve("%os%here", &rest), os);
    EXPECT_EQ(deviceResolve("%os%missing", &rest), nullptr);
}

TEST_F(FsDeviceTest, WritingInAMissingDirectory)
{
    PSRun r = run("(new/dir/f) (w) file");
    EXPECT_EQ(r.error, "undefinedfilename");
    emulatePSFileSystem = true;
    r = run("clear (new/dir/f) (w) file dup (z) writestring closefile");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(hostText("new/dir/f"), "z");
    // Deleting the file removes the directories it leaves empty.
    r = run("(new/dir/f) deletefile");
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(std::filesystem::exists(host("new")));
}

TEST_F(FsDeviceTest, RenameStaysOnItsDevice)
{
    put("a", "1");
    PSRun r = run("(a) (%os%b) renamefile");
    EXPECT_EQ(r.error, "invalidfileaccess");
    r = run("clear (a) (%nodevice%b) renamefile");
    EXPECT_EQ(r.error, "undefinedfilename");
    r = run("clear (a) (%disk0%b) renamefile");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(hostText("b"), "1");

    // Renaming by copy keeps the contents and removes the old name.
    emulatePSFileSystem = true;
    put("big", std::string(100, 'q'));
    r = run("(big) (moved/big) renamefile");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(hostText("moved/big"), std::string(100, 'q'));
    EXPECT_FALSE(std::filesystem::exists(host("big")));
}

TEST_F(FsDeviceTest, FilenameforallPrefixesAndExit)
{
    put("one.ps", "");
    put("two.ps", "");
    put("sub/three.ps", "");
    PSRun r = run("(%disk0%*.ps) {note} 100 string filenameforall");
    EXPECT_EQ(r.error, "");
    std::vector<std::string> got = notes();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"%disk0%one.ps", "%disk0%two.ps"}));

    notes().clear();
    r = run("(sub/*) {note} 100 string filenameforall");
    EXPECT_EQ(notes(), std::vector<std::string>{"sub/three.ps"});

    // Subdirectories are walked when the disk emulates the file system.
    notes().clear();
    emulatePSFileSystem = true;
    r = run("(*three*) {note} 100 string filenameforall");
    EXPECT_EQ(notes(), std::vector<std::string>{"sub/three.ps"});

    // exit ends the walk quietly; a short scratch is a rangecheck.
    notes().clear();
    r = run("(*.ps) {note exit} 100 string filenameforall 5");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "5");
    EXPECT_EQ(notes().size(), 1u);
    r = run("clear (*.ps) {note} 2 string filenameforall");
    EXPECT_EQ(r.error, "rangecheck");
}

TEST_F(FsDeviceTest, DeviceOperators)
{
    PSRun r = run("{note} 20 string devforall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(notes(), (std::vector<std::string>{"%disk0%", "%os%"}));

    r = run("(%disk0) devstatus");
    EXPECT_EQ(r.error, "");
    // searchable writeable hasNames mounted removable order free size true
    EXPECT_EQ(r.stack.substr(0, 28), "true true true true false 1 ");
    EXPECT_EQ(r.stack.substr(r.stack.size() - 4), "true");
    r = run("clear (%nothing%) devstatus (%os%) devmount (%os%) devdismount");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "false true");
    r = run("clear (%os%) 1 2 devformat");
    EXPECT_EQ(r.error, "undefined");
    r = run("clear (%none%) 1 2 devformat");
    EXPECT_EQ(r.error, "undefinedfilename");
    r = run("clear (%os%) 1 70000 devformat");
    EXPECT_EQ(r.error, "rangecheck");
}

TEST_F(FsDeviceTest, DeviceParameters)
{
    ParamValue v{};
    ASSERT_EQ(paramGet("disk0", "Searchable", &v), 1);
    EXPECT_EQ(v.integer, 1);
    ASSERT_EQ(paramGet("os", "Searchable", &v), 1);
    EXPECT_EQ(v.integer, 0);
    ASSERT_EQ(paramGet("os", "Type", &v), 1);
    EXPECT_STREQ(v.text, "FileSystem");
    ASSERT_EQ(paramGet("os", "SearchOrder", &v), 1);
    EXPECT_EQ(v.integer, 2);

    // A new search order moves the device; writes of the flags are ignored.
    ParamItem items[] = {{"SearchOrder", {}}, {"Searchable", {}}};
    items[0].value.integer = 0;
    items[1].value.integer = 1;
    paramSetOne("os", items, 2, 0);
    EXPECT_STREQ(deviceNext(nullptr)->name, "os");
    ASSERT_EQ(paramGet("os", "Searchable", &v), 1);
    EXPECT_EQ(v.integer, 0);

    ParamItem tooBig[] = {{"SearchOrder", {}}};
    tooBig[0].value.integer = 40000;
    EXPECT_EQ(raisedName([&] { paramSetOne("os", tooBig, 1, 0); }), "code 516");
    ASSERT_EQ(paramGet("os", "SearchOrder", &v), 1);
    EXPECT_EQ(v.integer, 0);
}

TEST_F(FsDeviceTest, LocatingStartUpFiles)
{
    put("dir2/PostScript.VM", "v");
    DiskDirectoryEntry second{"dir2/", nullptr};
    DiskDirectoryEntry first{nullptr, &second};
    char* path = diskFileLocate("PostScript.VM", &first);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "dir2/PostScript.VM");
    EXPECT_STREQ(first.directory, "");
    memFree(path);
    EXPECT_EQ(diskFileLocate("Absent", nullptr), nullptr);
}

}  // namespace
} // namespace fsDeviceTest
