// File-system devices: the device list, name resolution and opening, the
// host-disk devices "disk0" and "os", wildcards, and the file-system
// operators.
#include "interp/streams/fsDevice.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interp/os/osLayer.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/params/param.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/hostFile.h"
#include "interp/streams/hostFileError.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/wildcard.h"

// When true, opening for writing creates missing directories, deleting removes directories left
// empty, renaming copies the file, and enumeration goes down into folders. When false, the disk
// procedures do none of this.
bool emulatePSFileSystem = false;
// Refuses by raising an error and permits by returning. When it is null nothing is asked and the
// access is permitted.
void (*fileSystemPermissionCheck)() = nullptr;
// When null, the interpreter counts as not at work, and names reserved for it are refused.
bool (*fileSystemInterpreterAtWork)() = nullptr;

namespace {

// Sorted by ascending priority, which makes list order the search order. A change of priority
// therefore has to go through deviceRemove and deviceInsert.
FileSystemDevice* deviceList = nullptr;

struct NameHook {
    // Answers 0 for no objection and 2 to have the permission check asked; other answers refuse
    // the name.
    int (*check)(const char* name);
    NameHook* next;
};
NameHook* nameHooks = nullptr;

constexpr int kErrnoNoEntry = 2;

[[noreturn]] void raiseCode(std::int32_t code) { raisePSError(code); }

// ---- Keeping names inside a device's area ----------------------------------------

// Raises invalidfileaccess for a name that leaves the device's area: a
// drive, "..", or an absolute name ("os" takes absolute names on the disk).
void diskNameConfine(FileSystemDevice* d, const char* name)
{
    // A colon or a backslash is refused anywhere in the name, not only at its start.
    bool refused = osNameClimbsUp(name) || std::strchr(name, ':') || std::strchr(name, '\\');
    if (name[0] == '/') {
        // Only "os" may be given an absolute name, and only one below "/scsi0/". Without a device
        // an absolute name is refused.
        bool osOnDisk = d && std::strcmp(d->name, "os") == 0 && std::strncmp(name, "/scsi0/", 7) == 0;
        refused = refused || !osOnDisk;
    }
    if (refused)
        raiseCode(kErrCodeInvalidFileAccess);
}

// Reports the host's last error number, so callers set that number to -1 before the host call;
// otherwise an old error could be reported as the cause.
[[noreturn]] void diskErrorRaise() { hostErrnoRaise(errnoGet()); }

// Whether the file opens for reading; when not, the host's error number
// tells why.
bool hostFileOpens(const char* path)
{
    errnoSet(-1);
    bool plus = false;
    int descriptor = hostOpen(path, "r", &plus);
    if (descriptor < 0)
        return false;
    hostClose(descriptor);
    return true;
}

// ---- The host-disk procedures ------------------------------------------------------

int diskExists(FileSystemDevice* d, const char* name)
{
    // A name outside the area raises an error instead of answering 0, and the error passes through
    // deviceResolve to its caller.
    diskNameConfine(d, name);
    return hostFileOpens(name) ? 1 : 0;
}

// Creates the directories above the name (the parent's parent first when
// it is missing too).
void makeParentDirs(const std::string& path)
{
    // For "a/b/c.ps" it tries "a/b"; if that fails because "a" is missing, it makes "a" through
    // the recursive call and then tries "a/b" again. A failure is not reported here: the open that
    // follows in diskOpen shows it.
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    std::string dir = path.substr(0, slash);
    errnoSet(-1);
    if (os_mkdir(dir.c_str(), 0777) == 0)
        return;
    if (errnoGet() == kErrnoNoEntry) {
        makeParentDirs(dir);
        errnoSet(-1);
        os_mkdir(dir.c_str(), 0777);
    }
}

// Removes the directories above the name that are left empty.
void removeEmptyParents(const std::string& path)
{
    // Climbs from the deepest directory and stops at the first that does not open, still has an
    // entry or cannot be removed. The part before the first "/" is the last one tried.
    std::string dir = path;
    for (;;) {
        std::string::size_type slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return;
        dir.resize(slash);
        HostDirHandle* h = hostOpenDir(dir.c_str());
        if (!h)
            return;
        bool empty = true;
        while (const char* e = hostReadDir(h))
            if (std::strcmp(e, ".") != 0 && std::strcmp(e, "..") != 0)
                empty = false;
        // Closed before the removal, so that the directory is not open while it is being deleted.
        hostCloseDir(h);
        if (!empty || os_rmdir(dir.c_str()) != 0)
            return;
    }
}

StreamRecord* diskOpen(FileSystemDevice* d, const char* name, const char* access)
{
    diskNameConfine(d, name);
    // Null means there is no such file, and other failures raise an error. fileDeviceOpen depends
    // on the difference: it goes on to the next device either way, but remembers only a raised
    // error.
    errnoSet(-1);
    StreamRecord* s = unixStreamOpen(name, access);
    // Just one retry, and only for writing: a file missing for reading is an ordinary answer and
    // must not create directories.
    if (!s && access[0] == 'w' && errnoGet() == kErrnoNoEntry && emulatePSFileSystem) {
        makeParentDirs(name);
        errnoSet(-1);
        s = unixStreamOpen(name, access);
    }
    if (s)
        return s;
    if (errnoGet() == kErrnoNoEntry)
        return nullptr;
    diskErrorRaise();
}

void diskDelete(FileSystemDevice* d, const char* name)
{
    diskNameConfine(d, name);
    errnoSet(-1);
    if (hostUnlink(name) != 0)
        diskErrorRaise();
    if (emulatePSFileSystem)
        removeEmptyParents(name);
}

// Rename by copy: the old file is deleted only when all of it was copied.
void diskRenameByCopy(FileSystemDevice* d, const char* oldName, const char* newName)
{
    errnoSet(-1);
    // A file the disk keeps is not copied first and then kept anyway.
    if (os_changeRefused(oldName))
        diskErrorRaise();
    StreamRecord* in = unixStreamOpen(oldName, "r");
    if (!in)
        diskErrorRaise();
    // Goes through diskOpen so that missing directories of the new name are created too.
    StreamRecord* out = diskOpen(d, newName, "w");
    if (!out) {
        in->streamClass->close(in);
        raiseCode(kErrCodeUndefinedFilename);
    }
    std::uint8_t chunk[32];
    bool failed = false;
    for (;;) {
        int n = in->streamClass->readItems(chunk, 1, sizeof chunk, in);
        // Both the end of the file and a read error stop the loop; the error flag read below tells
        // them apart.
        if (n <= 0)
            break;
        if (out->streamClass->writeItems(chunk, 1, n, out) != n) {
            failed = true;
            break;
        }
    }
    // Has to be read before the close, after which the stream may no longer be used.
    bool readFailed = (in->flags & kStreamHasError) != 0;
    in->streamClass->close(in);
    // Output still buffered is written by the close, so a full disk may show up only here. Without
    // this test the original would be deleted although the copy is short.
    if (out->streamClass->close(out) != 0)
        failed = true;
    if (failed || readFailed) {
        // Keep the original; the partial copy goes.
        hostUnlink(newName);
        raiseCode(kErrCodeIoError);
    }
    // Also removes the old name's directories when the move has left them empty.
    diskDelete(d, oldName);
}

void diskRename(FileSystemDevice* d, const char* oldName, const char* newName)
{
    diskNameConfine(d, oldName);
    diskNameConfine(d, newName);
    if (emulatePSFileSystem) {
        diskRenameByCopy(d, oldName, newName);
        return;
    }
    // A plain host rename: unlike the copy above, it creates no directories for the new name and
    // removes none of the old.
    errnoSet(-1);
    if (hostRename(oldName, newName) != 0)
        diskErrorRaise();
}

void diskStatus(FileSystemDevice* d, const char* name, FileDeviceStatus* out)
{
    diskNameConfine(d, name);
    PsFileStatus st;
    errnoSet(-1);
    if (psFileStat(name, &st) != 0)
        diskErrorRaise();
    out->created = st.created;
    out->spare = 0;
    out->referenced = st.referenced;
    out->size = st.size;
    // Pages of 1024 bytes, rounded up: 0 bytes give 0 pages, 1 gives 1 and 1025 gives 2. The
    // 64-bit sum keeps sizes close to the 32-bit limit from overflowing.
    out->pages = std::int32_t((std::int64_t(st.size) + 1023) / 1024);
}

struct DiskWalk {
    const char* pattern;     // the whole template, matched against names
    FileEnumerateProc proc;
    void* data;
    // Device and inode of every folder this walk has entered: a folder met
    // again (through a link back to it or to one it lies in) is not walked
    // again, so the walk ends and reports each file once.
    std::set<std::pair<std::uint32_t, std::uint32_t>> entered;
};

bool isFolder(const HostStatRecord& st) { return (st.mode & ios::S_IFMT_) == ios::S_IFDIR_; }

// Marks the folder entered; false when the walk has been in it already.
bool firstEntry(DiskWalk& w, const HostStatRecord& st) { return w.entered.insert({st.dev, st.ino}).second; }

// The names in the folder that do not begin with ".", read whole before any
// is looked at: no directory stays open while the walk goes deeper or runs
// the job's procedure (the host has few directories open at once).  False
// when the folder does not open.
bool folderEntries(const std::string& hostDir, std::vector<std::string>& out)
{
    HostDirHandle* h = hostOpenDir(hostDir.empty() ? "." : hostDir.c_str());
    if (!h)
        return false;
    while (const char* entry = hostReadDir(h))
        if (entry[0] != '.')
            out.emplace_back(entry);
    hostCloseDir(h);
    return true;
}

// Walks one folder: hostDir is the host path ("" for the area's top),
// shown the prefix that reported names start with.  A folder is entered
// only when the template can match a name inside it; a file is reported
// when it matches and opens (a link to a file or to nothing does not).
int diskDirWalk(DiskWalk& w, const std::string& hostDir, const std::string& shown)
{
    std::vector<std::string> entries;
    // A folder that does not open counts as empty and does not stop the walk.
    if (!folderEntries(hostDir, entries))
        return 0;
    for (const std::string& entry : entries) {
        os_giveWay();
        std::string host = hostDir.empty() ? entry : hostDir + "/" + entry;
        // The device prefix already ends in "%", so no slash follows it: "%disk0%" and "fonts"
        // give "%disk0%fonts", and one level down "%disk0%fonts/a".
        std::string name = shown + (shown.empty() || shown.back() == '%' ? "" : "/") + entry;
        bool fits = wildcardMatch(name.c_str(), w.pattern) != 0;
        // Without the emulation, folders are not entered, and the walk covers only the directory
        // that diskEnumerate chose.
        bool mayHold = emulatePSFileSystem && wildcardPrefixMatch((name + "/").c_str(), w.pattern);
        if (!fits && !mayHold)
            continue;
        HostStatRecord st;
        errnoSet(-1);
        if (os_stat(host.c_str(), &st) != 0)
            continue;
        int result = 0;
        if (isFolder(st)) {
            // A nonzero result comes from the callback and is handed up through all levels, which
            // ends the whole walk.
            if (mayHold && firstEntry(w, st) && (result = diskDirWalk(w, host, name)) != 0)
                return result;
            continue;
        }
        // The cheap match is tested before the file is opened, and the callback runs last because
        // it may execute a PostScript procedure.
        if (fits && hostFileOpens(host.c_str()) && (result = w.proc(name.c_str(), w.data)) != 0)
            return result;
    }
    return 0;
}

int diskEnumerate(FileSystemDevice* d, const char* pattern, FileEnumerateProc proc, void* data)
{
    std::string prefix;
    const char* rest = pattern;
    if (pattern[0] == '%') {
        const char* close = std::strchr(pattern + 1, '%');
        const char* star = std::strchr(pattern + 1, '*');
        std::string devicePart;
        if (close) {
            devicePart.assign(pattern + 1, close);
            rest = close + 1;
        } else if (star) {
            devicePart.assign(pattern + 1, star + 1);
            rest = star;
        } else {
            return 0;
        }
        if (!wildcardMatch(d->name, devicePart.c_str()))
            return 0;
        // Reported names carry the device's real name even where the template had a wildcard, so
        // they can be opened as they are.
        prefix = std::string("%") + d->name + "%";
    }
    // The directory: up to the last "/" before the first unescaped wildcard.
    std::string::size_type lastSlash = std::string::npos;
    for (std::string::size_type i = 0; rest[i]; ++i) {
        // An escaped character is skipped, so "\*" does not end the fixed part of the path.
        if (rest[i] == '\\' && rest[i + 1]) {
            ++i;
            continue;
        }
        if (rest[i] == '*' || rest[i] == '?')
            break;
        if (rest[i] == '/')
            lastSlash = i;
    }
    // "fonts/ab*" starts the walk in "fonts" and "ab*" starts it at the top of the area, so
    // folders that cannot match are not read.
    std::string dir = lastSlash == std::string::npos ? std::string() : std::string(rest, lastSlash);
    if (!dir.empty())
        diskNameConfine(d, dir.c_str());
    // The walk matches whole names, device prefix included, so it gets the full template and not
    // just the rest.
    DiskWalk w{pattern, proc, data, {}};
    HostStatRecord top;
    errnoSet(-1);
    // A starting directory that is missing or is a file gives no names and no error.
    if (os_stat(dir.empty() ? "." : dir.c_str(), &top) != 0 || !isFolder(top))
        return 0;
    // The top counts as entered too; otherwise a link back to it would list its files a second
    // time.
    firstEntry(w, top);
    return diskDirWalk(w, dir, prefix + dir);
}

void diskParams(FileSystemDevice*, std::int32_t out[2])
{
    // The total goes first and the free space second; deviceParamHandler and devstatusOp read them
    // by these positions.
    int total = 0, free = 0;
    os_diskparams(&total, &free);
    out[0] = total;
    out[1] = free;
}

// The host's disk cannot be formatted from a job, so devformatOp on these devices ends in
// undefined.
void diskFormat(FileSystemDevice*, std::int32_t, std::int32_t) { raiseCode(kErrCodeUndefined); }
void diskMountNothing(FileSystemDevice*) {}

// The list is positional and must follow the member order of FileDeviceProcs.
const FileDeviceProcs diskDeviceProcs = {
    diskExists, nullptr,    diskOpen, diskDelete,       diskRename,       diskStatus,
    diskEnumerate, diskParams, diskFormat, diskMountNothing, diskMountNothing,
};

// ---- Device parameters ----------------------------------------------------------------

enum DeviceParam : int {
    // Tells deviceParamHandler which row of the table it is called for.
    kParamType, kParamHasNames, kParamMounted, kParamRemovable, kParamWriteable, kParamSearchable,
    kParamSearchOrder, kParamFree, kParamLogicalSize, kParamInitializeAction,
};

// Writes that the registry makes while it applies a new table's initial
// values are ignored.
bool deviceParamsRegistering = false;

// Takes the bare name without "%" and compares it whole, unlike prefixRest.
FileSystemDevice* deviceNamed(const char* name)
{
    for (FileSystemDevice* d = deviceList; d; d = d->next)
        if (std::strcmp(d->name, name) == 0)
            return d;
    return nullptr;
}

// One handler serves all rows, for reading and writing. The parameter set carries the device's
// name, which is how the device is found; for an unknown name the value is left untouched.
void deviceParamHandler(const ParamSpec* spec, const char* setName, int mode, void* value, std::intptr_t)
{
    FileSystemDevice* d = deviceNamed(setName);
    auto* v = static_cast<ParamValue*>(value);
    if (!d)
        return;
    if (mode == kParamWrite) {
        // Only SearchOrder can be changed. A write to another parameter is dropped without an
        // error.
        if (spec->variable != kParamSearchOrder || deviceParamsRegistering)
            return;
        // The priority is a 16-bit field, so a value outside its range is refused instead of being
        // cut off.
        if (v->integer < -32768 || v->integer > 32767)
            raiseCode(kErrCodeRangeCheck);
        if (v->integer != d->priority) {
            // The order matters: the device is taken out, given its new priority and put back,
            // because deviceInsert finds the place from that priority.
            deviceRemove(d);
            d->priority = std::int16_t(v->integer);
            deviceInsert(d);
        }
        return;
    }
    std::int32_t sizes[2] = {0, 0};
    switch (spec->variable) {
    case kParamType:
        v->text = "FileSystem";
        return;
    case kParamHasNames:
        v->integer = (d->flags & kDeviceHasNames) != 0;
        return;
    case kParamMounted:
        v->integer = (d->flags & kDeviceMounted) != 0;
        return;
    case kParamRemovable:
        v->integer = (d->flags & kDeviceRemovable) != 0;
        return;
    case kParamWriteable:
        v->integer = (d->flags & kDeviceWriteable) != 0;
        return;
    case kParamSearchable:
        v->integer = (d->flags & kDeviceSearchable) != 0;
        return;
    case kParamSearchOrder:
        v->integer = d->priority;
        return;
    case kParamFree:
    case kParamLogicalSize:
        d->procs->params(d, sizes);
        // The procedure fills in the total first and the free space second.
        v->integer = spec->variable == kParamFree ? sizes[1] : sizes[0];
        return;
    default:
        v->integer = 0;
        return;
    }
}

// The third column gives the initial values. The handler ignores them during registration;
// otherwise SearchOrder 0 would replace the priority that deviceMake has just set. The null row
// ends the table.
const ParamSpec DeviceParamTable[] = {
    {"Type", kParamName, "FileSystem", deviceParamHandler, kParamType},
    {"HasNames", kParamBoolean, 1, deviceParamHandler, kParamHasNames},
    {"Mounted", kParamBoolean, 1, deviceParamHandler, kParamMounted},
    {"Removable", kParamBoolean, 0, deviceParamHandler, kParamRemovable},
    {"Writeable", kParamBoolean, 1, deviceParamHandler, kParamWriteable},
    {"Searchable", kParamBoolean, 0, deviceParamHandler, kParamSearchable},
    {"SearchOrder", kParamInteger, 0, deviceParamHandler, kParamSearchOrder},
    {"Free", kParamInteger, 0, deviceParamHandler, kParamFree},
    {"LogicalSize", kParamInteger, 0, deviceParamHandler, kParamLogicalSize},
    {"InitializeAction", kParamInteger, 0, deviceParamHandler, kParamInitializeAction},
    {nullptr, 0, 0, nullptr, 0},
};

// Keeps the name pointer without copying, so the text must live as long as the device; the callers
// pass literals. The device is listed before its parameters are registered, because the handler
// looks it up by name.
FileSystemDevice* deviceMake(const char* name, std::uint8_t flags, std::int16_t priority)
{
    auto* d = static_cast<FileSystemDevice*>(memCallocOrReport(1, sizeof(FileSystemDevice)));
    d->name = name;
    d->flags = flags;
    d->priority = priority;
    d->procs = &diskDeviceProcs;
    deviceInsert(d);
    deviceParamsRegistering = true;
    ErrorFrame frame;
    bool failed = frame.protect([&] { paramRegister(name, 0, DeviceParamTable, nullptr); });
    // Cleared on success and on failure alike. If it stayed set, later changes of SearchOrder
    // would be ignored for all devices.
    deviceParamsRegistering = false;
    if (failed)
        frame.reraise();
    return d;
}

// A device prefix: whether name starts with "%" + device's name + ("%" or end).
const char* prefixRest(const FileSystemDevice* d, const char* name)
{
    // The caller has checked that the name begins with "%". For the device "disk0", "%disk0%a"
    // gives "a", "%disk0" gives the empty text, and "%disk01" gives null because the name goes on.
    std::size_t n = std::strlen(d->name);
    if (std::strncmp(name + 1, d->name, n) != 0)
        return nullptr;
    const char* after = name + 1 + n;
    if (*after == 0)
        return after;
    return *after == '%' ? after + 1 : nullptr;
}

bool qualifies(const FileSystemDevice* d, bool named)
{
    // A device must be mounted in either case. One that is not searchable, like "os", is reached
    // only by a name that carries its prefix.
    return (d->flags & kDeviceMounted) && (named || (d->flags & kDeviceSearchable));
}

// The heap text of a string object (limitcheck without memory).
char* stringToCString(const PSObject& s)
{
    // The caller owns the copy and frees it with memFree, mostly by way of withTexts.
    std::uint32_t n = objectLength(s);
    char* text = static_cast<char*>(memAlloc(n + 1));
    if (!text)
        raiseCode(kErrCodeLimitCheck);
    if (n)
        std::memcpy(text, arenaAt<char>(s.value), n);
    text[n] = 0;
    return text;
}

// Frees the texts on every way out of body.
template <typename Body>
void withTexts(std::initializer_list<char*> texts, Body&& body)
{
    ErrorFrame frame;
    // An error raised in the body would skip a plain cleanup at the end, so it is caught, the
    // texts are freed and it is raised again.
    if (frame.protect(body)) {
        for (char* t : texts)
            memFree(t);
        frame.reraise();
    }
    for (char* t : texts)
        memFree(t);
}

}  // namespace

