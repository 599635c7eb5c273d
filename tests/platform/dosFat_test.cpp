// The DOS file system on a block device, checked against dosfstools and
// mtools: volumes they make read back byte for byte, volumes made here pass
// their checker, and damaged volumes end in errors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/hostTools.h"
#include <vector>

#include "platform/dosFat.h"
#include "platform/ios.h"
#include "support/kernelFixture.h"

namespace dosFatTest {
namespace {

// A block device over a host image file.
struct FileBlk : BlkDev {
    // Stays -1 until device() opens the image. TearDown closes only descriptors of 0 and up, so a
    // failed open is passed over.
    int fd = -1;
    // Calls to fileRd, whatever the number of sectors. The last test compares two values of it to
    // show that the device was left alone.
    long reads = 0;
};

// Reads n sectors of 512 bytes from sector s, all or nothing: a short read at the end of the image
// counts as ERROR. Both factors are widened before the multiplication, because sector 8388608
// already lies at byte 4294967296, which a 32-bit product would wrap to 0. pread takes its own
// offset, so no file position is shared between calls.
int fileRd(BlkDev* d, std::uint32_t s, std::uint32_t n, unsigned char* p)
{
    auto* f = static_cast<FileBlk*>(d);
    ++f->reads;
    return ::pread(f->fd, p, std::size_t(n) * 512, off_t(s) * 512) == ssize_t(std::size_t(n) * 512) ? OK : ERROR;
}

// Counterpart of fileRd with the same all-or-nothing result. Writes are not counted in reads.
int fileWrt(BlkDev* d, std::uint32_t s, std::uint32_t n, const unsigned char* p)
{
    auto* f = static_cast<FileBlk*>(d);
    return ::pwrite(f->fd, p, std::size_t(n) * 512, off_t(s) * 512) == ssize_t(std::size_t(n) * 512) ? OK : ERROR;
}

std::string run(const std::string& cmd, int* status = nullptr) { return runCommand(cmd, status); }

std::string slurp(const std::string& path) { return slurpFile(path); }

// Reads to the end of the file through the driver. Failures come back as marker texts, so a failed
// comparison shows whether the open or the read went wrong; data read before an error is dropped.
std::string readAll(const std::string& name)
{
    int fd = ios::open(name.c_str(), ios::RDONLY, 0);
    if (fd == ERROR)
        return "<cannot open>";
    std::string out;
    // A 70000 byte file takes 23 full reads and one of 1000 bytes, so reads start and end in the
    // middle of sectors.
    char buf[3000]; // not a multiple of the sector or cluster size
    int n;
    while ((n = ios::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, std::size_t(n));
    ios::close(fd);
    // n still holds the last result here: 0 at the end of the file, negative after an error.
    return n < 0 ? "<read error>" : out;
}

// Creates the file or empties an existing one, then hands over the data in a single write. A short
// write and a failing close both give false.
bool writeAll(const std::string& name, const std::string& data)
{
    int fd = ios::open(name.c_str(), ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
    if (fd == ERROR)
        return false;
    bool ok = ios::write(fd, data.data(), int(data.size())) == int(data.size());
    // The close stands left of the && so that the descriptor is released even when the write fell
    // short.
    return ios::close(fd) == OK && ok;
}

// Collects names into a set, since directory order is of no interest to the tests. Nothing is
// filtered, so a "." or ".." from readdir would break the comparisons. A directory that cannot be
// opened gives an empty set.
std::set<std::string> listNames(const std::string& dir)
{
    std::set<std::string> names;
    int fd = ios::opendir(dir.c_str());
    ios::DirEntry e;
    while (fd != ERROR && ios::readdir(fd, &e))
        names.insert(e.name);
    if (fd != ERROR)
        ios::closedir(fd);
    return names;
}

// Repeatable test data. The i * 131 part repeats every 256 bytes, which alone would make all
// sectors equal; i >> 9 adds one per 512-byte sector, so with seed 0 byte 0 is 0 and byte 512 is
// 1. A swapped or repeated neighbouring sector therefore shows up. The seed tells files apart.
std::string pattern(std::size_t n, int seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + std::size_t(seed) * 7 + (i >> 9)) & 0xFF);
    return s;
}

class DosFat : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The skip comes after the base SetUp, because TearDown still runs for a skipped test and
        // calls the base TearDown.
        if (!dosToolsReady())
            GTEST_SKIP() << "dosfstools and mtools are not installed";
        ios::iosInit(20, 50);
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/vzt-fat-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        // The I/O system starts over before the host descriptors are closed, so that no volume is
        // left on top of a closed image.
        ios::iosInit(20, 50);
        for (FileBlk& b : blks_)
            if (b.fd >= 0)
                ::close(b.fd);
        // With an error_code remove_all reports a failure instead of throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        // The date hook outlives a test, so the one installed by a test is taken out here.
        ios::dosFsDateTimeInstall(nullptr);
        KernelTest::TearDown();
    }

