#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/ios.h"
#include "support/kernelFixture.h"
#include "support/stepClock.h"

namespace fs = std::filesystem;

namespace iosTest {
namespace {

class Ios : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        char tmpl[] = "/tmp/vzt-ios-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ios::iosInit(20, 50);
        ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/disk"), OK);
    }
    void TearDown() override
    {
        ios::iosInit(20, 50);
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(root_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
        KernelTest::TearDown();
    }

    int writeFile(const char* name, const std::string& text)
    {
        int fd = ios::open(name, ios::WRONLY | ios::CREAT | ios::TRUNC);
        if (fd == ERROR)
            return ERROR;
        int n = ios::write(fd, text.data(), static_cast<int>(text.size()));
        ios::close(fd);
        return n;
    }

    std::string readFile(const char* name)
    {
        int fd = ios::open(name, ios::RDONLY);
        if (fd == ERROR)
            return "<error>";
        std::string out;
        char buf[7];
        int n;
        while ((n = ios::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        ios::close(fd);
        return out;
    }

    // The room left on the disk "/scsi0/", as a job asks it.
    static std::int64_t roomLeft()
    {
        int fd = ios::open("/scsi0/", ios::RDONLY);
        std::int64_t free = -1;
        ios::ioctl(fd, ios::FIONFREE, reinterpret_cast<std::intptr_t>(&free));
        ios::close(fd);
        return free;
    }

    std::string root_;
};

TEST_F(Ios, WriteReadAppendSeekAndTruncate)
{
    ASSERT_EQ(writeFile("/scsi0/a.txt", "hello world"), 11);
    EXPECT_EQ(readFile("/scsi0/a.txt"), "hello world");
    EXPECT_TRUE(fs::exists(root_ + "/disk/a.txt"));

    int fd = ios::open("/scsi0/a.txt", ios::RDWR | ios::APPEND);
    ASSERT_NE(fd, ERROR);
    EXPECT_EQ(ios::write(fd, "!", 1), 1);
    EXPECT_EQ(ios::lseek(fd, 6, 0), 6);
    int avail = 0;
    EXPECT_EQ(ios::ioctl(fd, ios::FIONREAD, reinterpret_cast<std::intptr_t>(&avail)), OK);
    EXPECT_EQ(avail, 6);
    char buf[8] = {};
    EXPECT_EQ(ios::read(fd, buf, 5), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(ios::lseek(fd, -1, 2), 11);
    EXPECT_EQ(ios::ioctl(fd, ios::FIOTRUNC, 5), OK);
    ios::Stat st;
    EXPECT_EQ(ios::fstat(fd, &st), OK);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.mode & ios::S_IFMT_, ios::S_IFREG_);
    EXPECT_EQ(ios::close(fd), OK);
    EXPECT_EQ(ios::close(fd), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrBadF);
}

TEST_F(Ios, RelativeNamesGoToTheDefaultPath)
{
    ASSERT_EQ(writeFile("rel.txt", "x"), 1);
    EXPECT_EQ(readFile("/scsi0/rel.txt"), "x");
}

TEST_F(Ios, ErrorNumbersAreTheClassicOnes)
{
    struct Case {
        const char* what;
        int (*call)();
        int err;
    };
    ASSERT_EQ(ios::mkdir("/scsi0/dir"), OK);
    ASSERT_EQ(writeFile("/scsi0/ro", "r"), 1);
    int fd = ios::open("/scsi0/ro", ios::RDONLY);
    ASSERT_EQ(ios::ioctl(fd, ios::FIOATTRIBSET, ios::DOS_ATTR_RDONLY), OK);
    ios::close(fd);

    const Case cases[] = {
        {"missing file", [] { return ios::open("/scsi0/nope", ios::RDONLY); }, ios::kErrNoEnt},
        {"bad descriptor", [] { return ios::read(40, nullptr, 1); }, ios::kErrBadF},
        {"dotdot escape", [] { return ios::open("/scsi0/../x", ios::RDONLY); }, ios::kErrAcces},
        {"nested escape", [] { return ios::open("/scsi0/dir/../../x", ios::RDONLY); }, ios::kErrAcces},
        {"drive name", [] { return ios::open("/scsi0/C:x", ios::RDONLY); }, ios::kErrAcces},
        {"exclusive create", [] { return ios::open("/scsi0/ro", ios::RDWR | ios::CREAT | ios::EXCL); }, ios::kErrExist},
        {"mkdir existing", [] { return ios::mkdir("/scsi0/dir"); }, ios::kErrExist},
        {"directory for writing", [] { return ios::open("/scsi0/dir", ios::WRONLY); }, ios::kErrIsDir},
        {"read-only for writing", [] { return ios::open("/scsi0/ro", ios::WRONLY); }, ios::kErrROFS},
        {"read-only delete", [] { return ios::unlink("/scsi0/ro"); }, ios::kErrROFS},
        {"no such device", [] { return ios::open("/nodev0/x", ios::RDONLY); }, ios::kErrNoEnt},
    };
    for (const Case& c : cases) {
        errnoSet(0);
        EXPECT_EQ(c.call(), ERROR) << c.what;
        EXPECT_EQ(errnoGet(), c.err) << c.what;
    }
    EXPECT_FALSE(fs::exists(root_ + "/x"));
}

TEST_F(Ios, FileTableHoldsFiftyFiles)
{
    ASSERT_EQ(writeFile("/scsi0/f", "f"), 1);
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) {
        int fd = ios::open("/scsi0/f", ios::RDONLY);
        ASSERT_NE(fd, ERROR) << i;
        fds.push_back(fd);
    }
    EXPECT_EQ(ios::open("/scsi0/f", ios::RDONLY), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrMFile);
    ios::close(fds.back());
    EXPECT_NE(ios::open("/scsi0/f", ios::RDONLY), ERROR);
}

TEST_F(Ios, DirectoriesRenameAndDelete)
{
    ASSERT_EQ(ios::mkdir("/scsi0/d"), OK);
    ASSERT_EQ(writeFile("/scsi0/d/one", "1"), 1);
    ASSERT_EQ(writeFile("/scsi0/d/two", "22"), 2);
    int dir = ios::opendir("/scsi0/d");
    ASSERT_NE(dir, ERROR);
    std::set<std::string> names;
    ios::DirEntry e;
    while (ios::readdir(dir, &e))
        names.insert(e.name);
    ios::closedir(dir);
    EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));

