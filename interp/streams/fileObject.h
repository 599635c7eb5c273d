// File objects and the standard files.
//
// A file object never points at a stream.  Its value is a 12-byte node in VM
// that holds the stream (through a handle, since VM words cannot carry host
// addresses) and a 16-bit generation; the object carries the generation it
// was made with.  Closing a file bumps the node's generation, so every copy
// of the old object goes stale at once; a stale object resolves to the one
// "Invalid" stream, on which reads give end of data and writes fail.
//
// Node layout: bytes 0-3 next node of its space's list, 4-7 stream handle
// (0 once closed), 8-9 generation, 10 save level, 11 flags (bit 7 global,
// bit 6 colour).
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"
#include "interp/streams/stream.h"

constexpr std::uint32_t kFatalFileNodeList = 0x25010301u;   // a discarded node is on no list
constexpr std::uint32_t kFatalNoStderr = 0x25010302u;       // file start without %stderr
constexpr std::uint32_t kFatalStreamHandle = 0x25010303u;   // a node names no stream

// The longest access text `file` takes is one byte less than this.
constexpr std::uint32_t kFileAccessTextSize = 26;

// ---- Nodes ------------------------------------------------------------------

struct FileNodeView {
    ArenaOffset next;
    std::uint32_t streamHandle;
    std::uint16_t generation;
    std::uint8_t saveLevel;
    std::uint8_t flags;
};
static_assert(sizeof(FileNodeView) == 12);

inline FileNodeView* fileNodeAt(ArenaOffset node) { return arenaAt<FileNodeView>(node); }
// The stream a node holds, or null.
StreamRecord* fileNodeStream(ArenaOffset node);

// ---- Making, resolving and closing --------------------------------------------

// A file object over the stream (null: the invalid stream) with the access
// its flags give; a shared stream reuses the node that already holds it, a
// free node of the current save level is reused, else a new node is made
// in the current allocation space.
void fileObjectFromStream(StreamRecord* s, bool executable, PSObject* out);
// Opens a file by name: the standard names by their table, the rest through
// the file devices; the result is a literal file object.
void fileOpenObject(const PSObject& name, const char* access, PSObject* out);
// The stream a device opens for the name (undefinedfilename when none).
StreamRecord* fileOpenByName(const char* name, const char* access);

// Whether the object is valid (its generation is its node's).
bool fileObjectValid(const PSObject& file);
// The stream of a valid object, else the invalid stream.
StreamRecord* fileObjectStream(const PSObject& file);
// Closes the file: a shared stream is only let go of (and finished when
// written) unless force is set; any other stream is closed.  Stale objects
// and the invalid file object are left alone.
void fileObjectClose(const PSObject& file, bool force);
// After an operation: ioerror when the stream's error bit is set, the file
// closed when it reached its end; the stream's flags otherwise (0 for a
// stale object).
std::uint32_t fileStreamCheck(const PSObject& file);
// Clears the stream's error and end bits (not the invalid stream's) and
// raises ioerror.
[[noreturn]] void fileRaiseIoError(StreamRecord* s);

// The topmost file object on the execution stack, or a file object over the
// invalid stream.
void currentFileObject(PSObject* out);
bool fileIsCurrentFile(const PSObject& file);
StreamRecord* invalidFileStream();
// Whether the object's stream is an eexec decryption stream.
bool fileIsCryptStream(const PSObject& file);

// ---- Streams over memory and hexadecimal input ------------------------------------

// A read-only "String" stream over the bytes (which must stay in place while
// the stream lives); null when no record can be had.
StreamRecord* stringStreamOpen(std::uint32_t length, const std::uint8_t* bytes);
// Up to n bytes made of pairs of hexadecimal digits; the number made.  Other
// bytes are skipped; in strict mode only white space is skipped and any
// other byte is given back and ends the read.  A lone last digit makes a
// byte with low nibble 0.
std::int32_t streamReadHex(StreamRecord* s, std::uint8_t* destination, std::int32_t n, bool strict);
// After a CR: drops a following LF, without waiting for it when none is
// buffered (a wrapper class then drops it on the next read).
void readlineSkipLF(StreamRecord* s);

// ---- Standard files -----------------------------------------------------------------

// The file object of %stderr, and one that is always stale.
extern PSObject stderrFileObject;
extern PSObject invalidFileObject;

// Makes the job's %stdin and %stdout objects from the current standard
// streams (once the invalid file object exists).
void jobStdFilesFromStreams();
// Closes the job's %stdin and %stdout objects with force.
void jobStdFilesClose();
// The objects the collector must keep: the job's two, and %stderr's and the
// invalid one.
void jobStdFilesMark(void (*mark)(PSObject* object, void* data), void* data);
void stdFilesMark(void (*mark)(PSObject* object, void* data), void* data);

struct EngineServices;
// The engine's file service: the close of a run frame's file.
void fileEngineServicesFill(EngineServices& services);

// Stage 0: the invalid stream and the node hook; stage 1 (after the
// collector's stage 0): the standard file objects, their collector roots,
// and the scanner's file services.
void filePackageInit(int stage);
// Forgets the package's globals (a new interpreter instance, tests).
void filePackageReset();