// ---- The device list -------------------------------------------------------------

void deviceListReset()
{
    // Clears only the two list heads; the devices and hooks themselves are not released here.
    deviceList = nullptr;
    nameHooks = nullptr;
}

void deviceInsert(FileSystemDevice* d)
{
    FileSystemDevice** link = &deviceList;
    // Devices of equal priority stay in the order they were inserted. "disk0" with 1 comes before
    // "os" with 2, whichever is created first.
    while (*link && (*link)->priority <= d->priority)
        link = &(*link)->next;
    d->next = *link;
    *link = d;
}

void deviceRemove(FileSystemDevice* d)
{
    for (FileSystemDevice** link = &deviceList; *link; link = &(*link)->next) {
        if (*link == d) {
            *link = d->next;
            d->next = nullptr;
            return;
        }
    }
    // Reached only when the device is not in the list, which is treated as fatal.
    CantHappenForExport(kFatalDeviceNotListed);
}

// Null starts the walk at the first device, and null comes back after the last.
FileSystemDevice* deviceNext(FileSystemDevice* d) { return d ? d->next : deviceList; }

// Has three outcomes: a name without "%" gives no device and the whole name as rest; a known
// prefix gives the device and the text after it; an unknown prefix gives null for both. Whether
// the device is mounted is left to the caller.
FileSystemDevice* deviceForName(const char* name, const char** rest)
{
    if (name[0] != '%') {
        *rest = name;
        return nullptr;
    }
    for (FileSystemDevice* d = deviceList; d; d = d->next) {
        if (const char* r = prefixRest(d, name)) {
            *rest = r;
            return d;
        }
    }
    *rest = nullptr;
    return nullptr;
}

