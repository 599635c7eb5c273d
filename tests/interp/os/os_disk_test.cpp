#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "host/service/files.h"
#include "interp/os/diskBudget.h"
#include "platform/board.h"
#include "platform/ios.h"
#include "support/osDiskFixture.h"

namespace fs = std::filesystem;

namespace os_diskTest {
namespace {

class OsDiskTest : public OsDiskFixture {};

} // namespace

TEST_F(OsDiskTest, NamesAreMappedAndConfinedToTheInterpretersArea)
{
    struct Case {
        const char* name;
        int result;
        const char* path; // or the error number as text when refused
        int error;
    } cases[] = {
        {"x", 1, "/scsi0/pesko/x", 0},
        {"Resource/Font/Courier", 1, "/scsi0/pesko/Resource/Font/Courier", 0},
        {"/scsi0/x", 0, "/scsi0/x", 0},
        {"/scsi0/pspages/startpage.ps", 0, "/scsi0/pspages/startpage.ps", 0},
        {"./here", 1, "/scsi0/pesko/./here", 0},
        {"C:x", -1, "", ios::kErrAcces},
        {"/tyCo/0", -1, "", ios::kErrAcces},
        {"/scsi0x/y", -1, "", ios::kErrAcces},
        {"/ram0/fonts/Courier", -1, "", ios::kErrAcces}, // no RAM copy in use
        {"../initdict", -1, "", ios::kErrAcces},
        {"fonts/../../vzt5.st", -1, "", ios::kErrAcces},
        {"/scsi0/pesko/../vzt5.st", -1, "", ios::kErrAcces},
        {"a\\..\\..\\b", -1, "", ios::kErrAcces},
        {"", -1, "", ios::kErrNoEnt},
    };
    for (const Case& c : cases) {
        char buffer[kOsPathBuffer] = "junk";
        errnoSet(0);
        EXPECT_EQ(prepend_resource_path(buffer, c.name), c.result) << c.name;
        EXPECT_STREQ(buffer, c.path) << c.name;
        if (c.result < 0) {
            EXPECT_EQ(errnoGet(), c.error) << c.name;
        }
    }
    char buffer[kOsPathBuffer];
    EXPECT_EQ(prepend_resource_path(buffer, nullptr), -1);
    std::string longName(250, 'n');
    EXPECT_EQ(prepend_resource_path(buffer, longName.c_str()), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNameTooLong);
    EXPECT_EQ(prepend_font_path(buffer, "fonts/Courier"), 1);
    EXPECT_STREQ(buffer, "/scsi0/pesko/fonts/Courier");

    // Refused names never reach the disk.
    EXPECT_EQ(os_open("../../escape", ios::WRONLY | ios::CREAT, 0666), -1);
    EXPECT_EQ(errnoGet(), ios::kErrAcces);
    EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(OsDiskTest, FilesRoundTripUnderTheResourcePrefix)
{
    int fd = os_creat("params", 0666);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(os_write(fd, "hello world", 11), 11);
    EXPECT_EQ(os_lseek(fd, 6, 0), 6);
    char text[16] = {};
    EXPECT_EQ(os_read(fd, text, 5), 5);
    EXPECT_STREQ(text, "world");
    // A short read at the end is still the count that came.
    EXPECT_EQ(os_read(fd, text, 5), 0);
    EXPECT_EQ(os_lseek(fd, 0, 2), 11);
    int readable = -1;
    EXPECT_EQ(os_lseek(fd, 3, 0), 3);
    EXPECT_EQ(os_ioctl(fd, kOsFIONREAD, &readable), 0);
    EXPECT_EQ(readable, 8);
    EXPECT_EQ(os_ftruncate(fd, 5), 0);
    HostStatRecord st;
    std::memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(os_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.pad3, 0x5a5a5a5a); // fields not set are left alone
    EXPECT_EQ(os_close(fd), 0);
    EXPECT_EQ(hostText("pesko/params"), "hello");
    EXPECT_EQ(os_close(fd), -1);
    EXPECT_EQ(errnoGet(), ios::kErrBadF);

    // The status record as the interpreter reads it: size at byte 48, times
    // at 56 and 64.
    put("pesko/sized", std::string(1234, 'z'));
    unsigned char raw[sizeof(HostStatRecord)];
    ASSERT_EQ(os_stat("sized", reinterpret_cast<HostStatRecord*>(raw)), 0);
    std::int32_t size, atime, mtime;
    std::memcpy(&size, raw + 48, 4);
    std::memcpy(&atime, raw + 56, 4);
    std::memcpy(&mtime, raw + 64, 4);
    EXPECT_EQ(size, 1234);
    EXPECT_NEAR(mtime, static_cast<std::int32_t>(std::time(nullptr)), 60);
    EXPECT_GT(atime, 0);

    EXPECT_EQ(os_stat("missing", &st), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNoEnt);
    EXPECT_EQ(os_open("missing", ios::RDONLY, 0), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNoEnt);
    EXPECT_EQ(os_isatty(0) + os_isatty(2), 2);
    EXPECT_EQ(os_isatty(3), 0);
}

TEST_F(OsDiskTest, OpenFlagsAreTranslatedByMeaning)
{
    EXPECT_EQ(conv_open_flag(ios::RDONLY), ios::RDONLY);
    EXPECT_EQ(conv_open_flag(ios::WRONLY), ios::RDWR);
    EXPECT_EQ(conv_open_flag(ios::RDWR | ios::CREAT | ios::TRUNC), ios::RDWR | ios::CREAT | ios::TRUNC);
    EXPECT_EQ(conv_open_flag(ios::WRONLY | ios::APPEND | 0x40000000), ios::RDWR | ios::APPEND);

    int fd = os_open("made", ios::WRONLY | ios::CREAT | 0x10000, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_write(fd, "abc", 3), 3);
    EXPECT_EQ(os_close(fd), 0);
    fd = os_open("made", ios::WRONLY | ios::APPEND, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_write(fd, "def", 3), 3);
    EXPECT_EQ(os_close(fd), 0);
    EXPECT_EQ(hostText("pesko/made"), "abcdef");
    fd = os_open("made", ios::RDWR | ios::TRUNC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_close(fd), 0);
    EXPECT_EQ(hostText("pesko/made"), "");
}

// The interpreter's own working files (spills, screens) are charged down
// to the floor of 2 MB; a job's files, in any folder (the interpreter's
// own too), stop where they would leave less than the room kept for the
// print server: a quarter of this 64 MB disk.
TEST_F(OsDiskTest, WritesAreChargedToTheDiskBudget)
{
    const long serverRoom = S_DiskRoomKB(kRoomForServer, S_GetBrainDiskTotal());
    EXPECT_EQ(serverRoom, 16384);
    put("pesko/own/.keep", "");
    os_workingName("/scsi0/pesko/own/PSdlist*");
    struct Writer {
        const char* name;
        long floor; // the budget a write must leave
    };
    for (const Writer& w : {Writer{"own/PSdlist.1", kRoomFloorKB}, Writer{"budget", serverRoom},
                            Writer{"own/budget", serverRoom}, Writer{"/scsi0/pesko/own/budget", serverRoom}}) {
        SCOPED_TRACE(w.name);
        const long floor = w.floor;
        int fd = os_creat(w.name, 0666);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'b');
        brainAvailDiskSpace = floor + 3;
        EXPECT_EQ(os_write(fd, block.data(), 4096), -1);
        EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
        EXPECT_EQ(brainAvailDiskSpace, floor + 3); // nothing charged for a refused write
        brainAvailDiskSpace = floor + 4;
        EXPECT_EQ(os_write(fd, block.data(), 4096), 4096);
        EXPECT_EQ(brainAvailDiskSpace, floor);

        // Small writes add up: they are charged once they make a whole KB,
        // and a write that fails is not charged at all.
        brainAvailDiskSpace = floor + 1;
        EXPECT_EQ(os_write(fd, block.data(), 600), 600);
        EXPECT_EQ(brainAvailDiskSpace, floor + 1);
        int readOnly = os_open(w.name, ios::RDONLY, 0);
        ASSERT_GE(readOnly, 0);
        EXPECT_EQ(os_write(readOnly, block.data(), 600), -1);
        EXPECT_EQ(errnoGet(), ios::kErrBadF);
        EXPECT_EQ(brainAvailDiskSpace, floor + 1);
        EXPECT_EQ(os_close(readOnly), 0);
        EXPECT_EQ(os_write(fd, block.data(), 600), 600);
        EXPECT_EQ(brainAvailDiskSpace, floor);
        EXPECT_EQ(os_write(fd, block.data(), 900), -1);
        EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
        EXPECT_EQ(brainAvailDiskSpace, floor);

        // With the budget used up, reading still works; writing does not.
        brainAvailDiskSpace = floor - 48;
        int rd = os_open(w.name, ios::RDONLY, 0);
        EXPECT_GE(rd, 0);
        EXPECT_EQ(os_close(rd), 0);
        EXPECT_EQ(os_open(w.name, ios::WRONLY, 0), -1);
        EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
        EXPECT_EQ(os_creat(w.floor == kRoomFloorKB ? "own/PSdlist.2" : "own/other", 0666), -1);
        EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
        EXPECT_EQ(os_close(fd), 0);

        // Deleting a file sets the budget again from the disk.
        EXPECT_EQ(os_unlink(w.name), 0);
        EXPECT_GT(brainAvailDiskSpace, 60000);
    }
    // A descriptor the own file had, taken again by a job's file, is the job's.
    brainAvailDiskSpace = kRoomFloorKB + 100;
    int own = os_creat("own/PSdlist.1", 0666);
    ASSERT_GE(own, 0);
    EXPECT_EQ(os_close(own), 0);
    brainAvailDiskSpace = serverRoom + 100;
    int job = os_open("budget", ios::RDWR | ios::CREAT, 0666);
    ASSERT_EQ(job, own);
    brainAvailDiskSpace = kRoomFloorKB + 100;
    EXPECT_EQ(os_write(job, std::string(2048, 'j').data(), 2048), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
    EXPECT_EQ(os_close(job), 0);

    // A write past the end of a file fills the gap: it is charged the gap.
    brainAvailDiskSpace = serverRoom + 1000;
    job = os_open("budget", ios::RDWR | ios::CREAT, 0666);
    ASSERT_GE(job, 0);
    ASSERT_EQ(os_lseek(job, 1 << 20, 0), 1 << 20);
    EXPECT_EQ(os_write(job, "x", 1), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
    EXPECT_EQ(brainAvailDiskSpace, serverRoom + 1000);
    brainAvailDiskSpace = serverRoom + 1100;
    EXPECT_EQ(os_write(job, "x", 1), 1);
    EXPECT_EQ(brainAvailDiskSpace, serverRoom + 1100 - 1024);
    EXPECT_EQ(os_close(job), 0);
    os_protectClear();
}

// The room the print server promised to the jobs it took (their spool
// copies to come) is kept from a job's files too; the interpreter's own
// working files still go down to the floor.
TEST_F(OsDiskTest, AJobsFilesLeaveTheRoomPromisedToJobsTaken)
{
    const long serverRoom = S_DiskRoomKB(kRoomForServer, S_GetBrainDiskTotal());
    put("pesko/own/.keep", "");
    os_workingName("/scsi0/pesko/own/PSdlist*");
    const std::string block(4096, 'b');
    const long promisedKB = 10240;
    S_DiskPromise(promisedKB * 1024);
    int job = os_creat("budget", 0666);
    ASSERT_GE(job, 0);
    brainAvailDiskSpace = serverRoom + promisedKB + 3;
    EXPECT_EQ(os_write(job, block.data(), 4096), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
    int own = os_creat("own/PSdlist.1", 0666);
    ASSERT_GE(own, 0);
    EXPECT_EQ(os_write(own, block.data(), 4096), 4096);
    EXPECT_EQ(os_close(own), 0);
    S_DiskPromise(-promisedKB * 1024);
    brainAvailDiskSpace = serverRoom + promisedKB + 3;
    EXPECT_EQ(os_write(job, block.data(), 4096), 4096) << "the promise kept, the room is the job's again";
    EXPECT_EQ(os_close(job), 0);
    EXPECT_EQ(S_DiskPromisedBytes(), 0);
    os_protectClear();
}

// The room kept on disks of several sizes (KB).
TEST(DiskRoom, TheServersRoomIsTwiceWhatSpillingLeaves)
{
    struct Case {
        long totalKB, spill, server;
    };
    const Case cases[] = {
        {0, 4096, 8192},           {8192, 4096, 8192},          {65536, 8192, 16384},
        {307200, 38400, 76800},    {524288, 65536, 131072},     {4194304, 65536, 131072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.totalKB);
        EXPECT_EQ(S_DiskRoomKB(kRoomFloor, c.totalKB), 2048);
        EXPECT_EQ(S_DiskRoomKB(kRoomReceive, c.totalKB), 4096);
        EXPECT_EQ(S_DiskRoomKB(kRoomSpill, c.totalKB), c.spill);
        EXPECT_EQ(S_DiskRoomKB(kRoomForServer, c.totalKB), c.server);
    }
}

TEST_F(OsDiskTest, MissingNamesFailWithoutTouchingTheDisk)
{
    put("pesko/x", "x");
    errnoSet(0);
    EXPECT_EQ(os_rename("", "x"), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNoEnt);
    EXPECT_EQ(os_rename("x", nullptr), -1);
    EXPECT_EQ(os_unlink(nullptr), -1);
    EXPECT_EQ(errnoGet(), ios::kErrNoEnt);
    EXPECT_EQ(os_mkdir("", 0777), -1);
    EXPECT_EQ(os_opendir(nullptr), nullptr);
    EXPECT_EQ(errnoGet(), ios::kErrNoEnt);
    EXPECT_TRUE(fs::exists(host("pesko/x")));

    EXPECT_EQ(os_rename("x", "y"), 0);
    EXPECT_TRUE(fs::exists(host("pesko/y")));
    EXPECT_EQ(os_mkdir("sub", 0777), 0);
    EXPECT_TRUE(fs::is_directory(host("pesko/sub")));
    EXPECT_EQ(os_mkdir("sub/", 0777), -1);
    EXPECT_EQ(errnoGet(), ios::kErrExist);
    EXPECT_EQ(os_mkdir("/scsi0/dev/dev", 0777), -1); // the parent is missing
    EXPECT_EQ(os_mkdir("/scsi0/dev", 0777), 0);
    EXPECT_EQ(os_mkdir("/scsi0/dev/dev", 0777), 0);
    put("pesko/sub/file", "f");
    EXPECT_EQ(os_rmdir("sub"), -1);
    EXPECT_EQ(errnoGet(), 93); // not empty
    EXPECT_EQ(os_unlink("sub/file"), 0);
    EXPECT_EQ(os_rmdir("sub"), 0);
}

TEST_F(OsDiskTest, ErrorNumbersOfTheDiskBecomeUnixOnes)
{
    struct Case {
        int status, number;
    } cases[] = {{-1, -1},      {0xC0005, 13},  {0x380003, 2}, {0x380002, 28}, {0x38000E, 93},
                 {0x380014, 9}, {0x380019, 13}, {2, 2},        {28, 28},        {0x3d0001, 1},
                 {0x7F123456, 0x7F003456}};
    for (const Case& c : cases) {
        errnoSet(c.status);
        EXPECT_EQ(convert_vx_errno(), c.number) << std::hex << c.status;
        EXPECT_EQ(errnoGet(), c.number);
    }
}

TEST_F(OsDiskTest, AtMostFiveDirectoriesAreOpen)
{
    put("pesko/d/a", "1");
    put("pesko/d/b  ", "2");
    HostDirHandle* open[5];
    for (auto& h : open) {
        h = os_opendir("d");
        ASSERT_NE(h, nullptr);
    }
    EXPECT_EQ(os_opendir("d"), nullptr);
    EXPECT_EQ(errnoGet(), ios::kErrMFile);
    os_closedir(open[2]);
    EXPECT_EQ(os_readdir(open[2]), nullptr);
    EXPECT_EQ(errnoGet(), ios::kErrBadF);
    HostDirHandle* again = os_opendir("d/");
    EXPECT_EQ(again, open[2]);

    std::set<std::string> names;
    while (HostDirEntry* e = os_readdir(again)) {
        names.insert(e->name);
        EXPECT_EQ(e->number, 0);
        EXPECT_EQ(e->recordLength, std::strlen(e->name) + 16 + (e->name[0] == 'b' ? 2 : 0));
        // The interpreter finds the name 10 bytes into the entry.
        EXPECT_STREQ(reinterpret_cast<const char*>(e) + 10, e->name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    for (auto& h : open)
        os_closedir(h);
    EXPECT_EQ(os_closedir(open[0]), -1);
    EXPECT_EQ(errnoGet(), ios::kErrBadF);
    HostDirHandle bogus{};
    EXPECT_EQ(os_readdir(&bogus), nullptr);
    EXPECT_EQ(os_readdir(reinterpret_cast<HostDirHandle*>(reinterpret_cast<char*>(open[0]) + 3)), nullptr);
    EXPECT_EQ(os_opendir("nothere"), nullptr);
    EXPECT_EQ(errnoGet(), ios::kErrNoEnt);
}

// A job that opens files until one fails (its files, the fonts and
// resources read for it, its folders) stops at its share of the board's
// open files, with errno 24; the interpreter's own working files are still
// opened beside it, and the controller keeps every other descriptor of the
// board: its settings are read while the job holds its files.  A file the
// job closes gives its place back.
TEST_F(OsDiskTest, AJobsOpenFilesStopAtItsShareAndTheControllerKeepsTheRest)
{
    put("pesko/own/.keep", "");
    put("pesko/d/a", "1");
    put("DA_Zuraru", "ENABLE_ATALK=No\n");
    os_workingName("/scsi0/pesko/own/PSdlist*");
    os_workingName("/scsi0/pesko/own/PSscreen");
    put("pesko/own/PSscreen/s1", "s");

    std::vector<int> job;
    std::vector<HostDirHandle*> folders;
    int failedWith = 0;
    for (int i = 0; i < 64; ++i) {
        // Files read, written and made, and folders, all count.
        int fd = -1;
        switch (i % 4) {
        case 0: fd = os_creat(("job" + std::to_string(i)).c_str(), 0666); break;
        case 1: fd = os_open("d/a", ios::RDONLY, 0); break;
        case 2: fd = os_open(("/scsi0/pesko/w" + std::to_string(i)).c_str(), ios::RDWR | ios::CREAT, 0666); break;
        default:
            if (folders.size() < static_cast<std::size_t>(kOsMaxOpenDirs)) {
                HostDirHandle* h = os_opendir("d");
                if (!h) {
                    failedWith = errnoGet();
                    break;
                }
                folders.push_back(h);
                continue;
            }
            fd = os_open("d/a", ios::RDONLY, 0);
        }
        if (fd < 0) {
            failedWith = errnoGet();
            break;
        }
        job.push_back(fd);
    }
    EXPECT_EQ(job.size() + folders.size(), static_cast<std::size_t>(kOsJobFileShare));
    EXPECT_EQ(failedWith, ios::kErrMFile);
    EXPECT_EQ(os_jobFilesHeld(), kOsJobFileShare);
    EXPECT_EQ(os_opendir("d"), nullptr) << "a folder counts in the share too";
    EXPECT_EQ(errnoGet(), ios::kErrMFile);
    EXPECT_EQ(os_open("d/a", ios::RDONLY, 0), -1);
    EXPECT_EQ(errnoGet(), ios::kErrMFile);

    // The interpreter's own working files and folders are opened beside the job's.
    std::vector<int> own;
    for (const char* name : {"own/PSdlist.1", "own/PSdlist.2", "/scsi0/pesko/own/PSdlist.3"}) {
        int fd = os_creat(name, 0666);
        EXPECT_GE(fd, 0) << name;
        own.push_back(fd);
    }
    int screen = os_open("own/PSscreen/s1", ios::RDONLY, 0);
    EXPECT_GE(screen, 0);
    own.push_back(screen);
    HostDirHandle* screens = os_opendir("own/PSscreen");
    EXPECT_NE(screens, nullptr);
    EXPECT_EQ(os_jobFilesHeld(), kOsJobFileShare);

    // The controller reads its settings, and every other descriptor of the
    // board is still there for it.
    int settings = ios::open("/scsi0/DA_Zuraru", ios::RDONLY);
    ASSERT_GE(settings, 0);
    char text[16] = {};
    EXPECT_EQ(ios::read(settings, text, 6), 6);
    EXPECT_STREQ(text, "ENABLE");
    std::vector<int> controller{settings};
    for (int fd; (fd = ios::open("/scsi0/DA_Zuraru", ios::RDONLY)) >= 0;)
        controller.push_back(fd);
    EXPECT_EQ(controller.size(), 50u - kOsJobFileShare - own.size() - 1);
    for (int fd : controller)
        EXPECT_EQ(ios::close(fd), OK);

    // A file the job closes gives its place back, once.
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(os_close(job.back()), 0);
    job.pop_back();
    EXPECT_EQ(os_close(own.back()), 0); // an own file closed gives the job nothing
    own.pop_back();
    int again = os_open("d/a", ios::RDONLY, 0);
    EXPECT_GE(again, 0);
    job.push_back(again);
    EXPECT_EQ(os_open("d/a", ios::RDONLY, 0), -1);
    for (int fd : job)
        EXPECT_EQ(os_close(fd), 0);
    for (HostDirHandle* h : folders)
        os_closedir(h);
    for (int fd : own)
        EXPECT_EQ(os_close(fd), 0);
    os_closedir(screens);
    EXPECT_EQ(os_jobFilesHeld(), 0);
    os_protectClear();
}

TEST_F(OsDiskTest, TheSourceListGoesThroughTheClusterCache)
{
    int fd = os_open("job.PSslist.1", ios::RDWR | ios::CREAT | ios::TRUNC, 0666);
    ASSERT_GE(fd, 0);
    std::string all;
    for (int i = 0; i < 100; ++i) {
        std::string piece(100, static_cast<char>('a' + i % 26));
        all += piece;
        ASSERT_EQ(os_write(fd, piece.data(), 100), 100);
    }
    // Only whole clusters have reached the disk so far.
    EXPECT_EQ(fs::file_size(host("pesko/job.PSslist.1")), 8192u);
    HostStatRecord st;
    EXPECT_EQ(os_stat("job.PSslist.1", &st), 0);
    EXPECT_EQ(st.size, 10000); // the status sees what is still gathered
    EXPECT_EQ(os_lseek(fd, 0, 1), 10000);
    EXPECT_EQ(os_lseek(fd, 0, 0), 0);
    std::string back(10000, '\0');
    EXPECT_EQ(os_read(fd, back.data(), 10000), 10000);
    EXPECT_EQ(back, all);
    EXPECT_EQ(os_close(fd), 0);
    EXPECT_EQ(hostText("pesko/job.PSslist.1"), all);

    // A second source list while the first is open is served directly.
    int a = os_open("a.PSslist.", ios::RDWR | ios::CREAT, 0666);
    int b = os_open("b.PSslist.", ios::RDWR | ios::CREAT, 0666);
    EXPECT_EQ(os_write(b, "direct", 6), 6);
    EXPECT_EQ(fs::file_size(host("pesko/b.PSslist.")), 6u);
    EXPECT_EQ(os_write(a, "cached", 6), 6);
    EXPECT_EQ(fs::file_size(host("pesko/a.PSslist.")), 0u);
    EXPECT_EQ(os_close(a), 0);
    EXPECT_EQ(os_close(b), 0);
    EXPECT_EQ(hostText("pesko/a.PSslist."), "cached");

    int size = 0;
    EXPECT_EQ(os_getfdbufsize(fd, &size), 0);
    EXPECT_EQ(size, 16384);
}

TEST_F(OsDiskTest, DiskParametersInKilobytes)
{
    int total = 0, free = 0;
    EXPECT_EQ(os_diskparams(&total, &free), 0);
    EXPECT_EQ(total, 65536);
    EXPECT_GT(free, 65000);
}

TEST_F(OsDiskTest, FontsMoveToTheRamDiskOnlyWhenTheCopyWorks)
{
    put("pesko/fonts/Courier", "font data");
    boardSetMemBanks(8, 8); // 16 MB: no RAM copy
    roda_set_fonts_in_ram();
    EXPECT_EQ(rodaRamFontSize(), 0);
    boardSetMemBanks(16, 16);
    roda_set_fonts_in_ram(); // no RAM disk on this board: fonts stay
    EXPECT_EQ(rodaRamFontSize(), 0);
    int fd = os_open("fonts/Courier", ios::RDONLY, 0);
    EXPECT_GE(fd, 0);
    os_close(fd);

    ASSERT_EQ(ios::dosFsDevCreate("/ram0", (root_ / "ram").string()), OK);
    roda_set_fonts_in_ram();
    EXPECT_EQ(rodaRamFontSize(), 5242880);
    std::ofstream(root_ / "ram" / "fonts" / "Courier", std::ios::app) << " in ram";
    fd = os_open("fonts/Courier", ios::RDONLY, 0);
    ASSERT_GE(fd, 0);
    char text[32] = {};
    EXPECT_EQ(os_read(fd, text, 31), 16);
    EXPECT_STREQ(text, "font data in ram");
    os_close(fd);
    // Only os_open uses the RAM copy.
    HostStatRecord st;
    EXPECT_EQ(os_stat("fonts/Courier", &st), 0);
    EXPECT_EQ(st.size, 9);
}

} // namespace os_diskTest
