/*
 * Turns path names and small descriptor numbers into calls on installed drivers, and supplies one
 * such driver that serves a host folder as a disk. A call by name finds the device whose name
 * begins the path and hands its driver the rest; a call by descriptor looks up the slot and hands
 * on the driver's handle. One mutex guards the shared tables and is let go before a driver is
 * called, so a driver may wait or come back in. Host errors are translated to the platform's
 * numbers on the way out. A driver must be installed before its device is added, and a device
 * added before names on it resolve.
 */
#include "platform/ios.h"

#include "platform/dosFat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ios {
namespace {

// A slot of the descriptor table: the descriptor is the slot's index plus kFirstFd. The handle
// means something only to the driver of dev.
struct OpenFile {
    bool used = false;
    DevHeader* dev = nullptr;
    FileHandle handle = ERROR;
};

// All fields are read and changed under m, which is not recursive: a function holding it must not
// call another that takes it.
struct Devices {
    std::mutex m;
    std::vector<DriverProcs> drivers;
    int maxDrivers = 20;
    // Not owned here; a device must outlive its place in this list. The disks made by
    // dosFsDevCreate are owned by dosDevices().
    std::vector<DevHeader*> devices;
    std::vector<OpenFile> files;
    std::string defPath = "/scsi0/";
};

Devices& D()
{
    // Made on first use and not destroyed, so calls made while statics are torn down still find
    // the tables.
    static Devices* d = [] {
        auto* x = new Devices;
        x->files.resize(50);
        return x;
    }();
    return *d;
}

// Sets the error number and gives ERROR back, so a caller can fail in a single return statement.
int fail(int e)
{
    errnoSet(e);
    return ERROR;
}

// The host's error numbers, by meaning, in the platform's.
int fromHost(int e)
{
    // Host numbers that mean the same here share a case, and one that is not listed becomes
    // kErrIO.
    switch (e) {
    case ENOENT: return kErrNoEnt;
    case EBADF: return kErrBadF;
    case EACCES:
    case EPERM: return kErrAcces;
    case EEXIST: return kErrExist;
    case EXDEV: return kErrXDev;
    case ENOTDIR: return kErrNotDir;
    case EISDIR: return kErrIsDir;
    case EINVAL: return kErrInval;
    case EMFILE:
    case ENFILE: return kErrMFile;
    case ENAMETOOLONG: return kErrNameTooLong;
    case ENOSPC:
    case EDQUOT: return kErrNoSpc;
    case ESPIPE: return kErrSPipe;
    case EROFS: return kErrROFS;
    case ENOTEMPTY: return S_dosFsLib_DIR_NOT_EMPTY;
    default: return kErrIO;
    }
}

// Must come right after the failed host call, before another call can change errno.
int hostFail() { return fail(fromHost(errno)); }

// What a disk device needs beyond its header; owned here, forgotten when the
// I/O system starts afresh.
struct DosDev : DevHeader {
    // The real path from realpath, so a later change of working directory does not move the disk.
    std::string folder;
    // Zero means no set size: the host's own space is reported and no bytes are counted.
    std::uint64_t capacity = 0;
    // On a disk of a set size: the bytes its files hold, counted once by a
    // walk when the disk is added and then kept by every call that makes a
    // file longer or shorter or removes one, so that no write walks the
    // disk.  A file deleted while open holds its bytes until its last
    // close, so its bytes count until then: `open` counts the descriptors
    // open on each plain file (by host device and inode).  The lock is held
    // only over host calls that answer at once, never over one on a pipe or
    // a device that may keep its task waiting on the host, so a task of the
    // processor's that takes it never waits for a task away on the host.
    std::mutex usedLock;
    std::uint64_t used = 0;
    std::map<std::pair<dev_t, ino_t>, int> open;
};

// Changed under the lock of D(). Holding pointers keeps each device at its address when the vector
// grows, which the device list and the open files depend on.
std::vector<std::unique_ptr<DosDev>>& dosDevices()
{
    static auto* v = new std::vector<std::unique_ptr<DosDev>>;
    return *v;
}

// The longest device name that begins the path wins, so a device named inside another's name space
// is reached first. The caller holds the lock, and tail points into name.
DevHeader* findDevice(const char* name, const char** tail)
{
    Devices& d = D();
    DevHeader* best = nullptr;
    std::size_t bestLen = 0;
    for (DevHeader* dev : d.devices) {
        const std::string& n = dev->name;
        if (n.size() < bestLen || std::strncmp(name, n.c_str(), n.size()) != 0)
            continue;
        // A match must end at a path boundary: "/scsi0" takes "/scsi0/x" but not "/scsi01/x". A
        // device name that itself ends in a slash or a colon needs no boundary after it.
        char next = name[n.size()];
        if (next != '\0' && next != '/' && n.back() != '/' && n.back() != ':')
            continue;
        best = dev;
        bestLen = n.size();
    }
    if (best && tail)
        *tail = name + bestLen;
    return best;
}

// Resolves a name to its device and the rest, applying the default path to
// names that name no device.
DevHeader* resolve(const char* name, std::string& full, const char** tail)
{
    if (!name || !*name)
        return nullptr;
    std::lock_guard<std::mutex> lk(D().m);
    full = name;
    DevHeader* dev = findDevice(full.c_str(), tail);
    if (!dev) {
        full = D().defPath + name;
        dev = findDevice(full.c_str(), tail);
    }
    return dev;
}

// Takes the lowest free slot. A full table gives ERROR without an error number, which the caller
// sets.
int allocFd(DevHeader* dev, FileHandle h)
{
    Devices& d = D();
    std::lock_guard<std::mutex> lk(d.m);
    for (std::size_t i = 0; i < d.files.size(); ++i) {
        if (!d.files[i].used) {
            d.files[i] = {true, dev, h};
            return static_cast<int>(i) + kFirstFd;
        }
    }
    return ERROR;
}

bool lookupFd(int fd, OpenFile& out)
{
    Devices& d = D();
    std::lock_guard<std::mutex> lk(d.m);
    int i = fd - kFirstFd;
    if (i < 0 || i >= static_cast<int>(d.files.size()) || !d.files[i].used)
        return false;
    // Copied out, so the lock need not be held while the driver works on the handle.
    out = d.files[i];
    return true;
}

const DriverProcs* procsOf(DevHeader* dev)
{
    Devices& d = D();
    std::lock_guard<std::mutex> lk(d.m);
    if (!dev || dev->drvNum < 0 || dev->drvNum >= static_cast<int>(d.drivers.size()))
        return nullptr;
    return &d.drivers[dev->drvNum];
}

int openOrCreate(const char* name, int flags, int mode, bool create)
{
    std::string full;
    const char* tail = nullptr;
    DevHeader* dev = resolve(name, full, &tail);
    if (!dev)
        return fail(name && *name ? kErrNoDev : kErrNoEnt);
    const DriverProcs* p = procsOf(dev);
    FileHandle h;
    // A driver without a create routine is asked to open with CREAT and TRUNC instead, which comes
    // to the same for its caller.
    if (create && p->create)
        h = p->create(dev, tail, flags);
    else if (p->open)
        h = p->open(dev, tail, create ? (flags | CREAT | TRUNC) : flags, mode);
    else
        return fail(kErrNotSup);
    // The driver's own error number is left standing.
    if (h == ERROR)
        return ERROR;
    int fd = allocFd(dev, h);
    if (fd == ERROR) {
        // Without a slot nobody could close the handle later, so it is given back to the driver
        // here.
        if (p->close)
            p->close(h);
        return fail(kErrMFile);
    }
    return fd;
}

} // namespace