// Finds the device that already holds a file. A prefixed name is looked for on its device alone;
// another goes to the first mounted, searchable device where it exists. A device without file
// names is accepted without asking.
FileSystemDevice* deviceResolve(const char* name, const char** rest)
{
    FileSystemDevice* named = deviceForName(name, rest);
    if (name[0] == '%') {
        if (!named || !qualifies(named, true))
            return nullptr;
        if (!(named->flags & kDeviceHasNames))
            return named;
        return named->procs->exists && named->procs->exists(named, *rest) ? named : nullptr;
    }
    for (FileSystemDevice* d = deviceList; d; d = d->next) {
        if (!qualifies(d, false))
            continue;
        if (!(d->flags & kDeviceHasNames))
            return d;
        if (d->procs->exists && d->procs->exists(d, name))
            return d;
    }
    return nullptr;
}

// Tries to open on each candidate in turn instead of asking first whether the file exists, since a
// file opened for writing may not exist yet.
StreamRecord* fileDeviceOpen(const char* name, const char* access)
{
    const char* rest = nullptr;
    FileSystemDevice* named = deviceForName(name, &rest);
    if (name[0] == '%' && !named)
        return nullptr;
    bool haveError = false;
    std::int32_t firstError = 0;
    PSObject firstObject = NullObject;
    bool firstHasObject = false;
    // A named device makes this a loop of one round; otherwise it follows the search order.
    for (FileSystemDevice* d = named ? named : deviceList; d; d = named ? nullptr : d->next) {
        if (!qualifies(d, named != nullptr))
            continue;
        StreamRecord* s = nullptr;
        ErrorFrame frame;
        if (frame.protect([&] {
                fileAccessCheck(d, rest);
                if (!d->procs->open)
                    raiseCode(kErrCodeUndefined);
                s = d->procs->open(d, rest, access);
            })) {
            // An error on one device does not stop the search. The first is kept and raised only
            // if no later device opens the file. Its object is copied because the frame ends with
            // this round.
            if (!haveError) {
                haveError = true;
                firstError = frame.code();
                firstHasObject = frame.object() != nullptr;
                if (firstHasObject)
                    firstObject = *frame.object();
            }
            continue;
        }
        if (s)
            return s;
    }
    if (haveError)
        raisePSError(firstError, firstHasObject ? &firstObject : nullptr);
    return nullptr;
}

