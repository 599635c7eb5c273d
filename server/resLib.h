// The resource library: resources that spooled jobs download (procedure
// sets, fonts, the persistent part of ExitServer jobs) kept on the disk,
// one file each, with an index of two-line entries and a list of its fonts.
//
// Resource files are named "lib%05lx.ps"; the number read back from a name
// is hexadecimal too, so every number leads back to its own file.  The
// index and the font list are replaced whole at every change (written
// beside, then renamed), the font list after the index and made from it;
// only whole entries are read, and an entry that is not whole (a crash
// inside a write before they were replaced whole) is left out at the next
// change.  Changes and lookups hold one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class FileStream;

constexpr int kResPathSize = 256;
constexpr long kResNumberLimit = 0xfffff;
constexpr char kResDefaultDir[] = "/scsi0/spool/pslib";

// The first occurrence of the zero-terminated pattern that starts within
// the first length bytes of buffer, or null.
const char* memstrstr(const char* buffer, std::size_t length, const char* pattern);

// "<directory>/pslib.map" into out (kResPathSize bytes); returns out.
char* MakePSIndexFile(const char* directory, char* out);
// The first free "<directory>/lib%05lx.ps", or "<directory>/badname.ps"
// when every number is taken; returns out.
char* NewLibFilePath(const char* directory, char* out);
// The resource number of a resource file path, -1 when the name has none.
long GetResourceIndex(const char* path);
// The path of resource number n in the directory; returns out.
char* ResourceFilePath(const char* directory, long n, char* out);
// The font list beside the index ("fontlist.lib"); returns out.
char* RESFontListPath(const char* indexPath, char* out);

// Adds one entry (key line, then the file line) after the index's whole
// ones: 0, -1 when the index cannot be written or cannot hold the entry
// whole.
int RESAddIndexEntry(const char* indexPath, const char* keyLine, const char* path);
// The path of the first entry that matches (version and revision only when
// given and not empty), or none.
std::optional<std::string> RESLookup(const char* indexPath, const char* category, const char* name, const char* version,
                      const char* revision);
// Registers a resource file: 1 when an entry was added, 0 otherwise (no
// resource, no name, a name an index line cannot hold whole, unreadable; a
// second copy of an indexed resource whose file is there is deleted).  An
// entry whose file is gone names this file from now on.
int RESAddResourceFile(const char* path, const char* indexPath);
// Moves a file into the library under the first free number, its new path
// into out (kResPathSize bytes): 0, or -1 when it cannot be moved.  The
// choice of the number and the move are one step for every task that
// stores, so two stores at once never take one number.
int RESMoveIntoLibrary(const char* directory, const char* from, char* out);
// Keeps a file in the library only as an entry of the index: enters it,
// and deletes it when it is no entry (a file naming no resource the index
// can hold whole, or when the index cannot be written, said on the
// console; a second copy of an indexed resource goes with the
// registration).  1 when the index names the file, else 0.
int RESKeepResourceFile(const char* path, const char* indexPath);
// Rebuilds the index from every file of the directory (the first call after
// start-up starts from an empty index and font list): 0, or -1 when the
// directory can neither be found nor made.
int RESMakeDirIndex(const char* indexPath, const char* directory);
// Brings the library in line with its index at a start, and says on the
// console what it did: an index with more than whole entries (a torn last
// one) is cut back to them, a font list behind the index is made again
// from it, and a file no whole entry names (a crash came between moving it
// in and entering it, or inside its entry's write) is entered when it holds
// a resource the index can hold, and deleted otherwise (nothing would ever
// read it) or when another file holds its resource.  A file whose entry
// cannot be written stays for the next start.  Whole entries stay as they
// are.
void RESTidyLibrary(const char* directory);
// Forgets the lock and that the first rebuild happened (tests start afresh
// on a new kernel).
void RESLibraryReset();

// ---- The resources of a spooled job ----------------------------------------

constexpr int kJobResources = 16;

struct JobResourceList {
    std::int32_t count = 0;
    std::int32_t numbers[kJobResources] = {};
};

// The library's directory: "PSLIBDIR" of the system dictionary, or the
// default; returns out.
char* RESLibraryDir(char* out);
// Adds the resource number of path to the list and stores the list in the
// job's record; a full list prints a message and stays as it was.
void RememberResQuery(JobResourceList* list, const char* path, int job);
// Copies the list into the job's record: 0, or the queue manager's code.
int AddResourceToJobRec(int job, const JobResourceList* list);
// Adds to the list the library resources a print document names, so that
// the job is sent them before its documents: its "%%IncludeResource:" lines
// (and the DSC 2 forms the splitter turns into them), the sections that
// ask for a resource or a font ("%%?BeginResourceQuery:",
// "%%?BeginFontQuery:") and its lists of needed resources and fonts
// ("%%DocumentNeededResources:", "%%DocumentNeededFonts:",
// "%%DocumentFonts:"): every name of such a line and of the "%%+" lines
// that continue it, however many and however long the line.  A font the
// document only finds by name in its code is not sent.  The index is read
// once, at the first name; a name the library does not hold adds nothing, a
// resource listed already is not listed again, and the list stays within
// its bound (said once).  The list goes into the job's record; the document
// is read from its start.
void RESRememberNamedResources(FileStream* document, JobResourceList* list, int job);
// The next resource file of the job in out (kResPathSize bytes): 1, 0 when
// there is none more (the cursor goes back to 0), or the queue manager's
// code when the record cannot be read.
int GetNextResourceFile(int job, char* out, int* cursor);

// ---- Writing a resource job ------------------------------------------------

// What is carried from one block of a resource job to the next while an
// exit-server section is being left out: whether one is open, and the last
// bytes skipped (at most 15), so that an end marker split between two blocks
// is still found.
struct ExitServerSkip {
    bool inside = false;
    std::string tail;
};

// Writes one block of a resource job to file, leaving out the exit-server
// section ("%%BeginExitServer:" to "%%EndExitServer"): 0, or -1 when the
// write fails.
int HandleResource(ExitServerSkip* state, const char* data, int length, FileStream* file);
