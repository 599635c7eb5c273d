// A small buffered file stream over the I/O system, for the service library's
// readers of text and record files (and for callers that hand the library an
// open stream).  One task uses a stream at a time.
#pragma once

#include <cstddef>

class FileStream {
public:
    // mode as for fopen: "r", "w", "a", "r+", "w+", "a+" (a "b" is ignored).
    // Null with the task's error number set when the file can't be opened.
    static FileStream* open(const char* path, const char* mode);
    // Flushes and closes; 0 or -1.  The stream is freed either way.
    static int close(FileStream* stream);
    // Whether the pointer is a stream that is open (not closed or garbage).
    static bool valid(const FileStream* stream);

    int fd() const { return fd_; }
    // Up to size - 1 bytes, stopping after a newline, NUL-terminated; null at
    // the end of the file with nothing read (as fgets).
    char* gets(char* buffer, int size);
    // The next byte (0 to 255), or -1 at the end of the file or on an error.
    int getc();
    // Puts back the byte that the last getc read (one byte only); -1 when
    // there is none to put back.
    int ungetc(int c);
    // Whole items read or written (as fread and fwrite with an item size).
    std::size_t read(void* buffer, std::size_t size, std::size_t count);
    std::size_t write(const void* buffer, std::size_t size, std::size_t count);
    int seek(long offset, int whence); // 0 start, 1 current, 2 end; 0 or -1 (clears eof)
    long tell();
    int flush();                       // 0 or -1
    bool eof() const { return eof_; }
    bool error() const { return error_; }

    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

private:
    FileStream() = default;
    ~FileStream();
    int fill();

    static constexpr unsigned kMagic = 0x46537472;
    // A job's data goes through in pieces of 4096 bytes.  A read takes up
    // to kBufferSize bytes from the file in one call of the I/O system, so
    // a big file read piece by piece costs a call for every sixteen pieces;
    // writes are gathered up to kWriteSize bytes only, so that a writer
    // finds its data on the disk (and a full disk) as before.  Larger
    // requests bypass the buffer, up to kBulkMost bytes a call.
    static constexpr int kBufferSize = 64 * 1024;
    static constexpr int kWriteSize = 4096;
    static constexpr std::size_t kBulkMost = 1 << 20;
    unsigned magic_ = kMagic;
    int fd_ = -1;
    bool append_ = false;
    bool eof_ = false;
    bool error_ = false;
    char buf_[kBufferSize];
    int rpos_ = 0, rlen_ = 0;  // unread bytes buf_[rpos_ .. rlen_)
    int wlen_ = 0;             // bytes waiting to be written
};
