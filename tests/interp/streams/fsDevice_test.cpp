// File-system devices: prefixes, resolution, wildcards, the host-disk
// devices and the device operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fileFixture.h"
#include "host/service/files.h"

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

// A file on the disk and the names a job might reach it by.
struct NamedFile {
    const char* hostName; // under the interpreter's folder
    const char* contents; // "" for a file that is not there
    std::vector<const char*> names;
};

// The controller's start-up files (a fixed list) and the resources it
// ships (read-only marks) are changed by no job, whatever device or
// spelling names them; reading them stays, and a job's own files beside
// them stay its own.
class ShippedFiles : public FileHarness {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        put("morvo.cfg", "config");
        put("PSres.dir", "database");
        put("fontlist.mem", "fonts");
        put("../PostScript.VM", "image");
        put("../DA_Zuraru", "settings");
        put("../q415/q415.ppd", "ppd");
        put("../q415/q415128.epd", "epd");
        put("Resource/Font/Helvetica", "shipped font");
        put("fonts/NimbusSans-Regular.t1", "shipped outline");
        for (const char* name : {"/scsi0/pesko/morvo.cfg", "/scsi0/pesko/PSres.dir", "/scsi0/pesko/fontlist.mem",
                                 "/scsi0/PostScript.VM", "/scsi0/DA_Zuraru", "/scsi0/update.bin",
                                 "/scsi0/q415/*.ppd", "/scsi0/q415/*.epd"})
            os_protectName(name);
        EXPECT_EQ(markRdOnly("/scsi0/pesko/Resource"), 0);
        EXPECT_EQ(markRdOnly("/scsi0/pesko/fonts"), 0);
    }
    void TearDown() override
    {
        os_protectClear();
        unmarkRdOnly("/scsi0/pesko/Resource");
        unmarkRdOnly("/scsi0/pesko/fonts");
        FileHarness::TearDown();
    }
};

