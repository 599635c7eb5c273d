/*
 * Unpacks and lists tar archives by walking them header by header through one open descriptor.
 * walkArchive owns that descriptor and hands it, with each checked header, to a lambda of xtar or
 * ttar. The descriptor's read position is the state they share: the lambda must consume the
 * entry's data up to a whole block, through tarToFile or skipBlocks, before it returns 0, because
 * the next block read is taken as a header. For a file, xtar gets the path from tarConfinedName,
 * and sure_fopen makes the folders above it before opening it.
 */
#include "server/tar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/ios.h"
#include "platform/memPart.h"

namespace {

// An octal text field: leading blanks, digits, then anything ends it.
long octalField(const unsigned char* field, int length)
{
    long v = 0;
    int i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Tested before multiplying, so the result never passes 0x7FFFFFFF; a larger field gives
        // -1, which walkArchive rejects as a size.
        if (v > (0x7FFFFFFFL >> 3))
            return -1;
        v = v * 8 + (field[i] - '0');
    }
    // "0000644 " gives 420; a field without digits gives 0.
    return v;
}

// Gathers short reads until the block is full. An end or error part-way also gives false, so a
// partial block is never used.
bool readBlock(int fd, unsigned char* block)
{
    int got = 0;
    while (got < kTarBlock) {
        int n = ios::read(fd, block + got, kTarBlock - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// Rounds up to whole blocks: 0 bytes take 0 blocks, 512 take 1, 513 take 2.
long dataBlocks(long size) { return (size + kTarBlock - 1) / kTarBlock; }

// Reads past blocks data blocks: false on a cut archive.
bool skipBlocks(int fd, long blocks)
{
    unsigned char block[kTarBlock];
    for (long i = 0; i < blocks; ++i)
        if (!readBlock(fd, block))
            return false;
    return true;
}

bool checksumGood(const unsigned char* header)
{
    // An overflowing field gives -1, which cannot match: the sum is at most 512 * 255.
    return octalField(header + 148, 8) == long(tarCheckSum(header));
}

bool isRegular(unsigned char type) { return type == '0' || type == 0; }

std::string nameOf(const unsigned char* header)
{
    // A name of the full 100 bytes has no terminator, hence the bounded length.
    return std::string(reinterpret_cast<const char*>(header), strnlen(reinterpret_cast<const char*>(header), kTarNameLength));
}

// Opens the archive and hands each entry's header and data size to entry,
// which reads or skips the entry's data: 0 to go on, -1 to stop with -1.
// The walk ends at a short read or a header whose first byte is 0; a bad
// checksum or size stops it with -1 (which the text names, when given).
template <class Entry>
int walkArchive(const char* path, const char* badHeaderText, Entry entry)
{
    int fd = ios::open(path, ios::RDONLY);
    if (fd < 0)
        return -1;
    unsigned char header[kTarBlock];
    int result = 0;
    // The zero first byte is tested ahead of the checksum, so an end block leaves the result at 0.
    while (result == 0 && readBlock(fd, header) && header[0] != 0) {
        long size = octalField(header + 124, 12);
        if (!checksumGood(header) || size < 0) {
            if (badHeaderText)
                std::fputs(badHeaderText, stdout);
            result = -1;
            break;
        }
        result = entry(fd, header, size);
    }
    std::fflush(stdout);
    ios::close(fd);
    return result;
}

} // namespace

unsigned tarCheckSum(const unsigned char* header)
{
    unsigned sum = 0;
    for (int i = 0; i < kTarBlock; ++i)
        sum += (i >= 148 && i < 156) ? unsigned(' ') : header[i];
    return sum;
}

bool tarConfinedName(const unsigned char* header, const char* root, char* out, int size)
{
    std::string name = nameOf(header);
    if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    // Compares whole components: "a/../b" is refused, "a..b" passes. A last component without a
    // slash sets start past the size, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    std::string joined = std::string(root) + "/" + name;
    // Equality fails too, since out also needs room for the terminator.
    if (int(joined.size()) >= size)
        return false;
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return true;
}

bool dir_exist(const char* path)
{
    if (std::strcmp(path, ".") == 0 || std::strcmp(path, "./") == 0)
        return true;
    ios::Stat st;
    return ios::stat(path, &st) == 0 && (st.mode & ios::S_IFMT_) == ios::S_IFDIR_;
}

int mkdir_recursive(const char* path)
{
    if (dir_exist(path))
        return 0;
    std::string p(path);
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return ios::mkdir(path) == 0 ? 0 : -1;
    std::size_t cut = slash;
    // Drops doubled slashes, so the parent of "a//b" is "a" and each recursion gets a shorter
    // path.
    while (cut > 0 && p[cut - 1] == '/')
        --cut;
    if (cut > 0) {
        std::string parent = p.substr(0, cut);
        if (!dir_exist(parent.c_str()) && mkdir_recursive(parent.c_str()) != 0)
            return -1;
    }
    if (slash + 1 == p.size())
        return 0; // a trailing slash: the directory is the parent just made
    return ios::mkdir(path) == 0 ? 0 : -1;
}

int sure_fopen(const char* path, int flags, bool open)
{
    std::string p(path);
    std::size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = p.substr(0, slash);
        while (!parent.empty() && parent.back() == '/')
            parent.pop_back();
        if (!parent.empty() && mkdir_recursive(parent.c_str()) != 0)
            return -1;
    }
    if (!open)
        return 0;
    return ios::open(path, flags, 0644);
}

int tarToFile(int archive, int output, int blockSize, long blocks, long size)
{
    int length = 32768;
    char* buffer = nullptr;
    // Halves the request when memory is short, and gives up once it is smaller than one block.
    while (length >= blockSize && !(buffer = static_cast<char*>(sysMalloc(std::size_t(length)))))
        length /= 2;
    if (!buffer)
        return -1;
    int perRead = length / blockSize * blockSize;
    long left = blocks * blockSize;
    int result = 0;
    while (left > 0) {
        int want = int(left < perRead ? left : perRead);
        int got = 0;
        while (got < want) {
            int n = ios::read(archive, buffer + got, want - got);
            // Leaves only the inner loop; the shortfall is reported by the test after it.
            if (n <= 0)
                break;
            got += n;
        }
        if (got < want) {
            result = -1;
            break;
        }
        left -= want;
        // The padding is read but not written. With 700 bytes in 2 blocks, 1024 are read and 700
        // kept, and the descriptor stands at the next header.
        int keep = int(size < want ? size : want);
        if (keep > 0 && ios::write(output, buffer, keep) != keep) {
            result = -1;
            break;
        }
        size -= keep;
    }
    sysFree(buffer);
    return result;
}

int xtar(const char* path, const char* root)
{
    return walkArchive(path, "tar: bad header checksum, extraction stopped\n", [root](int fd, const unsigned char* header, long size) {
        unsigned char type = header[156];
        bool regular = isRegular(type);
        long blocks = dataBlocks(size);
        char name[ios::kMaxPath + 1];
        std::string shown = nameOf(header);
        std::printf("x %s\n", shown.c_str());
        // Only files and directories get a path in name; other types fall through to the skip
        // below with name unset.
        if ((regular || type == '5') && !tarConfinedName(header, root, name, sizeof name)) {
            std::printf("tar: %s: name outside the folder, skipped\n", shown.c_str());
            regular = false;
        } else if (type == '5') {
            // A directory that cannot be made is reported but does not stop the extraction, unlike
            // a file that cannot be opened.
            if (sure_fopen(name, 0, false) != 0 || mkdir_recursive(name) != 0)
                std::printf("tar: %s: cannot make the directory\n", shown.c_str());
            regular = false;
        }
        // Skipped entries and directories still have their data blocks read past, to reach the
        // next header.
        if (!regular)
            return skipBlocks(fd, blocks) ? 0 : -1;
        int out = sure_fopen(name, ios::WRONLY | ios::CREAT | ios::TRUNC, true);
        if (out < 0)
            return -1;
        int copied = tarToFile(fd, out, kTarBlock, blocks, size);
        ios::close(out);
        return copied;
    });
}

int ttar(const char* path)
{
    return walkArchive(path, nullptr, [](int fd, const unsigned char* header, long size) {
        unsigned char type = header[156];
        char kind = isRegular(type) ? '-' : type == '5' ? 'd' : '?';
        std::time_t when = std::time_t(octalField(header + 136, 12));
        char stamp[32] = "";
        char* text = std::ctime(&when);
        if (text) {
            std::snprintf(stamp, sizeof stamp, "%s", text);
            // ctime ends its text with a newline, which would split the listing line.
            stamp[strcspn(stamp, "\n")] = 0;
        }
        std::printf("%c%#lo %ld/%ld %8ld %11s %s\n", kind, octalField(header + 100, 8), octalField(header + 108, 8),
                    octalField(header + 116, 8), size, stamp, nameOf(header).c_str());
        return skipBlocks(fd, dataBlocks(size)) ? 0 : -1;
    });
}
