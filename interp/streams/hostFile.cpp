#include "interp/streams/hostFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "interp/memory/heap.h"
#include "interp/streams/openFiles.h"
#include "platform/ios.h"

namespace {

// ---- The class words ------------------------------------------------------------

std::uint32_t word0(const StreamRecord* s)
{
    return static_cast<std::uint32_t>(s->classWord0);
}

void setWord0(StreamRecord* s, int descriptor, std::uint8_t options, std::uint32_t size)
{
    s->classWord0 = static_cast<std::intptr_t>((std::uint32_t(descriptor & 0xFF) << 24) |
                                               (std::uint32_t(options) << 16) | (size & 0xFFFF));
}

int fdOf(const StreamRecord* s)
{
    return int(word0(s) >> 24);
}

std::uint8_t optionsOf(const StreamRecord* s)
{
    return std::uint8_t(word0(s) >> 16);
}

int sizeOf(const StreamRecord* s)
{
    return int(word0(s) & 0xFFFF);
}

void setOptions(StreamRecord* s, std::uint8_t options)
{
    setWord0(s, fdOf(s), options, std::uint32_t(sizeOf(s)));
}

std::uint8_t* inlineBuffer(StreamRecord* s)
{
    return reinterpret_cast<std::uint8_t*>(&s->classWord1);
}

bool unbuffered(const StreamRecord* s)
{
    return optionsOf(s) & kUnixUnbuffered;
}

bool lineBuffered(const StreamRecord* s)
{
    return optionsOf(s) & kUnixLineBuffered;
}

bool appending(const StreamRecord* s)
{
    return optionsOf(s) & kUnixAppend;
}

// The bytes a writing stream holds that are not yet in the file.
int pendingBytes(const StreamRecord* s)
{
    if (!(s->flags & kStreamWritable) || unbuffered(s) || !s->base)
        return 0;
    return int(s->ptr - s->base);
}

// An update stream reads and writes at one position, so no byte may pass
// the inline getc or putc in the wrong direction: its count stays at 0 and
// every single byte comes through the class, while its read items and write
// items move whole runs between the caller and the buffer.  While it reads,
// `held` counts the bytes of the buffer from ptr on that were read from the
// file and not yet handed out (the descriptor stands that far past the
// reading point); while it writes, the bytes between base and ptr wait to
// be written at the descriptor's position.
struct UnixData {
    std::int32_t held;
};

std::int32_t& held(StreamRecord* s)
{
    return streamClassData<UnixData>(s)->held;
}

bool update(const StreamRecord* s)
{
    return s->flags & kStreamUpdate;
}

// The largest buffer the 16-bit size field holds, kept to a power of two.
constexpr int kLargestBuffer = 0x8000;

// Sets the buffer up at the first transfer.
void bufferSetUp(StreamRecord* s)
{
    if (s->base)
        return;
    std::uint8_t options = optionsOf(s);
    int size = 1;
    if (options & kUnixUnbuffered) {
        s->base = inlineBuffer(s);
    } else {
        size = sizeOf(s);
        if (size == 0 && (os_getfdbufsize(fdOf(s), &size) != 0 || size <= 0))
            size = kUnixDefaultBufferSize;
        if (size > kLargestBuffer)
            size = kLargestBuffer;
        s->base = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(size)));
        if (s->base) {
            options |= kUnixHeapBuffer;
        } else {
            s->base = inlineBuffer(s);
            size = 4;
        }
        if (s == stdoutStream && os_isatty(fdOf(s)))
            options |= kUnixLineBuffered;
    }
    s->ptr = s->base;
    setWord0(s, fdOf(s), options, std::uint32_t(size));
}

// Writes n bytes; a short write sets the error bit.
bool writeOut(StreamRecord* s, const std::uint8_t* data, int n)
{
    if (n <= 0)
        return true;
    if (os_write(fdOf(s), data, n) == n)
        return true;
    s->flags |= kStreamHasError;
    return false;
}

// Writes the bytes between base and ptr and empties the buffer.
bool writePending(StreamRecord* s)
{
    if (!s->base)
        return true;
    int n = int(s->ptr - s->base);
    s->ptr = s->base;
    return writeOut(s, s->base, n);
}