void fileNameHookAdd(int (*hook)(const char* name))
{
    // New hooks go to the front, so the one added last is asked first.
    auto* node = static_cast<NameHook*>(memAllocOrReport(sizeof(NameHook)));
    node->check = hook;
    node->next = nameHooks;
    nameHooks = node;
}

int fileNameHooksCheck(const char* name)
{
    // The OS layer knows the interpreter's working files by the names the
    // disk gives them, whichever device or spelling named them here.
    int answer = os_workingFile(name) ? kNameInterpreterOnly : 0;
    for (NameHook* h = nameHooks; h; h = h->next) {
        // A refusal wins at once over whatever was found before. The answer 2 counts only while
        // nothing stricter is known, so it cannot loosen a name reserved for the interpreter.
        int r = h->check(name);
        if (r != 0 && r != 2)
            return 1;
        if (r == 2 && answer == 0)
            answer = 2;
    }
    return answer;
}

namespace {
bool interpreterAtWork() { return fileSystemInterpreterAtWork && fileSystemInterpreterAtWork(); }

void accessAnswer(int answer)
{
    // Raises when the access is refused and returns when it is allowed. Answer 2 with no
    // permission check installed is allowed.
    if (answer == 2) {
        if (fileSystemPermissionCheck)
            fileSystemPermissionCheck();
    } else if (answer == kNameInterpreterOnly) {
        if (!interpreterAtWork())
            raiseCode(kErrCodeInvalidAccess);
    } else if (answer != 0) {
        raiseCode(kErrCodeInvalidAccess);
    }
}
}  // namespace

