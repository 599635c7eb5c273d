// The cluster file cache.
#include "platform/fileCache.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/ios.h"
#include "platform/kernel.h"

// Gathers small writes on a descriptor into whole disk clusters before they reach ios::write.
// openFdCache gives a descriptor a buffer of one cluster. After that writeFdCache either sends
// bytes straight out or parks them in the buffer, and reads, real seeks and closes first push the
// parked bytes out through flushData. A descriptor without a buffer passes straight through to
// ios. The entry table is used without a lock, so calls on one descriptor must follow one another.
int cacheDbg = 0;

namespace {

int secPerClustor = 0;
int sectorSize = 0;
int clustorSize = 0; // Z
int fdCacheInitialized = 0;

// The pending bytes are buffer[dataStart, dataEnd), kept at the offset they have within their
// cluster; equal bounds mean nothing is pending. The file's own position lags behind pos by
// dataEnd - dataStart. With 4096-byte clusters, 100 bytes written at 5000 sit at 904 to 1004, pos
// is 5100 and the file still stands at 5000.
struct FdCacheEntry {
    long pos = 0;        // P: the position as the writer sees it
    int dataStart = 0;   // S
    int dataEnd = 0;     // E
    std::unique_ptr<std::uint8_t[]> allocation;
    // Points into allocation and lives as long as it does; null marks a descriptor without a
    // cache.
    std::uint8_t* buffer = nullptr; // Z bytes, 32-byte aligned
};

FdCacheEntry fdCache[kFdCacheEntries];

bool inRange(int fd) { return fd >= 0 && fd < kFdCacheEntries; }

bool attached(int fd) { return inRange(fd) && fdCache[fd].buffer != nullptr; }

void trace(const char* format, int value)
{
    if (cacheDbg)
        std::printf(format, value);
}

// Writes `count` bytes straight to the file; how many went.
int writeThrough(int fd, const std::uint8_t* data, int count)
{
    // The device may take fewer bytes than offered, so the rest is offered again until it refuses;
    // the caller compares the result with its count.
    int done = 0;
    while (done < count) {
        int n = ios::write(fd, data + done, count - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

int initFdCache()
{
    if (fdCacheInitialized)
        return 0;
    // Set before the lookup, so a lookup that fails is not repeated; openFdCache then goes by the
    // cluster size.
    fdCacheInitialized = 1;
    for (FdCacheEntry& e : fdCache)
        e = FdCacheEntry{};
    const char* tail = nullptr;
    ios::DevHeader* dev = ios::iosDevFind("/scsi0/", &tail);
    ios::DosVolConfig config;
    if (!dev || ios::dosFsConfigGet(dev, &config) != OK) {
        std::printf("Cannot get configuration data.\n");
        return -1; // the cluster size stays 0: nothing is cached
    }
    secPerClustor = config.secPerClust;
    sectorSize = config.bytesPerSec;
    clustorSize = secPerClustor * sectorSize;
    std::printf("secPerClustor: %d, sectorSize: %d, clustorSize: %d\n", secPerClustor, sectorSize, clustorSize);
    return 0;
}

int getFdClusterSize()
{
    initFdCache();
    return clustorSize;
}

int openFdCache(int fd)
{
    initFdCache();
    if (!inRange(fd)) {
        std::printf("Bad fd value %d found\n", fd);
        return -1;
    }
    if (clustorSize <= 0)
        return -1; // no geometry: the file is used without the cache
    FdCacheEntry& e = fdCache[fd];
    // Whatever an earlier use of this descriptor number left behind is dropped.
    e = FdCacheEntry{};
    e.allocation.reset(new (std::nothrow) std::uint8_t[clustorSize + 32]);
    if (!e.allocation)
        return -1;
    auto addr = reinterpret_cast<std::uintptr_t>(e.allocation.get());
    // The 32 spare bytes leave room to move up to a multiple of 32: a remainder of 16 moves by 16,
    // and a remainder of 0 by 0 thanks to the outer modulo.
    e.buffer = e.allocation.get() + ((32 - addr % 32) % 32);
    // Asks for the current position; a descriptor that cannot tell it is left uncached, since
    // clusters could not be lined up.
    long where = ios::lseek(fd, 0, 1);
    if (where < 0) {
        e = FdCacheEntry{};
        return -1;
    }
    e.pos = where;
    return 0;
}

int writeFdCache(int fd, const void* data, int n)
{
    if (!attached(fd)) {
        if (cacheDbg)
            std::printf("invalidFd %d found!\n", fd);
        return ios::write(fd, data, n);
    }
    FdCacheEntry& e = fdCache[fd];
    const int z = clustorSize;
    auto* p = static_cast<const std::uint8_t*>(data);
    const int asked = n;
    if (cacheDbg) {
        std::printf("\nWriting %d bytes\n", n);
        std::printf("curPos: %d\n", static_cast<int>(e.pos));
        std::printf("dataStart: %d, dataEnd: %d\n", e.dataStart, e.dataEnd);
    }
    while (n > 0) {
        if (e.dataStart == e.dataEnd) {
            // Nothing pending: what reaches the next cluster boundary (or
            // whole clusters from one) goes straight out, a rest is gathered.
            int r = static_cast<int>(e.pos % z);
            // With z = 4096 and pos 5000, r is 904 and 3192 bytes reach the boundary: a write of
            // 4000 sends 3192 and gathers 808 on the next round, while one of 3000 is only
            // gathered. At a boundary, 10000 bytes send 8192 and gather 1808.
            int direct = r != 0 ? (n >= z - r ? z - r : 0) : n - n % z;
            if (direct > 0) {
                trace(r != 0 ? "write out unaligned %d bytes\n" : "full write %d bytes\n", direct);
                int w = writeThrough(fd, p, direct);
                // Advances by what really went, also when the write fell short, so pos still
                // matches the file.
                e.pos += w;
                if (w != direct)
                    return -1;
                p += direct;
                n -= direct;
            } else {
                trace(r != 0 ? "save %d bytes in buf\n" : "saving %d bytes\n", n);
                e.dataStart = r;
                // Fits, because direct is 0 only when r + n is less than z.
                std::memcpy(e.buffer + r, p, n);
                e.dataEnd = r + n;
                e.pos += n;
                n = 0;
            }
        } else if (n >= z - e.dataEnd) {
            int m = z - e.dataEnd;
            trace("remain flush %d bytes\n", m);
            std::memcpy(e.buffer + e.dataEnd, p, m);
            e.dataEnd = z;
            e.pos += m;
            p += m;
            n -= m;
            // The completed cluster goes out; what does not stays pending.
            int w = writeThrough(fd, e.buffer + e.dataStart, z - e.dataStart);
            // After a short write only the unwritten part stays pending, so a later flushData
            // sends no byte twice.
            e.dataStart += w;
            if (e.dataStart != z)
                return -1;
            e.dataStart = e.dataEnd = 0;
        } else {
            trace("remain save %d bytes\n", n);
            std::memcpy(e.buffer + e.dataEnd, p, n);
            e.dataEnd += n;
            e.pos += n;
            n = 0;
        }
    }
    // Success may mean the bytes are only in the buffer; a disk error on them shows up at a later
    // write, flush, seek or close.
    return asked;
}

int flushData(int fd)
{
    if (!inRange(fd))
        return -1;
    FdCacheEntry& e = fdCache[fd];
    if (!e.buffer)
        return 0;
    while (e.dataStart < e.dataEnd) {
        int w = ios::write(fd, e.buffer + e.dataStart, e.dataEnd - e.dataStart);
        if (w <= 0)
            return -1; // the rest stays pending
        // Moved after each partial write, so a flush that fails can be called again and goes on
        // from there.
        e.dataStart += w;
    }
    e.dataStart = e.dataEnd = 0;
    long where = ios::lseek(fd, 0, 1);
    if (where >= 0)
        e.pos = where;
    return 0;
}

int readFdCache(int fd, void* buffer, int count)
{
    if (!attached(fd))
        return ios::read(fd, buffer, count);
    // The file must be at the writer's position before it is read, and pending bytes keep it
    // behind.
    if (flushData(fd) != 0)
        return -1; // reading now would miss data not yet on the disk
    int n = ios::read(fd, buffer, count);
    long where = ios::lseek(fd, 0, 1);
    if (where >= 0)
        fdCache[fd].pos = where;
    return n;
}

int seekFdCache(int fd, int offset, int origin)
{
    if (attached(fd)) {
        FdCacheEntry& e = fdCache[fd];
        // A seek to where the writer already stands must not flush, or a partial cluster would go
        // out early; FC_TestFWrite seeks like this after each block.
        if ((origin == 0 && offset == e.pos) || (origin == 1 && offset == 0))
            return static_cast<int>(e.pos);
        // Pending bytes belong at the old position, and a relative seek counts from the file's own
        // position, which is right only after the flush.
        if (flushData(fd) != 0)
            return -1;
    }
    long where = ios::lseek(fd, offset, origin);
    if (attached(fd) && where >= 0)
        fdCache[fd].pos = where;
    return static_cast<int>(where);
}

int closeFdCache(int fd)
{
    int flushed = 0;
    if (attached(fd)) {
        flushed = flushData(fd);
        fdCache[fd] = FdCacheEntry{};
    }
    // Closed even when the flush failed, so that the descriptor is not left open.
    int r = ios::close(fd);
    // Data that could not be written is a failed close, not a quiet loss.
    return flushed != 0 ? -1 : r;
}

int FC_TestFWrite(int pieceSize, int blockSize, int totalSize, const char* path)
{
    int fd = ios::open(path, ios::CREAT | ios::TRUNC | ios::RDWR, 0666);
    if (fd < 0) {
        std::printf("Could not open file. \n");
        return -1;
    }
    // A step of zero would keep the loops below from ending.
    if (pieceSize <= 0 || blockSize <= 0 || totalSize < 0) {
        ios::close(fd);
        return -1;
    }
    openFdCache(fd);
    std::vector<std::uint8_t> region(static_cast<std::size_t>(blockSize), 0x55);
    std::uint32_t ticks = 0;
    for (int done = 0; done < totalSize; done += blockSize) {
        int block = std::min(blockSize, totalSize - done);
        for (int off = 0; off < block; off += pieceSize) {
            int piece = std::min(pieceSize, block - off);
            // Only the writes are timed; the seeks and the final flush in closeFdCache are left
            // out of the total.
            std::uint32_t t0 = tickGet();
            writeFdCache(fd, region.data() + off, piece);
            ticks += tickGet() - t0;
        }
        seekFdCache(fd, done + block, 0);
    }
    closeFdCache(fd);
    std::printf("total time is %d\n", static_cast<int>(ticks));
    return 0;
}

int FC_TestFRead(int pieceSize, int totalSize, const char* path)
{
    int fd = ios::open(path, ios::RDONLY, 0);
    if (fd < 0) {
        std::printf("Could not open file. \n");
        return -1;
    }
    if (pieceSize <= 0) {
        ios::close(fd);
        return -1;
    }
    std::vector<std::uint8_t> region(static_cast<std::size_t>(pieceSize));
    std::uint32_t ticks = 0;
    for (int done = 0; done < totalSize;) {
        std::uint32_t t0 = tickGet();
        int n = readFdCache(fd, region.data(), std::min(pieceSize, totalSize - done));
        ticks += tickGet() - t0;
        // Ends at the end of the file or on an error, so a file shorter than totalSize is read
        // just once through.
        if (n <= 0)
            break;
        done += n;
    }
    ios::close(fd);
    std::printf("total time is %d\n", static_cast<int>(ticks));
    return 0;
}