    // Makes an image of kb kilobytes that reads as zeros; 1440 gives 1474560 bytes, or 2880
    // sectors. The stream is there because resize_file needs an existing file.
    std::string image(const std::string& name, std::uint64_t kb)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path).close();
        std::filesystem::resize_file(path, kb * 1024);
        return path;
    }

    // Opens an image as a block device. The sector count is taken from the file size at this
    // moment, so the image must have its final size before the call. The fixture owns the result,
    // and the pointer is good until the test ends.
    BlkDev* device(const std::string& path)
    {
        FileBlk& b = blks_.emplace_back();
        b.fd = ::open(path.c_str(), O_RDWR);
        b.bd_blkRd = fileRd;
        b.bd_blkWrt = fileWrt;
        b.bd_nBlocks = std::uint32_t(std::filesystem::file_size(path) / 512);
        return &b;
    }

    // Checks the image with -n, which leaves it unchanged. Gives an empty string when the checker
    // exits with 0 and its report otherwise, so a failed comparison prints the report.
    std::string fsck(const std::string& path)
    {
        int st = 0;
        std::string out = run("fsck.fat -n " + path, &st);
        return st == 0 ? "" : out;
    }

    std::string dir_;
    std::vector<FileBlk> blks_ = std::vector<FileBlk>();

public:
    // Volumes keep pointers to elements of blks_, and a vector that grows past its capacity moves
    // them. Eight places are reserved; no test here opens more than two devices, and one that
    // needs more than eight must raise this.
    DosFat() { blks_.reserve(8); }
};

TEST_F(DosFat, VolumesOfTheToolsReadBackByteForByte)
{
    // FAT16 and FAT12, whole-disk volumes, files with long names and a tree.
    for (const char* kind : {"16", "12"}) {
        SCOPED_TRACE(kind);
        std::string img = dir_ + "/tools" + kind + ".img";
        ASSERT_EQ(run("mkfs.fat -C -F " + std::string(kind) + " " + img + (std::string(kind) == "16" ? " 20480" : " 1024") +
                      " >/dev/null"),
                  "");
        std::string src = dir_ + "/src" + kind;
        std::filesystem::create_directories(src + "/Sub Dir/deeper");
        // The sizes cover the edges: many clusters, a single byte, an empty file, and 4096 bytes,
        // which end exactly on a sector boundary.
        std::ofstream(src + "/vzt5.st", std::ios::binary) << pattern(70000, 1);
        std::ofstream(src + "/A Long File Name.txt", std::ios::binary) << pattern(1, 2);
        std::ofstream(src + "/Sub Dir/deeper/empty", std::ios::binary) << "";
        std::ofstream(src + "/Sub Dir/MixedCase.Ps", std::ios::binary) << pattern(4096, 3);
        ASSERT_EQ(run("mcopy -s -i " + img + " " + src + "/* ::"), "");
        std::string name = std::string("/vol") + kind;
        std::string why;
        ASSERT_EQ(ios::dosFatDevCreate(name.c_str(), device(img), &why), OK) << why;
        EXPECT_EQ(readAll(name + "/vzt5.st"), pattern(70000, 1));
        EXPECT_EQ(readAll(name + "/VZT5.ST"), pattern(70000, 1)); // names match in any case
        EXPECT_EQ(readAll(name + "/a long file name.TXT"), pattern(1, 2));
        EXPECT_EQ(readAll(name + "/Sub Dir/MixedCase.Ps"), pattern(4096, 3));
        EXPECT_EQ(readAll(name + "/Sub Dir/deeper/empty"), "");
        EXPECT_EQ(listNames(name + "/"), (std::set<std::string>{"vzt5.st", "A Long File Name.txt", "Sub Dir"}));
        EXPECT_EQ(listNames(name + "/Sub Dir"), (std::set<std::string>{"deeper", "MixedCase.Ps"}));
        ios::Stat st;
        ASSERT_EQ(ios::stat((name + "/vzt5.st").c_str(), &st), OK);
        EXPECT_EQ(st.size, 70000);
        ASSERT_EQ(ios::stat((name + "/Sub Dir").c_str(), &st), OK);
        EXPECT_EQ(st.mode & ios::S_IFMT_, ios::S_IFDIR_);
        EXPECT_EQ(ios::open((name + "/missing").c_str(), ios::RDONLY, 0), ERROR);
        EXPECT_EQ(ios::open((name + "/../x").c_str(), ios::RDONLY, 0), ERROR);
        EXPECT_EQ(errnoGet(), ios::kErrAcces);
        ios::DosVolConfig cfg;
        ASSERT_EQ(ios::dosFsConfigGet(ios::iosDevFind(name.c_str(), nullptr), &cfg), OK);
        EXPECT_EQ(cfg.mediaByte, 0xF8);
        EXPECT_EQ(cfg.nFats, 2);
    }
}