TEST_F(ShippedFiles, NoJobChangesThemByAnyName)
{
    const NamedFile kept[] = {
        {"morvo.cfg", "config",
         {"morvo.cfg", "./morvo.cfg", "%disk0%morvo.cfg", "%os%morvo.cfg", "%os%/scsi0/pesko/morvo.cfg",
          "%os%/scsi0//pesko/./morvo.cfg", "/scsi0/pesko/morvo.cfg"}},
        {"PSres.dir", "database", {"PSres.dir", "%os%/scsi0/pesko/PSres.dir"}},
        {"fontlist.mem", "fonts", {"fontlist.mem", "%disk0%./fontlist.mem"}},
        {"../PostScript.VM", "image", {"%os%/scsi0/PostScript.VM", "%os%/scsi0/./PostScript.VM"}},
        {"../DA_Zuraru", "settings", {"%os%/scsi0/DA_Zuraru"}},
        {"../q415/q415.ppd", "ppd", {"%os%/scsi0/q415/q415.ppd"}},
        {"../q415/q415128.epd", "epd", {"%os%/scsi0/q415//q415128.epd"}},
        {"../update.bin", "", {"%os%/scsi0/update.bin"}},
        {"Resource/Font/Helvetica", "shipped font",
         {"Resource/Font/Helvetica", "%disk0%Resource/Font/Helvetica", "%os%/scsi0/pesko/Resource/Font/Helvetica"}},
        {"fonts/NimbusSans-Regular.t1", "shipped outline",
         {"fonts/NimbusSans-Regular.t1", "%os%/scsi0/pesko/fonts/NimbusSans-Regular.t1"}},
    };
    // Each change, with N the name; "job" is a file of the job's own.
    const char* const changes[] = {
        "(N) (w) file",           "(N) (a) file",   "(N) (r+) file",          "(N) (w+) file",
        "(N) deletefile",         "(N) (moved) renamefile", "(N) (%os%/scsi0/pesko/moved) renamefile",
    };
    const char* const onto = "(job) (N) renamefile";
    for (bool emulate : {false, true}) {
        emulatePSFileSystem = emulate;
        for (const NamedFile& k : kept) {
            for (const char* name : k.names) {
                bool exists = *k.contents != 0;
                std::vector<std::string> tried(std::begin(changes), std::end(changes));
                if (!exists)
                    tried = {"(N) (w) file", "(N) (a) file", "(N) (w+) file"};
                tried.push_back(onto);
                for (const std::string& change : tried) {
                    std::string text = change;
                    text.replace(text.find('N'), 1, name);
                    put("job", "mine");
                    PSRun r = run(("clear " + text).c_str());
                    SCOPED_TRACE(std::string(emulate ? "emulating: " : "") + text);
                    EXPECT_EQ(r.error, "invalidfileaccess");
                    EXPECT_EQ(std::filesystem::exists(host(k.hostName)), exists);
                    if (exists) {
                        EXPECT_EQ(hostText(k.hostName), k.contents);
                    }
                    EXPECT_FALSE(std::filesystem::exists(host("moved")));
                    EXPECT_EQ(hostText("job"), "mine");
                }
                if (exists && name[0] != '/') { // disk0 takes no absolute name at all
                    PSRun r = run((std::string("clear (") + name + ") (r) file 100 string readstring pop").c_str());
                    EXPECT_EQ(r.error, "") << name;
                    EXPECT_EQ(r.stack, std::string("(") + k.contents + ")") << name;
                }
            }
        }
        // The folders that hold them do not move either.
        for (const char* folder : {"(Resource) (R2)", "(Resource/Font) (Resource/F2)", "(fonts) (f2)",
                                   "(%os%/scsi0/pesko) (%os%/scsi0/p2)", "(%os%/scsi0/q415) (%os%/scsi0/q2)"}) {
            PSRun r = run((std::string("clear ") + folder + " renamefile").c_str());
            EXPECT_EQ(r.error, "invalidfileaccess") << folder;
        }
        EXPECT_EQ(hostText("Resource/Font/Helvetica"), "shipped font");
        EXPECT_EQ(hostText("../q415/q415.ppd"), "ppd");
    }
}

TEST_F(ShippedFiles, AJobsOwnFilesStayItsOwn)
{
    for (bool emulate : {false, true}) {
        emulatePSFileSystem = emulate;
        SCOPED_TRACE(emulate ? "emulating" : "not emulating");
        // A font of its own beside the shipped ones, downloaded twice,
        // renamed and deleted; a file of its own in the device's folder.
        std::string download = "clear (Resource/Font/MyFont) (w) file dup (T) writestring closefile ";
        PSRun r = run(download.c_str());
        EXPECT_EQ(r.error, "");
        r = run("clear (Resource/Font/MyFont) (w) file dup (second) writestring closefile");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(hostText("Resource/Font/MyFont"), "second");
        r = run("clear (Resource/Font/MyFont) (Resource/Font/MyFont2) renamefile (Resource/Font/MyFont2) deletefile");
        EXPECT_EQ(r.error, "");
        EXPECT_FALSE(std::filesystem::exists(host("Resource/Font/MyFont2")));
        r = run("clear (%os%/scsi0/q415/notes.txt) (w) file dup (n) writestring closefile "
                "(%os%/scsi0/q415/notes.txt) deletefile");
        EXPECT_EQ(r.error, "");
        // A name that only begins like a protected one.
        r = run("clear (morvo.cfg.old) (w) file closefile (morvo.cfg.old) deletefile");
        EXPECT_EQ(r.error, "");
    }
}

// The print server's working files (jobs received, the spool) are no
// job's: by any device or spelling a job neither reads, changes, renames,
// deletes nor lists them, nor makes files beside them, whether the name is
// there or not; the job log in the spool is read but not changed.
// Refused as a name the job may not use, or as one that is not there.
bool refused(const PSRun& r) { return r.error == "invalidfileaccess" || r.error == "undefinedfilename"; }

