// The interpreter's OS layer: the only door from the PostScript interpreter
// to the operating system.  Threads, locks, events and time; files and
// directories on the disk; formatted output and input; memory with a ceiling.
//
// Failures are reported as -1 (or null) with the task's error number
// (errnoGet) set to a classic Unix number: 2 no such file, 9 bad descriptor,
// 13 access denied, 17 file exists, 21 is a directory, 24 too many open
// files, 28 no space left, 30 read-only.  Fatal conditions (a lock, event or
// thread that can't be made, a bad event number, an unlock by a task that
// does not own the lock) suspend the calling task through kernelFatal.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

// ---- Threads, locks, events ----------------------------------------------

// Page-overlap flag: set by the interpreter's initialisation before
// os_createLocks.  0: one interpreter thread at a time, locks do nothing and
// every caller shares one task-data word.  Non-zero: locks and per-thread
// words are live.
extern int RODAUsePageOverlap;

// The interpreter's locks (recursive, owner-checked).
constexpr int kOsLockCount = 6;
constexpr int kOsLockHeap = 1;      // interpreter heap
constexpr int kOsLockParams = 3;    // parameter registry
constexpr int kOsLockMonitor = 5;   // interpreter-wide monitor

// The interpreter's events: co-threads hand over through 1 and 2; a
// rendering thread (page overlap) waits on 3 and posts 4.
constexpr int kOsEventCount = 5;

// Interpreter thread slots: slot 0 is the interpreter task itself.
constexpr int kOsThreadSlots = 3;
// Host stack every interpreter thread gets at least, whatever is asked.
constexpr int kOsMinThreadStack = 1 << 20;

// A thread handle is the address of the thread's slot.
using OsThreadHandle = TaskId*;
using OsThreadEntry = void (*)(int);

int os_createLocks();
int os_createEvents();
int os_enableTasking();
void os_lock(int n);
void os_unlock(int n);
int os_awaitEvent(int n);
int os_postEvent(int n);
// How often events were posted and waited on since the process started:
// every hand-over between interpreter threads is one post and one wait.
struct OsEventCounts {
    std::uint64_t posts;
    std::uint64_t waits;
};
OsEventCounts os_eventCounts();
int os_createThread(OsThreadEntry entry, int arg, int stackSize, OsThreadHandle* handle);
int os_destroyThread(OsThreadHandle handle);
OsThreadHandle os_getThreadID();
// The calling interpreter thread's own word (the head of its error-frame
// chain); null for a task that is no interpreter thread (page overlap on).
void** os_TaskDataArea();
int os_yieldThread();
// A loop of the interpreter that a job can make run long without going
// back to the engine (a walk through the disk, the dashes of a stroke, the
// rows of a fill or an image) calls this once a round: every
// kOsGiveWayRounds rounds the calling task gives the processor to the
// board's ready tasks of its priority and above, as the engine does at the
// end of each time slice, so that the listeners answer while a job
// computes.  On the other rounds it only counts; outside a task it does
// nothing more.
constexpr unsigned kOsGiveWayRounds = 1024;
void os_giveWay();
void os_threadCleanUp();
int os_sleep(int seconds);

// ---- Time ------------------------------------------------------------------

int os_clock();      // milliseconds of the real-time clock, wrapping at 2^32
int os_userclock();  // the same
int os_time(int* out);
// The date of the time in the controller's layout, then " HH:MM:SS", in one
// static buffer that each call overwrites.
char* os_ctime(const int* calendarTime);
// The date text os_ctime begins with: month (0 to 11), day of the month and
// full year into `out` (kOsDateText bytes); answers out.  The controller's
// services install theirs at start-up (the language's layout); until then,
// and after null, "MM/DD/YY".
constexpr int kOsDateText = 16;
using OsDateText = char* (*)(int month, int day, int year, char* out);
void os_setDateText(OsDateText text);
int os_buildtime();
int os_memsize();
// The controller's serial number: bytes 2 to 5 of its Ethernet address as
// one big-endian number; 0 while the address is unknown.
int os_serialnumber();
// Where os_serialnumber reads the 6-byte Ethernet address: 0, or -1 when it
// is unknown.  The start-up installs the board's boot record reader.
using OsHardwareAddress = int (*)(unsigned char* address);
void os_setHardwareAddress(OsHardwareAddress get);