    EXPECT_EQ(ios::rmdir("/scsi0/d"), ERROR);
    EXPECT_EQ(errnoGet(), ios::S_dosFsLib_DIR_NOT_EMPTY);
    EXPECT_EQ(ios::rename("/scsi0/d/one", "/scsi0/d/two"), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrExist);
    EXPECT_EQ(ios::rename("/scsi0/d/one", "/scsi0/d/three"), OK);
    EXPECT_EQ(readFile("/scsi0/d/three"), "1");
    EXPECT_EQ(ios::rename("/scsi0/d/three", "/scsi0/../three"), ERROR);
    ios::Stat st;
    EXPECT_EQ(ios::stat("/scsi0/d", &st), OK);
    EXPECT_EQ(st.mode & ios::S_IFMT_, ios::S_IFDIR_);
    EXPECT_EQ(ios::unlink("/scsi0/d/three"), OK);
    EXPECT_EQ(ios::unlink("/scsi0/d/two"), OK);
    EXPECT_EQ(ios::rmdir("/scsi0/d"), OK);
    EXPECT_EQ(ios::stat("/scsi0/d", &st), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrNoEnt);
}

TEST_F(Ios, VolumeConfigurationAndCapacity)
{
    ios::iosInit(20, 50);
    ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/small", 8192), OK);
    const char* tail = nullptr;
    ios::DevHeader* dev = ios::iosDevFind("/scsi0/x", &tail);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(tail, "/x");
    ios::DosVolConfig cfg;
    ASSERT_EQ(ios::dosFsConfigGet(dev, &cfg), OK);
    EXPECT_EQ(cfg.bytesPerSec, 512);
    EXPECT_EQ(cfg.nSectors, 16u);
    EXPECT_EQ(writeFile("/scsi0/a", std::string(6000, 'a')), 6000);
    int fd = ios::open("/scsi0/b", ios::WRONLY | ios::CREAT);
    std::int64_t free = 0;
    ASSERT_EQ(ios::ioctl(fd, ios::FIONFREE, reinterpret_cast<std::intptr_t>(&free)), OK);
    EXPECT_EQ(free, 8192 - 6000);
    std::string more(4000, 'b');
    EXPECT_EQ(ios::write(fd, more.data(), 4000), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
    ios::close(fd);
}

// On a disk of a set size the room left is kept as files grow (by writes,
// appends, writes past the end and a longer length), shrink (a shorter
// length, opening with truncation), are renamed and are deleted, open or
// not: after each step it is the size less what a fresh walk of the folder
// finds, and the disk counts the same when added again.
TEST_F(Ios, RoomLeftFollowsEveryChangeOfAFile)
{
    ios::iosInit(20, 50);
    const std::uint64_t size = 1 << 20;
    fs::create_directories(root_ + "/sized/old");
    { std::ofstream(root_ + "/sized/old/kept") << std::string(3000, 'k'); }
    ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/sized", size), OK);
    auto walked = [&] {
        std::uint64_t used = 0;
        for (auto& e : fs::recursive_directory_iterator(root_ + "/sized"))
            if (e.is_regular_file())
                used += e.file_size();
        return used;
    };
    auto same = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(roomLeft(), static_cast<std::int64_t>(size - walked()));
    };
    same("added");
    const std::string block(5000, 'x');
    int a = ios::open("/scsi0/a", ios::RDWR | ios::CREAT);
    ASSERT_EQ(ios::write(a, block.data(), 5000), 5000);
    same("written");
    ASSERT_EQ(ios::lseek(a, 1000, 0), 1000);
    ASSERT_EQ(ios::write(a, block.data(), 100), 100);
    same("overwritten inside");
    ASSERT_EQ(ios::lseek(a, 9000, 0), 9000);
    ASSERT_EQ(ios::write(a, block.data(), 10), 10);
    same("written past the end");
    ASSERT_EQ(ios::ioctl(a, ios::FIOTRUNC, 20000), OK);
    same("made longer");
    ASSERT_EQ(ios::ioctl(a, ios::FIOTRUNC, 700), OK);
    same("made shorter");
    int b = ios::open("/scsi0/old/b", ios::WRONLY | ios::CREAT | ios::APPEND);
    ASSERT_EQ(ios::write(b, block.data(), 5000), 5000);
    ASSERT_EQ(ios::lseek(b, 0, 0), 0);
    ASSERT_EQ(ios::write(b, block.data(), 300), 300);
    ios::close(b);
    same("appended");
    ASSERT_EQ(ios::rename("/scsi0/old/b", "/scsi0/b2"), OK);
    ASSERT_EQ(ios::rename("/scsi0/old", "/scsi0/older"), OK);
    same("renamed");
    b = ios::open("/scsi0/b2", ios::WRONLY | ios::TRUNC);
    ASSERT_EQ(ios::write(b, block.data(), 40), 40);
    ios::close(b);
    same("truncated on opening");
    // A file deleted while open holds its bytes, those written after the
    // deletion too, until it is closed.
    ASSERT_EQ(ios::unlink("/scsi0/a"), OK);
    EXPECT_EQ(roomLeft(), static_cast<std::int64_t>(size - walked()) - 700) << "deleted while open";
    ASSERT_EQ(ios::write(a, block.data(), 5000), 5000);
    EXPECT_EQ(roomLeft(), static_cast<std::int64_t>(size - walked()) - 9010 - 5000)
        << "written after its deletion";
    ios::close(a);
    same("closed after its deletion");
    ASSERT_EQ(ios::unlink("/scsi0/older/kept"), OK);
    same("deleted");
    // A write that would pass the size is refused and changes nothing.
    int c = ios::open("/scsi0/c", ios::WRONLY | ios::CREAT);
    std::string large(size, 'c');
    EXPECT_EQ(ios::write(c, large.data(), static_cast<int>(large.size())), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
    EXPECT_EQ(ios::ioctl(c, ios::FIOTRUNC, static_cast<std::intptr_t>(size + 1)), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
    ASSERT_EQ(ios::write(c, large.data(), static_cast<int>(size * 6 / 10)), static_cast<int>(size * 6 / 10));
    ios::close(c);
    // Appending writes at the end, wherever the file's position is.
    c = ios::open("/scsi0/c", ios::WRONLY | ios::APPEND);
    EXPECT_EQ(ios::write(c, large.data(), static_cast<int>(size / 2)), ERROR);
    EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
    ios::close(c);
    same("refused");
    const std::int64_t before = roomLeft();
    ios::iosInit(20, 50);
    ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/sized", size), OK);
    EXPECT_EQ(roomLeft(), before);
}

// Files deleted while open do not take a disk of a set size past its size:
// three files, each deleted once open, written in turn until the disk
// refuses, hold no more than the room there was; their bytes come back
// when the last descriptor on each is closed, not at the first.
TEST_F(Ios, FilesDeletedWhileOpenStayWithinTheDisksSize)
{
    ios::iosInit(20, 50);
    const std::uint64_t size = 1 << 20;
    fs::create_directories(root_ + "/sized");
    { std::ofstream(root_ + "/sized/kept") << std::string(200000, 'k'); }
    ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/sized", size), OK);
    const std::int64_t room = roomLeft();
    ASSERT_EQ(room, static_cast<std::int64_t>(size) - 200000);
    int files[3];
    int again = ERROR; // a second descriptor on the first file
    for (int i = 0; i < 3; ++i) {
        const std::string name = "/scsi0/gone" + std::to_string(i);
        files[i] = ios::open(name.c_str(), ios::RDWR | ios::CREAT);
        ASSERT_NE(files[i], ERROR);
        if (i == 0) {
            again = ios::open(name.c_str(), ios::RDONLY);
            ASSERT_NE(again, ERROR);
        }
        ASSERT_EQ(ios::unlink(name.c_str()), OK);
    }
    const std::string block(10000, 'w');
    std::int64_t written = 0;
    for (bool refused = false; !refused;) {
        for (int fd : files) {
            const int n = ios::write(fd, block.data(), static_cast<int>(block.size()));
            if (n == ERROR) {
                EXPECT_EQ(errnoGet(), ios::kErrNoSpc);
                refused = true;
                break;
            }
            written += n;
            ASSERT_LE(written, room) << "more written than the disk had room for";
        }
    }
    EXPECT_GT(written, room - static_cast<std::int64_t>(block.size()));
    EXPECT_EQ(roomLeft(), room - written);
    // Closing one of two descriptors on a file keeps its bytes.
    const std::int64_t first = ios::lseek(files[0], 0, 2);
    ios::close(files[0]);
    EXPECT_EQ(roomLeft(), room - written) << "one of two descriptors closed";
    ios::close(again);
    EXPECT_EQ(roomLeft(), room - written + first) << "the last descriptor closed";
    ios::close(files[1]);
    ios::close(files[2]);
    EXPECT_EQ(roomLeft(), room);
}

TEST_F(Ios, DriversInstallTheirOwnDevices)
{
    static std::string written;
    ios::DriverProcs p;
    p.open = [](ios::DevHeader*, const char* name, int, int) -> ios::FileHandle {
        return std::strcmp(name, "") == 0 ? 1 : ERROR;
    };
    p.write = [](ios::FileHandle, const char* b, int n) {
        written.append(b, static_cast<std::size_t>(n));
        return n;
    };
    int drv = ios::iosDrvInstall(p);
    ASSERT_NE(drv, ERROR);
    static ios::DevHeader dev;
    ASSERT_EQ(ios::iosDevAdd(&dev, "/cent0", drv), OK);
    EXPECT_EQ(ios::iosDevAdd(&dev, "/cent0", drv), ERROR);
    int fd = ios::open("/cent0", ios::WRONLY);
    ASSERT_NE(fd, ERROR);
    EXPECT_EQ(ios::write(fd, "abc", 3), 3);
    EXPECT_EQ(written, "abc");
    EXPECT_EQ(ios::read(fd, nullptr, 1), ERROR); // no read procedure
    EXPECT_EQ(ios::close(fd), OK);
    // "/cent0x" is not the device "/cent0".
    EXPECT_EQ(ios::iosDevFind("/cent0x", nullptr), nullptr);
}

// Ends a wait on a pipe that the test would otherwise never see end (a
// task that kept the processor while it waited, so the test could not go
// on): after minutes, a host thread opens the pipe and puts a line in it,
// and keeps it open until the test is over.
class PipeRescue {
public:
    explicit PipeRescue(std::string path)
        : thread_([this, path] {
              const HangGuard guard;
              std::unique_lock<std::mutex> lk(m_);
              while (!over_ && !guard.expired())
                  cv_.wait_for(lk, std::chrono::milliseconds(100));
              if (over_)
                  return;
              fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
              if (fd_ >= 0 && ::write(fd_, "rescued", 7) != 7)
                  std::perror("pipe rescue");
          })
    {
    }
    ~PipeRescue()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            over_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    PipeRescue(const PipeRescue&) = delete;
    PipeRescue& operator=(const PipeRescue&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool over_ = false;
    int fd_ = -1;
    std::thread thread_;
};

// The disk's files and folders answer at once, without leaving the
// processor; what is neither (a pipe put in the disk's folder) may keep a
// task waiting, and then the task waits on the host: it counts among the
// tasks away, and the others run meanwhile, a less urgent one too.
TEST_F(Ios, ATaskWaitingOnAPipeInTheDiskLetsTheOthersRun)
{
    const std::string pipe = root_ + "/disk/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    PipeRescue rescue(pipe);
    std::atomic<bool> opened{false}, readDone{false};
    std::string got; // read once readDone is seen
    taskSpawn("tReader", 60, 0, 0, [&] {
        int fd = ios::open("/scsi0/pipe", ios::RDONLY);
        opened = fd != ERROR;
        if (opened) {
            char buf[32];
            int n = ios::read(fd, buf, sizeof buf);
            if (n > 0)
                got.assign(buf, static_cast<std::size_t>(n));
            ios::close(fd);
        }
        readDone = true;
    });
    // No writer yet: the reader waits in its open.
    EXPECT_FALSE(opened);
    EXPECT_EQ(kernelTasksOnHost(), 1);
    int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(waitOnHostFor([&] { return bool(opened); }));
    // Nothing written yet: the reader waits in its read.
    EXPECT_FALSE(readDone);
    EXPECT_EQ(kernelTasksOnHost(), 1);
    bool otherRan = false;
    taskSpawn("tOther", 70, 0, 0, [&] { otherRan = true; });
    EXPECT_TRUE(otherRan) << "a less urgent task runs while the reader waits";
    EXPECT_FALSE(readDone);
    ASSERT_EQ(::write(writer, "bytes", 5), 5);
    EXPECT_TRUE(waitOnHostFor([&] { return bool(readDone); }));
    EXPECT_EQ(got, "bytes");
    EXPECT_EQ(kernelTasksOnHost(), 0);
    ::close(writer);
}

// On a disk of a set size too: a task writing into a pipe that nobody
// reads waits on the host holding nothing the others need, so that while
// it waits another task asks the room left and makes, writes and deletes a
// file.  Should the other task stop the processor instead, a host thread
// reads the pipe after minutes so that the test ends (and fails).
TEST_F(Ios, AWriterWaitingOnAPipeLetsTheOthersUseADiskOfASetSize)
{
    ios::iosInit(20, 50);
    fs::create_directories(root_ + "/sized");
    const std::string pipe = root_ + "/sized/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(ios::dosFsDevCreate("/scsi0", root_ + "/sized", 1 << 20), OK);
    const int far = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(far, 0);
    auto drain = [far] {
        char buf[65536];
        while (::read(far, buf, sizeof buf) > 0) {
        }
    };
    std::atomic<bool> written{false}, rescued{false};
    std::promise<void> over;
    std::thread rescue([&, ended = over.get_future()] {
        if (ended.wait_for(kHangGuardTime) == std::future_status::ready)
            return;
        // Reads the pipe until the writer closes it, its write done.
        rescued = true;
        pollfd p{far, POLLIN, 0};
        char buf[65536];
        while (::poll(&p, 1, -1) > 0 && ::read(far, buf, sizeof buf) != 0) {
        }
    });
    const std::string megabyte(1 << 20, 'p');
    int wrote = 0;
    taskSpawn("tWriter", 60, 0, 0, [&] {
        int fd = ios::open("/scsi0/pipe", ios::WRONLY);
        wrote = fd == ERROR ? ERROR : ios::write(fd, megabyte.data(), static_cast<int>(megabyte.size()));
        if (fd != ERROR)
            ios::close(fd);
        written = true;
    });
    // The writer is in its write once its first byte comes out of the pipe.
    ASSERT_TRUE(waitOnHostFor([far] {
        char first;
        return ::read(far, &first, 1) == 1;
    }));
    EXPECT_FALSE(written);
    EXPECT_EQ(kernelTasksOnHost(), 1);
    std::int64_t free = -1;
    int made = ERROR;
    SemId otherDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tOther", 70, 0, 0, [&] {
        free = roomLeft();
        made = writeFile("/scsi0/other", "made while the writer waits");
        ios::unlink("/scsi0/other");
        semGive(otherDone);
    });
    // Its disk calls may let this task run meanwhile, as the board's do.
    semTake(otherDone, WAIT_FOREVER);
    EXPECT_FALSE(rescued) << "the other task waited for the writer";
    EXPECT_EQ(free, 1 << 20);
    EXPECT_EQ(made, 27);
    EXPECT_FALSE(written);
    EXPECT_TRUE(waitOnHostFor([&] {
        drain();
        return bool(written);
    }));
    EXPECT_EQ(wrote, 1 << 20);
    over.set_value();
    rescue.join();
    ::close(far);
}

} // namespace
} // namespace iosTest
