// The interpreter's directories: at most five open at once.
#include <cstdint>
#include <cstring>

#include "interp/os/heldFiles.h"
#include "interp/os/osLayer.h"
#include "platform/ios.h"

// Every name the disk holds fits the entry whole: a name cut short would
// name no file.
static_assert(sizeof(HostDirEntry::name) >= sizeof(ios::DirEntry::name));

namespace {

// Parallel arrays share one slot number. A caller's handle is just the address of unixDir[i], and
// slotOf turns that address back into i.
struct DirSlots {
    int inUse[kOsMaxOpenDirs];
    int vxDir[kOsMaxOpenDirs];
    HostDirHandle unixDir[kOsMaxOpenDirs];
    HostDirEntry orvDir[kOsMaxOpenDirs];
};
DirSlots slots;
int first_time = 1;

// The slot of a handle, or -1.
int slotOf(const HostDirHandle* dir)
{
    auto base = reinterpret_cast<std::uintptr_t>(&slots.unixDir[0]);
    auto at = reinterpret_cast<std::uintptr_t>(dir);
    // The order test comes first because the unsigned difference would wrap for a lower address.
    // The address of unixDir[2] gives slot 2; one inside an element gives -1.
    if (at < base || (at - base) % sizeof(HostDirHandle) != 0)
        return -1;
    std::uintptr_t slot = (at - base) / sizeof(HostDirHandle);
    // The bound is tested before inUse is read, so one past the last element is refused without an
    // access outside the array.
    if (slot >= static_cast<std::uintptr_t>(kOsMaxOpenDirs) || !slots.inUse[slot])
        return -1;
    return static_cast<int>(slot);
}

void clearSlot(int i)
{
    slots.inUse[i] = 0;
    slots.vxDir[i] = -1;
    std::memset(&slots.unixDir[i], 0, sizeof slots.unixDir[i]);
    std::memset(&slots.orvDir[i], 0, sizeof slots.orvDir[i]);
}

} // namespace

HostDirHandle* os_opendir(const char* name)
{
    char path[kOsPathBuffer];
    if (prepend_resource_path(path, name) < 0 || os_readRefused(name))
        return nullptr;
    std::size_t len = std::strlen(path);
    if (path[len - 1] != '/') {
        // The slash and the terminator need two bytes: in a buffer of N bytes a path of N-2
        // characters still fits, one of N-1 does not.
        if (len + 1 >= sizeof path) {
            errnoSet(ios::kErrNameTooLong);
            return nullptr;
        }
        path[len] = '/';
        path[len + 1] = '\0';
    }
    if (first_time) {
        for (int i = 0; i < kOsMaxOpenDirs; ++i)
            clearSlot(i);
        first_time = 0;
    }
    // A folder of the interpreter's own files is its own; any other counts
    // in the job's share of the open files.
    bool own = os_workingFile(path);
    // A reservation ends in heldFileUnreserve if the open fails; once heldFileNote has tied it to
    // the descriptor, heldFileRelease ends it.
    if (!heldFileReserve(own))
        return nullptr;
    int dir = ios::opendir(path);
    if (dir < 0) {
        heldFileUnreserve(own);
        convert_vx_errno();
        return nullptr;
    }
    heldFileNote(dir, own);
    for (int i = 0; i < kOsMaxOpenDirs; ++i) {
        if (!slots.inUse[i]) {
            slots.inUse[i] = 1;
            slots.vxDir[i] = dir;
            return &slots.unixDir[i];
        }
    }
    ios::closedir(dir);
    heldFileRelease(dir);
    errnoSet(ios::kErrMFile);
    return nullptr;
}

// The result points into the slot's own entry: the next read on the same handle overwrites it and
// os_closedir zeroes it.
HostDirEntry* os_readdir(HostDirHandle* handle)
{
    int i = slotOf(handle);
    if (i < 0) {
        errnoSet(ios::kErrBadF);
        return nullptr;
    }
    ios::DirEntry e;
    if (!ios::readdir(slots.vxDir[i], &e)) {
        convert_vx_errno();
        return nullptr;
    }
    HostDirEntry& out = slots.orvDir[i];
    out.number = 0;
    out.offset = 0;
    std::size_t full = std::strlen(e.name);
    // The length is taken before trailing blanks are cut: "AB  " gives 20, though the name becomes
    // "AB".
    out.recordLength = static_cast<std::uint16_t>(full + 16);
    std::size_t n = full < sizeof out.name - 1 ? full : sizeof out.name - 1;
    std::memcpy(out.name, e.name, n);
    while (n > 0 && out.name[n - 1] == ' ')
        --n;
    out.name[n] = '\0';
    return &out;
}

int os_closedir(HostDirHandle* handle)
{
    int i = slotOf(handle);
    if (i < 0) {
        errnoSet(ios::kErrBadF);
        return -1;
    }
    // The slot is freed even when this close fails. clearSlot comes last because it overwrites the
    // descriptor that heldFileRelease needs.
    int r = ios::closedir(slots.vxDir[i]);
    heldFileRelease(slots.vxDir[i]);
    clearSlot(i);
    return r == OK ? 0 : -1;
}