int iosInit(int maxDrivers, int maxFiles)
{
    Devices& d = D();
    // The open files are gathered under the lock and closed after it is released, since procsOf
    // takes the same lock. Closing has to come before the tables are cleared: the drivers are
    // still needed, and dosClose uses the device of its file.
    std::vector<std::pair<DevHeader*, FileHandle>> toClose;
    {
        std::lock_guard<std::mutex> lk(d.m);
        for (auto& f : d.files)
            if (f.used)
                toClose.emplace_back(f.dev, f.handle);
    }
    for (auto& [dev, h] : toClose) {
        const DriverProcs* p = procsOf(dev);
        if (p && p->close)
            p->close(h);
    }
    std::lock_guard<std::mutex> lk(d.m);
    d.drivers.clear();
    d.devices.clear();
    d.maxDrivers = maxDrivers;
    // At least one slot is kept, whatever the caller asks for.
    d.files.assign(static_cast<std::size_t>(std::max(maxFiles, 1)), OpenFile{});
    d.defPath = "/scsi0/";
    // Frees the disks only now that the device list no longer points at them and their files are
    // closed.
    dosDevices().clear();
    dosFatForgetAll();
    return OK;
}

int iosDrvInstall(const DriverProcs& procs)
{
    Devices& d = D();
    std::lock_guard<std::mutex> lk(d.m);
    if (static_cast<int>(d.drivers.size()) >= d.maxDrivers)
        return ERROR;
    d.drivers.push_back(procs);
    // The number is the index, and drivers are only appended, so it stays good until iosInit.
    return static_cast<int>(d.drivers.size()) - 1;
}

int iosDrvInstallOnce(const DriverProcs& procs)
{
    {
        Devices& d = D();
        std::lock_guard<std::mutex> lk(d.m);
        // The open routine stands for the whole driver: a second table with the same one gets the
        // first's number and its other routines are not stored. This lets several disks share a
        // number, which isDosFsDevice compares.
        for (std::size_t i = 0; i < d.drivers.size(); ++i)
            if (d.drivers[i].open == procs.open)
                return static_cast<int>(i);
    }
    return iosDrvInstall(procs);
}

int iosDevAdd(DevHeader* dev, const char* name, int drvNum)
{
    Devices& d = D();
    std::lock_guard<std::mutex> lk(d.m);
    if (!dev || !name || !*name || drvNum < 0 || drvNum >= static_cast<int>(d.drivers.size()))
        return ERROR;
    // Two devices of one name could not be told apart by a path.
    for (DevHeader* o : d.devices)
        if (o->name == name)
            return ERROR;
    dev->name = name;
    dev->drvNum = drvNum;
    d.devices.push_back(dev);
    return OK;
}

int iosDevDelete(DevHeader* dev)
{
    Devices& d = D();
    std::lock_guard<std::mutex> lk(d.m);
    auto it = std::find(d.devices.begin(), d.devices.end(), dev);
    if (it == d.devices.end())
        return ERROR;
    // Only takes the device off the list: the object is not freed, and descriptors already open on
    // it still reach its driver.
    d.devices.erase(it);
    return OK;
}

