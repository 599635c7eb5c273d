/*
 * Wraps the I/O system's files and directories in calls that mostly answer 0 or -1, and builds the
 * controller's housekeeping on them: marking shipped folders, moving fonts to the RAM disk,
 * clearing the spool and waiting for disk room. Tree walks recurse over opendir and readdir, while
 * a caller's own scan keeps its state in a DirectoryScan between calls. Several calls that change
 * the disk end with S_ForceBrainAvailUpdate, so that the disk budget read by S_CheckDiskSpace
 * follows. The panel and AppleTalk are reached through panelHooks, whose members are tested before
 * each use.
 */
#include "host/service/files.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/misc.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "interp/os/osLayer.h"
#include "platform/board.h"
#include "platform/ios.h"
#include "platform/wholeFile.h"
#include "platform/wildcard.h"

namespace {

ServicePanelHooks panelHooks;

// The folders of the fonts and resources the controller ships.
constexpr const char* kShippedFolders[] = {"/scsi0/pesko/fonts", "/scsi0/pesko/Resource"};

bool statOf(const std::string& path, ios::Stat& st)
{
    return ios::stat(path.c_str(), &st) == OK;
}

bool isDirectory(const ios::Stat& st)
{
    return (st.mode & ios::S_IFMT_) == ios::S_IFDIR_;
}

bool isRegular(const ios::Stat& st)
{
    return (st.mode & ios::S_IFMT_) == ios::S_IFREG_;
}

std::string joined(const std::string& dir, const char* name)
{
    // A directory that ends in a slash gets no second one: "/scsi0/" and "a" give "/scsi0/a".
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Sets or clears the read-only attribute of every file below path.
int setReadOnlyTree(const std::string& path, bool readOnly)
{
    int dir = ios::opendir(path.c_str());
    if (dir == ERROR)
        return -1;
    ios::DirEntry e;
    while (ios::readdir(dir, &e)) {
        std::string full = joined(path, e.name);
        ios::Stat st;
        // An entry that cannot be looked up or opened is passed over and the walk goes on. The
        // result is -1 only when path itself cannot be opened; failures further down are not
        // reported.
        if (!statOf(full, st))
            continue;
        if (isDirectory(st)) {
            setReadOnlyTree(full, readOnly);
            continue;
        }
        // The attribute is set through an open descriptor, so the file is opened, for reading
        // only, just to reach it.
        int fd = ios::open(full.c_str(), ios::RDONLY);
        if (fd == ERROR)
            continue;
        // Only the read-only bit changes; the other attribute bits are written back as stat gave
        // them.
        int attrib = readOnly ? (st.attrib | ios::DOS_ATTR_RDONLY) : (st.attrib & ~ios::DOS_ATTR_RDONLY);
        ios::ioctl(fd, ios::FIOATTRIBSET, attrib);
        ios::close(fd);
    }
    ios::closedir(dir);
    return 0;
}

// Common start of both kinds of scan. *scan is null after each failure past the first test; on
// success the caller owns the scan and must hand it to S_DirectoryScanEnd, which closes the
// directory and frees it.
int scanStart(const char* path, const char* pattern, int flags, DirectoryScan** scan)
{
    if (!scan)
        return -1;
    *scan = nullptr;
    if (!path)
        return -1;
    std::size_t n = std::strlen(path);
    bool slash = n > 0 && path[n - 1] == '/';
    // Leaves room for the added slash and the NUL. Of the 1025 bytes, a path without a final slash
    // may use 1023, one with it 1024.
    if (n + (slash ? 0 : 1) >= static_cast<std::size_t>(kScanPathSize))
        return -1;
    if (pattern && std::strlen(pattern) >= static_cast<std::size_t>(kScanPatternSize))
        return -1;
    auto* s = new (std::nothrow) DirectoryScan;
    if (!s)
        return -1;
    s->dirFd = ios::opendir(path);
    if (s->dirFd == ERROR) {
        delete s;
        return -1;
    }
    std::snprintf(s->path, sizeof s->path, "%s%s", path, slash ? "" : "/");
    s->pathLength = static_cast<int>(std::strlen(s->path));
    // No pattern is kept as an empty string, which S_DirectoryNextEntry takes as no filter.
    std::snprintf(s->pattern, sizeof s->pattern, "%s", pattern ? pattern : "");
    s->flags = flags;
    *scan = s;
    return 0;
}

} // namespace

void S_SetPanelHooks(const ServicePanelHooks& hooks)
{
    panelHooks = hooks;
}

int S_FileIdentify(const char* path)
{
    ios::Stat st;
    if (!path || ios::stat(path, &st) == ERROR)
        return -1;
    if (isDirectory(st))
        return 0;
    return isRegular(st) ? 1 : -1;
}

int S_FileCopy(const char* destination, const char* source)
{
    if (!destination || !source)
        return -1;
    // Copying a file onto itself would truncate it first.
    std::string from = ios::hostPathOf(source), to = ios::hostPathOf(destination);
    // An empty host path does not count as a match, or two paths that both have none would be
    // taken for the same file.
    if (!from.empty() && from == to)
        return -1;
    int in = ios::open(source, ios::RDONLY);
    if (in == ERROR)
        return -1;
    int out = ios::open(destination, ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
    if (out == ERROR) {
        ios::close(in);
        return -1;
    }
    std::vector<char> buffer(8192);
    int r = 0;
    for (;;) {
        int n = ios::read(in, buffer.data(), static_cast<int>(buffer.size()));
        if (n < 0) {
            r = -1;
            break;
        }
        if (n == 0)
            break;
        // A write may take only part of the block, so the rest is offered again. The break on a
        // failure leaves just this inner loop; the test of r below ends the copy.
        for (int off = 0; off < n;) {
            int w = ios::write(out, buffer.data() + off, n - off);
            if (w <= 0) {
                r = -1;
                break;
            }
            off += w;
        }
        if (r)
            break;
    }
    ios::close(in);
    // The result of closing the output counts too, so data that fails only at the close still
    // makes the copy fail. After -1 the destination holds whatever was written by then.
    if (ios::close(out) == ERROR)
        r = -1;
    return r;
}

int S_FileReplaceWhole(const char* path, const void* data, std::size_t size)
{
    std::string host = path ? ios::hostPathOf(path) : std::string();
    if (host.empty())
        return -1;
    WholeFile out(host);
    if (!out.file())
        return -1;
    // With size 0 nothing is written and data is not touched, so it may be null; the commit then
    // puts an empty file in place.
    if (size > 0 && std::fwrite(data, 1, size, out.file()) != size)
        return -1;
    int r = out.commit() ? 0 : -1;
    S_ForceBrainAvailUpdate();
    return r;
}

int S_FileReadWhole(const char* path, std::string* bytes)
{
    // Cleared before the open, so a file that cannot be opened leaves bytes empty. A read that
    // fails midway returns -1 with the part read so far still in it. The pointer itself must not
    // be null.
    bytes->clear();
    int in = path ? ios::open(path, ios::RDONLY) : ERROR;
    if (in == ERROR)
        return -1;
    std::vector<char> buffer(8192);
    int r = 0;
    for (;;) {
        int n = ios::read(in, buffer.data(), static_cast<int>(buffer.size()));
        if (n < 0)
            r = -1;
        if (n <= 0)
            break;
        bytes->append(buffer.data(), std::size_t(n));
    }
    ios::close(in);
    return r;
}

int S_FileRename(const char* newPath, const char* existingPath)
{
    if (!newPath || !existingPath)
        return -1;
    return ios::rename(existingPath, newPath) == OK ? 0 : -1;
}

int S_FileDelete(const char* path)
{
    int r = path && ios::remove(path) == OK ? 0 : -1;
    // The budget is refreshed even when nothing was removed.
    S_ForceBrainAvailUpdate();
    return r;
}

int S_FdFlush(int fd)
{
    return ios::ioctl(fd, ios::FIOFLUSH, 0) == OK ? 0 : -1;
}

int S_FileIsRdOnly(const char* path)
{
    ios::Stat st;
    // A path that cannot be looked up answers 0, the same as a writable file.
    if (!path || ios::stat(path, &st) == ERROR)
        return 0;
    return (st.attrib & ios::DOS_ATTR_RDONLY) ? 1 : 0;
}

int S_DirectoryCreate(const char* path)
{
    return path && ios::mkdir(path) == OK ? 0 : -1;
}

int S_DirectoryCopy(const char* source, const char* destination)
{
    if (!source || !destination)
        return -1;
    ios::mkdir(destination); // it may be there already
    int dir = ios::opendir(source);
    if (dir == ERROR)
        return -1;
    int r = 0;
    ios::DirEntry e;
    while (ios::readdir(dir, &e)) {
        std::string from = std::string(source) + "/" + e.name;
        ios::Stat st;
        if (!statOf(from, st) || !isRegular(st))
            continue;
        std::string to = std::string(destination) + "/" + e.name;
        // One failed file makes the result -1, but the remaining files are still copied.
        if (S_FileCopy(to.c_str(), from.c_str()) != 0)
            r = -1;
    }
    ios::closedir(dir);
    S_ForceBrainAvailUpdate();
    return r;
}

void roda_set_fonts_in_ram()
{
    constexpr std::uint32_t kRamFontsMinMemory = 33554432;
    // The limit is 32 * 1024 * 1024 bytes; exactly 32 MB is enough.
    if (getMemSize() < kRamFontsMinMemory)
        return;
    // Fonts move to the RAM disk only once the copy is complete.
    if (S_DirectoryCopy(kOsFontDir, kOsRamFontDir) != 0) {
        std::printf("Could not copy the fonts to %s\n", kOsRamFontDir);
        return;
    }
    // The copy is marked before the interpreter is switched over to it. The result is not looked
    // at, so files that could not be marked do not stop the switch.
    markRdOnly(kOsRamFontDir);
    os_useRamFonts();
}

int S_DirectoryScanStart(const char* path, int flags, DirectoryScan** scan)
{
    return scanStart(path, nullptr, flags, scan);
}

int S_DirectoryWCScanStart(const char* path, const char* pattern, int flags, DirectoryScan** scan)
{
    return scanStart(path, pattern, flags, scan);
}

int S_DirectoryNextEntry(DirectoryScan* scan, char* name, long* size)
{
    // Emptied first, because the return value does not tell an entry from the end: both are 0, and
    // a caller stops on the empty name.
    if (name)
        name[0] = '\0';
    if (!scan || !name)
        return -1;
    ios::DirEntry e;
    while (ios::readdir(scan->dirFd, &e)) {
        std::size_t n = std::strlen(e.name);
        // Names that would overflow scan->path or the caller's buffer are passed over, not cut.
        // With a prefix of 1000 characters, names of up to 24 fit.
        if (scan->pathLength + n >= static_cast<std::size_t>(kScanPathSize) || n >= static_cast<std::size_t>(kScanNameSize))
            continue;
        std::memcpy(scan->path + scan->pathLength, e.name, n + 1);
        ios::Stat st;
        bool ok = ios::stat(scan->path, &st) == OK;
        // Cut back to the directory at once, ahead of the continues below, so that path is the
        // bare prefix again whichever way this round ends.
        scan->path[scan->pathLength] = '\0';
        // The pattern is matched against the entry's name without its directory, and it filters
        // directories as well as files.
        if (!ok || (scan->pattern[0] && !wcfilematch(scan->pattern, e.name)))
            continue;
        // Whatever is not a directory counts as a file here. With flags of 0 no entry is wanted,
        // and the scan runs straight to its end.
        bool wanted = isDirectory(st) ? (scan->flags & kScanDirectories) : (scan->flags & kScanFiles);
        if (!wanted)
            continue;
        std::memcpy(name, e.name, n + 1);
        if (size)
            *size = static_cast<long>(st.size);
        return 0;
    }
    return 0;
}

int S_DirectoryScanEnd(DirectoryScan* scan)
{
    if (!scan)
        return -1;
    ios::closedir(scan->dirFd);
    delete scan;
    return 0;
}

bool wcfilematch(const char* pattern, const char* name)
{
    return pattern && name && wildcardFits(name, pattern, WildcardRules{});
}

char* S_UniqueFileName(char* buffer, int n)
{
    if (!buffer)
        return buffer;
    // The name depends only on the task and n, so a task that needs several files at once must
    // pass a different n for each. Nothing is created or looked up on the disk. With a 32-bit id
    // the longest name has 34 characters, well within the 40 bytes.
    unsigned id = static_cast<unsigned>(taskIdSelf());
    if (n == 0)
        std::snprintf(buffer, 40, "/scsi0/tmp/tmp%x", id);
    else
        std::snprintf(buffer, 40, "/scsi0/tmp/tmp%x_%d", id, n);
    return buffer;
}

int deltree(const char* path)
{
    if (!path)
        return -1;
    int dir = ios::opendir(path);
    if (dir == ERROR)
        return -1;
    ios::DirEntry e;
    while (ios::readdir(dir, &e)) {
        std::string full = joined(path, e.name);
        std::printf("Removing %s\n", full.c_str());
        // Removal is tried on each entry without asking what it is; one that refuses is taken for
        // a directory and emptied by the recursive call. The results of those calls are not kept:
        // what could not be removed shows when the rmdir at the end fails.
        if (ios::remove(full.c_str()) != OK)
            deltree(full.c_str());
    }
    ios::closedir(dir);
    return ios::rmdir(path) == OK ? 0 : -1;
}

int markRdOnly(const char* path)
{
    return path ? setReadOnlyTree(path, true) : -1;
}

int unmarkRdOnly(const char* path)
{
    return path ? setReadOnlyTree(path, false) : -1;
}

void S_MarkShippedReadOnly()
{
    // S_FileExists answers 0 when the file is there. The marker is written after the folders are
    // marked, so a start cut short before that marks them again next time.
    if (S_FileExists(kShippedMarkedFile) == 0)
        return;
    for (const char* folder : kShippedFolders)
        markRdOnly(folder);
    if (S_FileCopy(kShippedMarkedFile, kReleaseFile) == 0)
        return;
    // Without a release file the marker holds the release the controller
    // takes then: made anyway, or every start would mark the jobs' files.
    if (FileStream* marker = FileStream::open(kShippedMarkedFile, "w")) {
        // The "w" mode has emptied the file, so nothing that a failed copy left behind stays in
        // front of the release.
        marker->write(kDefaultRelease, 1, std::strlen(kDefaultRelease));
        marker->write("\n", 1, 1);
        FileStream::close(marker);
    }
}

void S_UnmarkShipped()
{
    if (S_FileExists(kShippedMarkedFile) != 0)
        return;
    for (const char* folder : kShippedFolders)
        unmarkRdOnly(folder);
    // The marker goes last: if this is cut short, it is still there and a repeated call clears the
    // folders again.
    S_FileDelete(kShippedMarkedFile);
}

int S_ClearQueues()
{
    static const char* const trees[] = {"/scsi0/spool/lpq1", "/scsi0/spool/lpq2", "/scsi0/spool/lpq3",
                                        "/scsi0/spool/lpq4", "/scsi0/spool/jobconf", "/scsi0/spool/pslib"};
    // Results are ignored, since a queue that was never made has nothing to delete. The single
    // files come after the trees, and S_FileDelete then refreshes the budget for all of it, which
    // deltree does not do.
    for (const char* t : trees)
        deltree(t);
    S_FileDelete("/scsi0/spool/jobinfo.dat");
    S_FileDelete("/scsi0/spool/joblogfile");
    return 0;
}

int S_LowMemory()
{
    int mem = 16777216;
    // Where the lookup stores nothing, the preset of 16 MB stands and the answer is 1. Exactly 16
    // MB counts as low.
    dictReadInt(SYSDICT, kSysKeyMemorySize, &mem);
    return mem <= 16777216 ? 1 : 0;
}

int orvSetAtalkZone()
{
    static bool zoneSet = false;
    if (zoneSet)
        return 0;
    char zone[kDictValueSize];
    if (dictRead(SYSDICT, kSysKeyAppleTalkZone, zone) != 0 || zone[0] == '\0')
        return 0;
    if (panelHooks.setAtalkZone) {
        panelHooks.setAtalkZone(zone);
        // Set only once a hook has been called, so calls made before the hook or the zone exists
        // try again later. After that the dictionary is not read again, and a changed zone is not
        // passed on.
        zoneSet = true;
    }
    return 0;
}

char* videoPrettifyDevName(const char* device, char* buffer)
{
    (void)device;
    // The same text is given for any device.
    if (buffer)
        std::snprintf(buffer, 100, "%s", GetRegularStringforIndex(kRegularColorCopier));
    return buffer;
}

int S_CheckDiskSpace()
{
    static long lowMinMemory = -1;
    // The limit is read on the first call and kept, so a later change of the entry has no effect
    // until a restart. It is in KB like the promised room it is compared with: the preset 20480 is
    // 20 MB.
    if (lowMinMemory < 0) {
        int v = 20480;
        dictReadInt(SYSDICT, kSysKeyMinDiskSpace, &v);
        lowMinMemory = v;
    }
    int waits = 0;
    bool flashing = false;
    // The room promised to jobs already acknowledged is not this writer's.
    while (S_GetBrainDiskSpace() - S_DiskPromisedKB() < lowMinMemory) {
        // Tested after the room has been measured again, so the tenth wait still gets its check:
        // eleven measurements around 60 seconds of waiting. On this way out the LED stops, but the
        // error text is left showing.
        if (waits == 10) {
            if (flashing && panelHooks.flashRedLed)
                panelHooks.flashRedLed(false);
            return -1;
        }
        if (panelHooks.showPrinterError)
            panelHooks.showPrinterError(GetStringforIndex(kStatusDiskFull));
        // The LED is started once, while the error text is shown again in each round.
        if (!flashing) {
            if (panelHooks.flashRedLed)
                panelHooks.flashRedLed(true);
            flashing = true;
        }
        // Six seconds in clock ticks. The budget is refreshed after the delay, so the loop's test
        // sees room freed meanwhile.
        taskDelay(6 * sysClkRateGet());
        S_ForceBrainAvailUpdate();
        ++waits;
    }
    if (waits) {
        if (panelHooks.showPrinterError)
            panelHooks.showPrinterError("idle");
        if (flashing && panelHooks.flashRedLed)
            panelHooks.flashRedLed(false);
    }
    return 0;
}