// ---- Class procedures --------------------------------------------------------------

int unixFlushFile(StreamRecord* s);

int unixFill(StreamRecord* s)
{
    if (update(s)) {
        // Bytes written but not yet out must reach the file before the
        // buffer is filled from it.
        s->count = 0;
        if (s->flags & kStreamWritable) {
            s->flags &= ~kStreamWritable;
            if (!writePending(s))
                return -1;
        }
        s->flags |= kStreamReadable;
        if (held(s) > 0) {
            --held(s);
            return *s->ptr++;
        }
    }
    if ((s->flags & kStreamAtEof) || !(s->flags & kStreamReadable)) {
        if (s->count < 0)
            s->count = 0;
        return -1;
    }
    bufferSetUp(s);
    if (s == stdinStream) {
        // A prompt goes out before the read can block.
        for (StreamRecord* out : {stdoutStream, stderrStream}) {
            if (out && out->streamClass == &unixStreamClass && lineBuffered(out))
                unixFlushFile(out);
        }
    }
    int n = os_read(fdOf(s), s->base, sizeOf(s));
    s->ptr = s->base;
    if (n >= 1) {
        if (update(s))
            held(s) = n - 1;
        else
            s->count = n - 1;
        return *s->ptr++;
    }
    if (n == 0) {
        s->flags |= kStreamAtEof;
        if (s->flags & kStreamUpdate)
            s->flags &= ~kStreamReadable;
    } else {
        s->flags |= kStreamHasError;
    }
    s->count = 0;
    return -1;
}

int unixFlushAndPut(int byte, StreamRecord* s)
{
    if (s->count < 0)
        s->count = 0;
    if (update(s)) {
        // Coming from reading: the bytes read ahead are dropped and the
        // descriptor goes back to the reading point, where the write lands.
        if (s->flags & kStreamReadable) {
            s->flags &= ~kStreamReadable;
            s->ptr = s->base;
            const std::int32_t ahead = held(s);
            held(s) = 0;
            if (ahead > 0 && os_lseek(fdOf(s), -ahead, 1) < 0) {
                s->flags |= kStreamHasError;
                return -1;
            }
        }
        s->flags |= kStreamWritable;
        s->flags &= ~kStreamAtEof;
    }
    if (!(s->flags & kStreamWritable))
        return -1;
    bufferSetUp(s);
    const auto c = static_cast<std::uint8_t>(byte);
    bool written;
    if (update(s) && !unbuffered(s)) {
        // Gathered in the buffer, each byte through here.
        written = s->ptr - s->base < sizeOf(s) || writePending(s);
        if (written)
            *s->ptr++ = c;
    } else if (unbuffered(s)) {
        s->ptr = s->base;
        s->count = 0;
        written = writeOut(s, &c, 1);
    } else if (lineBuffered(s)) {
        *s->ptr++ = c;
        s->count = 0;
        written = (s->ptr - s->base >= sizeOf(s) || c == '\n') ? writePending(s) : true;
    } else {
        written = writePending(s);
        if (written) {
            s->count = sizeOf(s) - 1;
            *s->ptr++ = c;
        } else {
            s->count = 0;
        }
    }
    return written ? c : -1;
}

// Bound on read failures in a row while draining input.
constexpr int kDrainRetries = 8;

int unixFlushFile(StreamRecord* s)
{
    if ((s->flags & kStreamWritable) && !unbuffered(s)) {
        bool written = writePending(s);
        s->count = lineBuffered(s) || update(s) ? 0 : sizeOf(s);
        if (!written) {
            s->count = 0;
            return -1;
        }
        return 0;
    }
    if ((s->flags & kStreamReadable) && !(s->flags & kStreamUpdate)) {
        os_lseek(fdOf(s), 0, 2);
        int failures = 0;
        for (;;) {
            s->flags &= ~kStreamHasError;
            if (unixFill(s) != -1) {
                failures = 0;
                continue;
            }
            if (!(s->flags & kStreamHasError) || ++failures >= kDrainRetries)
                break;
        }
        s->count = 0;
    }
    return 0;
}