// Unlike resolve, applies no default path; tail points into the caller's own string.
DevHeader* iosDevFind(const char* name, const char** tail)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> lk(D().m);
    return findDevice(name, tail);
}

void ioDefPathSet(const char* path)
{
    std::lock_guard<std::mutex> lk(D().m);
    // Put before a name as it stands, so it needs its own trailing slash: "/scsi0" and "a" would
    // give "/scsi0a".
    D().defPath = path ? path : "";
}

int open(const char* name, int flags, int mode) { return openOrCreate(name, flags, mode, false); }
int creat(const char* name, int flags) { return openOrCreate(name, flags, 0644, true); }

int close(int fd)
{
    Devices& d = D();
    OpenFile f;
    if (!lookupFd(fd, f))
        return fail(kErrBadF);
    {
        std::lock_guard<std::mutex> lk(d.m);
        // The slot is freed before the driver closes, so the descriptor is gone even when the
        // driver reports an error.
        d.files[fd - kFirstFd] = OpenFile{};
    }
    const DriverProcs* p = procsOf(f.dev);
    return p && p->close ? p->close(f.handle) : OK;
}

int read(int fd, void* buffer, int count)
{
    if (fd >= 0 && fd < kFirstFd) {
        // Console input may take as long as it likes, so the read is marked as a wait on the host.
        HostWait w;
        ssize_t n = ::read(fd == 0 ? 0 : fd, buffer, static_cast<std::size_t>(std::max(count, 0)));
        return n < 0 ? hostFail() : static_cast<int>(n);
    }
    OpenFile f;
    if (!lookupFd(fd, f))
        return fail(kErrBadF);
    const DriverProcs* p = procsOf(f.dev);
    if (!p || !p->read)
        return fail(kErrNotSup);
    return p->read(f.handle, static_cast<char*>(buffer), count);
}

int write(int fd, const void* buffer, int count)
{
    if (fd >= 0 && fd < kFirstFd) {
        // Descriptor 2 goes to the error stream and the others below kFirstFd to standard output,
        // flushed at once so that the text shows without waiting for a full buffer.
        std::FILE* s = fd == 2 ? stderr : stdout;
        std::size_t n = std::fwrite(buffer, 1, static_cast<std::size_t>(std::max(count, 0)), s);
        std::fflush(s);
        return static_cast<int>(n);
    }
    OpenFile f;
    if (!lookupFd(fd, f))
        return fail(kErrBadF);
    const DriverProcs* p = procsOf(f.dev);
    if (!p || !p->write)
        return fail(kErrNotSup);
    return p->write(f.handle, static_cast<const char*>(buffer), count);
}

int ioctl(int fd, int request, std::intptr_t arg)
{
    if (fd >= 0 && fd < kFirstFd) {
        // The console reports no bytes waiting. Flush requests succeed with nothing to do, because
        // write already flushes.
        if (request == FIONREAD && arg) {
            *reinterpret_cast<int*>(arg) = 0;
            return OK;
        }
        return request == FIOFLUSH || request == FIOSYNC ? OK : fail(kErrNotSup);
    }
    OpenFile f;
    if (!lookupFd(fd, f))
        return fail(kErrBadF);
    const DriverProcs* p = procsOf(f.dev);
    if (!p || !p->ioctl)
        return fail(kErrNotSup);
    return p->ioctl(f.handle, request, arg);
}

long lseek(int fd, long offset, int whence)
{
    // Drivers only know absolute positions, so the offset is turned into one first: 0 counts from
    // the start, 1 from the current position, 2 from the end. At position 100 an offset of -30
    // from the current position gives 70, and -200 fails with kErrInval.
    long base = 0;
    if (whence == 1) {
        base = ioctl(fd, FIOWHERE, 0);
        if (base == ERROR)
            return ERROR;
    } else if (whence == 2) {
        Stat st;
        if (fstat(fd, &st) == ERROR)
            return ERROR;
        base = static_cast<long>(st.size);
    } else if (whence != 0) {
        return fail(kErrInval);
    }
    long pos = base + offset;
    if (pos < 0)
        return fail(kErrInval);
    if (ioctl(fd, FIOSEEK, pos) == ERROR)
        return ERROR;
    return pos;
}

int fstat(int fd, Stat* out)
{
    if (!out)
        return fail(kErrInval);
    return ioctl(fd, FIOFSTATGET, reinterpret_cast<std::intptr_t>(out));
}

namespace {
// Runs f while full is still in this frame, because tail points into it; f must not keep tail
// after it returns. An empty or null name is kErrNoEnt, an unknown device kErrNoDev.
template <typename F>
int byName(const char* name, F f)
{
    std::string full;
    const char* tail = nullptr;
    DevHeader* dev = resolve(name, full, &tail);
    if (!dev)
        return fail(name && *name ? kErrNoDev : kErrNoEnt);
    return f(dev, procsOf(dev), tail);
}
} // namespace

int stat(const char* name, Stat* out)
{
    if (!out)
        return fail(kErrInval);
    return byName(name, [&](DevHeader* dev, const DriverProcs* p, const char* tail) {
        return p->stat ? p->stat(dev, tail, out) : fail(kErrNotSup);
    });
}

