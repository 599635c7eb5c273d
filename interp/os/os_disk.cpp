// The interpreter's files: name mapping and confinement, the disk budget,
// error numbers, and the cluster cache for the source-list file.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "interp/os/diskBudget.h"
#include "interp/os/heldFiles.h"
#include "interp/os/osLayer.h"
#include "platform/fileCache.h"
#include "platform/ios.h"
#include "platform/wildcard.h"

namespace {

char roda_resource_path[kOsPathBuffer] = "";
int rodaUseRamFonts = 0;
int curFileId = -1;

int totalWriteTime = 0;
int totalReadTime = 0;
int totalSeekTime = 0;

// Bytes written but not yet charged to the budget, which counts whole KB.
long unchargedBytes = 0;

constexpr char kDiskRoot[] = "/scsi0/";
constexpr char kRamRoot[] = "/ram0/";
constexpr char kRamFonts[] = "/ram0/fonts/";
constexpr char kSourceListMark[] = "PSslist.";
constexpr int kRamFontBytes = 5242880;

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A ".." component anywhere in the name.
bool climbsUp(const char* name)
{
    const char* p = name;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\')
            ++end;
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

int refuse(char* buffer, int error)
{
    buffer[0] = '\0';
    errnoSet(error);
    return -1;
}

// Absolute names must stay in the interpreter's area: the disk, the
// resource prefix, and the RAM copy of the fonts while it is in use.
bool insideArea(const char* name)
{
    if (startsWith(name, kDiskRoot) || std::strcmp(name, "/scsi0") == 0)
        return true;
    if (roda_resource_path[0] == '/' && startsWith(name, roda_resource_path))
        return true;
    return rodaUseRamFonts && (startsWith(name, kRamFonts) || std::strcmp(name, kOsRamFontDir) == 0);
}

int mapName(char* buffer, const char* name, const char* prefix)
{
    buffer[0] = '\0';
    if (!name || !*name) {
        errnoSet(ios::kErrNoEnt);
        return -1;
    }
    if (climbsUp(name) || name[1] == ':')
        return refuse(buffer, ios::kErrAcces);
    if (name[0] == '/') {
        if (!insideArea(name))
            return refuse(buffer, ios::kErrAcces);
        if (std::strlen(name) >= static_cast<std::size_t>(kOsPathBuffer))
            return refuse(buffer, ios::kErrNameTooLong);
        std::strcpy(buffer, name);
        return 0;
    }
    if (name[0] == '\\')
        return refuse(buffer, ios::kErrAcces);
    // Until the host names the resource directory, names lie on the disk.
    if (!*prefix)
        prefix = kDiskRoot;
    if (std::strlen(prefix) + std::strlen(name) >= static_cast<std::size_t>(kOsPathBuffer))
        return refuse(buffer, ios::kErrNameTooLong);
    std::strcpy(buffer, prefix);
    std::strcat(buffer, name);
    return 1;
}

bool wantsWrite(int flags) { return (flags & (ios::WRONLY | ios::RDWR)) != 0; }

// What the budget must keep above the floor for a writer: nothing for the
// interpreter's own files, the rest of the server's room for a job's, and
// the room promised to the jobs the server has taken.
long budgetKeptAboveFloor(bool own)
{
    if (own)
        return 0;
    return S_DiskRoomKB(kRoomForServer, S_GetBrainDiskTotal()) - kRoomFloorKB + S_DiskPromisedKB();
}

// Whether the budget leaves room for a write at all.
bool budgetOpen(bool own)
{
    return S_DecrementBrainDiskSpace(0) >= budgetKeptAboveFloor(own);
}

// Charges `bytes` to the budget (whole KB; the rest waits for more).
// Answers the KB-rounded bytes charged, or -1 (nothing charged) when the
// budget is used up.
long budgetCharge(long bytes, bool own)
{
    long total = unchargedBytes + bytes;
    long charge = total - total % 1024;
    if (S_DecrementBrainDiskSpace(charge) < budgetKeptAboveFloor(own)) {
        S_DecrementBrainDiskSpace(-charge);
        return -1;
    }
    unchargedBytes = total - charge;
    return charge;
}

// Undoes a charge of `asked` bytes of which only `done` were written.
void budgetSettle(long charged, long asked, long done)
{
    long before = unchargedBytes + charged - asked; // the carry before the charge
    S_DecrementBrainDiskSpace(-charged);
    long total = before + (done > 0 ? done : 0);
    long charge = total - total % 1024;
    S_DecrementBrainDiskSpace(charge);
    unchargedBytes = total - charge;
}

// The bytes between the end of the file and the position a write would
// begin at (0 when it begins inside the file).
long gapBefore(int fd)
{
    long at = ios::lseek(fd, 0, 1);
    ios::Stat st;
    if (at < 0 || ios::fstat(fd, &st) != OK || at <= st.size)
        return 0;
    return at - static_cast<long>(st.size);
}

void budgetRefresh()
{
    unchargedBytes = 0;
    S_ForceBrainAvailUpdate();
}

void attachSourceList(const char* path, int fd)
{
    if (curFileId == -1 && std::strstr(path, kSourceListMark) && openFdCache(fd) == 0)
        curFileId = fd;
}

void copyStat(const ios::Stat& st, HostStatRecord* out)
{
    out->dev = st.dev;
    out->ino = st.ino;
    out->mode = st.mode;
    out->nlink = st.nlink;
    out->uid = st.uid;
    out->gid = st.gid;
    out->rdev = st.rdev;
    out->size = st.size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(st.size);
    out->atime = static_cast<std::int32_t>(st.atime);
    out->mtime = static_cast<std::int32_t>(st.mtime);
    out->ctime = static_cast<std::int32_t>(st.ctime);
    out->blksize = st.blksize;
    out->blocks = st.blocks;
}

int failMapped()
{
    convert_vx_errno();
    return -1;
}

// ---- Protected names -------------------------------------------------------------

// A name as its components: the disk device's name, then the components of
// the rest as the disk reads them ("." and empty ones dropped, "\\" a
// separator too).  False for a name on no device or one the disk refuses.
bool components(const char* path, std::vector<std::string>& out)
{
    const char* tail = nullptr;
    ios::DevHeader* dev = ios::iosDevFind(path, &tail);
    if (!dev || !tail)
        return false;
    out.clear();
    out.push_back(dev->name);
    std::vector<std::string> rest;
    if (!ios::splitDiskPath(tail, rest))
        return false;
    out.insert(out.end(), rest.begin(), rest.end());
    return true;
}

// A name the OS layer guards: kept (read, never changed), private (the
// print server's: at and below it nothing is read, changed or listed), or
// one of the interpreter's working files (its writes may use the server's
// room; the file devices keep jobs from it).
enum class Guard { Kept, Private, Own };

struct GuardedName {
    std::vector<std::string> components;
    Guard guard;
};

struct Protection {
    std::mutex m;
    std::vector<GuardedName> patterns;
};
Protection& protection()
{
    static Protection p;
    return p;
}

// How a name stands to the guarded ones.
enum Standing { kApart, kKept, kAboveGuarded, kPrivate, kOwn };

bool fitsFrom(const std::vector<std::string>& name, const std::vector<std::string>& pattern, std::size_t count)
{
    WildcardRules rules;
    for (std::size_t i = 0; i < count; ++i)
        if (!wildcardFits(name[i], pattern[i], rules))
            return false;
    return true;
}

// A kept name itself comes first (a kept file in a private folder, the
// job log, is read); then a name at or below a private folder, a folder
// above a guarded name, a working file of the interpreter or one below it.
Standing standingOf(const std::vector<std::string>& name)
{
    Protection& p = protection();
    std::lock_guard<std::mutex> lk(p.m);
    Standing answer = kApart;
    auto rank = [](Standing s) { return s == kPrivate ? 3 : s == kAboveGuarded ? 2 : s == kOwn ? 1 : 0; };
    for (const GuardedName& g : p.patterns) {
        const std::vector<std::string>& pattern = g.components;
        Standing s = kApart;
        if (name.size() < pattern.size()) {
            if (fitsFrom(name, pattern, name.size()))
                s = kAboveGuarded;
        } else if (name.size() == pattern.size() || g.guard != Guard::Kept) {
            if (fitsFrom(name, pattern, pattern.size()))
                s = g.guard == Guard::Kept ? kKept : g.guard == Guard::Private ? kPrivate : kOwn;
        }
        if (s == kKept)
            return kKept;
        if (rank(s) > rank(answer))
            answer = s;
    }
    return answer;
}

Standing standingOfPath(const char* path)
{
    std::vector<std::string> comps;
    if (!components(path, comps))
        return kApart; // the disk refuses the name itself
    return standingOf(comps);
}

bool markedReadOnly(const ios::Stat& st)
{
    return (st.mode & ios::S_IFMT_) != ios::S_IFDIR_ && (st.attrib & ios::DOS_ATTR_RDONLY);
}

// Whether the folder holds, at any depth, a file marked read-only or a
// guarded name.
bool folderHoldsProtected(const std::string& folder, int depth = 0)
{
    if (depth > 32)
        return true; // deeper than any folder the controller makes: kept
    // The names are read first and the folder closed before the walk goes
    // deeper: a deep tree holds one descriptor at a time, not one a level.
    int dir = ios::opendir(folder.c_str());
    if (dir < 0)
        return false;
    std::vector<std::string> names;
    ios::DirEntry e;
    while (ios::readdir(dir, &e))
        names.push_back(e.name);
    ios::closedir(dir);
    bool found = false;
    for (std::size_t i = 0; !found && i < names.size(); ++i) {
        std::string inner = folder + "/" + names[i];
        ios::Stat st;
        Standing s = standingOfPath(inner.c_str());
        if (s == kKept || s == kAboveGuarded || s == kPrivate)
            found = true;
        else if (ios::stat(inner.c_str(), &st) == OK)
            found = markedReadOnly(st) ||
                    ((st.mode & ios::S_IFMT_) == ios::S_IFDIR_ && folderHoldsProtected(inner, depth + 1));
    }
    return found;
}

// What a call does with a name.
enum class Use {
    Read,   // opens it for reading, asks for its status, lists a folder
    Change, // writes, makes or deletes it
    Move,   // renames it (or removes a folder) as a whole
};

// Whether the use of the mapped path is refused; when it is, the error
// number says why: 13 for the server's private names (whatever the use),
// 30 for a change of a kept one.  A move is refused for a folder above a
// guarded name and for a file the disk marks read-only too.
bool refusedUse(const char* path, Use use)
{
    Standing s = standingOfPath(path);
    if (s == kPrivate) {
        errnoSet(ios::kErrAcces);
        return true;
    }
    bool refused = false;
    if (use == Use::Change)
        refused = s == kKept;
    else if (use == Use::Move) {
        refused = s == kKept || s == kAboveGuarded;
        ios::Stat st;
        if (!refused && ios::stat(path, &st) == OK)
            refused = markedReadOnly(st) ||
                      ((st.mode & ios::S_IFMT_) == ios::S_IFDIR_ && folderHoldsProtected(path));
    }
    if (refused)
        errnoSet(ios::kErrROFS);
    return refused;
}

void addGuard(const char* pattern, Guard guard)
{
    std::vector<std::string> comps;
    if (!pattern || !components(pattern, comps))
        return;
    Protection& p = protection();
    std::lock_guard<std::mutex> lk(p.m);
    for (const GuardedName& g : p.patterns)
        if (g.guard == guard && g.components == comps)
            return; // named again by a new instance
    p.patterns.push_back({std::move(comps), guard});
}

} // namespace

bool osNameClimbsUp(const char* name) { return climbsUp(name); }

void os_protectName(const char* pattern) { addGuard(pattern, Guard::Kept); }

void os_privateName(const char* folder) { addGuard(folder, Guard::Private); }

void os_workingName(const char* pattern) { addGuard(pattern, Guard::Own); }

bool os_workingFile(const char* name)
{
    char path[kOsPathBuffer];
    if (!name || prepend_resource_path(path, name) < 0)
        return false;
    return standingOfPath(path) == kOwn;
}

void os_protectClear()
{
    Protection& p = protection();
    std::lock_guard<std::mutex> lk(p.m);
    p.patterns.clear();
}

bool os_changeRefused(const char* name)
{
    char path[kOsPathBuffer];
    if (!name || prepend_resource_path(path, name) < 0)
        return false;
    return refusedUse(path, Use::Move);
}

bool os_readRefused(const char* name)
{
    char path[kOsPathBuffer];
    if (!name || prepend_resource_path(path, name) < 0)
        return false;
    return refusedUse(path, Use::Read);
}

// ---- Names -------------------------------------------------------------------

int set_resource_path(const char* text)
{
    if (!text || std::strlen(text) >= sizeof roda_resource_path)
        return -1;
    std::strcpy(roda_resource_path, text);
    return 0;
}

int prepend_resource_path(char* buffer, const char* name)
{
    return mapName(buffer, name, roda_resource_path);
}

int prepend_font_path(char* buffer, const char* name)
{
    return mapName(buffer, name, rodaUseRamFonts ? kRamRoot : roda_resource_path);
}

int conv_open_flag(int flags)
{
    int out = 0;
    switch (flags & ios::ACCMODE) {
    case ios::WRONLY:
    case ios::RDWR: out = ios::RDWR; break;
    default: out = ios::RDONLY; break;
    }
    out |= flags & (ios::CREAT | ios::TRUNC | ios::APPEND | ios::EXCL);
    return out;
}

int convert_vx_errno()
{
    struct Entry {
        int status;
        int number;
    };
    static const Entry table[] = {
        {-1, -1},         {0xC0005, 13},   {0x380001, 19}, {0x380002, 28}, {0x380003, 2},
        {0x380004, 23},   {0x380005, 27},  {0x380006, 17}, {0x380007, 22}, {0x380008, 13},
        {0x380009, 21},   {0x38000A, 20},  {0x38000B, 18}, {0x38000C, 30}, {0x38000D, 28},
        {0x38000E, 93},   {0x38000F, 42},  {0x380010, 42}, {0x380011, 7},  {0x380012, 28},
        {0x380013, 13},   {0x380014, 9},   {0x380015, 9},  {0x380016, 15}, {0x380017, 29},
        {0x380018, 5},    {0x380019, 13},
    };
    int e = errnoGet();
    int mapped = e & ~0x00FF0000;
    for (const Entry& t : table) {
        if (t.status == e) {
            mapped = t.number;
            break;
        }
    }
    errnoSet(mapped);
    return mapped;
}

// ---- Files ---------------------------------------------------------------------

int os_open(const char* name, int flags, int mode)
{
    char path[kOsPathBuffer];
    bool font = name && startsWith(name, "fonts/");
    if ((font ? prepend_font_path(path, name) : prepend_resource_path(path, name)) < 0)
        return -1;
    bool changes = wantsWrite(flags) || (flags & (ios::CREAT | ios::TRUNC));
    if (refusedUse(path, changes ? Use::Change : Use::Read))
        return -1;
    // The interpreter's own working files are its work on the job being
    // printed: they may use the room kept for the server and stand outside
    // the job's share of the open files.
    bool own = standingOfPath(path) == kOwn;
    if (wantsWrite(flags) && !budgetOpen(own)) {
        errnoSet(ios::kErrNoSpc);
        return -1;
    }
    if (!heldFileReserve(own))
        return -1;
    int hostFlags = conv_open_flag(flags);
    int fd = ios::open(path, hostFlags, mode);
    if (fd < 0) {
        heldFileUnreserve(own);
        return failMapped();
    }
    heldFileNote(fd, own);
    if (hostFlags & ios::TRUNC)
        budgetRefresh();
    attachSourceList(path, fd);
    return fd;
}

int os_creat(const char* name, int mode)
{
    char path[kOsPathBuffer];
    if (prepend_resource_path(path, name) < 0)
        return -1;
    if (refusedUse(path, Use::Change))
        return -1;
    bool own = standingOfPath(path) == kOwn;
    if (!budgetOpen(own)) {
        errnoSet(ios::kErrNoSpc);
        return -1;
    }
    if (!heldFileReserve(own))
        return -1;
    int fd = ios::open(path, ios::CREAT | ios::TRUNC | ios::RDWR, mode);
    if (fd < 0) {
        heldFileUnreserve(own);
        return failMapped();
    }
    heldFileNote(fd, own);
    attachSourceList(path, fd);
    budgetRefresh();
    return fd;
}

int os_read(int fd, void* buffer, int count)
{
    std::uint32_t t0 = tickGet();
    int n = fd == curFileId ? readFdCache(fd, buffer, count) : ios::read(fd, buffer, count);
    totalReadTime += static_cast<int>(tickGet() - t0);
    if (n == -1 || n != count)
        convert_vx_errno();
    return n;
}

int os_write(int fd, const void* data, int count)
{
    if (count < 0) {
        errnoSet(ios::kErrInval);
        return -1;
    }
    // A write past the file's end fills the gap too: the gap is charged
    // with it.
    long gap = fd == curFileId ? 0 : gapBefore(fd);
    long charged = budgetCharge(gap + count, heldFileOwn(fd));
    if (charged < 0) {
        errnoSet(ios::kErrNoSpc);
        return -1;
    }
    std::uint32_t t0 = tickGet();
    int n = fd == curFileId ? writeFdCache(fd, data, count) : ios::write(fd, data, count);
    totalWriteTime += static_cast<int>(tickGet() - t0);
    if (n == -1 || n != count) {
        budgetSettle(charged, gap + count, n > 0 ? gap + n : 0);
        convert_vx_errno();
    }
    return n;
}

int os_lseek(int fd, int offset, int origin)
{
    std::uint32_t t0 = tickGet();
    long r = fd == curFileId ? seekFdCache(fd, offset, origin) : ios::lseek(fd, offset, origin);
    totalSeekTime += static_cast<int>(tickGet() - t0);
    if (r == -1)
        convert_vx_errno();
    return r > 0x7FFFFFFF ? -1 : static_cast<int>(r);
}

int os_close(int fd)
{
    int r;
    if (fd == curFileId && fd != -1) {
        r = closeFdCache(fd);
        curFileId = -1;
    } else {
        r = ios::close(fd);
    }
    heldFileRelease(fd);
    if (r == -1)
        convert_vx_errno();
    return r;
}

int os_fstat(int fd, HostStatRecord* out)
{
    if (!out) {
        errnoSet(ios::kErrInval);
        return -1;
    }
    if (fd == curFileId)
        flushData(fd); // the size includes what is still gathered
    ios::Stat st;
    if (ios::fstat(fd, &st) != OK)
        return failMapped();
    copyStat(st, out);
    return 0;
}

int os_stat(const char* name, HostStatRecord* out)
{
    char path[kOsPathBuffer];
    if (prepend_resource_path(path, name) < 0)
        return -1;
    if (!out) {
        errnoSet(ios::kErrInval);
        return -1;
    }
    if (refusedUse(path, Use::Read))
        return -1;
    if (curFileId != -1)
        flushData(curFileId);
    ios::Stat st;
    if (ios::stat(path, &st) != OK)
        return failMapped();
    copyStat(st, out);
    return 0;
}

int os_ioctl(int fd, int request, void* arg)
{
    if (request == kOsFIONREAD)
        request = ios::FIONREAD;
    if (fd == curFileId)
        flushData(fd);
    int r = ios::ioctl(fd, request, reinterpret_cast<std::intptr_t>(arg));
    if (r == -1)
        convert_vx_errno();
    return r;
}

int os_isatty(int fd) { return fd >= 0 && fd <= 2 ? 1 : 0; }

int os_rename(const char* oldName, const char* newName)
{
    if (!oldName || !*oldName || !newName || !*newName) {
        errnoSet(ios::kErrNoEnt);
        return -1;
    }
    char from[kOsPathBuffer], to[kOsPathBuffer];
    if (prepend_resource_path(from, oldName) < 0 || prepend_resource_path(to, newName) < 0)
        return -1;
    if (refusedUse(from, Use::Move) || refusedUse(to, Use::Move))
        return -1;
    if (ios::rename(from, to) != OK)
        return failMapped();
    return 0;
}

int os_unlink(const char* name)
{
    char path[kOsPathBuffer];
    if (prepend_resource_path(path, name) < 0)
        return -1;
    if (refusedUse(path, Use::Change))
        return -1;
    int r = ios::unlink(path);
    if (r == -1)
        convert_vx_errno();
    budgetRefresh();
    return r;
}

int os_ftruncate(int fd, int length)
{
    if (fd == curFileId && fd != -1)
        flushData(fd);
    int r = ios::ioctl(fd, ios::FIOTRUNC, length);
    if (r == -1)
        convert_vx_errno();
    budgetRefresh();
    return r == -1 ? -1 : 0;
}

namespace {

int makeOrRemoveDir(const char* name, bool make)
{
    char path[kOsPathBuffer];
    if (prepend_resource_path(path, name) < 0)
        return -1;
    if (refusedUse(path, make ? Use::Change : Use::Move))
        return -1;
    std::size_t len = std::strlen(path);
    if (path[len - 1] != '/') {
        if (len + 1 >= sizeof path) {
            errnoSet(ios::kErrNameTooLong);
            return -1;
        }
        path[len] = '/';
        path[len + 1] = '\0';
    }
    int r = make ? ios::mkdir(path) : ios::rmdir(path);
    if (r == -1)
        convert_vx_errno();
    budgetRefresh();
    return r;
}

} // namespace

int os_mkdir(const char* name, int /*mode*/) { return makeOrRemoveDir(name, true); }

int os_rmdir(const char* name) { return makeOrRemoveDir(name, false); }

int os_getfdbufsize(int /*fd*/, int* size)
{
    int z = getFdClusterSize();
    if (z <= 0 || !size)
        return -1; // the caller then takes its own default
    *size = z < 8192 ? z * 4 : z * 2;
    return 0;
}

int os_diskparams(int* totalKb, int* freeKb)
{
    long total = 0, free = 0;
    int r = S_DiskSize(&total, &free);
    if (totalKb)
        *totalKb = static_cast<int>(total);
    if (freeKb)
        *freeKb = static_cast<int>(free);
    return r;
}

// ---- The RAM copy of the fonts, console commands ---------------------------------

int rodaRamFontSize() { return rodaUseRamFonts ? kRamFontBytes : 0; }

void os_useRamFonts(bool inUse)
{
    rodaUseRamFonts = inUse ? 1 : 0;
}

void rodaResetFSTime()
{
    totalWriteTime = 0;
    totalReadTime = 0;
    totalSeekTime = 0;
}

void rodaPrintFSTime()
{
    std::printf("Write Time %d\n", totalWriteTime);
    std::printf("Read Time %d\n", totalReadTime);
    std::printf("Seek Time %d\n", totalSeekTime);
}
