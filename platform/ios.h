// The I/O system: devices found by name prefix, drivers as procedure tables,
// one table of open files, and the disk device, which keeps the DOS disk in
// a folder of the host.
//
// Calls report failure as ERROR (-1) and leave an error number in the task's
// error number (errnoGet): the classic small numbers below, whatever the
// host's own are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace ios {

// Open flags, in the platform's own values.
constexpr int RDONLY = 0x0000;
constexpr int WRONLY = 0x0001;
constexpr int RDWR = 0x0002;
constexpr int ACCMODE = 0x0003;
constexpr int APPEND = 0x0008;
constexpr int CREAT = 0x0200;
constexpr int TRUNC = 0x0400;
constexpr int EXCL = 0x0800;

// Error numbers.
constexpr int kErrNoEnt = 2;
constexpr int kErrIO = 5;
constexpr int kErrBadF = 9;
constexpr int kErrAcces = 13;
constexpr int kErrExist = 17;
constexpr int kErrXDev = 18;
constexpr int kErrNoDev = 19;
constexpr int kErrNotDir = 20;
constexpr int kErrIsDir = 21;
constexpr int kErrInval = 22;
constexpr int kErrMFile = 24;
constexpr int kErrNameTooLong = 26;
constexpr int kErrNoSpc = 28;
constexpr int kErrSPipe = 29;
constexpr int kErrROFS = 30;
constexpr int kErrNotSup = 35;
// The disk's own status for a directory that is not empty.
constexpr int S_dosFsLib_DIR_NOT_EMPTY = 0x38000E;

// Control requests.
constexpr int FIONREAD = 1;     // arg int*: bytes readable without waiting
constexpr int FIOFLUSH = 2;
constexpr int FIODISKFORMAT = 5;
constexpr int FIOSEEK = 7;      // arg: new position from the start
constexpr int FIOWHERE = 8;     // result: the position
constexpr int FIOSYNC = 21;
constexpr int FIONFREE = 30;    // arg std::int64_t*: free bytes on the volume
constexpr int FIOATTRIBSET = 35; // arg: DOS attribute byte
constexpr int FIOREADDIR = 37;  // arg DirEntry*: the next entry of a directory
constexpr int FIOFSTATGET = 38; // arg Stat*
constexpr int FIOTRUNC = 42;    // arg: the new length

constexpr int DOS_ATTR_RDONLY = 0x01;
constexpr int DOS_ATTR_DIRECTORY = 0x10;

constexpr unsigned S_IFMT_ = 0xF000;
constexpr unsigned S_IFDIR_ = 0x4000;
constexpr unsigned S_IFREG_ = 0x8000;

constexpr int kMaxPath = 255;

struct Stat {
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint16_t mode = 0;
    std::int16_t nlink = 1;
    std::int16_t uid = 0;
    std::int16_t gid = 0;
    std::uint32_t rdev = 0;
    std::int64_t size = 0;
    std::int64_t atime = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::int32_t blksize = 512;
    std::int32_t blocks = 0;
    std::uint8_t attrib = 0; // DOS attributes
};

struct DirEntry {
    char name[256];
};

// ---- Drivers and devices ---------------------------------------------------

struct DevHeader {
    int drvNum = -1;
    std::string name;
};

using FileHandle = std::intptr_t; // what a driver's open gives; ERROR fails

// A driver: the procedures its devices answer with.  `name` is the rest of
// the file name after the device's own name.  Procedures a driver lacks are
// null and refused with kErrNotSup.
struct DriverProcs {
    FileHandle (*create)(DevHeader* dev, const char* name, int flags) = nullptr;
    int (*remove)(DevHeader* dev, const char* name) = nullptr;
    FileHandle (*open)(DevHeader* dev, const char* name, int flags, int mode) = nullptr;
    int (*close)(FileHandle file) = nullptr;
    int (*read)(FileHandle file, char* buffer, int count) = nullptr;
    int (*write)(FileHandle file, const char* buffer, int count) = nullptr;
    int (*ioctl)(FileHandle file, int request, std::intptr_t arg) = nullptr;
    int (*rename)(DevHeader* dev, const char* oldName, const char* newName) = nullptr;
    int (*mkdir)(DevHeader* dev, const char* name) = nullptr;
    int (*rmdir)(DevHeader* dev, const char* name) = nullptr;
    int (*stat)(DevHeader* dev, const char* name, Stat* out) = nullptr;
};