// Files no job reaches: each use a job might make of one of their names is
// refused, and the file, the job's own file "job" and the rest stay.
class GuardedFiles : public FileHarness {
protected:
    // Every use, with N the name; "job" is a file of the job's own.
    void expectEveryUseRefused(const NamedFile& f, const char* name, bool (*isRefusal)(const PSRun&),
                               const char* mustStayAbsent)
    {
        const char* const uses[] = {
            "(N) (r) file 100 string readstring", "(N) (w) file", "(N) (a) file",  "(N) (r+) file", "(N) (w+) file",
            "(N) deletefile", "(N) (moved) renamefile", "(job) (N) renamefile", "(N) run",
        };
        for (std::string use : uses) {
            use.replace(use.find('N'), 1, name);
            put("job", "mine");
            PSRun r = run(("clear " + use).c_str());
            SCOPED_TRACE(std::string(emulatePSFileSystem ? "emulating: " : "") + use);
            EXPECT_TRUE(isRefusal(r)) << r.error;
            if (*f.contents) {
                EXPECT_EQ(hostText(f.hostName), f.contents);
            }
            EXPECT_FALSE(std::filesystem::exists(host(mustStayAbsent)));
            EXPECT_FALSE(std::filesystem::exists(host("moved")));
            EXPECT_EQ(hostText("job"), "mine");
        }
        PSRun r = run((std::string("clear (") + name + ") status").c_str());
        EXPECT_EQ(r.error, "") << name;
        EXPECT_EQ(r.stack, "false") << name;
    }
};

class ServerFiles : public GuardedFiles {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        put("../tmp/lpd1_cfA001host", "control");
        put("../tmp/lpd1_dfA001host", "%!PS victim");
        put("../spool/passwd", "ann: secret");
        put("../spool/lpq2/job1.ps", "spooled");
        put("../spool/joblogfile", "log");
        os_privateName("/scsi0/tmp");
        os_privateName("/scsi0/spool");
        os_protectName("/scsi0/spool/joblogfile");
    }
    void TearDown() override
    {
        os_protectClear();
        FileHarness::TearDown();
    }
};