int unixClose(StreamRecord* s)
{
    int result = 0;
    if (!(s->flags & (kStreamReadable | kStreamWritable | kStreamUpdate)))
        result = -1;
    else if (s->flags & (kStreamWritable | kStreamUpdate))
        result = unixFlushFile(s);
    if (os_close(fdOf(s)) != 0)
        result = -1;
    if (optionsOf(s) & kUnixHeapBuffer)
        memFree(s->base);
    streamFree(s);
    return result;
}

int unixBytesAvailable(StreamRecord* s)
{
    if (s->count > 0)
        return s->count;
    if (update(s) && (s->flags & kStreamReadable) && held(s) > 0)
        return held(s);
    if (s->flags & kStreamAtEof)
        return -1;
    // Bytes written and not yet out count as passed: an appending stream
    // stands at the end once they are out, any other just after them.
    const int waiting = pendingBytes(s);
    if (waiting > 0 && appending(s))
        return 0;
    int n = 0;
    if (os_ioctl(fdOf(s), kOsFIONREAD, &n) != 0)
        return -1;
    return std::max(n - waiting, 0);
}

int unixGetPosition(StreamRecord* s)
{
    if (s->count < 0)
        s->count = 0;
    if (!(s->flags & (kStreamReadable | kStreamWritable | kStreamUpdate)))
        return -1;
    int position = os_lseek(fdOf(s), 0, 1);
    if (position < 0)
        return position;
    if (s->flags & kStreamReadable)
        return position - s->count - (update(s) ? held(s) : 0);
    const int waiting = pendingBytes(s);
    if (waiting > 0 && appending(s)) {
        // The bytes waiting go to the end, wherever a read or a
        // setfileposition left the descriptor, and the position follows
        // them there (moving the descriptor to the end changes nothing
        // for an appending write).
        position = os_lseek(fdOf(s), 0, 2);
        if (position < 0)
            return position;
    }
    return position + waiting;
}

int unixFinish(StreamRecord* s)
{
    if (s->flags & kStreamReadable)
        return -1;
    if ((s->flags & kStreamWritable) && unixFlushFile(s) == -1)
        return -1;
    if (os_isatty(fdOf(s)))
        return 0;
    int position = unixGetPosition(s);
    if (position < 0 || os_ftruncate(fdOf(s), position) != 0) {
        s->flags |= kStreamHasError;
        return -1;
    }
    return 0;
}

int unixSetPosition(StreamRecord* s, int offset, int whence)
{
    s->flags &= ~kStreamAtEof;
    if (s->count < 0)
        s->count = 0;
    const int fd = fdOf(s);
    if (s->flags & kStreamReadable) {
        if (s->base && !unbuffered(s) && (whence == 0 || whence == 1)) {
            std::int64_t distance = offset;
            if (whence == 0) {
                int position = os_lseek(fd, 0, 1);
                if (position < 0)
                    return -1;
                distance = std::int64_t(offset) + s->count - position;
            }
            if (!(s->flags & kStreamUpdate) && s->count > 0 && distance <= s->count &&
                distance >= s->base - s->ptr) {
                s->ptr += distance;
                s->count -= std::int32_t(distance);
                return 0;
            }
        }
        // The descriptor stands count (or, updating, held) bytes past the
        // reading point.
        std::int64_t target = offset;
        if (whence == 1)
            target -= s->count;
        if (update(s)) {
            if (whence == 1)
                target -= held(s);
            held(s) = 0;
            s->flags &= ~kStreamReadable;
        }
        s->ptr = s->base;
        s->count = 0;
        if (target < INT32_MIN)
            return -1;
        return os_lseek(fd, int(target), whence) < 0 ? -1 : 0;
    }
    if (s->flags & (kStreamWritable | kStreamUpdate)) {
        if (unixFlushFile(s) == -1)
            return -1;
        if (s->flags & kStreamUpdate) {
            s->flags &= ~kStreamWritable;
            s->count = 0;
            s->ptr = s->base;
        }
        return os_lseek(fd, offset, whence) < 0 ? -1 : 0;
    }
    return offset < 0 ? -1 : 0;
}