// Sets the I/O system up afresh (drivers and devices forgotten, every file
// closed): at most maxDrivers drivers and maxFiles open files.
int iosInit(int maxDrivers = 20, int maxFiles = 50);
int iosDrvInstall(const DriverProcs& procs); // the driver number, or ERROR
// The driver number of the installed driver with procs' open routine, the
// driver installed when there is none.
int iosDrvInstallOnce(const DriverProcs& procs);
int iosDevAdd(DevHeader* dev, const char* name, int drvNum);
int iosDevDelete(DevHeader* dev);
// The device whose name begins `name` (the longest such); `tail` gets the rest.
DevHeader* iosDevFind(const char* name, const char** tail);
// The prefix put before names that name no device.
void ioDefPathSet(const char* path);
// The first descriptor of a file (0 to 2 are the console).
constexpr int kFirstFd = 3;

// ---- Files -------------------------------------------------------------------

int open(const char* name, int flags, int mode = 0644);
int creat(const char* name, int flags);
int close(int fd);
int read(int fd, void* buffer, int count);
int write(int fd, const void* buffer, int count);
int ioctl(int fd, int request, std::intptr_t arg);
long lseek(int fd, long offset, int whence); // whence 0 start, 1 current, 2 end
int stat(const char* name, Stat* out);
int fstat(int fd, Stat* out);
int rename(const char* oldName, const char* newName);
int unlink(const char* name);
int remove(const char* name);
int mkdir(const char* name);
int rmdir(const char* name);
bool isatty(int fd);

// Directories: opendir gives a descriptor, readdir the next entry's name
// ("." and ".." are left out), false at the end.
int opendir(const char* name);
bool readdir(int dirFd, DirEntry* out);
int closedir(int dirFd);

// ---- The disk device ---------------------------------------------------------

struct DosVolConfig {
    int bytesPerSec = 512;
    int secPerClust = 8;
    std::uint32_t nSectors = 0;
    // The boot sector's values (the folder's are those of a volume its size
    // would have, without FATs or a root directory of its own).
    int mediaByte = 0xF8;
    int nResrvd = 1;
    int nFats = 2;
    std::uint32_t secPerFat = 0;
    int maxRootEnts = 0;
    std::uint32_t nHidden = 0;
    unsigned options = 0x4; // long names
    unsigned reserved = 0;
};

// Adds a disk device named `name` (such as "/scsi0") kept in the host folder
// `hostFolder`, which is made when missing.  capacityBytes 0 takes the size
// of the host's file system (capped to what a 32-bit sector count holds).
// Names under the device stay inside the folder: no ".." component.
int dosFsDevCreate(const char* name, const std::string& hostFolder, std::uint64_t capacityBytes = 0);
int dosFsConfigGet(DevHeader* dev, DosVolConfig* out);
bool isDosFsDevice(const DevHeader* dev);
// The components of a name under a disk device, "." dropped; false (with
// the error number) for "..", a drive or an over-long name.
bool splitDiskPath(const char* tail, std::vector<std::string>& out);

// The host path of a name on a disk device, or "" when it is not one or the
// name would leave the device's folder.
std::string hostPathOf(const char* name);

// Volumes of the DOS file system on block devices (platform/dosFat.h).
bool isDosFatDevice(const DevHeader* dev);
int dosFatConfigGet(DevHeader* dev, DosVolConfig* out);

} // namespace ios