int rename(const char* oldName, const char* newName)
{
    // Declared out here so that tail2, which points into it, is still good when the lambda runs.
    std::string full2;
    const char* tail2 = nullptr;
    DevHeader* dev2 = resolve(newName, full2, &tail2);
    return byName(oldName, [&](DevHeader* dev, const DriverProcs* p, const char* tail) {
        // Looked at only after the old name has resolved, so a bad old name is reported first.
        if (!dev2)
            return fail(kErrNoEnt);
        if (dev2 != dev)
            return fail(kErrXDev);
        return p->rename ? p->rename(dev, tail, tail2) : fail(kErrNotSup);
    });
}

int unlink(const char* name)
{
    return byName(name, [&](DevHeader* dev, const DriverProcs* p, const char* tail) {
        return p->remove ? p->remove(dev, tail) : fail(kErrNotSup);
    });
}

int remove(const char* name) { return unlink(name); }

int mkdir(const char* name)
{
    return byName(name, [&](DevHeader* dev, const DriverProcs* p, const char* tail) {
        return p->mkdir ? p->mkdir(dev, tail) : fail(kErrNotSup);
    });
}

int rmdir(const char* name)
{
    return byName(name, [&](DevHeader* dev, const DriverProcs* p, const char* tail) {
        return p->rmdir ? p->rmdir(dev, tail) : fail(kErrNotSup);
    });
}

bool isatty(int fd) { return fd >= 0 && fd < kFirstFd; }

int opendir(const char* name)
{
    int fd = open(name, RDONLY, 0);
    if (fd == ERROR)
        return ERROR;
    Stat st;
    if (fstat(fd, &st) == ERROR || (st.mode & S_IFMT_) != S_IFDIR_) {
        // Closed before the error is set, so that close cannot replace kErrNotDir with a number of
        // its own.
        close(fd);
        return fail(kErrNotDir);
    }
    return fd;
}

bool readdir(int dirFd, DirEntry* out)
{
    // False means the end or an error. The disk driver leaves the error number alone at the end,
    // so a caller who clears it first can tell the two apart.
    return ioctl(dirFd, FIOREADDIR, reinterpret_cast<std::intptr_t>(out)) == OK;
}

int closedir(int dirFd) { return close(dirFd); }

// ---- The disk device ---------------------------------------------------------

namespace {

// One per open, made by dosOpen and freed by dosClose; its address is the handle. Either fd or dir
// is in use, not both.
struct DosFile {
    DosDev* dev = nullptr;
    int fd = -1;          // host descriptor of a file
    DIR* dir = nullptr;   // host directory stream
    std::string hostPath;
    int flags = 0;
    bool mayBlock = false; // not a plain file: a pipe or a device
    // On a disk of a set size, a plain file counted among the device's open
    // files under this identity.
    bool counted = false;
    std::pair<dev_t, ino_t> id{};
};

// The disk's files and folders answer at once: a call on them keeps the
// processor, then waits for the disk's end as the board's disk call does
// (kernelDeviceWait: the ready tasks of the caller's priority go first,
// and under a seed the disk's interrupt comes at a drawn later step of the
// tasks at work).  What is
// neither (a pipe or a device put in the folder) may keep a task waiting:
// it waits on the host while the others run.
class DiskCall {
public:
    explicit DiskCall(bool mayBlock = false)
    {
        if (mayBlock)
            wait_.emplace();
    }
    // Locals go in reverse order, so a lock declared after the DiskCall is released before this
    // wait begins. Keep that order in the callers: declared the other way round, the count's lock
    // would be held while other tasks run.
    ~DiskCall()
    {
        if (!wait_)
            kernelDeviceWait();
    }
    DiskCall(const DiskCall&) = delete;
    DiskCall& operator=(const DiskCall&) = delete;

private:
    std::optional<HostWait> wait_;
};

// Files and folders answer at once; everything else counts as able to wait.
bool mayBlock(const struct ::stat& hs) { return !S_ISREG(hs.st_mode) && !S_ISDIR(hs.st_mode); }

int gDosDrv = ERROR;

} // namespace

// Both slashes separate, and empty parts and "." are dropped: "/a\b/./c" gives a, b, c. A ".." is
// refused, not resolved, and so is a colon. On failure the error number is set and out may hold
// the parts found so far.
bool splitDiskPath(const char* tail, std::vector<std::string>& out)
{
    out.clear();
    std::string comp;
    std::size_t len = std::strlen(tail);
    if (len > static_cast<std::size_t>(kMaxPath)) {
        errnoSet(kErrNameTooLong);
        return false;
    }
    for (std::size_t i = 0; i <= len; ++i) {
        // An extra separator is read past the end, so the last part is stored by the same code as
        // the others.
        char c = i < len ? tail[i] : '/';
        if (c == '/' || c == '\\') {
            if (comp == "..") {
                errnoSet(kErrAcces);
                return false;
            }
            if (!comp.empty() && comp != ".")
                out.push_back(comp);
            comp.clear();
        } else if (c == ':') {
            errnoSet(kErrAcces);
            return false;
        } else {
            comp += c;
        }
    }
    return true;
}

