// Disk configuration and the system-software install over the simulated
// SCSI bus, with dosfstools and mtools as the oracles of the images.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/hostTools.h"

#include "board/scsiFixture.h"
#include "host/system/boot.h"
#include "host/system/diskConfig.h"
#include "host/system/installZT5.h"
#include "platform/dosFat.h"

namespace diskConfigTest {
namespace {

std::string run(const std::string& cmd, int* status = nullptr) { return runCommand(cmd, status); }

std::string slurp(const std::string& path) { return slurpFile(path); }

// Parent folders are made first, so a test can name a nested path such as
// "/fonts/Type1/Courier.pfa" straight away. An existing file is replaced, and binary mode keeps
// the "\r\n" in a script byte for byte.
void spit(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Repeatable test bytes that differ by seed. The i >> 8 term matters: i * 31 alone repeats after
// 256 bytes, so swapped or repeated sectors would compare equal. With seed 1, byte 0 is 17, byte 1
// is 48 and byte 256 is 18, one more than byte 0. A length of 0 gives an empty string.
std::string pattern(std::size_t n, int seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 31 + std::size_t(seed) * 17 + (i >> 8)) & 0xFF);
    return s;
}

// Reads a file through the board's own file calls, so callers wrap it in onTask. Failures come
// back as marker texts, which match no expected content and show up in the test's message.
std::string readAll(const std::string& name)
{
    int fd = ios::open(name.c_str(), ios::RDONLY, 0);
    if (fd == ERROR)
        return "<cannot open>";
    std::string out;
    char buf[1000];
    int n;
    // The loop ends on 0 at the end of the file or on a negative result. The last n is therefore
    // still needed after the close to tell a whole file from a failed read, whose partial bytes
    // are dropped.
    while ((n = ios::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, std::size_t(n));
    ios::close(fd);
    return n < 0 ? "<read error>" : out;
}

// One line for each entry below the folder, with the size for regular files. Comparing two
// listings shows files added, removed or resized, but not a change that keeps the size.
std::string listing(const std::string& folder)
{
    std::string s;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        s += e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "") + "\n";
    return s;
}

// Puts a host folder on the bus at id 0, served as /scsi0, and lets the tests attach image files
// at other ids. The images are checked from outside with the host's tools, so the driver is not
// judged by its own reading alone.
class DiskConfigTest : public ScsiBoardTest {
protected:
    void SetUp() override
    {
        ScsiBoardTest::SetUp();
        // GTEST_SKIP returns from this function only. A derived SetUp carries on after it and has
        // to ask IsSkipped() itself, and TearDown still runs.
        if (!dosToolsReady())
            GTEST_SKIP() << "dosfstools and mtools are not installed";
        folder_ = dir_ + "/disk";
        std::filesystem::create_directories(folder_);
        spit(folder_ + "/initdict", "the folder's own file");
        // The volume and the simulated disk are given the same size, 64 << 20 = 67108864 bytes.
        // The device has to exist before the controller is started and the tests open /scsi0.
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", folder_, 64 << 20), OK);
        sim::scsiAttachFolder(0, [] { return std::uint64_t(64) << 20; });
        ASSERT_NE(startController(), nullptr);
    }

    void TearDown() override
    {
        // The disks are freed on a task, while the simulated board still stands; the base TearDown
        // comes last.
        for (int id = 0; id < kScsiIds; ++id)
            onTask([id] {
                diskFree(id);
                return 0;
            });
        ScsiBoardTest::TearDown();
    }

    // An image made by mkfs.fat (size in KB) holding the files of a host
    // folder (copied by mcopy), attached at id.
    std::string toolImage(int id, const std::string& name, int kb, const std::string& content = "")
    {
        std::string img = dir_ + "/" + name;
        EXPECT_EQ(run("mkfs.fat -C " + img + " " + std::to_string(kb) + " >/dev/null"), "");
        if (!content.empty()) {
            // The cd makes the shell expand * to names relative to the content folder, so its
            // files land in the image's root, and -s takes the subfolders along. mcopy has to stay
            // silent, as anything it prints fails the check.
            EXPECT_EQ(run("cd '" + content + "' && mcopy -s -i " + img + " * ::"), "");
        }
        std::string message;
        EXPECT_EQ(sim::scsiAttachImage(id, img, &message), 0) << message;
        return img;
    }

