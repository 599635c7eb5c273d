// The frames of a print connection over SPX as the job task reads them: a
// byte stream (the input after its first byte) that arrives in packets and
// is read in pieces whose sizes the first byte seeds.  Every read gives the
// frames' data in order and no more than asked, marks the end of a document
// exactly where a last frame ends, and the reads together give back every
// data byte of the frames that arrived whole.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "server/hearSpx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietConsole();
    netspxTraceLevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    unsigned seed = data[0] | 1u;
    const std::uint8_t* stream = data + 1;
    std::size_t length = size - 1;

    // What the frames hold, read plainly.
    std::vector<std::uint8_t> expected;
    std::vector<std::size_t> documentEnds; // offsets in expected
    for (std::size_t at = 0; length - at >= 8;) {
        std::uint32_t n = std::uint32_t(stream[at]) << 24 | std::uint32_t(stream[at + 1]) << 16 |
                          std::uint32_t(stream[at + 2]) << 8 | stream[at + 3];
        bool last = stream[at + 7] & 1;
        if (length - at - 8 < n)
            break;
        expected.insert(expected.end(), stream + at + 8, stream + at + 8 + n);
        if (last)
            documentEnds.push_back(expected.size());
        at += 8 + n;
    }

    std::size_t offset = 0;
    SpxByteSource source = [&](char* to, int n, int*) {
        if (length - offset < std::size_t(n))
            return -1; // the connection ended
        std::memcpy(to, stream + offset, std::size_t(n));
        offset += std::size_t(n);
        return n;
    };
    SpxFrameState frame;
    std::vector<std::uint8_t> got;
    std::vector<std::size_t> ends;
    std::vector<char> buffer(kSpxFrameMax);
    for (int reads = 0; reads < 100000; ++reads) {
        seed = seed * 1103515245u + 12345u;
        int want = int(seed >> 16) % (kSpxFrameMax + 1);
        int eod = 0;
        int n = spxFrameRead(frame, source, buffer.data(), want, &eod, 0);
        if (n < 0)
            break;
        fuzz::check(n <= want, "a read gave more than asked");
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        if (eod)
            ends.push_back(got.size());
        if (want > 0 && n == 0 && !eod && offset >= length)
            break;
    }
    fuzz::check(got.size() >= expected.size(), "data of whole frames was lost");
    fuzz::check(std::equal(expected.begin(), expected.end(), got.begin()), "the data came out changed");
    fuzz::check(ends.size() >= documentEnds.size() &&
                    std::equal(documentEnds.begin(), documentEnds.end(), ends.begin()),
                "a document ended elsewhere than at a last frame");
    return 0;
}