// ---- Files and directories --------------------------------------------------

// The interpreter's file status record.  The interpreter reads the size at
// byte 48, the access time at 56 and the modification time at 64.
struct HostStatRecord {
    std::uint32_t dev;
    std::int32_t pad1[3];
    std::uint32_t ino;
    std::uint32_t mode;
    std::int32_t nlink;
    std::int32_t uid;
    std::int32_t gid;
    std::uint32_t rdev;
    std::int32_t pad2[2];
    std::int32_t size;
    std::int32_t pad3;
    std::int32_t atime;
    std::int32_t atimeNs;
    std::int32_t mtime;
    std::int32_t mtimeNs;
    std::int32_t ctime;
    std::int32_t ctimeNs;
    std::int32_t blksize;
    std::int32_t blocks;
    char fstype[16];
    std::int32_t pad4[8];
};
static_assert(offsetof(HostStatRecord, size) == 48);
static_assert(offsetof(HostStatRecord, atime) == 56);
static_assert(offsetof(HostStatRecord, mtime) == 64);

// One directory entry as os_readdir gives it; the name starts at byte 10.
struct HostDirEntry {
    std::int32_t number;        // always 0
    std::int32_t offset;        // always 0
    std::uint16_t recordLength; // length of the platform's name + 16
    char name[256];             // room for the longest name the disk holds
};
static_assert(offsetof(HostDirEntry, name) == 10);

// An open directory as the interpreter holds it.
struct HostDirHandle {
    std::uint8_t bytes[16];
};

constexpr int kOsMaxOpenDirs = 5;
// The descriptors a job holds at once in the board's table of 50 open
// files: the files it opens, and the fonts, resources and folders the
// interpreter reads for it.  The rest stays for the print server, the
// controller and the interpreter's own working files (display-list spills,
// screens, parameters), which are counted apart and never refused for a
// job's.  An open past the share fails with errno 24 (too many open files).
constexpr int kOsJobFileShare = 16;
// The job's descriptors held now.
int os_jobFilesHeld();
// The I/O system was started afresh (every file closed): no descriptor is
// the interpreter's any more.
void os_filesForget();
constexpr int kOsPathBuffer = 256;

// The interpreter's request for the bytes readable without waiting.
constexpr int kOsFIONREAD = 0x4004667F;

// Names: relative names lie under the resource prefix; absolute names must
// lie on the disk "/scsi0/" (or under the prefix, or in the RAM copy of the
// fonts); drive names and ".." are refused.  Open flags are the platform's
// (ios::RDONLY, WRONLY, RDWR, CREAT, TRUNC, APPEND, EXCL); other bits are
// dropped.
// Whether the name has a ".." component (separators '/' and '\\').
bool osNameClimbsUp(const char* name);
int os_open(const char* name, int flags, int mode);
int os_creat(const char* name, int mode);
int os_read(int fd, void* buffer, int count);
int os_write(int fd, const void* data, int count);
int os_lseek(int fd, int offset, int origin);
int os_close(int fd);
int os_fstat(int fd, HostStatRecord* out);
int os_stat(const char* name, HostStatRecord* out);
int os_ioctl(int fd, int request, void* arg);
int os_isatty(int fd);
int os_rename(const char* oldName, const char* newName);
int os_unlink(const char* name);
int os_ftruncate(int fd, int length);
int os_mkdir(const char* name, int mode);
int os_rmdir(const char* name);
HostDirHandle* os_opendir(const char* name);
HostDirEntry* os_readdir(HostDirHandle* dir);
int os_closedir(HostDirHandle* dir);
int os_getfdbufsize(int fd, int* size);
int os_diskparams(int* totalKb, int* freeKb);

