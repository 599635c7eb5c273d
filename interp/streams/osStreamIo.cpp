// The OS layer's formatted output and input over an interpreter stream.
#include "interp/streams/osStreamIo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "interp/os/osLayer.h"

namespace {

constexpr int kFprintfBuffer = 512;

} // namespace

int os_fprintf(StreamRecord* stream, const char* format, ...)
{
    char text[kFprintfBuffer];
    va_list ap;
    va_start(ap, format);
    int n = os_vformat(text, sizeof text, format, ap); // longer output is cut at 511
    va_end(ap);
    int len = static_cast<int>(std::strlen(text));
    if (n < 0 || len == 0)
        return n;
    if (!stream || !stream->streamClass || !stream->streamClass->writeItems)
        return -1;
    return stream->streamClass->writeItems(text, 1, len, stream);
}

int stm_getc(StreamRecord* stream)
{
    unsigned char byte = 0;
    if (stream->streamClass->readItems(&byte, 1, 1, stream) <= 0)
        return -1;
    return byte;
}

namespace {

// A host input stream over an interpreter stream, one byte at a time, so
// that the scanning engine reads nothing it does not use but the one
// character it looks ahead.
struct ScanSource {
    StreamRecord* stream;
};

ssize_t scanRead(void* cookie, char* out, size_t size)
{
    if (size == 0)
        return 0;
    int c = stm_getc(static_cast<ScanSource*>(cookie)->stream);
    if (c < 0)
        return 0;
    out[0] = static_cast<char>(c);
    return 1;
}

} // namespace

int os_fscanf(StreamRecord* stream, const char* format, ...)
{
    if (!stream || !(stream->flags & kStreamReadable) || !stream->streamClass ||
        !stream->streamClass->readItems)
        return -1;
    ScanSource source{stream};
    cookie_io_functions_t io{};
    io.read = scanRead;
    std::FILE* in = fopencookie(&source, "r", io);
    if (!in)
        return -1;
    std::setvbuf(in, nullptr, _IONBF, 0);
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vfscanf(in, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    // The character the engine looked at and left goes back to the stream.
    int ahead = std::fgetc(in);
    if (ahead != EOF && stream->streamClass->ungetc)
        stream->streamClass->ungetc(ahead, stream);
    std::fclose(in);
    return n;
}