// An update stream's items: runs straight out of the bytes read ahead, and
// through fill (which turns the stream to reading and refills the buffer
// from the file) whenever none is held.  Others as any stream.
int unixReadItems(void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    if (!update(s))
        return streamReadItems(buffer, itemSize, itemCount, s);
    if (itemSize <= 0 || itemCount <= 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t n = std::int64_t(itemSize) * itemCount;
    while (n > 0) {
        if ((s->flags & kStreamReadable) && held(s) > 0) {
            const std::int32_t run = std::int32_t(std::min<std::int64_t>(n, held(s)));
            std::memcpy(out, s->ptr, std::size_t(run));
            out += run;
            s->ptr += run;
            held(s) -= run;
            n -= run;
            continue;
        }
        const int c = unixFill(s);
        if (c == -1)
            return itemCount - int((n + itemSize - 1) / itemSize);
        *out++ = static_cast<std::uint8_t>(c);
        --n;
    }
    return itemCount;
}

// An update stream's items: runs straight into the buffer's room while it
// writes; the first byte after reading or positioning, and the byte that
// finds the buffer full, go through flush-and-put, which turns the stream
// to writing or writes the buffer out.  Others as any stream.
int unixWriteItems(const void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    if (!update(s) || unbuffered(s))
        return streamWriteItems(buffer, itemSize, itemCount, s);
    if (itemSize <= 0 || itemCount <= 0)
        return 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::int64_t n = std::int64_t(itemSize) * itemCount;
    while (n > 0) {
        const std::int64_t room =
            (s->flags & kStreamWritable) && s->base ? sizeOf(s) - (s->ptr - s->base) : 0;
        if (room > 0) {
            const std::int32_t run = std::int32_t(std::min(n, room));
            std::memcpy(s->ptr, in, std::size_t(run));
            in += run;
            s->ptr += run;
            n -= run;
            continue;
        }
        if (unixFlushAndPut(*in, s) == -1)
            return itemCount - int((n + itemSize - 1) / itemSize);
        ++in;
        --n;
    }
    return itemCount;
}

// An update stream gives a byte back to what it holds; others as any stream.
int unixUngetc(int byte, StreamRecord* s)
{
    if (!update(s))
        return streamUngetc(byte, s);
    if (byte == -1 || !(s->flags & kStreamReadable) || !s->base || s->ptr <= s->base ||
        s->count > 0)
        return -1;
    const auto b = static_cast<std::uint8_t>(byte);
    --s->ptr;
    *s->ptr = b;
    ++held(s);
    s->flags &= ~kStreamAtEof;
    return b;
}

}  // namespace

const StreamClass unixStreamClass = {
    unixFill,              unixFlushAndPut, unixReadItems,   unixWriteItems,
    unixUngetc,            unixFlushFile,   unixClose,       unixBytesAvailable,
    streamProcUnsupported, unixFinish,      unixSetPosition, unixGetPosition,
    streamProcNothing,     "Unix",
};

// ---- Streams ---------------------------------------------------------------------------

namespace {

// Sets a fresh record of this class up over `descriptor`.
void unixStreamInit(StreamRecord* s, int descriptor, char access, bool plus)
{
    s->count = 0;
    s->ptr = s->base = nullptr;
    s->classWord1 = 0;
    held(s) = 0;
    setWord0(s, descriptor, access == 'a' ? kUnixAppend : 0, 0);
    std::uint32_t flags = 0;
    if (access == 'r' || access == 'w' || access == 'a') {
        if (plus)
            flags = kStreamUpdate;
        else
            flags = access == 'r' ? kStreamReadable : kStreamWritable;
    }
    if (access == 'a')
        os_lseek(descriptor, 0, 2);
    flags |= os_isatty(descriptor) ? kStreamShared : kStreamPositionable;
    s->flags = flags;
}

}  // namespace