    // Attaches an image without running mkfs.fat on it. The tests that use it call diskFormatId
    // before they open files on the volume.
    std::string zeroImage(int id, const std::string& name, std::uint64_t blocks)
    {
        std::string img = makeImage(name, blocks);
        std::string message;
        EXPECT_EQ(sim::scsiAttachImage(id, img, &message), 0) << message;
        return img;
    }

    // Runs f on a task and returns what it printed. GoogleTest allows one stdout capture at a
    // time, so f must not capture, and this must not be called between a test's own CaptureStdout
    // and GetCapturedStdout.
    std::string captured(const std::function<void()>& f)
    {
        ::testing::internal::CaptureStdout();
        onTask([&] {
            f();
            return 0;
        });
        return ::testing::internal::GetCapturedStdout();
    }

    // With -n fsck.fat changes nothing, so an image can be checked in the middle of a test. A zero
    // exit status gives an empty string; otherwise the tool's report is returned and appears in
    // the failed comparison.
    std::string fsck(const std::string& img)
    {
        int st = 0;
        std::string out = run("fsck.fat -n " + img, &st);
        return st == 0 ? "" : out;
    }

    std::string folder_;
};

TEST_F(DiskConfigTest, TheBusBecomesVolumesBesideTheFolder)
{
    std::string content = dir_ + "/content";
    spit(content + "/vzt5.st", pattern(150000, 1));
    spit(content + "/Fonts Folder/Times-Roman Regular.pfa", pattern(5000, 2));
    std::string img = toolImage(1, "a.img", 8192, content);
    std::string f32 = dir_ + "/f32.img";
    // toolImage has no way to ask for FAT32, so this image is made by hand. 40000 KB is 80000
    // sectors of 512 bytes, enough for the 65525 clusters FAT32 needs when a cluster is one
    // sector.
    ASSERT_EQ(run("mkfs.fat -C -F 32 " + f32 + " 40000 >/dev/null"), "");
    std::string message;
    ASSERT_EQ(sim::scsiAttachImage(3, f32, &message), 0) << message;

    std::string out = captured([] { diskConfig(); });
    EXPECT_NE(out.find("scsi id 3 holds no dos volume: not a FAT12 or FAT16 volume"), std::string::npos) << out;
    // Id 3 stays listed as a block device although its volume was refused: a disk with an
    // unsupported file system is still a disk that can be formatted.
    EXPECT_EQ(captured([] { diskShow(); }), "0:  dos device\n1:  dos device\n3:  block device\n7:  initiator\n");
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a mismatch from printing 150000 bytes of
    // binary data.
    EXPECT_TRUE(onTask([] { return readAll("/scsi1/vzt5.st"); }) == pattern(150000, 1));
    EXPECT_TRUE(onTask([] { return readAll("/scsi1/Fonts Folder/Times-Roman Regular.pfa"); }) == pattern(5000, 2));
    EXPECT_EQ(onTask([] { return readAll("/scsi0/initdict"); }), "the folder's own file");

    // The boot sector's own values.
    std::string boot = slurp(img).substr(0, 512);
    // The cast to uint8_t stops sign extension where char is signed: a media byte of 0xF8 would
    // otherwise become 0xFFFFFFF8. Wider fields are little-endian and are put together from these
    // bytes below.
    auto b = [&](int i) { return unsigned(std::uint8_t(boot[std::size_t(i)])); };
    char expected[1024];
    // The expected text is built from the image's own boot sector, so the test holds for whatever
    // cluster size and FAT length mkfs.fat picks.
    std::snprintf(expected, sizeof expected,
                  "media descriptor byte  0x%02x\nsectors per cluster  %u\nnumber of reserved sectors  %u\n"
                  "number of FAT copies  %u\nnumber of sectors per FAT copy  %u\n"
                  "max number of entries in root dir  %u\nnumber of hidden sectors  %u\nvolume options  0x4\n"
                  "reserved for future use  0x0\n",
                  b(21), b(13), b(14) | (b(15) << 8), b(16), b(22) | (b(23) << 8), b(17) | (b(18) << 8),
                  b(28) | (b(29) << 8) | (b(30) << 16) | (b(31) << 24));
    EXPECT_EQ(captured([] { diskDosShow(1); }), expected);
    EXPECT_EQ(captured([] { diskDosShow(2); }), "scsi id 2 is not a valid dos device\n");
    // One bit for each disk id: ids 0, 1 and 3 give 0x0B. Id 3 counts without a usable volume,
    // while the initiator at id 7 does not.
    EXPECT_EQ(onTask([] { return getPhysDiskList(); }), (1u << 0) | (1u << 1) | (1u << 3));
}

TEST_F(DiskConfigTest, FormattingMakesACleanVolumeAndNeverTouchesTheFolder)
{
    std::string img = zeroImage(2, "zeros.img", 16384);
    // Taken before the refused calls, so that the second listing proves that ids 8, 0 and -1 left
    // the folder's entries and sizes as they were.
    std::string before = listing(folder_);
    EXPECT_EQ(onTask([] { return diskFormatId(8, 0); }), -1);
    EXPECT_EQ(onTask([] { return diskFormatId(0, 1); }), -1);
    EXPECT_EQ(onTask([] { return diskFormatId(-1, 0); }), -1);
    EXPECT_EQ(listing(folder_), before);
    EXPECT_EQ(onTask([] { return diskFormatId(2, 1); }), 0);
    EXPECT_EQ(fsck(img), "");
    EXPECT_NE(run("file -b " + img).find("FAT (16 bit)"), std::string::npos);
    // A volume to use at once, whose files the tools read.
    EXPECT_EQ(onTask([] {
        // No diskConfig call comes between the format and this open, so diskFormatId itself must
        // leave a mounted volume. The name has a blank and a long base, which needs a long
        // directory entry as well as the short one.
        int fd = ios::open("/scsi2/Hello World.txt", ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
        int n = ios::write(fd, "hello", 5);
        ios::close(fd);
        return n;
    }),
              5);
    EXPECT_EQ(fsck(img), "");
    EXPECT_EQ(run("mtype -i " + img + " '::Hello World.txt'"), "hello");
    // An empty id and the controller's own refuse with their messages.
    std::string out = captured([] { EXPECT_EQ(diskFormatId(5, 0), -1); });
    EXPECT_NE(out.find("scsiPhysDevCreate (id 5) failed!  errno = 0x37000a"), std::string::npos) << out;
    EXPECT_EQ(onTask([] { return diskFormatId(7, 0); }), -1);
}

TEST_F(DiskConfigTest, ConfiguringAgainFailsTheOpenFilesOfOldVolumes)
{
    std::string content = dir_ + "/content";
    spit(content + "/file.bin", pattern(3000, 3));
    spit(content + "/vzt5.st", "marker");
    spit(content + "/morvosw.lst", "list");
    toolImage(1, "a.img", 2048, content);
    onTask([] { return diskConfig(); });
    // The descriptor is opened on one task and used on later ones. It is kept open on purpose
    // across the list call below.
    int fd = onTask([] { return ios::open("/scsi1/file.bin", ios::RDONLY, 0); });
    ASSERT_NE(fd, ERROR);
    // Making the list configures the bus again, which is what invalidates fd. The entry carries
    // the caller's "s1" and the disk's id, and devList[0] holds that same id, 1.
    std::string list = onTask([] { return diskLcdList(5, "Source disk", "s1", -1); });
    EXPECT_EQ(list, "Source disk\n@n0;s1@1:VZTSIM IMAGE DISK\n");
    EXPECT_EQ(devList[0], 1);
    EXPECT_EQ(devListSize, 1);
    char buf[16];
    // A descriptor of a replaced volume must fail its reads, not reach into the new volume's data.
    // Closing it still succeeds, so the descriptor is not lost.
    EXPECT_EQ(onTask([&] { return ios::read(fd, buf, sizeof buf); }), ERROR);
    EXPECT_EQ(onTask([&] { return ios::close(fd); }), OK);
    // The new volume reads the file again.
    EXPECT_TRUE(onTask([] { return readAll("/scsi1/file.bin"); }) == pattern(3000, 3));
    EXPECT_EQ(onTask([] { return diskLcdList(3, "Disks", "s2", 1); }), "Disks\n@n0;s2@0:VZTSIM FOLDER DISK\n");
    EXPECT_EQ(captured([] { diskLcdList(9, "x", "s", 0); }), "criteria 9 is invalid\n");
}

class InstallTest : public DiskConfigTest {
protected:
    void SetUp() override
    {
        DiskConfigTest::SetUp();
        // The base SetUp may have skipped the test, and its return does not stop this function.
        // Without the check the source tree would be built for a test that will not run.
        if (IsSkipped())
            return;
        src_ = dir_ + "/source";
        spit(src_ + "/vzt5.st", pattern(200000, 4));
        spit(src_ + "/morvosw.lst", "vzt5.st\nmorvosw.lst\n");
        spit(src_ + "/fonts/Type1/Courier.pfa", pattern(40000, 5));
        // An empty file has no data to copy, yet it must still appear on the target.
        spit(src_ + "/fonts/Type1/Symbol.pfa", pattern(0, 6));
        spit(src_ + "/fonts/fonts.dir", pattern(700, 7));
        spit(src_ + "/release.txt", "2.1AD");
        spit(src_ + "/My Root/extra.ps", pattern(1234, 8));
        // One script covers the different steps: several names on a line, a "\r\n" ending, a
        // wildcard, a bare folder, a copy under a new name, a change of source root, a command and
        // a deletion. Order matters: extra.ps is looked for in /My Root/ because it follows
        // @SET_SOURCE_ROOT_DIR, while the names before it come from the disk's root.
        spit(src_ + "/inst.scr", "vzt5.st morvosw.lst\r\n"
                                 "fonts*\n"
                                 "spool/\n"
                                 "@COPY_RENAME release.txt release.version @COPY_END\n"
                                 "@SET_SOURCE_ROOT_DIR \"/My Root/\"\n"
                                 "extra.ps\n"
                                 "@RUN \"never run\"\n"
                                 "@DEL stale.txt\n");
    }

    std::string src_;
};

TEST_F(InstallTest, TheScriptsTreeArrivesWhole)
{
    std::string srcImg = toolImage(1, "src.img", 4096, src_);
    std::string dstImg = zeroImage(2, "dst.img", 8192);
    // This mounts the source volume. The target is still blank and gets its volume from
    // diskFormatId on the next line.
    onTask([] { return diskConfig(); });
    ASSERT_EQ(onTask([] { return diskFormatId(2, 0); }), 0);
    ASSERT_EQ(onTask([] {
        int fd = ios::open("/scsi2/stale.txt", ios::WRONLY | ios::CREAT, 0644);
        ios::write(fd, "old", 3);
        return ios::close(fd);
    }),
              OK);
    EXPECT_EQ(onTask([] { return isZT5BootDev(1); }), 1);
    // The target holds nothing but stale.txt here, so it is no boot device yet. The same question
    // is asked again at the end, when the install must have changed the answer to 1.
    EXPECT_EQ(onTask([] { return isZT5BootDev(2); }), 0);
    ::testing::internal::CaptureStdout();
    int r = onTask([] { return installZT5sw("/scsi1/", "/scsi2/", -1, 0, "inst.scr"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0) << out;
    EXPECT_NE(out.find("target: 2\n"), std::string::npos);
    // The two roots are joined as they stand, "/scsi1/" plus "/My Root/", which leaves a double
    // slash. File opening has to accept that, since extra.ps is expected to arrive.
    EXPECT_NE(out.find("srcRootDir: |/My Root/|, src: |/scsi1//My Root/|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("100% copied\n"), std::string::npos);
    EXPECT_EQ(out.find("never run"), std::string::npos);

    EXPECT_EQ(fsck(dstImg), "");
    std::string got = dir_ + "/got";
    std::filesystem::create_directories(got);
    // The target is read back by mcopy and compared on the host, so an error shared by the
    // driver's writing and reading cannot hide. -n keeps mcopy from asking before it overwrites.
    EXPECT_EQ(run("mcopy -s -n -i " + dstImg + " ::* " + got), "");
    EXPECT_TRUE(slurp(got + "/vzt5.st") == pattern(200000, 4));
    EXPECT_EQ(slurp(got + "/morvosw.lst"), "vzt5.st\nmorvosw.lst\n");
    EXPECT_TRUE(slurp(got + "/fonts/Type1/Courier.pfa") == pattern(40000, 5));
    EXPECT_TRUE(std::filesystem::exists(got + "/fonts/Type1/Symbol.pfa"));
    EXPECT_TRUE(slurp(got + "/fonts/fonts.dir") == pattern(700, 7));
    EXPECT_TRUE(std::filesystem::is_directory(got + "/spool"));
    EXPECT_EQ(slurp(got + "/release.version"), "2.1AD");
    EXPECT_FALSE(std::filesystem::exists(got + "/release.txt"));
    EXPECT_TRUE(slurp(got + "/extra.ps") == pattern(1234, 8));
    EXPECT_FALSE(std::filesystem::exists(got + "/stale.txt"));
    // No temporary copy is left behind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(got))
        EXPECT_EQ(e.path().string().find(".inst~"), std::string::npos) << e.path();
    EXPECT_EQ(onTask([] { return isZT5BootDev(2); }), 1);
}

TEST_F(InstallTest, ASmallTargetRefusesBeforeCopyingAnything)
{
    // The target is 360 KB, 368640 bytes in total. big.bin alone has 400000, and with vzt5.st and
    // the fonts the files come to 640700 bytes, so the install cannot fit whatever the FAT and
    // root directory take.
    spit(src_ + "/big.bin", pattern(400000, 9));
    spit(src_ + "/inst.scr", "vzt5.st big.bin fonts*\n");
    toolImage(1, "src.img", 4096, src_);
    std::string dstImg = toolImage(2, "small.img", 360);
    onTask([] { return diskConfig(); });
    // FIONFREE stores its answer through the pointer passed as the argument, and the variable must
    // be 64 bits wide. It is asked before the install, because the refusal message has to quote
    // this very number.
    std::int64_t freeBytes = onTask([] {
        std::int64_t n = 0;
        int fd = ios::open("/scsi2/", ios::RDONLY, 0);
        ios::ioctl(fd, ios::FIONFREE, reinterpret_cast<std::intptr_t>(&n));
        ios::close(fd);
        return n;
    });
    ::testing::internal::CaptureStdout();
    int r = onTask([] { return installZT5sw("/scsi1/", "/scsi2/", -1, 0, "inst.scr"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    // The message matches only if the install arrives at the same total as this call with 1024. A
    // target image with another layout may need another value here.
    std::int64_t needed = onTask([] { return countZT5sw("/scsi1/", 1024, "inst.scr"); });
    char message[200];
    std::snprintf(message, sizeof message, "source will require %lld bytes, while only %lld bytes are free on target\n",
                  static_cast<long long>(needed), static_cast<long long>(freeBytes));
    EXPECT_NE(out.find(message), std::string::npos) << out;
    EXPECT_EQ(out.find("copyZT5file()"), std::string::npos);
    // An empty listing proves that the refusal came before the first file was created, not partway
    // through the copying.
    EXPECT_EQ(run("mdir -b -i " + dstImg + " ::"), "");
    EXPECT_EQ(fsck(dstImg), "");
}

TEST_F(InstallTest, AFileThatCannotBeCopiedLeavesTheOldOneAndFailsTheInstall)
{
    spit(src_ + "/bad.bin", pattern(30000, 10));
    // The missing and the damaged file come before the good one, so vzt5.st arrives only if the
    // install goes on after both failures.
    spit(src_ + "/inst.scr", "missing.bin bad.bin vzt5.st\n");
    std::string srcImg = toolImage(1, "src.img", 4096, src_);
    // bad.bin's cluster chain loops back on itself.
    {
        std::string img = slurp(srcImg);
        auto u = [&](std::size_t i) { return unsigned(std::uint8_t(img[i])); };
        unsigned reserved = u(14) | (u(15) << 8), fats = u(16), fatSize = u(22) | (u(23) << 8);
        // The root directory follows the reserved sectors and the FAT copies. With 1 reserved
        // sector and 2 FATs of 12 sectors, for instance, it starts at (1 + 2 * 12) * 512 = 12800.
        // The sum assumes sectors of 512 bytes.
        std::size_t root = std::size_t(reserved + fats * fatSize) * 512;
        unsigned first = 0;
        // Walks 512 directory entries of 32 bytes. The short name is stored as 11 characters
        // padded with blanks and without the dot, and the first cluster is the little-endian word
        // at offset 26.
        for (std::size_t e = root; e < root + 512 * 32; e += 32)
            if (img.compare(e, 11, "BAD     BIN") == 0)
                first = u(e + 26) | (u(e + 27) << 8);
        ASSERT_NE(first, 0u);
        std::size_t fat = std::size_t(reserved) * 512;
        if (img.compare(54, 5, "FAT12") == 0) {
            // A FAT12 entry takes a byte and a half, so two entries share a byte. Cluster 4 is the
            // low 12 bits of the word at offset 6; cluster 5 is the high 12 bits of the word at
            // offset 7. The mask keeps the neighbour's four bits, and the entry now names its own
            // cluster.
            std::size_t at = fat + first * 3 / 2;
            unsigned w = u(at) | (u(at + 1) << 8);
            w = (first & 1) ? ((w & 0x000F) | (first << 4)) : ((w & 0xF000) | first);
            img[at] = char(w & 0xFF);
            img[at + 1] = char(w >> 8);
        } else {
            // A FAT16 entry is two bytes, low byte first: cluster 5 lies at offsets 10 and 11. As
            // above, just the first FAT copy is changed.
            img[fat + first * 2] = char(first & 0xFF);
            img[fat + first * 2 + 1] = char(first >> 8);
        }
        std::ofstream(srcImg, std::ios::binary | std::ios::trunc) << img;
    }
    std::string dstImg = zeroImage(2, "dst.img", 8192);
    onTask([] { return diskConfig(); });
    ASSERT_EQ(onTask([] { return diskFormatId(2, 0); }), 0);
    // An older bad.bin on the target shows whether a failed copy destroys what it was meant to
    // replace.
    onTask([] {
        int fd = ios::open("/scsi2/bad.bin", ios::WRONLY | ios::CREAT, 0644);
        ios::write(fd, "the old file", 12);
        return ios::close(fd);
    });
    ::testing::internal::CaptureStdout();
    int r = onTask([] { return installZT5sw("/scsi1/", "/scsi2/", -1, 0, "inst.scr"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1) << out;
    EXPECT_NE(out.find("Can't open |/scsi1/missing.bin|\n"), std::string::npos) << out;
    // The count of 0 shows that the looping chain is refused before any data is handed over, not
    // followed until the file's size is reached.
    EXPECT_NE(out.find("copy: error reading file after copying 0 bytes.\n"), std::string::npos) << out;
    EXPECT_TRUE(onTask([] { return readAll("/scsi2/bad.bin"); }) == "the old file");
    EXPECT_TRUE(onTask([] { return readAll("/scsi2/vzt5.st"); }) == pattern(200000, 4)); // the install went on
    EXPECT_EQ(fsck(dstImg), "");
}

TEST_F(InstallTest, ATargetWithMoreThan2GBFreeTakesTheInstall)
{
    toolImage(1, "src.img", 4096, src_);
    onTask([] { return diskConfig(); });
    // A disk folder of 3 GB: its free bytes do not fit 32 bits.
    std::filesystem::create_directories(dir_ + "/big");
    // 3ull << 30 is 3221225472, above the signed 32-bit limit of 2147483647; kept in an int it
    // would turn negative and look like a full disk. The ull suffix is needed because 3 << 30
    // overflows int as well.
    ASSERT_EQ(ios::dosFsDevCreate("/big", dir_ + "/big", 3ull << 30), OK);
    ::testing::internal::CaptureStdout();
    int r = onTask([] { return installZT5sw("/scsi1/", "/big/", -1, 0, "inst.scr"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0) << out;
    EXPECT_TRUE(slurp(dir_ + "/big/vzt5.st") == pattern(200000, 4));
    EXPECT_TRUE(slurp(dir_ + "/big/fonts/Type1/Courier.pfa") == pattern(40000, 5));
}

TEST_F(InstallTest, ProgressOfNothingToCopyIsWhole)
{
    // The progress state is global, so the test sets it directly without an install. Plain
    // division would give 0 of 40, or 0 percent, yet the answer has to be 100.
    totalInstallBytes = 40; // empty files only
    currentInstallBytes = 0;
    currentInstallValue = -1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(showCopyProgress(), 100);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "100% copied\n");
}

// A step given no source, target or script has nothing to count and
// fails to copy, where it made a path of the missing name.
TEST(InstallSteps, AMissingNameCountsNothingAndFailsTheCopy)
{
    // No bus or volume is set up here, so a null name has to be noticed before any file is opened.
    // Counting reports 0 bytes and copying reports -1.
    EXPECT_EQ(countZT5sw(nullptr, 512, "inst.scr"), 0);
    EXPECT_EQ(countZT5sw("/scsi1/", 512, nullptr), 0);
    EXPECT_EQ(copyZT5sw(nullptr, "/scsi2/", 512, "inst.scr"), -1);
    EXPECT_EQ(copyZT5sw("/scsi1/", nullptr, 512, "inst.scr"), -1);
    EXPECT_EQ(copyZT5sw("/scsi1/", "/scsi2/", 512, nullptr), -1);
}

TEST(InstallScriptWords, QuotesHoldBlanksAndSeparatorsAreAnyWhiteSpace)
{
    InstallScript s("a\tb\r\n  @SET_SOURCE_ROOT_DIR \"/My Root/\" c \"unclosed quote");
    std::string w;
    std::vector<std::string> got;
    // Words, with the string arguments read as arguments.
    for (bool argument : {false, false, false, true, false, true}) {
        // The flags follow the text: nextWord reads a, b and the directive, nextArgument takes the
        // quoted path without its quotes, nextWord reads c, and nextArgument takes the last quote,
        // which runs to the end of the text because nothing closes it.
        ASSERT_TRUE(argument ? s.nextArgument(w) : s.nextWord(w));
        got.push_back(w);
    }
    EXPECT_FALSE(s.nextWord(w));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "@SET_SOURCE_ROOT_DIR", "/My Root/", "c", "unclosed quote"}));
}

} // namespace

namespace {

TEST(ScsiCommandLine, EachScsiOptionNamesADisk)
{
    // Both spellings are covered, the value as the next word and the value after "=". In
    // "--scsi=6=/tmp/b c.img" the option ends at the first "=", and the rest, including the second
    // "=" and the blank, is the value.
    const char* argv[] = {"vzt5", "--scsi", "1=a.img", "--disk", "d", "--scsi=6=/tmp/b c.img"};
    BootOptions o = bootParseArgs(6, const_cast<char**>(argv));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.scsiImages, (std::vector<std::string>{"1=a.img", "6=/tmp/b c.img"}));
    EXPECT_EQ(o.diskFolder, "d");
}

// One id holds one disk: an id named twice is refused, saying which.
TEST(ScsiCommandLine, AnIdGivenTwiceIsRefused)
{
    // Another id stands between the two uses of id 1, so comparing neighbouring options would not
    // be enough to find the repeat.
    const char* argv[] = {"vzt5", "--scsi", "1=a.img", "--scsi=2=b.img", "--scsi", "1=c.img"};
    BootOptions o = bootParseArgs(6, const_cast<char**>(argv));
    EXPECT_EQ(o.error, "two disks for SCSI id 1: --scsi 1=a.img and --scsi 1=c.img (one disk an id)");

    const char* same[] = {"vzt5", "--scsi=3=a.img", "--scsi=3=a.img"};
    EXPECT_NE(bootParseArgs(3, const_cast<char**>(same)).error, "") << "the same disk twice too";
    const char* prefix[] = {"vzt5", "--scsi", "1=a.img", "--scsi", "12=b.img"};
    EXPECT_EQ(bootParseArgs(5, const_cast<char**>(prefix)).error, "") << "12 is another id (refused at attaching)";
}

// The disk's size is a whole number of megabytes, from 1 to a terabyte.
TEST(DiskSizeCommandLine, TheDiskSizeIsWholeMegabytes)
{
    // The upper limit is included: 1048576 MB is 1024 * 1024 MB, one terabyte, and 1048577 is
    // refused. The longest value does not fit a 64-bit number either, so it must be refused and
    // not wrapped. A refused size sets the error and leaves diskSizeMB at 0.
    struct Case {
        const char* value;
        long megabytes; // 0: refused
    } cases[] = {{"128", 128}, {"1", 1}, {"1048576", 1048576}, {"0", 0}, {"-5", 0}, {"12x", 0}, {"", 0},
                 {"1048577", 0}, {"99999999999999999999", 0}};
    for (const Case& c : cases) {
        const char* argv[] = {"vzt5", "--disk-size", c.value};
        BootOptions o = bootParseArgs(3, const_cast<char**>(argv));
        EXPECT_EQ(o.error.empty(), c.megabytes != 0) << c.value << ": " << o.error;
        EXPECT_EQ(o.diskSizeMB, c.megabytes) << c.value;
    }
    const char* none[] = {"vzt5"};
    EXPECT_EQ(bootParseArgs(1, const_cast<char**>(none)).diskSizeMB, 0) << "the host file system's size";
}

} // namespace
} // namespace diskConfigTest
