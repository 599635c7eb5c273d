// File-system devices and the resolution of PostScript file names.
//
// A name may begin with "%device%" to name a device; otherwise the mounted,
// searchable devices are tried in priority order.  The two host-disk
// devices, "disk0" (searched) and "os" (named only), keep every name inside
// their area: a name that is absolute, names a drive or climbs with ".."
// is refused with invalidfileaccess ("os" also takes absolute names on the
// disk "/scsi0/").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interp/streams/stream.h"

struct FileSystemDevice;

// The status record of a device's status procedure.
struct FileDeviceStatus {
    std::int32_t created;
    std::int32_t spare;
    std::int32_t referenced;
    std::int32_t size;
    std::int32_t pages;   // 1024-byte pages
};

// Called for each name an enumeration reports; nonzero stops the walk.
using FileEnumerateProc = int (*)(const char* name, void* data);

// A device's procedures.  They raise PostScript errors by code; an absent
// procedure (null) is unsupported (undefined), except the name check, which
// may be absent.
struct FileDeviceProcs {
    int (*exists)(FileSystemDevice* d, const char* name);
    // 0 allowed, 2 allowed with system permission, other refused.
    int (*nameCheck)(const char* name);
    StreamRecord* (*open)(FileSystemDevice* d, const char* name, const char* access);
    void (*remove)(FileSystemDevice* d, const char* name);
    void (*rename)(FileSystemDevice* d, const char* oldName, const char* newName);
    void (*status)(FileSystemDevice* d, const char* name, FileDeviceStatus* out);
    int (*enumerate)(FileSystemDevice* d, const char* pattern, FileEnumerateProc proc, void* data);
    void (*params)(FileSystemDevice* d, std::int32_t out[2]);  // total size, free space
    void (*format)(FileSystemDevice* d, std::int32_t a, std::int32_t b);
    void (*mount)(FileSystemDevice* d);
    void (*dismount)(FileSystemDevice* d);
};

constexpr std::uint8_t kDeviceRemovable = 0x80;
constexpr std::uint8_t kDeviceMounted = 0x40;
constexpr std::uint8_t kDeviceHasNames = 0x20;
constexpr std::uint8_t kDeviceWriteable = 0x10;
constexpr std::uint8_t kDeviceSearchable = 0x08;

struct FileSystemDevice {
    FileSystemDevice* next;
    std::uint8_t flags;
    std::int16_t priority;       // lower comes first
    const char* name;            // without the percent signs
    std::intptr_t words[5];      // the device's own
    const FileDeviceProcs* procs;
};

constexpr std::uint32_t kFatalDeviceNotListed = 0x25010701u;

// When set, the disk devices create missing parent directories, remove
// directories left empty, rename by copying and walk subdirectories.
extern bool emulatePSFileSystem;

void deviceListReset();
// Links the device after every device of a priority not above its own.
void deviceInsert(FileSystemDevice* d);
void deviceRemove(FileSystemDevice* d);
// The first device for null, else the next.
FileSystemDevice* deviceNext(FileSystemDevice* d);
// The device a "%name%" prefix names (rest: the text after it), or null
// (rest: the name itself when it has no prefix, else null).
FileSystemDevice* deviceForName(const char* name, const char** rest);
// The device that holds the named file, or null.
FileSystemDevice* deviceResolve(const char* name, const char** rest);
// The stream a device opens for the name, or null when none has the file;
// the first error a device raised when none opened it.
StreamRecord* fileDeviceOpen(const char* name, const char* access);
// The name hooks, then the device's own check.
void fileAccessCheck(FileSystemDevice* d, const char* name);
void fileNameHookAdd(int (*hook)(const char* name));
// What the name checks answer: 0 (allowed), 2 (system permission needed),
// kNameInterpreterOnly (one of the interpreter's working files, however
// spelt: only the interpreter at its own work reaches it, never a job,
// whatever its password) or 1 (refused).
constexpr int kNameInterpreterOnly = 3;
int fileNameHooksCheck(const char* name);
// Whether a job may see the name (after an optional "%device%" prefix) in
// a listing or a status: the hooks allow it, or ask for a permission the
// job has.
bool fileNameVisible(const char* name);
// Checks system permission; installed by the parameter package (absent:
// every caller has it).
extern void (*fileSystemPermissionCheck)();
// Whether the interpreter works as itself (its own files, not a job's
// request); installed by the parameter package (absent: never).
extern bool (*fileSystemInterpreterAtWork)();

// "*" any run, "?" one byte, "\" makes the next byte literal.
int wildcardMatch(const char* text, const char* pattern);
// Whether some text that begins with text matches the template (a walk
// enters a folder only when a name inside it could match).
bool wildcardPrefixMatch(const char* text, const char* pattern);

// Create and insert the host-disk devices, each with its parameter set
// (named after the device; "SearchOrder" moves it in the list).
void osDeviceCreate();
void diskDeviceCreate();
// The first of name, or directory + name for each directory of the list,
// that opens for reading: a heap copy of that path, or null.
struct DiskDirectoryEntry {
    const char* directory;
    DiskDirectoryEntry* next;
};
char* diskFileLocate(const char* name, DiskDirectoryEntry* list);
// Pops a readable string into a new NUL-terminated heap text.
char* popStringAsCString();

// Operators.
void statusStringForm(const char* name);   // the string form of status
void deletefileOp();
void renamefileOp();
void filenameforallOp();
void filepositionOp();
void setfilepositionOp();
void devforallOp();
// procedure scratch -> : runs the procedure with each name as "%name%" in
// the scratch string (too short: rangecheck; not writable: invalidaccess);
// an exit from the procedure ends the walk.
void percentNamesForAll(const std::vector<std::string>& names);
void devstatusOp();
void devformatOp();
void devmountOp();
void devdismountOp();