TEST_F(ServerFiles, NoJobReadsChangesOrListsThem)
{
    const NamedFile files[] = {
        {"../tmp/lpd1_dfA001host", "%!PS victim",
         {"%os%/scsi0/tmp/lpd1_dfA001host", "%os%/scsi0//tmp/./lpd1_dfA001host", "/scsi0/tmp/lpd1_dfA001host",
          "%os%/scsi0\\tmp\\lpd1_dfA001host"}},
        {"../tmp/lpd1_cfA001host", "control", {"%os%/scsi0/tmp/lpd1_cfA001host"}},
        {"../spool/passwd", "ann: secret", {"%os%/scsi0/spool/passwd", "%os%/scsi0/./spool//passwd"}},
        {"../spool/lpq2/job1.ps", "spooled", {"%os%/scsi0/spool/lpq2/job1.ps"}},
        {"../tmp/new", "", {"%os%/scsi0/tmp/new", "%os%/scsi0/spool/lpq2/new"}},
        {"../tmp", "", {"%os%/scsi0/tmp", "%os%/scsi0/spool/"}},
    };
    for (bool emulate : {false, true}) {
        emulatePSFileSystem = emulate;
        for (const NamedFile& f : files)
            for (const char* name : f.names)
                expectEveryUseRefused(f, name, refused, "../tmp/new");
        // Listed by no pattern.
        for (const char* pattern : {"%os%/scsi0/tmp/lpd*_df*", "%os%/scsi0/tmp/*", "%os%/scsi0/spool/*",
                                    "%os%/scsi0/spool/lpq2/*", "%os%/scsi0/spool/*/*", "*"}) {
            notes().clear();
            PSRun r = run((std::string("clear (") + pattern + ") {note} 300 string filenameforall").c_str());
            EXPECT_EQ(r.error, "") << pattern;
            for (const std::string& listed : notes()) {
                EXPECT_EQ(listed.find("/tmp"), std::string::npos) << pattern << ": " << listed;
                EXPECT_EQ(listed.find("/spool"), std::string::npos) << pattern << ": " << listed;
            }
        }
        // The folders stay where they are.
        for (const char* folder : {"(%os%/scsi0/tmp) (%os%/scsi0/t2)", "(%os%/scsi0/spool) (%os%/scsi0/s2)"}) {
            PSRun r = run((std::string("clear ") + folder + " renamefile").c_str());
            EXPECT_TRUE(refused(r)) << folder << ": " << r.error;
        }
        EXPECT_TRUE(std::filesystem::is_directory(host("../tmp")));
        EXPECT_TRUE(std::filesystem::is_directory(host("../spool")));

        // The job log is read, and changed by no job.
        PSRun r = run("clear (%os%/scsi0/spool/joblogfile) (r) file 100 string readstring pop");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.stack, "(log)");
        r = run("clear (%os%/scsi0/spool/joblogfile) status { pop pop exch pop } if");
        EXPECT_EQ(r.stack, "3");
        for (const char* change : {"(%os%/scsi0/spool/joblogfile) (w) file", "(%os%/scsi0/spool/joblogfile) deletefile",
                                   "(%os%/scsi0/spool/joblogfile) (moved) renamefile"}) {
            r = run((std::string("clear ") + change).c_str());
            EXPECT_EQ(r.error, "invalidfileaccess") << change;
        }
        EXPECT_EQ(hostText("../spool/joblogfile"), "log");
    }
}

// The interpreter's own working files (spill lists, screens, parameters),
// named to the OS layer as the start-up names them, are no job's: by any
// device or spelling, with system permission or without, a job neither
// reads, changes, renames, deletes nor lists them, nor makes new ones; its
// own files beside them are its own.  The interpreter at its own work
// reaches them.
class WorkingFiles : public GuardedFiles {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        put("../q415/q415/PSslist.0", "source");
        put("../q415/q415/PSslist.999", "reserve");
        put("../q415/q415/PSeerom", "settings");
        put("../q415/q415/PSparams", "parameters");
        put("../q415/q415/PSscreen/PSmaxscr", "screens");
        for (const char* name : {"/scsi0/q415/q415/PSdlist*", "/scsi0/q415/q415/PSslist*",
                                 "/scsi0/q415/q415/PSscreen", "/scsi0/q415/q415/PSeerom*",
                                 "/scsi0/q415/q415/PSparams*", "/scsi0/q415/q415/PScrash*"})
            os_workingName(name);
        saved = fileSystemInterpreterAtWork;
        fileSystemInterpreterAtWork = [] { return atWork; };
        atWork = false;
    }
    void TearDown() override
    {
        fileSystemInterpreterAtWork = saved;
        os_protectClear();
        FileHarness::TearDown();
    }
    static inline bool atWork = false;
    bool (*saved)() = nullptr;
};