// Files the interpreter reads but never changes: the controller's own
// start-up files and the resources it ships.  A protected name is given as
// the OS layer maps names ("/scsi0/pesko/morvo.cfg"); "*" and "?" match
// within one component ("/scsi0/q415/*.epd").  Opening one for writing,
// os_creat, os_unlink, os_mkdir and os_rename of one (either name) fail
// with errno 30 (read-only); so does os_rename of a folder that holds a
// protected name or a file the disk marks read-only, and of a file so
// marked.  os_protectClear forgets every name.
void os_protectName(const char* pattern);
// The print server's own folders (received jobs, the spool): a name at or
// below one is neither opened, made, deleted, renamed, asked for its status
// nor listed; each such call fails with errno 13 (access denied), whether
// the name exists or not.  A protected name inside one (the job log) is
// read all the same.
void os_privateName(const char* folder);
// The interpreter's own working files (its display-list spills, screens
// and parameters), given as protected names are ("/scsi0/q415/q415/PSslist*";
// a folder stands for everything below it too): they are its work on the
// job being printed and may be written into the room the disk keeps for the
// print server (down to kRoomFloor, interp/os/diskBudget.h).  Every other
// file, in whatever folder, is a job's and is written only while that room
// stays free (errno 28 then).  No job reaches them (os_workingFile); a
// folder above one is not renamed.
void os_workingName(const char* pattern);
// Whether the name, however spelt, is one of the interpreter's working
// files or lies below one; false for a name the OS layer does not take.
bool os_workingFile(const char* name);
// os_protectClear forgets the private folders and working names too.
void os_protectClear();
// Whether a change of the name is refused (errno 30 then, 13 for a
// private one); false for a name the OS layer does not take at all (its
// own error number is set).
bool os_changeRefused(const char* name);
// Whether reading the name (opening, status, listing) is refused: a
// private name (errno 13 then).
bool os_readRefused(const char* name);

// Path mapping into a kOsPathBuffer-byte buffer: -1 no name, 0 taken as
// given (inside the disk), 1 put under the resource prefix; -1 with the
// error number set when the name is refused.
int set_resource_path(const char* text);
int prepend_resource_path(char* buffer, const char* name);
int prepend_font_path(char* buffer, const char* name);

// Open flags and error numbers of the platform, turned into the
// interpreter's.
int conv_open_flag(int flags);
int convert_vx_errno();

// The RAM copy of the fonts: once the controller has copied kOsFontDir to
// kOsRamFontDir (roda_set_fonts_in_ram, a console command of its services),
// os_useRamFonts maps font names there and lets names inside it through;
// os_useRamFonts(false) puts the fonts back on the disk (an I/O system made
// afresh has no RAM disk).
constexpr char kOsFontDir[] = "/scsi0/pesko/fonts";
constexpr char kOsRamFontDir[] = "/ram0/fonts";
void os_useRamFonts(bool inUse = true);
int rodaRamFontSize();
void rodaResetFSTime();
void rodaPrintFSTime();

// ---- Formatted output and input, digits ------------------------------------

// os_sprintf understands "%D" (a decimal integer); text made with the format
// "%g" alone is trimmed by adjust_buffer_for_g_format_bug.
int os_sprintf(char* buffer, const char* format, ...);
void adjust_buffer_for_g_format_bug(char* text);
// The engine of os_sprintf: "%D" understood, at most `size` bytes with the
// terminator (no limit when size is 0); answers what vsnprintf answers.
// (Formatted output and input over an interpreter stream, os_fprintf and
// os_fscanf, lie with the streams: interp/streams/osStreamIo.h.)
int os_vformat(char* buffer, std::size_t size, const char* format, va_list ap);
int os_sscanf(const char* text, const char* format, ...);
int os_getbuf(const char** text);
char* os_ecvt(double value, int n, int* point, int* negative);
char* os_fcvt(double value, int n, int* point, int* negative);
void shift_chars_left(char* text, int n, int k);

// ---- Memory with a ceiling ---------------------------------------------------

constexpr std::size_t kOsMemCeiling = 7340032;

void* os_malloc(std::size_t size);
void* os_calloc(std::size_t count, std::size_t size);
void* os_realloc(void* block, std::size_t size);
void os_free(void* block);
int os_maxgraytilestorage();
// Bytes held through the calls above (by the heap's recorded block sizes),
// and the most ever held.
extern int totalRODAmem;
extern int maxRODAmem;
