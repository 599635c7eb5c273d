// The generic resource device.
#include "interp/streams/resourceDevice.h"

#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/streams/hostFile.h"
#include "interp/streams/hostFileError.h"
#include "interp/streams/pfbStream.h"
#include "platform/kernel.h"

namespace {

constexpr int kErrnoNoEntry = 2;

struct DeviceState {
    ResourceRoot* roots = nullptr;
    std::vector<std::string> directories;
    std::vector<ResourceRoot> nodes;
    int flagWord = 0;
};
DeviceState device;

// The directory the database reads for a root without a directory.
constexpr char kDefaultDirectory[] = ".";

// Refuses a key that would leave the resource directories.
void keyConfine(const std::string& key)
{
    const char* k = key.c_str();
    if (k[0] == '/' || k[0] == '\\' || std::strchr(k, ':') || std::strchr(k, '\\') || osNameClimbsUp(k))
        raisePSError(kErrCodeInvalidFileAccess);
}

// Refuses a path from the database that climbs out of its directories or
// names a drive; absolute paths are confined to the disk by the OS layer.
void pathConfine(const std::string& path)
{
    const char* p = path.c_str();
    if (std::strchr(p, ':') || std::strchr(p, '\\') || osNameClimbsUp(p))
        raisePSError(kErrCodeInvalidFileAccess);
}

std::string databaseFirst(const std::string& category, const std::string& key)
{
    std::vector<ResourceDbResult> found =
        resourceDbLookup(device.roots, kDefaultDirectory, category.c_str(), key.c_str());
    if (found.empty())
        return std::string();
    pathConfine(found[0].value);
    return found[0].value;
}

// A heap path from diskFileLocate as text.
std::string located(const std::string& key)
{
    char* path = diskFileLocate(key.c_str(), device.roots);
    if (!path)
        return std::string();
    std::string text = path;
    memFree(path);
    return text;
}

std::string findPath(const std::string& category, const std::string& key)
{
    keyConfine(key);
    std::string path = databaseFirst(category, key);
    if (!path.empty() || category == "CIDFont")
        return path;
    return located(key);
}

int resourceFileExists(FileSystemDevice*, const char* name)
{
    bool fontOutline = false;
    std::string path = resourceFileFind(name, &fontOutline);
    if (path.empty())
        return 0;
    StreamRecord* s = unixStreamOpen(path.c_str(), "r");
    if (!s)
        return 0;
    s->streamClass->close(s);
    return 1;
}

StreamRecord* resourceFileOpen(FileSystemDevice*, const char* name, const char* access)
{
    if ((access[0] != 'r' && access[0] != 'w') || access[1] == '+')
        raisePSError(kErrCodeInvalidFileAccess);
    if (access[0] == 'w' && vm.languageLevel >= 3)
        raisePSError(kErrCodeInvalidFileAccess);
    bool fontOutline = false;
    std::string path = resourceFileFind(name, &fontOutline);
    StreamRecord* s = nullptr;
    errnoSet(-1);
    if (access[0] == 'r') {
        if (!path.empty()) {
            s = unixStreamOpen(path.c_str(), "r");
            if (s && fontOutline && pfbIsSegmented(s)) {
                StreamRecord* segments = pfbStreamOpen(s);
                if (!segments) {
                    s->streamClass->close(s);
                    raiseLimitCheck();
                }
                s = segments;
            }
        } else {
            errnoSet(kErrnoNoEntry);
        }
    } else if (!path.empty()) {
        s = unixStreamOpen(path.c_str(), access);
    } else {
        std::string category, key;
        resourceNameSplit(name, &category, &key);
        keyConfine(key);
        for (ResourceRoot* r = device.roots; r && !s; r = r->next) {
            std::string candidate = std::string(r->directory ? r->directory : "") + key;
            s = unixStreamOpen(candidate.c_str(), access);
        }
    }
    if (s)
        return s;
    if (errnoGet() == kErrnoNoEntry)
        return nullptr;
    hostErrnoRaise(errnoGet());
}

void resourceFileDelete(FileSystemDevice*, const char* name)
{
    if (vm.languageLevel >= 3)
        raisePSError(kErrCodeInvalidFileAccess);
    bool fontOutline = false;
    std::string path = resourceFileFind(name, &fontOutline);
    if (path.empty())
        raiseUndefinedFilename();
    errnoSet(-1);
    if (hostUnlink(path.c_str()) < 0)
        hostErrnoRaise(errnoGet());
}

void resourceFileStatus(FileSystemDevice*, const char* name, FileDeviceStatus* out)
{
    std::string category, key;
    resourceNameSplit(name, &category, &key);
    // The database's file, else the key in the resource directories (for
    // every category: status does not keep CID fonts off the disk).
    keyConfine(key);
    std::string path = databaseFirst(category, key);
    if (path.empty())
        path = located(key);
    PsFileStatus st{};
    if (path.empty())
        hostErrnoRaise(kErrnoNoEntry);
    errnoSet(-1);
    if (psFileStat(path.c_str(), &st) < 0)
        hostErrnoRaise(errnoGet());
    out->created = st.created;
    out->referenced = st.referenced;
    out->size = st.size;
    out->pages = std::int32_t((std::int64_t(st.size) + 1023) / 1024);
}

int resourceFileEnumerate(FileSystemDevice*, const char* pattern, FileEnumerateProc proc, void* data)
{
    // A "%device%" prefix goes in front of every name reported.
    std::string devicePrefix;
    const char* rest = pattern;
    if (const char* first = std::strchr(pattern, '%')) {
        if (const char* second = std::strchr(first + 1, '%')) {
            devicePrefix.assign(first, second + 1);
            rest = second + 1;
        }
    }
    std::string category, key;
    resourceNameSplit(rest, &category, &key);
    std::string namePrefix;
    if (!devicePrefix.empty())
        namePrefix = devicePrefix + (category == "FontOutline" ? std::string("Font") : category) + "/";
    if (key.empty())
        key = "*";
    return resourceDbForAll(device.roots, kDefaultDirectory, category.c_str(), key.c_str(), namePrefix.c_str(),
                            proc, data);
}

void resourceDeviceUndefined(FileSystemDevice*, const char*, const char*) { raisePSError(kErrCodeUndefined); }
void resourceDeviceFormat(FileSystemDevice*, std::int32_t, std::int32_t) { raisePSError(kErrCodeUndefined); }

void resourceDeviceParams(FileSystemDevice*, std::int32_t out[2])
{
    out[0] = 0;
    out[1] = 0;
}

void resourceDeviceNothing(FileSystemDevice*) {}

const FileDeviceProcs GenericResourceDeviceProcs = {
    resourceFileExists,   nullptr,      resourceFileOpen,     resourceFileDelete,
    resourceDeviceUndefined, resourceFileStatus, resourceFileEnumerate, resourceDeviceParams,
    resourceDeviceFormat, resourceDeviceNothing, resourceDeviceNothing,
};

} // namespace