// Gives a yes or no by the rules that accessAnswer enforces with errors, so listings and status
// can pass over a name quietly. It strips the device prefix first, because the hooks are given
// names without it.
bool fileNameVisible(const char* name)
{
    const char* rest = name;
    if (name[0] == '%')
        if (const char* close = std::strchr(name + 1, '%'))
            rest = close + 1;
    int answer = fileNameHooksCheck(rest);
    if (answer == 0)
        return true;
    if (answer == kNameInterpreterOnly)
        return interpreterAtWork();
    if (answer != 2)
        return false;
    if (!fileSystemPermissionCheck)
        return true;
    // The check refuses by raising, so an error caught here means the name is hidden.
    ErrorFrame frame;
    return !frame.protect([] { fileSystemPermissionCheck(); });
}

void fileAccessCheck(FileSystemDevice* d, const char* name)
{
    // The hooks that apply to all devices come first, then the device's own check if it has one.
    accessAnswer(fileNameHooksCheck(name));
    if (d->procs->nameCheck)
        accessAnswer(d->procs->nameCheck(name));
}

namespace {
// The names of files and resources: "\\" makes the next byte literal.
WildcardRules nameRules()
{
    WildcardRules rules;
    rules.escape = '\\';
    return rules;
}
}  // namespace

// Both forms use the same escape rule, so the walk's pruning and its final match agree on what a
// backslash means.
int wildcardMatch(const char* text, const char* pattern) { return wildcardFits(text, pattern, nameRules()) ? 1 : 0; }