TEST_F(DosFat, VolumesMadeHerePassTheCheckerAndReadBackWithTheTools)
{
    // A fixed clock makes the file dates predictable; the mdir listing at the end looks for this
    // day.
    ios::dosFsDateTimeInstall([](DosTime* t) { *t = {2021, 7, 14, 9, 30, 20}; });
    // The larger size is expected to become FAT16, the smaller FAT12. The 4096 further down merely
    // tells these two apart.
    for (std::uint64_t kb : {std::uint64_t(40 * 1024), std::uint64_t(1440)}) {
        SCOPED_TRACE(kb);
        std::string img = image("made" + std::to_string(kb) + ".img", kb);
        std::string name = "/made" + std::to_string(kb);
        ASSERT_EQ(ios::dosFatMkfs(name.c_str(), device(img)), OK);
        EXPECT_EQ(fsck(img), "");
        std::string info = run("file -b " + img);
        EXPECT_NE(info.find(kb > 4096 ? "FAT (16 bit)" : "FAT (12 bit)"), std::string::npos) << info;

        ASSERT_EQ(ios::mkdir((name + "/fonts").c_str()), OK);
        ASSERT_EQ(ios::mkdir((name + "/fonts/Type 1 Fonts").c_str()), OK);
        EXPECT_EQ(ios::mkdir((name + "/fonts").c_str()), ERROR);
        // The modulus keeps the file below half of the volume. For both sizes it changes nothing:
        // 1440 * 512 is 737280, so 300000 bytes are written.
        ASSERT_TRUE(writeAll(name + "/vzt5.st", pattern(300000 % (kb * 512), 4)));
        ASSERT_TRUE(writeAll(name + "/fonts/Type 1 Fonts/Times Roman Bold.pfa", pattern(9000, 5)));
        ASSERT_TRUE(writeAll(name + "/fonts/readme", "hello"));
        for (int i = 0; i < 40; ++i) // enough names to grow the directory past a cluster
            ASSERT_TRUE(writeAll(name + "/fonts/a rather long name number " + std::to_string(i), pattern(10, i)));
        // Appending, seeking past the end, truncating, renaming, deleting.
        int fd = ios::open((name + "/fonts/readme").c_str(), ios::WRONLY | ios::APPEND, 0);
        ASSERT_NE(fd, ERROR);
        EXPECT_EQ(ios::write(fd, " world", 6), 6);
        ios::close(fd);
        fd = ios::open((name + "/gap").c_str(), ios::RDWR | ios::CREAT, 0644);
        // The write after this seek makes the file 5001 bytes long, and the truncation to 4000
        // cuts the "x" off again. What remains is purely the skipped range, which must read as
        // 4000 zero bytes.
        ASSERT_EQ(ios::lseek(fd, 5000, 0), 5000);
        EXPECT_EQ(ios::write(fd, "x", 1), 1);
        EXPECT_EQ(ios::ioctl(fd, ios::FIOTRUNC, 4000), OK);
        ios::close(fd);
        EXPECT_EQ(ios::rename((name + "/fonts/a rather long name number 3").c_str(), (name + "/moved up").c_str()), OK);
        // A rename onto an existing name must fail and leave both files as they were; their
        // contents are compared below.
        EXPECT_EQ(ios::rename((name + "/fonts/readme").c_str(), (name + "/vzt5.st").c_str()), ERROR);
        EXPECT_EQ(ios::unlink((name + "/fonts/a rather long name number 7").c_str()), OK);
        EXPECT_EQ(ios::rmdir((name + "/fonts").c_str()), ERROR);
        EXPECT_EQ(errnoGet(), ios::S_dosFsLib_DIR_NOT_EMPTY);
        std::int64_t freeBytes = 0;
        fd = ios::open((name + "/").c_str(), ios::RDONLY, 0);
        // The ioctl argument is an integer, so the address of the 64-bit result is passed through
        // intptr_t.
        ASSERT_EQ(ios::ioctl(fd, ios::FIONFREE, reinterpret_cast<std::intptr_t>(&freeBytes)), OK);
        ios::close(fd);
        EXPECT_GT(freeBytes, 0);
        EXPECT_LT(freeBytes, std::int64_t(kb) * 1024);

        // The checker and mtools read the host image directly while the volume is still mounted,
        // so the driver's changes must have reached the device by now.
        EXPECT_EQ(fsck(img), "");
        std::string out = dir_ + "/out" + std::to_string(kb);
        std::filesystem::create_directories(out);
        EXPECT_EQ(run("mcopy -s -n -m -i " + img + " ::* " + out), "");
        EXPECT_EQ(slurp(out + "/vzt5.st"), pattern(300000 % (kb * 512), 4));
        EXPECT_EQ(slurp(out + "/fonts/Type 1 Fonts/Times Roman Bold.pfa"), pattern(9000, 5));
        EXPECT_EQ(slurp(out + "/fonts/readme"), "hello world");
        EXPECT_EQ(slurp(out + "/gap"), std::string(4000, '\0'));
        EXPECT_EQ(slurp(out + "/moved up"), pattern(10, 3));
        EXPECT_FALSE(std::filesystem::exists(out + "/fonts/a rather long name number 7"));
        EXPECT_TRUE(std::filesystem::exists(out + "/fonts/a rather long name number 39"));
        // The clock's date is the files' date.
        std::string listing = run("mdir -i " + img + " ::");
        EXPECT_NE(listing.find("2021-07-14"), std::string::npos) << listing;
    }
}

