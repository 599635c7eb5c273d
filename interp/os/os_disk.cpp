// The interpreter's files: name mapping and confinement, the disk budget,
// error numbers, and the cluster cache for the source-list file.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "interp/os/diskBudget.h"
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

// Whether the budget leaves room for a write at all.
bool budgetOpen()
{
    return S_DecrementBrainDiskSpace(0) >= 0;
}

// Charges `bytes` to the budget (whole KB; the rest waits for more).
// Answers the KB-rounded bytes charged, or -1 (nothing charged) when the
// budget is used up.
long budgetCharge(long bytes)
{
    long total = unchargedBytes + bytes;
    long charge = total - total % 1024;
    if (S_DecrementBrainDiskSpace(charge) < 0) {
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

struct Protection {
    std::mutex m;
    std::vector<std::vector<std::string>> patterns;
};
Protection& protection()
{
    static Protection p;
    return p;
}

// How a name stands to the protected ones: 0 apart, 1 protected itself,
// 2 a folder above a protected name.
int protectedAs(const std::vector<std::string>& name)
{
    WildcardRules rules;
    Protection& p = protection();
    std::lock_guard<std::mutex> lk(p.m);
    int answer = 0;
    for (const std::vector<std::string>& pattern : p.patterns) {
        if (name.size() > pattern.size())
            continue;
        bool fits = true;
        for (std::size_t i = 0; i < name.size() && fits; ++i)
            fits = wildcardFits(name[i], pattern[i], rules);
        if (!fits)
            continue;
        if (name.size() == pattern.size())
            return 1;
        answer = 2;
    }
    return answer;
}

bool markedReadOnly(const ios::Stat& st)
{
    return (st.mode & ios::S_IFMT_) != ios::S_IFDIR_ && (st.attrib & ios::DOS_ATTR_RDONLY);
}

// Whether the folder holds, at any depth, a file marked read-only or a
// protected name.
bool folderHoldsProtected(const std::string& folder, int depth = 0)
{
    if (depth > 32)
        return true; // deeper than any folder the controller makes: kept
    int dir = ios::opendir(folder.c_str());
    if (dir < 0)
        return false;
    bool found = false;
    ios::DirEntry e;
    while (!found && ios::readdir(dir, &e)) {
        std::string inner = folder + "/" + e.name;
        ios::Stat st;
        std::vector<std::string> comps;
        if (components(inner.c_str(), comps) && protectedAs(comps) != 0)
            found = true;
        else if (ios::stat(inner.c_str(), &st) == OK)
            found = markedReadOnly(st) ||
                    ((st.mode & ios::S_IFMT_) == ios::S_IFDIR_ && folderHoldsProtected(inner, depth + 1));
    }
    ios::closedir(dir);
    return found;
}

// Whether a change of the mapped path is refused; with whole, a move of
// the file or folder as a whole (a rename), which a folder above a
// protected name or a file marked read-only refuses too.
bool refusedPath(const char* path, bool whole)
{
    std::vector<std::string> comps;
    if (!components(path, comps))
        return false; // the disk refuses the name itself
    int as = protectedAs(comps);
    if (as == 1 || (whole && as == 2))
        return true;
    if (!whole)
        return false;
    ios::Stat st;
    if (ios::stat(path, &st) != OK)
        return false;
    if (markedReadOnly(st))
        return true;
    return (st.mode & ios::S_IFMT_) == ios::S_IFDIR_ && folderHoldsProtected(path);
}

int refuseChange()
{
    errnoSet(ios::kErrROFS);
    return -1;
}

} // namespace

bool osNameClimbsUp(const char* name) { return climbsUp(name); }

void os_protectName(const char* pattern)
{
    std::vector<std::string> comps;
    if (!pattern || !components(pattern, comps))
        return;
    Protection& p = protection();
    std::lock_guard<std::mutex> lk(p.m);
    p.patterns.push_back(std::move(comps));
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
    if (!refusedPath(path, true))
        return false;
    errnoSet(ios::kErrROFS);
    return true;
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
    if ((wantsWrite(flags) || (flags & (ios::CREAT | ios::TRUNC))) && refusedPath(path, false))
        return refuseChange();
    if (wantsWrite(flags) && !budgetOpen()) {
        errnoSet(ios::kErrNoSpc);
        return -1;
    }
    int hostFlags = conv_open_flag(flags);
    int fd = ios::open(path, hostFlags, mode);
    if (fd < 0)
        return failMapped();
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
    if (refusedPath(path, false))
        return refuseChange();
    if (!budgetOpen()) {
        errnoSet(ios::kErrNoSpc);
        return -1;
    }
    int fd = ios::open(path, ios::CREAT | ios::TRUNC | ios::RDWR, mode);
    if (fd < 0)
        return failMapped();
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
    long charged = budgetCharge(count);
    if (charged < 0) {
        errnoSet(ios::kErrNoSpc);
        return -1;
    }
    std::uint32_t t0 = tickGet();
    int n = fd == curFileId ? writeFdCache(fd, data, count) : ios::write(fd, data, count);
    totalWriteTime += static_cast<int>(tickGet() - t0);
    if (n == -1 || n != count) {
        budgetSettle(charged, count, n);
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
    if (refusedPath(from, true) || refusedPath(to, true))
        return refuseChange();
    if (ios::rename(from, to) != OK)
        return failMapped();
    return 0;
}

int os_unlink(const char* name)
{
    char path[kOsPathBuffer];
    if (prepend_resource_path(path, name) < 0)
        return -1;
    if (refusedPath(path, false))
        return refuseChange();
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
    if (make && refusedPath(path, false))
        return refuseChange();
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