bool wildcardPrefixMatch(const char* text, const char* pattern) { return wildcardFits(text, pattern, nameRules(), true); }

// Not searchable, so its files are found only through the "%os%" prefix.
void osDeviceCreate() { deviceMake("os", kDeviceMounted | kDeviceHasNames | kDeviceWriteable, 2); }

void diskDeviceCreate()
{
    // Searchable and first in order, so names without a prefix are looked up here.
    deviceMake("disk0", kDeviceMounted | kDeviceHasNames | kDeviceWriteable | kDeviceSearchable, 1);
}

// Returns the first path that opens, as a heap copy the caller owns, or null. Directory and name
// are joined as they stand, so a directory has to bring its own final "/". Without a list the name
// is tried alone.
char* diskFileLocate(const char* name, DiskDirectoryEntry* list)
{
    auto copy = [](const std::string& text) {
        char* c = static_cast<char*>(memAllocOrReport(std::uint32_t(text.size() + 1)));
        std::memcpy(c, text.c_str(), text.size() + 1);
        return c;
    };
    if (!list)
        return hostFileOpens(name) ? copy(name) : nullptr;
    for (DiskDirectoryEntry* e = list; e; e = e->next) {
        if (!e->directory)
            e->directory = "";
        std::string path = std::string(e->directory) + name;
        if (hostFileOpens(path.c_str()))
            return copy(path);
        // Only a missing file lets the search go on; another error, such as a file that may not be
        // read, ends it with null.
        if (errnoGet() != kErrnoNoEntry)
            break;
    }
    return nullptr;
}

char* popStringAsCString()
{
    PSObject s;
    opStackPopReadableString(&s);
    return stringToCString(s);
}

// ---- Operators -----------------------------------------------------------------------

void statusStringForm(const char* name)
{
    // An error on the way counts as no file: it is swallowed, and false is the only result.
    const char* rest = nullptr;
    FileDeviceStatus st{};
    bool found = false;
    ErrorFrame frame;
    if (!frame.protect([&] {
            FileSystemDevice* d = deviceResolve(name, &rest);
            if (!d || !d->procs->status || !fileNameVisible(rest))
                return;
            d->procs->status(d, rest, &st);
            // Set last, so an error raised by the status procedure leaves it false and no
            // half-filled numbers are pushed.
            found = true;
        })) {
        if (found) {
            // Pushed only after the protected part has ended, so that a stack error here is not
            // taken for a missing file.
            opStackPushInt(st.pages);
            opStackPushInt(st.size);
            opStackPushInt(st.referenced);
            opStackPushInt(st.created);
        }
    }
    opStackPushBool(found);
}

