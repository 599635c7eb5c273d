// Files on the controller's disk and the three standard descriptors as
// interpreter streams (the "Unix" class: a buffered stream over a descriptor
// of the OS layer), and the thin wrappers over the OS layer's file and
// directory calls that the disk devices use.
//
// Nothing here raises a PostScript error.  Stream procedures answer -1 and
// set the stream's error bit when the host fails; the open and wrapper calls
// answer -1 (or null) and leave the host's error number (errnoGet) for the
// caller to map (hostFileError.h).
#pragma once

#include <cstdint>

#include "interp/os/osLayer.h"
#include "interp/streams/stream.h"

// The class.  classWord0 holds the descriptor (bits 24-31), the options
// below (bits 16-23) and the buffer size (bits 0-15, 0 until the buffer is
// set up); classWord1 is a 4-byte inline buffer, used with size 1 by an
// unbuffered stream and with size 4 when no heap buffer could be had.
extern const StreamClass unixStreamClass;

constexpr std::uint8_t kUnixUnbuffered = 0x80;
constexpr std::uint8_t kUnixHeapBuffer = 0x40;   // freed at close
constexpr std::uint8_t kUnixLineBuffered = 0x20;
constexpr std::uint8_t kUnixAppend = 0x10;       // opened "a": every write lands at the end

// The buffer size used when the OS layer cannot name one.
constexpr int kUnixDefaultBufferSize = 1024;

// Access 'r' reads, 'w' and 'a' write, a plus sign after the letter makes an
// update stream instead, which reads and writes at one position (a write
// after a read lands where the reading stopped, a read after a write sees
// what was written); 'a' also moves the descriptor to its end.  A terminal
// is shared, anything else positionable.
//
// Opens `path` through hostOpen and wraps the descriptor; null when the open
// fails (the host's error number tells why) or no record can be had.
StreamRecord* unixStreamOpen(const char* path, const char* access);
// Wraps an open descriptor; the plus sign is read from the access text.
// Null when no record can be had or the descriptor does not fit the record
// (the descriptor stays open).
StreamRecord* unixStreamFromDescriptor(int descriptor, const char* access);
// The descriptor under a "Unix" stream.
int unixStreamDescriptor(const StreamRecord* s);
// The option bits of a "Unix" stream.
std::uint8_t unixStreamOptions(const StreamRecord* s);

// %stdin over descriptor 0 ("r"), %stdout over 1 ("w"), %stderr over 2 ("w",
// unbuffered).  0, or -1 when a record could not be had.
int stdStreamsInit();

// ---- Host file primitives ----------------------------------------------------

// The descriptor, or -1.  *plus tells whether the access has a second
// character '+'.  'r' opens for reading (read-write with '+'); 'a' opens
// for writing at the end, every write (read-write with '+', reading
// anywhere) and creates a missing file as 'w' does; 'w' creates or truncates the file (mode 0666) and, with '+', opens
// it again for reading and writing.  Any other access fails without calling
// the OS layer, so the host's error number keeps its caller's value.
int hostOpen(const char* path, const char* access, bool* plus);
int hostClose(int descriptor);
// 0 with the bytes readable without waiting in *count, or the OS layer's
// failure.
int hostBytesWaiting(int descriptor, int* count);
int hostIsTerminal(int descriptor);
// whence 0 from the start, 1 from the current position, 2 from the end.
int hostSeek(int descriptor, int offset, int whence);
int hostRead(int descriptor, void* buffer, int count);
int hostWrite(int descriptor, const void* data, int count);
HostDirHandle* hostOpenDir(const char* path);
// The next entry's name, or null at the end of the directory.
const char* hostReadDir(HostDirHandle* dir);
int hostCloseDir(HostDirHandle* dir);
int hostRename(const char* oldPath, const char* newPath);
int hostUnlink(const char* path);

// A file's status as the file devices report it (times in seconds since
// 1970).
struct PsFileStatus {
    std::int32_t size;
    std::int32_t referenced;
    std::int32_t created;
};
// 0 with *out filled, or the OS layer's failure (*out untouched).
int psFileStat(const char* path, PsFileStatus* out);
