// What a job's small files cost on a disk of a set size that already holds
// many files: files of 4 KB made through the interpreter's OS layer (made,
// written in four writes, closed, as a job's file stream does), on a fresh
// disk and on one that holds 20,000 files.  Printed as files made a second
// on each and the ratio of the two.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "interp/os/diskBudget.h"
#include "interp/os/osLayer.h"
#include "platform/ios.h"
#include "platform/kernel.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A disk folder holding `files` files of 1 KB in folders of 200.
fs::path layDisk(const fs::path& root, const char* name, int files)
{
    fs::path disk = root / name;
    fs::create_directories(disk / "job");
    const std::string text(1024, 'o');
    for (int i = 0; i < files; ++i) {
        fs::path folder = disk / "old" / std::to_string(i / 200);
        if (i % 200 == 0)
            fs::create_directories(folder);
        std::ofstream(folder / std::to_string(i)) << text;
    }
    return disk;
}

// Files made a second: `count` files of 4 KB on the disk in `folder` (a
// 4 GB disk), as a job makes them.
double filesPerSecond(const fs::path& folder, int count)
{
    ios::iosInit();
    if (ios::dosFsDevCreate("/scsi0", folder.string(), 4ull << 30) != OK || set_resource_path("/scsi0/job/") != 0 ||
        S_ForceBrainAvailUpdate() != 0) {
        std::fprintf(stderr, "the disk in %s cannot be used\n", folder.c_str());
        std::exit(1);
    }
    const std::string quarter(1024, 'n');
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::string name = "f" + std::to_string(i);
        int fd = os_creat(name.c_str(), 0666);
        for (int k = 0; fd >= 0 && k < 4; ++k)
            if (os_write(fd, quarter.data(), int(quarter.size())) != int(quarter.size()))
                fd = (os_close(fd), -1);
        if (fd < 0 || os_close(fd) != 0) {
            std::fprintf(stderr, "file %d could not be made (error %d)\n", i, errnoGet());
            std::exit(1);
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return count / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 300;
    int many = argc > 2 ? std::atoi(argv[2]) : 20000;
    fs::path root = fs::temp_directory_path() / ("vzt-diskroom-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::path fresh = layDisk(root, "fresh", 0);
    fs::path full = layDisk(root, "full", many);
    kernelInit(ClockMode::Host, "job", 100);
    double onFresh = filesPerSecond(fresh, count);
    double onFull = filesPerSecond(full, count);
    kernelLeave();
    fs::remove_all(root);
    std::printf("fresh disk:        %10.0f files of 4 KB made a second\n", onFresh);
    std::printf("disk of %5d files: %9.0f files of 4 KB made a second\n", many, onFull);
    std::printf("fresh / full:      %10.2f\n", onFresh / onFull);
    return 0;
}