void deletefileOp()
{
    char* name = popStringAsCString();
    withTexts({name}, [&] {
        const char* rest = nullptr;
        FileSystemDevice* d = deviceResolve(name, &rest);
        if (!d)
            raiseCode(kErrCodeUndefinedFilename);
        // Runs before the removal and on the name without its prefix, which is the form the hooks
        // expect.
        fileAccessCheck(d, rest);
        if (!d->procs->remove)
            raiseCode(kErrCodeUndefined);
        d->procs->remove(d, rest);
    });
}

void renamefileOp()
{
    // The new name is on top of the stack and comes off first. Popping the old one can fail, and
    // the frame then frees the new name before the error goes on.
    char* newName = popStringAsCString();
    char* oldName = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] { oldName = popStringAsCString(); })) {
        memFree(newName);
        frame.reraise();
    }
    withTexts({newName, oldName}, [&] {
        const char* oldRest = nullptr;
        FileSystemDevice* d = deviceResolve(oldName, &oldRest);
        if (!d)
            raiseCode(kErrCodeUndefinedFilename);
        // A new name without a prefix stays on the old file's device. One with a prefix must name
        // that same device, since no file is moved between devices.
        const char* newRest = nullptr;
        FileSystemDevice* target = deviceForName(newName, &newRest);
        if (newName[0] == '%') {
            if (!target)
                raiseCode(kErrCodeUndefinedFilename);
            if (target != d)
                raiseCode(kErrCodeInvalidFileAccess);
        }
        // Both names are checked, or a job could rename an allowed file to a reserved name.
        fileAccessCheck(d, oldRest);
        fileAccessCheck(d, newRest);
        if (!d->procs->rename)
            raiseCode(kErrCodeUndefined);
        d->procs->rename(d, oldRest, newRest);
    });
}

namespace {

struct ForallWalk {
    PSObject scratch;
    PSObject proc;
    bool exited = false;
};

// Copies the name into the scratch string, pushes it and runs the
// procedure; nonzero ends the walk (an exit, or a code left pending).
int forallReport(const char* name, void* data)
{
    auto* w = static_cast<ForallWalk*>(data);
    // Names a job may not open are not listed to it either.
    if (!fileNameVisible(name))
        return 0;
    std::uint32_t n = std::uint32_t(std::strlen(name));
    // A name longer than the scratch string ends the enumeration with rangecheck; it is not cut.
    if (n > objectLength(w->scratch))
        raiseCode(kErrCodeRangeCheck);
    std::memcpy(arenaAt<char>(w->scratch.value), name, n);
    // The pushed object is the scratch string with a shorter length and shares its bytes. The next
    // name overwrites them, so a procedure that wants to keep a name has to copy it.
    PSObject part = w->scratch;
    objectSetLength(part, n);
    opStackPush(part);
    if (interpExecute(w->proc) == 0)
        return 0;
    // An exit is a normal end and its code is cleared. Another code stays pending for the
    // interpreter. Either way the walk stops.
    if (interpGetError() == kStopCodeExit) {
        interpSetError(0);
        w->exited = true;
    }
    return 1;
}

}  // namespace

void filenameforallOp()
{
    // The operands come off in reverse order: the scratch string, the procedure, then the
    // template.
    ForallWalk w;
    opStackPopString(&w.scratch);
    if (!objectWritable(w.scratch))
        raiseCode(kErrCodeInvalidAccess);
    opStackPopProc(&w.proc);
    char* pattern = popStringAsCString();
    withTexts({pattern}, [&] {
        // Stays on the execution stack during the walk, so both ways out below must pop it exactly
        // once.
        execStackPush(w.scratch);
        const char* rest = nullptr;
        FileSystemDevice* named = deviceForName(pattern, &rest);
        // A device part with a wildcard, as in "%d*%x", matches no device name here. All
        // searchable devices are then asked, and each compares the template with its own name.
        bool prefixed = pattern[0] == '%' && named;
        ErrorFrame frame;
        if (frame.protect([&] {
                for (FileSystemDevice* d = deviceList; d; d = d->next) {
                    if (prefixed && d != named)
                        continue;
                    if ((d->flags & kDeviceRemovable) && !(d->flags & kDeviceMounted))
                        continue;
                    if (!prefixed && !(d->flags & kDeviceSearchable))
                        continue;
                    if (!(d->flags & kDeviceHasNames) || !d->procs->enumerate)
                        continue;
                    // Nonzero means the procedure ended the enumeration, so the remaining devices
                    // are not asked either.
                    if (d->procs->enumerate(d, pattern, forallReport, &w))
                        break;
                }
            })) {
            PSObject drop;
            execStackPop(&drop);
            frame.reraise();
        }
        PSObject drop;
        execStackPop(&drop);
    });
}

void filepositionOp()
{
    PSObject f;
    opStackPopFile(&f);
    StreamRecord* s = fileObjectStream(f);
    int p = s->streamClass->getPosition(s);
    // A negative position means failure, for example on a stream that has no position.
    if (p < 0)
        fileRaiseIoError(s);
    opStackPushInt(p);
}