namespace {

// The host path for `tail` on the device: its components under the folder.
bool hostPath(const DosDev* dev, const char* tail, std::string& out)
{
    std::vector<std::string> comps;
    if (!splitDiskPath(tail, comps))
        return false;
    // An empty tail, or one of slashes only, gives the folder itself; dosRename and dosRmdir
    // compare against that to protect the disk's root.
    out = dev->folder;
    for (const std::string& c : comps)
        out += "/" + c;
    return true;
}

// The owner's write bit alone stands for the read-only attribute, the same bit that FIOATTRIBSET
// clears and sets.
bool readOnly(const struct ::stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// The lock over the count of the bytes used, held by a call that changes a
// file's length; none (an empty lock) on a disk without a set size, and none
// for a call that may wait on the host (on a pipe or a device, whose bytes
// are not the disk's).
std::unique_lock<std::mutex> usedCounting(DosDev* dev, bool waitsOnHost = false)
{
    return dev->capacity && !waitsOnHost ? std::unique_lock<std::mutex>(dev->usedLock)
                                         : std::unique_lock<std::mutex>();
}

// A file of `from` bytes now holds `to`: the count follows (its lock held).
void countChange(DosDev* dev, off_t from, off_t to)
{
    // The shrinking case stops at zero, since an unsigned count would otherwise wrap to a huge
    // value and make the disk look full.
    if (to >= from)
        dev->used += static_cast<std::uint64_t>(to - from);
    else
        dev->used -= std::min<std::uint64_t>(dev->used, static_cast<std::uint64_t>(from - to));
}

std::uint64_t usedBytes(const std::string& folder);

void fillStat(const struct ::stat& hs, Stat* out)
{
    bool dir = S_ISDIR(hs.st_mode);
    out->dev = static_cast<std::uint32_t>(hs.st_dev);
    out->ino = static_cast<std::uint32_t>(hs.st_ino);
    // The host's own permissions are not passed on: a caller sees 0555 for a read-only entry and
    // 0777 for another.
    out->mode = static_cast<std::uint16_t>((dir ? S_IFDIR_ : S_IFREG_) | (readOnly(hs) ? 0555 : 0777));
    out->nlink = 1;
    out->size = dir ? 0 : static_cast<std::int64_t>(hs.st_size);
    out->atime = hs.st_atime;
    out->mtime = hs.st_mtime;
    out->ctime = hs.st_ctime;
    out->blksize = 512;
    // Rounded up to whole blocks: 512 bytes give 1 and 513 give 2.
    out->blocks = static_cast<std::int32_t>((out->size + 511) / 512);
    out->attrib = static_cast<std::uint8_t>((dir ? DOS_ATTR_DIRECTORY : 0) | (readOnly(hs) ? DOS_ATTR_RDONLY : 0));
}

FileHandle dosOpen(DevHeader* hdr, const char* tail, int flags, int mode)
{
    auto* dev = static_cast<DosDev*>(hdr);
    std::string path;
    if (!hostPath(dev, tail, path))
        return ERROR;
    struct ::stat hs;
    bool exists = ::stat(path.c_str(), &hs) == 0;
    DiskCall w(exists && mayBlock(hs));
    int acc = flags & ACCMODE;
    // TRUNC counts as writing even with read access only, so a read-only file cannot be emptied by
    // opening it.
    bool writing = acc == WRONLY || acc == RDWR || (flags & TRUNC);
    if (exists && S_ISDIR(hs.st_mode)) {
        if (writing)
            return fail(kErrIsDir);
        // A folder opens as a stream for FIOREADDIR; its host descriptor stays -1.
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return hostFail();
        auto* f = new DosFile{dev, -1, dir, path, flags};
        return reinterpret_cast<FileHandle>(f);
    }
    if (exists && (flags & CREAT) && (flags & EXCL))
        return fail(kErrExist);
    // Tested here because the host lets a privileged user write past the permission bits.
    if (exists && writing && readOnly(hs))
        return fail(kErrROFS);
    if (!exists && !(flags & CREAT))
        return fail(kErrNoEnt);
    int hflags = acc == WRONLY ? O_WRONLY : acc == RDWR ? O_RDWR : O_RDONLY;
    if (flags & APPEND)
        hflags |= O_APPEND;
    if (flags & CREAT)
        hflags |= O_CREAT;
    if (flags & TRUNC)
        hflags |= O_TRUNC;
    if (flags & EXCL)
        hflags |= O_EXCL;
    // The descriptor is not inherited by programs the host process starts, and a symbolic link as
    // the last part of the path is refused.
    hflags |= O_CLOEXEC | O_NOFOLLOW;
    std::unique_lock<std::mutex> counting = usedCounting(dev, exists && mayBlock(hs));
    struct ::stat old;
    // The old length has to be read before the open, which cuts the file to nothing. The lock is
    // already held, so no counted write comes between the two.
    bool cut = counting && (flags & TRUNC) && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    int fd = ::open(path.c_str(), hflags, (mode & 0222) ? 0644 : 0444);
    if (fd < 0)
        return hostFail();
    // Given back only once the open has succeeded; a failed one leaves the count alone.
    if (cut)
        countChange(dev, old.st_size, 0);
    struct ::stat opened;
    // Asks the descriptor itself, because the file may have been made by this open. When the host
    // cannot tell, the file is treated as one that may block.
    const bool known = ::fstat(fd, &opened) == 0;
    auto* f = new DosFile{dev, fd, nullptr, path, flags, !known || mayBlock(opened)};
    if (counting && known && S_ISREG(opened.st_mode)) {
        f->counted = true;
        f->id = {opened.st_dev, opened.st_ino};
        // A first open makes the map entry at zero, so it becomes 1; dosRemove and dosClose go by
        // this entry.
        ++dev->open[f->id];
    }
    return reinterpret_cast<FileHandle>(f);
}

FileHandle dosCreate(DevHeader* hdr, const char* tail, int flags)
{
    // Only the access mode is taken over from the caller's flags; an existing file is always
    // emptied.
    return dosOpen(hdr, tail, (flags & ACCMODE) | CREAT | TRUNC, 0644);
}

int dosClose(FileHandle h)
{
    auto* f = reinterpret_cast<DosFile*>(h);
    int r = OK;
    if (f->counted) {
        // The last close of a file deleted while open gives its bytes back.
        std::unique_lock<std::mutex> counting = usedCounting(f->dev);
        struct ::stat hs;
        // The link count and the length must be read while the descriptor is still open. No links
        // left means that the name was removed meanwhile.
        const bool deleted = ::fstat(f->fd, &hs) == 0 && hs.st_nlink == 0;
        auto it = f->dev->open.find(f->id);
        // With two opens, dosRemove leaves the bytes counted, the first close brings 2 down to 1,
        // and the second reaches 0 and gives them back.
        if (it != f->dev->open.end() && --it->second == 0) {
            f->dev->open.erase(it);
            if (deleted)
                countChange(f->dev, hs.st_size, 0);
        }
    }
    if (f->fd >= 0 && ::close(f->fd) != 0)
        r = hostFail();
    if (f->dir)
        ::closedir(f->dir);
    // Freed even when the host's close failed, so the handle must not be used again in either
    // case.
    delete f;
    return r;
}

int dosRead(FileHandle h, char* buffer, int count)
{
    auto* f = reinterpret_cast<DosFile*>(h);
    if (f->dir)
        return fail(kErrIsDir);
    if ((f->flags & ACCMODE) == WRONLY)
        return fail(kErrBadF);
    if (count < 0)
        return fail(kErrInval);
    DiskCall w(f->mayBlock);
    ssize_t n = ::read(f->fd, buffer, static_cast<std::size_t>(count));
    // May be fewer bytes than asked for, and 0 at the end of the file.
    return n < 0 ? hostFail() : static_cast<int>(n);
}

int dosWrite(FileHandle h, const char* buffer, int count)
{
    auto* f = reinterpret_cast<DosFile*>(h);
    if (f->dir)
        return fail(kErrIsDir);
    if ((f->flags & ACCMODE) == RDONLY)
        return fail(kErrBadF);
    if (count < 0)
        return fail(kErrInval);
    DiskCall w(f->mayBlock);
    std::unique_lock<std::mutex> counting = usedCounting(f->dev, f->mayBlock);
    struct ::stat before;
    bool counted = counting && ::fstat(f->fd, &before) == 0;
    if (counted) {
        // An appending write lands at the end wherever the position stands, so growth is reckoned
        // from there.
        off_t pos = (f->flags & APPEND) ? before.st_size : ::lseek(f->fd, 0, SEEK_CUR);
        // Only bytes past the present end count: 300 bytes at 900 in a file of 1000 grow it by
        // 200, and a write inside the file by 0. A gap left by seeking past the end counts as
        // well.
        std::uint64_t growth =
            pos + count > before.st_size ? static_cast<std::uint64_t>(pos + count - before.st_size) : 0;
        // The whole write is refused when it does not fit; nothing is written up to the limit.
        if (growth && f->dev->used + growth > f->dev->capacity)
            return fail(kErrNoSpc);
    }
    ssize_t n = ::write(f->fd, buffer, static_cast<std::size_t>(count));
    if (n < 0)
        return hostFail();
    // The length is read again because the host may have taken only part of the data.
    struct ::stat after;
    if (counted && ::fstat(f->fd, &after) == 0)
        countChange(f->dev, before.st_size, after.st_size);
    return static_cast<int>(n);
}

// Adds up file lengths in bytes, without rounding to clusters. Links are counted by their own
// length and not followed, so the walk cannot leave the folder through one or go round in circles.
// A folder that cannot be opened counts as 0.
std::uint64_t usedBytes(const std::string& folder)
{
    std::uint64_t total = 0;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return 0;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        std::string p = folder + "/" + e->d_name;
        struct ::stat hs;
        if (::lstat(p.c_str(), &hs) != 0)
            continue;
        if (S_ISDIR(hs.st_mode))
            total += usedBytes(p);
        else
            total += static_cast<std::uint64_t>(hs.st_size);
    }
    ::closedir(d);
    return total;
}

std::uint64_t capacityOf(const DosDev* dev)
{
    if (dev->capacity)
        return dev->capacity;
    struct statvfs vs;
    if (::statvfs(dev->folder.c_str(), &vs) != 0)
        return 0;
    std::uint64_t total = static_cast<std::uint64_t>(vs.f_blocks) * vs.f_frsize;
    // Held to as many 512-byte sectors as a 32-bit number can tell, so that nSectors in
    // dosFsConfigGet does not overflow on a large host disk.
    return std::min<std::uint64_t>(total, 0xFFFFFFFFull * 512);
}

std::int64_t freeBytes(DosDev* dev)
{
    if (dev->capacity) {
        std::lock_guard<std::mutex> lk(dev->usedLock);
        // The folder may already have held more than the set size when it was added; that gives 0
        // free, not a wrapped difference.
        return dev->used >= dev->capacity ? 0 : static_cast<std::int64_t>(dev->capacity - dev->used);
    }
    struct statvfs vs;
    if (::statvfs(dev->folder.c_str(), &vs) != 0)
        return 0;
    // Held to capacityOf as well, so that the free space is not reported as larger than the disk.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize,
                                                             capacityOf(dev)));
}