TEST_F(WorkingFiles, NoJobReachesThemByAnyName)
{
    const NamedFile files[] = {
        {"../q415/q415/PSslist.0", "source",
         {"%os%/scsi0/q415/q415/PSslist.0", "%os%/scsi0//q415/./q415/PSslist.0", "/scsi0/q415/q415/PSslist.0",
          "../q415/q415/PSslist.0", "%os%/scsi0/q415/q415/PSscreen/../PSslist.0"}},
        {"../q415/q415/PSslist.999", "reserve", {"%os%/scsi0/q415/q415/PSslist.999"}},
        {"../q415/q415/PSeerom", "settings", {"%os%/scsi0/q415/q415/PSeerom", "%os%/scsi0/q415/q415//PSeerom"}},
        {"../q415/q415/PSparams", "parameters", {"%os%/scsi0/q415/q415/PSparams"}},
        {"../q415/q415/PSscreen/PSmaxscr", "screens", {"%os%/scsi0/q415/q415/PSscreen/PSmaxscr"}},
        {"../q415/q415/PSslist.5", "", {"%os%/scsi0/q415/q415/PSslist.5", "%os%/scsi0/q415/q415/PSdlist.0"}},
        {"../q415/q415/PSeerom.new", "", {"%os%/scsi0/q415/q415/PSeerom.new", "%os%/scsi0/q415/q415/PScrash"}},
        {"../q415/q415/PSscreen/new", "", {"%os%/scsi0/q415/q415/PSscreen/new"}},
    };
    auto refusedHere = [](const PSRun& r) { return r.error == "invalidaccess" || refused(r); };
    for (bool emulate : {false, true}) {
        emulatePSFileSystem = emulate;
        for (const NamedFile& f : files)
            for (const char* name : f.names)
                expectEveryUseRefused(f, name, refusedHere, *f.contents ? "moved" : f.hostName);
        for (const char* pattern : {"%os%/scsi0/q415/q415/*", "%os%/scsi0/q415/q415/PSscreen/*", "%os%/scsi0/q415/*/*"}) {
            notes().clear();
            PSRun r = run((std::string("clear (") + pattern + ") {note} 300 string filenameforall").c_str());
            EXPECT_EQ(r.error, "") << pattern;
            for (const std::string& listed : notes())
                EXPECT_EQ(listed.find("/PS"), std::string::npos) << pattern << ": " << listed;
        }
        // The folders that hold them stay where they are.
        for (const char* folder : {"(%os%/scsi0/q415/q415) (%os%/scsi0/q415/q2)", "(%os%/scsi0/q415) (%os%/scsi0/q2)",
                                   "(%os%/scsi0/q415/q415/PSscreen) (%os%/scsi0/q415/q415/s2)"}) {
            PSRun r = run((std::string("clear ") + folder + " renamefile").c_str());
            EXPECT_TRUE(refusedHere(r)) << folder << ": " << r.error;
        }
        EXPECT_EQ(hostText("../q415/q415/PSscreen/PSmaxscr"), "screens");
    }
    emulatePSFileSystem = false;

    // A job's own file beside them is its own, and listed.
    PSRun r = run("clear (%os%/scsi0/q415/q415/fill) (w) file dup (mine) writestring closefile "
                  "(%os%/scsi0/q415/q415/*) {note} 300 string filenameforall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(hostText("../q415/q415/fill"), "mine");
    EXPECT_EQ(notes(), std::vector<std::string>{"%os%/scsi0/q415/q415/fill"});

    // The interpreter at its own work reaches them.
    atWork = true;
    r = run("clear (%os%/scsi0/q415/q415/PSeerom) (r) file 100 string readstring pop");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(settings)");
    EXPECT_EQ(run("clear (%os%/scsi0/q415/q415/PSeerom.new) (w) file closefile").error, "");
}

// A name of any length the disk holds is listed: the directory entry keeps
// it whole.
TEST_F(FsDeviceTest, FilenameforallListsLongNames)
{
    for (std::size_t length : {20u, 99u, 100u, 101u, 200u, 240u}) {
        SCOPED_TRACE(length);
        std::string name = "L" + std::string(length - 1, 'n');
        put(name, "x");
        notes().clear();
        PSRun r = run("clear (L*) {note} 300 string filenameforall");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(notes(), std::vector<std::string>{name});
        r = run(("clear (" + name + ") status {pop pop pop pop} if (" + name + ") deletefile").c_str());
        EXPECT_EQ(r.error, "");
        EXPECT_FALSE(std::filesystem::exists(host(name)));
    }
}

}  // namespace
} // namespace fsDeviceTest
