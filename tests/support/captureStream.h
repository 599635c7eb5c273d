// A writable stream whose output a test (or a fuzz target) reads back: a
// small buffer that empties into a string whenever it is full or flushed.
// The record lives in the object, outside the list of streams.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "interp/streams/stream.h"

class CaptureStream {
public:
    CaptureStream()
    {
        std::memset(&record_, 0, sizeof record_);
        record_.base = record_.ptr = buffer_;
        record_.count = kRoom;
        record_.flags = kStreamWritable;
        record_.streamClass = &captureClass();
    }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    StreamRecord* stream() { return &record_; }
    // Everything written so far.
    const std::string& text()
    {
        drain(&record_);
        return text_;
    }
    std::string& mutableText()
    {
        drain(&record_);
        return text_;
    }
    void clear()
    {
        drain(&record_);
        text_.clear();
    }

private:
    static constexpr std::int32_t kRoom = 64;

    static CaptureStream* of(StreamRecord* s) { return reinterpret_cast<CaptureStream*>(s); }

    static void drain(StreamRecord* s)
    {
        of(s)->text_.append(reinterpret_cast<const char*>(s->base), std::size_t(s->ptr - s->base));
        s->ptr = s->base;
        s->count = kRoom;
    }
    static int flushAndPut(int byte, StreamRecord* s)
    {
        drain(s);
        *s->ptr++ = std::uint8_t(byte);
        --s->count;
        return byte & 0xFF;
    }
    static int flush(StreamRecord* s)
    {
        drain(s);
        return 0;
    }
    static const StreamClass& captureClass()
    {
        static const StreamClass c = {
            streamProcUnsupported, flushAndPut, streamProcNothing, streamWriteItems, streamProcUnsupported,
            flush, flush, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
            streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, "Capture",
        };
        return c;
    }

    StreamRecord record_; // first: the class procedures find the object from it
    std::uint8_t buffer_[kRoom];
    std::string text_;
};