int dosIoctl(FileHandle h, int request, std::intptr_t arg)
{
    auto* f = reinterpret_cast<DosFile*>(h);
    DiskCall w;
    switch (request) {
    case FIONREAD: {
        if (f->dir || !arg)
            return fail(kErrInval);
        struct ::stat hs;
        if (::fstat(f->fd, &hs) != 0)
            return hostFail();
        // A position past the end would make the difference negative, so it is held at 0.
        off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
        *reinterpret_cast<int*>(arg) = static_cast<int>(std::max<off_t>(hs.st_size - pos, 0));
        return OK;
    }
    case FIOFLUSH:
    case FIOSYNC:
        // dosWrite hands its bytes to the host at once and keeps none here, so there is nothing to
        // send.
        return OK;
    case FIOSEEK:
        if (f->dir)
            return fail(kErrIsDir);
        if (arg < 0)
            return fail(kErrInval);
        return ::lseek(f->fd, static_cast<off_t>(arg), SEEK_SET) < 0 ? hostFail() : OK;
    case FIOWHERE: {
        if (f->dir)
            return 0;
        off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
        return pos < 0 ? hostFail() : static_cast<int>(pos);
    }
    case FIONFREE:
        // The argument is the address of a 64-bit count; the other requests that answer through it
        // each expect their own type there.
        if (!arg)
            return fail(kErrInval);
        *reinterpret_cast<std::int64_t*>(arg) = freeBytes(f->dev);
        return OK;
    case FIOATTRIBSET: {
        struct ::stat hs;
        if (::stat(f->hostPath.c_str(), &hs) != 0)
            return hostFail();
        // Read-only clears all three write bits, but taking it off sets only the owner's: 0666
        // becomes 0444 and then 0644. The mask drops the file type, which is no part of a mode to
        // set.
        mode_t m = (arg & DOS_ATTR_RDONLY) ? (hs.st_mode & ~0222) : (hs.st_mode | S_IWUSR);
        return ::chmod(f->hostPath.c_str(), m & 07777) != 0 ? hostFail() : OK;
    }
    case FIOREADDIR: {
        if (!f->dir)
            return fail(kErrNotDir);
        auto* out = reinterpret_cast<DirEntry*>(arg);
        while (dirent* e = ::readdir(f->dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            // A name longer than the field is cut and still ends in a zero.
            std::snprintf(out->name, sizeof out->name, "%s", e->d_name);
            return OK;
        }
        return ERROR; // the end: the error number is left as it was
    }
    case FIOFSTATGET: {
        struct ::stat hs;
        // A file is asked through its descriptor, which still answers after its name was removed;
        // a folder through its path.
        int r = f->dir ? ::stat(f->hostPath.c_str(), &hs) : ::fstat(f->fd, &hs);
        if (r != 0)
            return hostFail();
        fillStat(hs, reinterpret_cast<Stat*>(arg));
        return OK;
    }
    case FIOTRUNC: {
        if (f->dir)
            return fail(kErrIsDir);
        if ((f->flags & ACCMODE) == RDONLY)
            return fail(kErrBadF);
        if (arg < 0)
            return fail(kErrInval);
        std::unique_lock<std::mutex> counting = usedCounting(f->dev, f->mayBlock);
        struct ::stat before;
        bool counted = counting && ::fstat(f->fd, &before) == 0;
        // The request can also lengthen a file, and then the added bytes must fit as in dosWrite:
        // from 1000 to 1500 needs 500 free.
        if (counted && arg > before.st_size && f->dev->used + static_cast<std::uint64_t>(arg - before.st_size) >
                                                   f->dev->capacity)
            return fail(kErrNoSpc);
        if (::ftruncate(f->fd, static_cast<off_t>(arg)) != 0)
            return hostFail();
        // A successful call sets exactly this length, so there is no need to ask the host again.
        if (counted)
            countChange(f->dev, before.st_size, static_cast<off_t>(arg));
        return OK;
    }
    default:
        return fail(kErrNotSup);
    }
}

int dosRemove(DevHeader* hdr, const char* tail)
{
    std::string path;
    if (!hostPath(static_cast<DosDev*>(hdr), tail, path))
        return ERROR;
    DiskCall w;
    auto* dev = static_cast<DosDev*>(hdr);
    std::unique_lock<std::mutex> counting = usedCounting(dev);
    struct ::stat hs;
    // Looks at the name itself, not at what a link points to, because unlink removes the link.
    if (::lstat(path.c_str(), &hs) != 0)
        return hostFail();
    if (S_ISDIR(hs.st_mode))
        return fail(kErrIsDir);
    // The host would go by the folder's permissions and remove a read-only file, so the attribute
    // is enforced here.
    if (readOnly(hs))
        return fail(kErrROFS);
    if (::unlink(path.c_str()) != 0)
        return hostFail();
    // An open file keeps its bytes until its last close.
    if (counting && S_ISREG(hs.st_mode) && !dev->open.count({hs.st_dev, hs.st_ino}))
        countChange(dev, hs.st_size, 0);
    return OK;
}

int dosRename(DevHeader* hdr, const char* oldTail, const char* newTail)
{
    auto* dev = static_cast<DosDev*>(hdr);
    std::string from, to;
    if (!hostPath(dev, oldTail, from) || !hostPath(dev, newTail, to))
        return ERROR;
    if (from == dev->folder || to == dev->folder)
        return fail(kErrAcces);
    DiskCall w;
    struct ::stat hs;
    if (::lstat(from.c_str(), &hs) != 0)
        return hostFail();
    // The host's rename would replace the target without a word, so it is looked for first; hs is
    // only scratch space here.
    if (::lstat(to.c_str(), &hs) == 0)
        return fail(kErrExist); // the disk does not replace a file by renaming
    return ::rename(from.c_str(), to.c_str()) != 0 ? hostFail() : OK;
}

int dosMkdir(DevHeader* hdr, const char* tail)
{
    std::string path;
    if (!hostPath(static_cast<DosDev*>(hdr), tail, path))
        return ERROR;
    DiskCall w;
    return ::mkdir(path.c_str(), 0755) != 0 ? hostFail() : OK;
}

int dosRmdir(DevHeader* hdr, const char* tail)
{
    auto* dev = static_cast<DosDev*>(hdr);
    std::string path;
    if (!hostPath(dev, tail, path))
        return ERROR;
    if (path == dev->folder)
        return fail(kErrAcces);
    DiskCall w;
    // A folder that still holds something fails, and fromHost turns that into
    // S_dosFsLib_DIR_NOT_EMPTY.
    return ::rmdir(path.c_str()) != 0 ? hostFail() : OK;
}

int dosStat(DevHeader* hdr, const char* tail, Stat* out)
{
    std::string path;
    if (!hostPath(static_cast<DosDev*>(hdr), tail, path))
        return ERROR;
    DiskCall w;
    struct ::stat hs;
    if (::stat(path.c_str(), &hs) != 0)
        return hostFail();
    fillStat(hs, out);
    return OK;
}

} // namespace

