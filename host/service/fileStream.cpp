/*
 * Buffers reads and writes on one descriptor of the I/O system. Reading takes bytes from buf_ and
 * refills it through fill(); writing gathers bytes in the same buf_ and sends them out through
 * flush(). The buffer holds either unread input or waiting output, not both: fill() flushes before
 * it reads, and write() drops the read-ahead before it stores. With read-ahead the descriptor
 * stands past the reader, and with waiting output short of the writer, so write(), seek() and
 * tell() work out the difference. A stream comes from open() and ends in close(), which frees it.
 */
#include "host/service/fileStream.h"

#include <algorithm>
#include <cstring>

#include "platform/ios.h"
#include "platform/kernel.h"

FileStream* FileStream::open(const char* path, const char* mode)
{
    if (!path || !mode) {
        errnoSet(ios::kErrInval);
        return nullptr;
    }
    // The '+' may stand anywhere after the letter, so "r+b" and "rb+" give the same flags.
    bool plus = std::strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
    case 'r':
        flags = plus ? ios::RDWR : ios::RDONLY;
        break;
    case 'w':
        flags = (plus ? ios::RDWR : ios::WRONLY) | ios::CREAT | ios::TRUNC;
        break;
    case 'a':
        flags = (plus ? ios::RDWR : ios::WRONLY) | ios::CREAT | ios::APPEND;
        break;
    default:
        errnoSet(ios::kErrInval);
        return nullptr;
    }
    int fd = ios::open(path, flags, 0644);
    if (fd == ERROR)
        return nullptr;
    auto* s = new FileStream;
    s->fd_ = fd;
    s->append_ = mode[0] == 'a';
    return s;
}

FileStream::~FileStream()
{
    magic_ = 0;
}

int FileStream::close(FileStream* stream)
{
    if (!valid(stream)) {
        errnoSet(S_objLib_OBJ_ID_ERROR);
        return -1;
    }
    // A failed flush is remembered in r but does not stop the close, so the descriptor and the
    // object are released in either case.
    int r = stream->flush();
    if (ios::close(stream->fd_) == ERROR)
        r = -1;
    delete stream;
    return r;
}

bool FileStream::valid(const FileStream* stream)
{
    return stream && stream->magic_ == kMagic && stream->fd_ >= 0;
}

int FileStream::flush()
{
    int off = 0;
    while (off < wlen_) {
        // The I/O system may take fewer bytes than offered, so the loop goes on from off until all
        // are out. On a failure the rest is dropped, and a later flush() does not send it again.
        int n = ios::write(fd_, buf_ + off, wlen_ - off);
        if (n <= 0) {
            error_ = true;
            wlen_ = 0;
            return -1;
        }
        off += n;
    }
    wlen_ = 0;
    return 0;
}

int FileStream::fill()
{
    if (wlen_ && flush() != 0)
        return -1;
    // Reached with buf_ free: the callers come here once the read-ahead is used up, and waiting
    // output has just been written.
    rpos_ = rlen_ = 0;
    int n = ios::read(fd_, buf_, kBufferSize);
    if (n < 0) {
        error_ = true;
        return -1;
    }
    if (n == 0) {
        eof_ = true;
        return 0;
    }
    rlen_ = n;
    return n;
}

