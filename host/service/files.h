// File and directory services over the DOS disk, and a few controller-wide
// checks.  Results: 0 success, -1 failure, unless said otherwise.  File
// routines take the destination first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel.h"

int S_FileIdentify(const char* path);                 // 0 directory, 1 file, -1 else
int S_FileCopy(const char* destination, const char* source);
int S_FileRename(const char* newPath, const char* existingPath);
// Replaces the file whole with size bytes: they are written beside it and
// the new file is renamed over the old, so that at every moment (a crash
// included) the file is the old one or the new one, never a part.  A file
// that could not be written whole leaves the old one as it was.  0 or -1.
int S_FileReplaceWhole(const char* path, const void* data, std::size_t size);
// The whole file into bytes; -1 when it cannot be read.
int S_FileReadWhole(const char* path, std::string* bytes);
int S_FileDelete(const char* path);                   // and refreshes the disk budget
int S_FdFlush(int fd);
int S_FileIsRdOnly(const char* path);                 // 1 when read-only, else 0
int S_DirectoryCreate(const char* path);
// Creates the destination and copies every regular file of the source into
// it (subdirectories are not copied); refreshes the disk budget.
int S_DirectoryCopy(const char* source, const char* destination);
// Console command: on a controller of 32 MB or more, copies the fonts to the
// RAM disk, marks the copy read-only and has the interpreter read its fonts
// there; a copy that fails leaves the fonts where they are.
void roda_set_fonts_in_ram();

// One directory scan.
constexpr int kScanFiles = 1;
constexpr int kScanDirectories = 2;
constexpr int kScanPathSize = 1025;
constexpr int kScanPatternSize = 103;
constexpr int kScanNameSize = 256; // a name buffer for S_DirectoryNextEntry

struct DirectoryScan {
    char path[kScanPathSize];       // the directory + "/", entry names appended in place
    char pattern[kScanPatternSize]; // empty, or a wildcard pattern
    int pathLength = 0;
    int flags = 0;
    int dirFd = -1;
};

int S_DirectoryScanStart(const char* path, int flags, DirectoryScan** scan);
int S_DirectoryWCScanStart(const char* path, const char* pattern, int flags, DirectoryScan** scan);
// 0 with the next entry's name (at most kScanNameSize bytes with the NUL)
// and size; at the end 0 with an empty name.
int S_DirectoryNextEntry(DirectoryScan* scan, char* name, long* size);
int S_DirectoryScanEnd(DirectoryScan* scan);
// "?" any one character, "*" any run; case counts; the whole name must match.
bool wcfilematch(const char* pattern, const char* name);

// "/scsi0/tmp/tmp%x" (n 0) or "/scsi0/tmp/tmp%x_%d" with the task id; at
// least 40 bytes.  Returns buffer.
char* S_UniqueFileName(char* buffer, int n);
int deltree(const char* path);
int markRdOnly(const char* path);
int unmarkRdOnly(const char* path);

// The release file on the disk (its first line names the release), and the
// release taken when it is missing.
inline constexpr const char* kReleaseFile = "/scsi0/release.version";
inline constexpr const char* kDefaultRelease = "1.0AD";
// The marker of a disk whose shipped files are marked: it holds the release
// that marked them.
inline constexpr const char* kShippedMarkedFile = "/scsi0/markRdOnly";
// The fonts and resources the controller ships (pesko/fonts, pesko/Resource)
// get the read-only mark at the first start of their disk, so that no job
// changes them; the marker then keeps later starts from marking what jobs
// put there since, which stays theirs.  Every program that runs jobs on the
// controller's disk starts so.
void S_MarkShippedReadOnly();
// Before a software update replaces them: the marks and the marker go, so
// that the start after it marks the new files.
void S_UnmarkShipped();
int S_ClearQueues();

// Controller-wide checks.
int S_LowMemory();                                    // 1 with 16 MB or less
int orvSetAtalkZone();
char* videoPrettifyDevName(const char* device, char* buffer); // buffer of 100 bytes
// Waits (10 times 6 s at most) while the disk budget, less the room
// promised to jobs already acknowledged, is below "MINDISKSPACE": 0 once
// there is room, -1 when there is none.
int S_CheckDiskSpace();

// What the front panel and the AppleTalk stack lend these checks; each may
// be left unset, and then nothing is shown or asked.
struct ServicePanelHooks {
    void (*showPrinterError)(const char* text) = nullptr; // the LCD's printer error text
    void (*flashRedLed)(bool on) = nullptr;                // start or stop the red LED flashing
    int (*setAtalkZone)(const char* zone) = nullptr;       // move the AppleTalk stack to a zone
};
void S_SetPanelHooks(const ServicePanelHooks& hooks);
