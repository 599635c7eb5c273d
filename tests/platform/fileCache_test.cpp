/*
 * Drives a write-gathering file cache over a device held in memory, to see which writes reach the
 * disk and when. The spy callbacks are installed as the driver of /spy, the cached calls act on
 * fd_, and the size of each write that arrives is kept in spy.writes. The tests compare that list
 * and the final bytes with what clusters of 4096 bytes should give, and set spy.failAfter to make
 * the disk run full.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fileCache.h"
#include "platform/ios.h"
#include "support/kernelFixture.h"

namespace fileCacheTest {
namespace {

// A device that keeps one file in memory and records every write that
// reaches it, the way the disk would see them.
struct SpyFile {
    std::string data;
    long pos = 0;
    std::vector<int> writes;
    int failAfter = -1; // bytes the "disk" still takes; -1 without limit
};
// The callbacks ignore their handle and share this one file; SetUp renews it for each test.
SpyFile spy;

ios::FileHandle spyOpen(ios::DevHeader*, const char*, int flags, int)
{
    if (flags & ios::TRUNC)
        spy.data.clear();
    spy.pos = 0;
    spy.writes.clear();
    return 1;
}
int spyClose(ios::FileHandle) { return OK; }
int spyRead(ios::FileHandle, char* buffer, int count)
{
    int n = static_cast<int>(std::min<long>(count, static_cast<long>(spy.data.size()) - spy.pos));
    if (n < 0)
        n = 0;
    spy.data.copy(buffer, n, spy.pos);
    spy.pos += n;
    return n;
}
int spyWrite(ios::FileHandle, const char* buffer, int count)
{
    // A limit of 0 refuses the write, and a positive one cuts it short. With 100 left, a write of
    // 4096 stores and returns 100, and the next one fails with kErrNoSpc.
    if (spy.failAfter == 0) {
        errnoSet(ios::kErrNoSpc);
        return ERROR;
    }
    if (spy.failAfter > 0 && count > spy.failAfter)
        count = spy.failAfter;
    if (spy.failAfter > 0)
        spy.failAfter -= count;
    spy.writes.push_back(count);
    if (spy.data.size() < static_cast<std::size_t>(spy.pos + count))
        spy.data.resize(spy.pos + count);
    spy.data.replace(spy.pos, count, buffer, count);
    spy.pos += count;
    return count;
}
int spyIoctl(ios::FileHandle, int request, std::intptr_t arg)
{
    switch (request) {
    case ios::FIOSEEK: spy.pos = static_cast<long>(arg); return OK;
    case ios::FIOWHERE: return static_cast<int>(spy.pos);
    case ios::FIOFSTATGET: reinterpret_cast<ios::Stat*>(arg)->size = static_cast<long>(spy.data.size()); return OK;
    default: errnoSet(ios::kErrNotSup); return ERROR;
    }
}

class FileCacheTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        folder_ = std::filesystem::temp_directory_path() / ("vzt-fc-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        ios::iosInit();
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", folder_.string()), OK);
        ios::DriverProcs p;
        p.open = spyOpen;
        p.close = spyClose;
        p.read = spyRead;
        p.write = spyWrite;
        p.ioctl = spyIoctl;
        int drv = ios::iosDrvInstall(p);
        ASSERT_NE(drv, ERROR);
        ASSERT_EQ(ios::iosDevAdd(&spyDev_, "/spy", drv), OK);
        spy = SpyFile{};
        fd_ = ios::open("/spy/list", ios::RDWR | ios::CREAT | ios::TRUNC, 0666);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(getFdClusterSize(), 4096);
        ASSERT_EQ(openFdCache(fd_), 0);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder_);
        KernelTest::TearDown();
    }

    // The letters repeat every 23, and 4096 = 23 * 178 + 2, so bytes that land one cluster off do
    // not match.
    static std::string pattern(int from, int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>('a' + (from + i) % 23);
        return s;
    }

    std::filesystem::path folder_;
    ios::DevHeader spyDev_;
    int fd_ = -1;
};

} // namespace

TEST_F(FileCacheTest, SmallWritesBecomeWholeClusters)
{
    // Forty pieces make 4000 bytes; the 41st brings 4100, so a cluster of 4096 goes out and 4
    // bytes stay. In all 10000 = 2 * 4096 + 1808, and the 1808 wait for the close.
    std::string all;
    for (int i = 0; i < 100; ++i) {
        std::string piece = pattern(i * 100, 100);
        all += piece;
        EXPECT_EQ(writeFdCache(fd_, piece.data(), 100), 100);
        if (i == 39) {
            EXPECT_TRUE(spy.writes.empty()); // the first 40 are gathered
        }
        if (i == 40) {
            EXPECT_EQ(spy.writes, std::vector<int>{4096});
        }
    }
    EXPECT_EQ(spy.writes, (std::vector<int>{4096, 4096}));
    // The position includes the 1808 bytes still in memory, and a seek to where the file already
    // stands does not flush them.
    EXPECT_EQ(seekFdCache(fd_, 0, 1), 10000);
    EXPECT_EQ(seekFdCache(fd_, 10000, 0), 10000);
    EXPECT_EQ(spy.writes.size(), 2u); // asking where we are costs nothing
    EXPECT_EQ(closeFdCache(fd_), 0);
    EXPECT_EQ(spy.writes, (std::vector<int>{4096, 4096, 1808}));
    EXPECT_EQ(spy.data, all);
}

TEST_F(FileCacheTest, LargeWritesGoStraightThroughAndReadsSeeEverything)
{
    std::string big = pattern(0, 10000);
    EXPECT_EQ(writeFdCache(fd_, big.data(), 10000), 10000);
    EXPECT_EQ(spy.writes, std::vector<int>{8192});
    // A read flushes what is pending first, so it sees all that was written.
    EXPECT_EQ(seekFdCache(fd_, 0, 0), 0);
    // Here the seek to another place has already sent the pending bytes out, before the read
    // begins.
    EXPECT_EQ(spy.writes, (std::vector<int>{8192, 1808}));
    std::string back(10000, '\0');
    EXPECT_EQ(readFdCache(fd_, back.data(), 10000), 10000);
    EXPECT_EQ(back, big);
    EXPECT_EQ(seekFdCache(fd_, 0, 1), 10000);
    EXPECT_EQ(closeFdCache(fd_), 0);
}

TEST_F(FileCacheTest, WritesInsideAClusterCompleteItFirst)
{
    std::string base = pattern(0, 9000);
    spy.data = base;
    // 5000 lies 904 bytes into the second cluster, which ends at 8192. After the first 100 bytes
    // 8192 - 5100 = 3092 are free, so the last 8 of the 3100 open the next cluster.
    EXPECT_EQ(seekFdCache(fd_, 5000, 0), 5000);
    std::string a = pattern(500, 100), b = pattern(900, 3100);
    EXPECT_EQ(writeFdCache(fd_, a.data(), 100), 100);
    EXPECT_TRUE(spy.writes.empty());
    EXPECT_EQ(seekFdCache(fd_, 0, 1), 5100);
    EXPECT_EQ(writeFdCache(fd_, b.data(), 3100), 3100);
    // 3092 bytes complete the cluster; the 3192 from offset 904 go out as one.
    EXPECT_EQ(spy.writes, std::vector<int>{3192});
    EXPECT_EQ(seekFdCache(fd_, 0, 1), 8200);
    EXPECT_EQ(closeFdCache(fd_), 0);
    EXPECT_EQ(spy.writes, (std::vector<int>{3192, 8}));
    // Outside 5000 to 8199 the bytes must still be those of base, since just the changed part of a
    // cluster is written.
    std::string expected = base;
    expected.replace(5000, 100, a);
    expected.replace(5100, 3100, b);
    EXPECT_EQ(spy.data, expected);
}

TEST_F(FileCacheTest, AFailedDiskWriteIsReportedAndNothingIsDroppedQuietly)
{
    std::string piece = pattern(0, 3000);
    EXPECT_EQ(writeFdCache(fd_, piece.data(), 3000), 3000); // gathered
    spy.failAfter = 0;                                      // the disk is full
    // 1096 bytes of this piece fill the cluster before its write fails. They stay in it although
    // the call returns -1, so the later flush writes 3000 + 1096 = 4096 bytes; the other 1904 are
    // not taken.
    EXPECT_EQ(writeFdCache(fd_, piece.data(), 3000), -1);
    EXPECT_EQ(flushData(fd_), -1);
    spy.failAfter = -1; // room again: the pending cluster still goes out
    EXPECT_EQ(flushData(fd_), 0);
    EXPECT_EQ(spy.data, piece + piece.substr(0, 1096));

    std::string more = pattern(7, 10);
    EXPECT_EQ(writeFdCache(fd_, more.data(), 10), 10);
    spy.failAfter = 0;
    EXPECT_EQ(closeFdCache(fd_), -1); // the close could not write it all
}

TEST_F(FileCacheTest, DescriptorsOutsideTheTable)
{
    // openFdCache() and flushData() refuse a descriptor outside the table, while writeFdCache()
    // passes it on to the device layer, where 60 is not open, hence the -1.
    EXPECT_EQ(openFdCache(50), -1);
    EXPECT_EQ(openFdCache(-1), -1);
    EXPECT_EQ(flushData(50), -1);
    // Unattached descriptors are served directly.
    EXPECT_EQ(writeFdCache(60, "x", 1), -1);
    EXPECT_EQ(closeFdCache(fd_), 0);
}

} // namespace fileCacheTest