void setfilepositionOp()
{
    // The position lies on top of the file, so it is popped first.
    std::int32_t position = opStackPopInt();
    PSObject f;
    opStackPopFile(&f);
    StreamRecord* s = fileObjectStream(f);
    if (s->streamClass->setPosition(s, position, 0) < 0)
        fileRaiseIoError(s);
}

namespace {

// The device a "%name" or "%name%" operand names, or null.
FileSystemDevice* deviceOperand(char* text)
{
    if (text[0] != '%')
        return nullptr;
    std::size_t n = std::strlen(text);
    // A missing final "%" is added, so "%disk0" and "%disk0%" name the same device. The rest must
    // be empty: "%disk0%a" names a file and gives null.
    if (n > 1 && text[n - 1] != '%') {
        std::string closed = std::string(text) + "%";
        const char* rest = nullptr;
        FileSystemDevice* d = deviceForName(closed.c_str(), &rest);
        return d && rest && *rest == 0 ? d : nullptr;
    }
    const char* rest = nullptr;
    FileSystemDevice* d = deviceForName(text, &rest);
    return d && rest && *rest == 0 ? d : nullptr;
}

void permission()
{
    if (fileSystemPermissionCheck)
        fileSystemPermissionCheck();
}

}  // namespace

void percentNamesForAll(const std::vector<std::string>& names)
{
    // All names are written into the same scratch string, which must hold the name and two percent
    // signs: 7 bytes for "%disk0%".
    PSObject scratch, proc;
    opStackPopString(&scratch);
    if (!objectWritable(scratch))
        raiseCode(kErrCodeInvalidAccess);
    opStackPopProc(&proc);
    for (const std::string& name : names) {
        std::string text = "%" + name + "%";
        if (text.size() > objectLength(scratch))
            raiseCode(kErrCodeRangeCheck);
        std::memcpy(arenaAt<char>(scratch.value), text.data(), text.size());
        PSObject part = scratch;
        objectSetLength(part, std::uint32_t(text.size()));
        opStackPush(part);
        if (interpExecute(proc) != 0) {
            // Only an exit is cleared; another code stays pending. Both end the loop.
            if (interpGetError() == kStopCodeExit)
                interpSetError(0);
            return;
        }
    }
}

void devforallOp()
{
    // The names are copied out first, so a procedure that changes a device's search order cannot
    // disturb the loop by moving it in the list.
    std::vector<std::string> names;
    for (FileSystemDevice* d = deviceList; d; d = d->next)
        names.push_back(d->name);
    percentNamesForAll(names);
}

void devstatusOp()
{
    char* text = popStringAsCString();
    withTexts({text}, [&] {
        FileSystemDevice* d = deviceOperand(text);
        if (!d) {
            // An unknown device leaves just false, without the eight values.
            opStackPushBool(false);
            return;
        }
        std::int32_t sizes[2] = {0, 0};
        // A device without this procedure reports 0 for both sizes.
        if (d->procs->params)
            d->procs->params(d, sizes);
        opStackPushBool(d->flags & kDeviceSearchable);
        opStackPushBool(d->flags & kDeviceWriteable);
        opStackPushBool(d->flags & kDeviceHasNames);
        opStackPushBool(d->flags & kDeviceMounted);
        opStackPushBool(d->flags & kDeviceRemovable);
        opStackPushInt(d->priority);
        // The free space is pushed before the total, the reverse of their order in the array.
        opStackPushInt(sizes[1]);
        opStackPushInt(sizes[0]);
        opStackPushBool(true);
    });
}

namespace {

// Pops the device operand and runs body with the device it names
// (undefinedfilename when none).
template <typename Body>
void withNamedDevice(Body&& body)
{
    char* text = popStringAsCString();
    withTexts({text}, [&] {
        FileSystemDevice* d = deviceOperand(text);
        if (!d)
            raiseCode(kErrCodeUndefinedFilename);
        body(d);
    });
}

}  // namespace

void devformatOp()
{
    // Asked before anything is popped, so a refusal leaves the operands on the stack.
    permission();
    std::int32_t b = opStackPopInt();
    if (b < 0 || b > 65535)
        raiseCode(kErrCodeRangeCheck);
    std::int32_t a = opStackPopInt();
    withNamedDevice([&](FileSystemDevice* d) {
        if (!d->procs->format)
            raiseCode(kErrCodeUndefined);
        d->procs->format(d, a, b);
    });
}

void devmountOp()
{
    permission();
    withNamedDevice([&](FileSystemDevice* d) {
        // A device already mounted answers true without calling its procedure again.
        if (d->flags & kDeviceMounted) {
            opStackPushBool(true);
            return;
        }
        ErrorFrame frame;
        bool failed = frame.protect([&] {
            if (d->procs->mount)
                d->procs->mount(d);
        });
        // A failed mount is reported as false; the error itself goes no further.
        opStackPushBool(!failed);
    });
}

void devdismountOp()
{
    permission();
    withNamedDevice([&](FileSystemDevice* d) {
        // Dismounting a device that is not mounted does nothing.
        if (!(d->flags & kDeviceMounted))
            return;
        ErrorFrame frame;
        // The result is dropped on purpose of the form: nothing is pushed, and an error in the
        // procedure is not passed on.
        frame.protect([&] {
            if (d->procs->dismount)
                d->procs->dismount(d);
        });
    });
}