int dosFsDevCreate(const char* name, const std::string& hostFolder, std::uint64_t capacityBytes)
{
    DriverProcs p;
    p.create = dosCreate;
    p.remove = dosRemove;
    p.open = dosOpen;
    p.close = dosClose;
    p.read = dosRead;
    p.write = dosWrite;
    p.ioctl = dosIoctl;
    p.rename = dosRename;
    p.mkdir = dosMkdir;
    p.rmdir = dosRmdir;
    p.stat = dosStat;
    // A second disk gets the first one's driver number, since both install the same open routine.
    gDosDrv = iosDrvInstallOnce(p);
    if (gDosDrv == ERROR)
        return ERROR;
    std::string folder = hostFolder;
    // Trailing slashes go, but a lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct ::stat hs;
    // Makes the last level of the path only; its parent must exist.
    if (::stat(folder.c_str(), &hs) != 0 && ::mkdir(folder.c_str(), 0755) != 0)
        return hostFail();
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real)
        return hostFail();
    auto dev = std::make_unique<DosDev>();
    dev->folder = real;
    std::free(real);
    dev->capacity = capacityBytes;
    // Walked before the device is added, so no call through this device can change a file's length
    // during the count.
    if (capacityBytes)
        dev->used = usedBytes(dev->folder);
    // On failure, for instance a name already taken, dev goes out of scope and frees the disk.
    if (iosDevAdd(dev.get(), name, gDosDrv) == ERROR)
        return ERROR;
    // Taken only now because iosDevAdd takes the same lock. The device's address does not change
    // when ownership moves, so the pointer already listed stays good.
    std::lock_guard<std::mutex> lk(D().m);
    dosDevices().push_back(std::move(dev));
    return OK;
}

bool isDosFsDevice(const DevHeader* dev) { return dev && gDosDrv != ERROR && dev->drvNum == gDosDrv; }

int dosFsConfigGet(DevHeader* dev, DosVolConfig* out)
{
    // The other kind of disk answers for itself; its header is not a DosDev and must not reach the
    // cast below.
    if (out && isDosFatDevice(dev))
        return dosFatConfigGet(dev, out);
    if (!isDosFsDevice(dev) || !out)
        return fail(kErrInval);
    auto* d = static_cast<DosDev*>(dev);
    // Eight sectors of 512 bytes make the 4096-byte cluster that initFdCache works out for such a
    // disk.
    out->bytesPerSec = 512;
    out->secPerClust = 8;
    out->nSectors = static_cast<std::uint32_t>(capacityOf(d) / 512);
    return OK;
}

// Empty when the name is on no disk of this driver or its path is refused; the file itself need
// not exist.
std::string hostPathOf(const char* name)
{
    std::string full;
    const char* tail = nullptr;
    DevHeader* dev = resolve(name, full, &tail);
    if (!isDosFsDevice(dev))
        return "";
    std::string path;
    if (!hostPath(static_cast<DosDev*>(dev), tail, path))
        return "";
    return path;
}

} // namespace ios