char* FileStream::gets(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return nullptr;
    int n = 0;
    while (n < size - 1) {
        // The end of the file or an error after some bytes still returns those bytes as a line, as
        // with a last line that has no newline.
        if (rpos_ >= rlen_ && fill() <= 0)
            break;
        char c = buf_[rpos_++];
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    buffer[n] = '\0';
    return n ? buffer : nullptr;
}

int FileStream::getc()
{
    if (rpos_ >= rlen_ && fill() <= 0)
        return -1;
    // The cast keeps a byte of 0xFF apart from the -1 of the end: it comes back as 255.
    return static_cast<unsigned char>(buf_[rpos_++]);
}

int FileStream::ungetc(int c)
{
    if (c < 0 || rpos_ == 0)
        return -1;
    // The byte is stored, not just stepped back over, so the next read gives c even if it differs
    // from the byte that was there.
    buf_[--rpos_] = static_cast<char>(c);
    eof_ = false;
    return c;
}

std::size_t FileStream::read(void* buffer, std::size_t size, std::size_t count)
{
    if (!buffer || size == 0)
        return 0;
    auto* out = static_cast<char*>(buffer);
    std::size_t want = size * count, got = 0;
    while (got < want) {
        // Only with the read-ahead used up, or the bytes would come out of order. With 1000 bytes
        // unread and 100000 wanted, the first round copies the 1000 and the next asks the file for
        // 99000 directly.
        if (rpos_ >= rlen_ && want - got >= std::size_t(kBufferSize)) {
            // A buffer's worth or more goes straight into the caller's
            // buffer: one call of the I/O system (one wait on the host) for
            // all of it.
            if (wlen_ && flush() != 0)
                break;
            int n = ios::read(fd_, out + got, int(std::min<std::size_t>(want - got, kBulkMost)));
            if (n < 0)
                error_ = true;
            if (n == 0)
                eof_ = true;
            if (n <= 0)
                break;
            got += std::size_t(n);
            continue;
        }
        if (rpos_ >= rlen_ && fill() <= 0)
            break;
        std::size_t take = static_cast<std::size_t>(rlen_ - rpos_);
        if (take > want - got)
            take = want - got;
        std::memcpy(out + got, buf_ + rpos_, take);
        rpos_ += static_cast<int>(take);
        got += take;
    }
    // A part of an item is not counted, though its bytes are consumed: 30 bytes got with size 4
    // return 7.
    return got / size;
}

std::size_t FileStream::write(const void* buffer, std::size_t size, std::size_t count)
{
    if (!buffer || size == 0)
        return 0;
    if (rpos_ < rlen_) {
        // Bytes read ahead: put the file position back where the reader is.
        ios::lseek(fd_, rpos_ - rlen_, 1);
    }
    rpos_ = rlen_ = 0;
    const auto* in = static_cast<const char*>(buffer);
    std::size_t want = size * count, put = 0;
    while (put < want) {
        // Only with no output waiting, which keeps the bytes in order. With 4000 waiting and 10000
        // more to write, 96 fill the piece and the rest goes through the buffer in pieces, with
        // 1712 left waiting at the end.
        if (wlen_ == 0 && want - put >= std::size_t(kWriteSize)) {
            // As for a read: a buffer's worth or more in one call.
            int n = ios::write(fd_, in + put, int(std::min<std::size_t>(want - put, kBulkMost)));
            if (n <= 0) {
                error_ = true;
                break;
            }
            put += std::size_t(n);
            continue;
        }
        // A full piece stays in the buffer until more data, a flush, a seek or the close sends it
        // out.
        if (wlen_ == kWriteSize && flush() != 0)
            break;
        std::size_t take = static_cast<std::size_t>(kWriteSize - wlen_);
        if (take > want - put)
            take = want - put;
        std::memcpy(buf_ + wlen_, in + put, take);
        wlen_ += static_cast<int>(take);
        put += take;
    }
    return put / size;
}

int FileStream::seek(long offset, int whence)
{
    if (flush() != 0)
        return -1;
    // The caller counts from the byte it would read next, the descriptor from the end of the
    // read-ahead. After a fill of 65536 with 100 consumed, an offset of 10 becomes -65426 and
    // lands on 110.
    if (whence == 1)
        offset -= rlen_ - rpos_;
    rpos_ = rlen_ = 0;
    eof_ = false;
    return ios::lseek(fd_, offset, whence) < 0 ? -1 : 0;
}

long FileStream::tell()
{
    long pos = ios::lseek(fd_, 0, 1);
    if (pos < 0)
        return -1;
    // Unread bytes are taken off and waiting ones added: 65536 read from the start with 100
    // consumed gives 100.
    return pos - (rlen_ - rpos_) + wlen_;
}