TEST_F(DosFat, DamagedVolumesEndInErrorsNotHangs)
{
    std::string img = image("bad.img", 2048);
    ASSERT_EQ(run("mkfs.fat -C -F 12 " + dir_ + "/ok.img 1024 >/dev/null"), "");
    std::filesystem::copy_file(dir_ + "/ok.img", img, std::filesystem::copy_options::overwrite_existing);
    std::string src = dir_ + "/f";
    std::ofstream(src, std::ios::binary) << pattern(20000, 9);
    // First file on a fresh volume, so its chain starts at cluster 2; the patch of the FAT below
    // relies on that.
    ASSERT_EQ(run("mcopy -i " + img + " " + src + " ::loop.bin"), "");
    ASSERT_EQ(run("mcopy -i " + img + " " + src + " ::fine.bin"), "");
    // Opened after the copy, which shrank the image to 1024 KB, so the device has 2048 sectors.
    BlkDev* blk = device(img);
    ASSERT_EQ(ios::dosFatDevCreate("/bad", blk), OK);
    ios::Stat st;
    ASSERT_EQ(ios::stat("/bad/loop.bin", &st), OK);
    // Drops the mounted volume before the image changes underneath it; the next dosFatDevCreate
    // then reads the altered FAT.
    ios::iosInit(20, 50);

    // The file's second cluster points back at its first: a loop.
    {
        // The inner block closes the stream, which flushes the patch to the image before the
        // volume is created again.
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        unsigned char fat[6];
        // A FAT12 entry takes one and a half bytes, so entries 2 and 3 share bytes 3 to 5 of the
        // FAT, which follows the single boot sector.
        f.seekg(512 + 3); // FAT entries 2 and 3
        f.read(reinterpret_cast<char*>(fat), 3);
        // Entry 3 (odd): high 12 bits of bytes 1..2 of the pair; point it at cluster 2.
        fat[1] = static_cast<unsigned char>((fat[1] & 0x0F) | 0x20);
        // A chain 2, 3, 4 is stored as 03 40 00 and becomes 03 20 00: entry 3 now reads 0x002. The
        // low half of the middle byte belongs to entry 2 and is kept.
        fat[2] = 0x00;
        f.seekp(512 + 3);
        f.write(reinterpret_cast<char*>(fat), 3);
    }
    ASSERT_EQ(ios::dosFatDevCreate("/bad", blk), OK);
    EXPECT_EQ(readAll("/bad/loop.bin"), "<read error>");
    EXPECT_EQ(readAll("/bad/fine.bin"), pattern(20000, 9));
    // Opening and seeking still work, as the size of 20000 comes from the directory entry.
    // Appending has to follow the chain to its end and meets the loop.
    int fd = ios::open("/bad/loop.bin", ios::WRONLY, 0);
    ASSERT_NE(fd, ERROR);
    EXPECT_EQ(ios::lseek(fd, 0, 2), 20000);
    EXPECT_EQ(ios::write(fd, "more", 4), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrIO);
    ios::close(fd);
    ios::iosInit(20, 50);

    // Boot sectors that are no FAT12 or FAT16 volume: no volume, a reason.
    struct Damage {
        // Byte offset in the boot sector, the value put there, and a piece of the text that the
        // refusal must contain.
        int offset;
        unsigned char value;
        const char* reason;
    } damages[] = {{11, 0, "bytes per sector"}, {13, 3, "sectors per cluster"}, {22, 0, "FAT32"},
                   {17, 0, "root directory"}, {19, 0xFF, "sectors on a device"}};
    for (const Damage& d : damages) {
        // Each round starts from the good image, so a single field is wrong at a time. The file is
        // overwritten in place, and blk keeps its open descriptor.
        std::filesystem::copy_file(dir_ + "/ok.img", img, std::filesystem::copy_options::overwrite_existing);
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(d.offset);
        f.put(char(d.value));
        // These fields are two bytes wide and get the value twice: at 19 the sector count becomes
        // 0xFFFF, or 65535 on a device of 2048. Offset 13 is a one-byte field, where a second byte
        // would damage its neighbour.
        if (d.offset == 19 || d.offset == 11 || d.offset == 22 || d.offset == 17)
            f.put(char(d.value));
        // Flushes the change before the driver reads the boot sector through its own descriptor.
        f.close();
        std::string why;
        EXPECT_EQ(ios::dosFatDevCreate("/bad", blk, &why), ERROR) << d.reason;
        EXPECT_NE(why.find(d.reason), std::string::npos) << why;
    }
    ASSERT_EQ(run("mkfs.fat -C -F 32 " + dir_ + "/f32.img 40000 >/dev/null"), "");
    std::string why;
    EXPECT_EQ(ios::dosFatDevCreate("/f32", device(dir_ + "/f32.img"), &why), ERROR);
    EXPECT_NE(why.find("FAT32"), std::string::npos) << why;
}

TEST_F(DosFat, FilesOfAVolumeTakenAwayFailWithoutTouchingTheDevice)
{
    std::string img = image("gone.img", 2048);
    FileBlk* blk = static_cast<FileBlk*>(device(img));
    ASSERT_EQ(ios::dosFatMkfs("/gone", blk), OK);
    ASSERT_TRUE(writeAll("/gone/file", "contents"));
    int fd = ios::open("/gone/file", ios::RDWR, 0);
    ASSERT_NE(fd, ERROR);
    ios::DevHeader* dev = ios::iosDevFind("/gone", nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(ios::dosFatDevDelete(dev), OK);
    // Taken after the volume is deleted, so reads made by the deletion itself do not count.
    long reads = blk->reads;
    char buf[8];
    EXPECT_EQ(ios::read(fd, buf, 8), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrNoDev);
    EXPECT_EQ(ios::write(fd, "x", 1), ERROR);
    // Closing must succeed although the volume is gone, so that the descriptor can still be given
    // back.
    EXPECT_EQ(ios::close(fd), OK);
    EXPECT_EQ(ios::open("/gone/file", ios::RDONLY, 0), ERROR);
    EXPECT_EQ(blk->reads, reads);
}

} // namespace
} // namespace dosFatTest