void resourceNameSplit(const char* name, std::string* category, std::string* key)
{
    const char* slash = std::strchr(name, '/');
    if (!slash) {
        *category = "FontOutline";
        *key = name;
        return;
    }
    category->assign(name, slash);
    *key = slash + 1;
    if (*category == "Font")
        *category = "FontOutline";
}

std::string resourceFileFind(const char* name, bool* fontOutline)
{
    std::string category, key;
    resourceNameSplit(name, &category, &key);
    *fontOutline = category == "FontOutline";
    return findPath(category, key);
}

void resourceDeviceInstall(const std::vector<std::string>& directories, const char* databaseFile)
{
    auto* d = static_cast<FileSystemDevice*>(memCallocOrReport(1, sizeof(FileSystemDevice)));
    device.directories = directories;
    // Without directories one node without a directory: keys relative to
    // the current directory.
    device.nodes.assign(directories.empty() ? 1 : directories.size(), ResourceRoot{nullptr, nullptr});
    for (std::size_t i = 0; i < directories.size(); ++i)
        device.nodes[i].directory = device.directories[i].c_str();
    for (std::size_t i = 0; i + 1 < device.nodes.size(); ++i)
        device.nodes[i].next = &device.nodes[i + 1];
    device.roots = device.nodes.data();
    device.flagWord = 0;
    resourceDbInit(databaseFile);
    d->flags = kDeviceMounted | kDeviceHasNames;
    d->priority = 10;
    d->name = "genericresource";
    d->procs = &GenericResourceDeviceProcs;
    deviceInsert(d);
}

std::string resourceDbPathOf(const char* category, const char* key) { return databaseFirst(category, key); }

void resourceDeviceFlagSet(int word) { device.flagWord = word; }
int resourceDeviceFlagGet() { return device.flagWord; }