StreamRecord* unixStreamOpen(const char* path, const char* access)
{
    StreamRecord* s = streamAlloc(&unixStreamClass, sizeof(UnixData));
    if (!s)
        return nullptr;
    bool plus = false;
    int fd = hostOpen(path, access, &plus);
    // A job's share of the open files taken: the files the kept-open table
    // holds parked for the font machinery give way first.
    if (fd < 0 && errnoGet() == ios::kErrMFile && openFilesCloseParked())
        fd = hostOpen(path, access, &plus);
    if (fd < 0) {
        streamFree(s);
        return nullptr;
    }
    if (fd > 0xFF) {
        // The record keeps a descriptor in one byte.
        os_close(fd);
        errnoSet(ios::kErrMFile);
        streamFree(s);
        return nullptr;
    }
    unixStreamInit(s, fd, access[0], plus);
    return s;
}

StreamRecord* unixStreamFromDescriptor(int descriptor, const char* access)
{
    if (descriptor < 0 || descriptor > 0xFF || !access)
        return nullptr;
    StreamRecord* s = streamAlloc(&unixStreamClass, sizeof(UnixData));
    if (!s)
        return nullptr;
    unixStreamInit(s, descriptor, access[0], access[0] && access[1] == '+');
    return s;
}

int unixStreamDescriptor(const StreamRecord* s)
{
    return fdOf(s);
}

std::uint8_t unixStreamOptions(const StreamRecord* s)
{
    return optionsOf(s);
}

int stdStreamsInit()
{
    stdinStream = unixStreamFromDescriptor(0, "r");
    stdoutStream = unixStreamFromDescriptor(1, "w");
    stderrStream = unixStreamFromDescriptor(2, "w");
    if (!stdinStream || !stdoutStream || !stderrStream)
        return -1;
    setOptions(stderrStream, kUnixUnbuffered);
    return 0;
}

// ---- Host file primitives ------------------------------------------------------

int hostOpen(const char* path, const char* access, bool* plus)
{
    bool update = access && access[0] && access[1] == '+';
    if (plus)
        *plus = update;
    if (!access)
        return -1;
    const int readWrite = ios::RDWR;
    auto create = [&]() {
        int fd = os_creat(path, 0666);
        if (fd >= 0 && update) {
            os_close(fd);
            fd = os_open(path, readWrite, 0);
        }
        return fd;
    };
    switch (access[0]) {
    case 'r':
        return os_open(path, update ? readWrite : ios::RDONLY, 0);
    case 'a': {
        // Every write lands at the file's end, wherever a read or a
        // setfileposition left the position.
        const int appending = (update ? readWrite : ios::WRONLY) | ios::APPEND;
        int fd = os_open(path, appending, 0);
        if (fd < 0 && errnoGet() == ios::kErrNoEnt) {
            fd = os_creat(path, 0666);
            if (fd >= 0) {
                os_close(fd);
                fd = os_open(path, appending, 0);
            }
        }
        return fd;
    }
    case 'w':
        return create();
    default:
        return -1;
    }
}

int hostClose(int descriptor)
{
    return os_close(descriptor);
}

int hostBytesWaiting(int descriptor, int* count)
{
    return os_ioctl(descriptor, kOsFIONREAD, count);
}

int hostIsTerminal(int descriptor)
{
    return os_isatty(descriptor);
}

int hostSeek(int descriptor, int offset, int whence)
{
    return os_lseek(descriptor, offset, whence);
}

int hostRead(int descriptor, void* buffer, int count)
{
    return os_read(descriptor, buffer, count);
}

int hostWrite(int descriptor, const void* data, int count)
{
    return os_write(descriptor, data, count);
}

HostDirHandle* hostOpenDir(const char* path)
{
    return os_opendir(path);
}

const char* hostReadDir(HostDirHandle* dir)
{
    HostDirEntry* entry = os_readdir(dir);
    return entry ? entry->name : nullptr;
}

int hostCloseDir(HostDirHandle* dir)
{
    return os_closedir(dir);
}

int hostRename(const char* oldPath, const char* newPath)
{
    return os_rename(oldPath, newPath);
}

int hostUnlink(const char* path)
{
    return os_unlink(path);
}

int psFileStat(const char* path, PsFileStatus* out)
{
    HostStatRecord record;
    int r = os_stat(path, &record);
    if (r != 0)
        return r;
    out->size = record.size;
    out->referenced = record.atime;
    out->created = record.mtime;
    return 0;
}
