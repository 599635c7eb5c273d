// A disk image as the DOS file system finds it on a block device: mounted
// (or refused with its reason), every directory walked and every file read
// through, then a file written, a directory made, a name renamed and one
// removed.  A damaged volume may only end a call in an error; nothing may
// touch a block outside the device, and the walk must end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "platform/dosFat.h"
#include "platform/ios.h"

namespace {

struct MemBlk : BlkDev {
    std::vector<std::uint8_t> bytes;
};

int memRd(BlkDev* d, std::uint32_t s, std::uint32_t n, unsigned char* p)
{
    auto* m = static_cast<MemBlk*>(d);
    fuzz::check(std::uint64_t(s) + n <= m->bd_nBlocks, "a read past the device");
    std::memcpy(p, m->bytes.data() + std::size_t(s) * 512, std::size_t(n) * 512);
    return OK;
}

int memWrt(BlkDev* d, std::uint32_t s, std::uint32_t n, const unsigned char* p)
{
    auto* m = static_cast<MemBlk*>(d);
    fuzz::check(std::uint64_t(s) + n <= m->bd_nBlocks, "a write past the device");
    std::memcpy(m->bytes.data() + std::size_t(s) * 512, p, std::size_t(n) * 512);
    return OK;
}

int walked = 0;

void walk(const std::string& dir, int depth)
{
    if (depth > 64 || walked > 2000)
        return;
    int fd = ios::opendir(dir.c_str());
    if (fd == ERROR)
        return;
    ios::DirEntry e;
    std::vector<std::string> names;
    while (ios::readdir(fd, &e) && names.size() < 500)
        names.push_back(e.name);
    ios::closedir(fd);
    for (const std::string& n : names) {
        ++walked;
        std::string path = dir + "/" + n;
        ios::Stat st;
        if (ios::stat(path.c_str(), &st) != OK)
            continue;
        if ((st.mode & ios::S_IFMT_) == ios::S_IFDIR_) {
            walk(path, depth + 1);
            continue;
        }
        int f = ios::open(path.c_str(), ios::RDONLY, 0);
        if (f == ERROR)
            continue;
        char buf[4096];
        long total = 0;
        int got;
        while ((got = ios::read(f, buf, sizeof buf)) > 0)
            total += got;
        fuzz::check(got == 0 || got == ERROR, "a read longer than asked");
        fuzz::check(total <= st.size, "more bytes than the file's size");
        ios::close(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    ios::iosInit(20, 50);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 512 || size > (1u << 20))
        return 0;
    // The device is as large as the boot sector says (up to 4 MB), so that
    // a seed need only hold a volume's used start; the rest reads as zeros.
    std::uint32_t total = std::uint32_t(data[19] | (data[20] << 8));
    if (total == 0)
        total = std::uint32_t(data[32] | (data[33] << 8) | (data[34] << 16)) | (std::uint32_t(data[35]) << 24);
    std::size_t device = std::max<std::size_t>((size + 511) / 512, std::min<std::uint32_t>(total, 8192)) * 512;
    MemBlk blk;
    blk.bytes.assign(data, data + size);
    blk.bytes.resize(device, 0);
    blk.bd_nBlocks = std::uint32_t(blk.bytes.size() / 512);
    blk.bd_blkRd = memRd;
    blk.bd_blkWrt = memWrt;
    ios::iosInit(20, 50);
    std::string why;
    if (ios::dosFatDevCreate("/vol", &blk, &why) == ERROR) {
        fuzz::check(!why.empty(), "a refused volume without its reason");
        return 0;
    }
    walked = 0;
    walk("/vol", 0);
    int fd = ios::open("/vol/new file.txt", ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
    if (fd != ERROR) {
        std::string text(3000, 'x');
        ios::write(fd, text.data(), int(text.size()));
        ios::close(fd);
    }
    ios::mkdir("/vol/NEWDIR");
    ios::rename("/vol/new file.txt", "/vol/NEWDIR/renamed");
    ios::unlink("/vol/NEWDIR/renamed");
    ios::rmdir("/vol/NEWDIR");
    walked = 0;
    walk("/vol", 0);
    ios::iosInit(20, 50); // the volume goes before its device does
    return 0;
}
