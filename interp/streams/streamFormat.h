// Formatted and line I/O over streams: byte and line calls, the printf and
// scanf engines that write to or read from any stream, and formatting into a
// caller's buffer or a freshly allocated one.
//
// printf: flags - + space # 0 and ^ (trim the trailing zeros of "f"), width
// and precision as digits or *, the lengths h and l (ignored: int and long
// are 32 bits), conversions d u o x X D U O e E f g G c s; any other
// conversion character is output as it is.  scanf: white space, literal
// characters, and %[*][width][l|h] of c s [set] d u o x e f (upper case
// meaning l); "l" integers are 32-bit words and "l" reals doubles.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "interp/streams/stream.h"

// ---- Bytes and lines ------------------------------------------------------------

// Puts each byte of the text; the result of the last putc (0 for an empty
// text).  A failed putc does not stop it.
int streamPuts(const char* text, StreamRecord* s);
// Reads at most n - 1 bytes, stopping after a newline (which is kept), and
// ends them with a NUL; null when the data ended before any byte.  n of 1
// stores only the NUL; n of 0 or less stores nothing.
char* streamGets(char* buffer, int n, StreamRecord* s);

// ---- printf -----------------------------------------------------------------------

// -1 when the stream's error bit is set afterwards, else the number of bytes
// the conversions made.
int streamVPrintf(StreamRecord* s, const char* format, va_list args);
int streamFprintf(StreamRecord* s, const char* format, ...);
int streamPrintf(const char* format, ...);
// On the standard error stream, which is then flushed.
int stderrPrintf(const char* format, ...);
// Into buffer: at most kStreamSprintfMax bytes and a NUL; answers buffer.
constexpr std::int32_t kStreamSprintfMax = 32767;
char* streamSprintf(char* buffer, const char* format, ...);

// Formats into a block the allocate procedure gives (length, argument): a
// format of exactly "%s" takes its text as it is, any other is formatted
// into kStreamFormatNewMax bytes at most.  The bytes are copied without a
// NUL; answers what allocate answered (which must not be null).
constexpr std::int32_t kStreamFormatNewMax = 500;
using StreamFormatAlloc = void* (*)(std::int32_t length, void* argument);
void* streamVFormatNew(StreamFormatAlloc allocate, void* argument, const char* format, va_list args);
void* streamFormatNew(StreamFormatAlloc allocate, void* argument, const char* format, ...);

// ---- scanf ------------------------------------------------------------------------

// The number of assignments, or -1 when the data ended before the first.
int streamVScanf(StreamRecord* s, const char* format, va_list args);
int streamFscanf(StreamRecord* s, const char* format, ...);
int streamScanf(const char* format, ...);
// Over the text, which is never written.
int streamSscanf(const char* text, const char* format, ...);

// The longest number text a scanf conversion gathers; a longer number ends
// at that many bytes.
constexpr int kStreamScanNumberMax = 64;
