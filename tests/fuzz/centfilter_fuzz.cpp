// The parallel port's block filter over a received byte stream (the first
// byte: bit 0 ignore end of file, the rest where the stream is cut into
// blocks): the jobs it cuts do not depend on where the blocks were cut, no
// job is longer than the bytes it came from, and with end of file ignored
// the stream comes out whole.
#include <cstdint>
#include <string>
#include <vector>

#include "board/cent.h"
#include "fuzzSupport.h"

namespace {

std::vector<std::string> cut(const std::uint8_t* data, std::size_t n, bool processEof, unsigned step)
{
    CentFilter f;
    TBCPReset(f.info);
    f.processEof = processEof;
    std::vector<std::string> jobs(1);
    auto write = [](void* c, const std::uint8_t* b, int k) {
        fuzz::check(k >= 0, "a negative output length");
        static_cast<std::vector<std::string>*>(c)->back().append(reinterpret_cast<const char*>(b), std::size_t(k));
    };
    for (std::size_t from = 0; from < n;) {
        std::size_t length = step ? std::min<std::size_t>(step, n - from) : n - from;
        int at = 0;
        while (at < int(length)) {
            int next = centFilterBlock(f, data + from, int(length), at, write, &jobs);
            if (next < 0)
                break;
            fuzz::check(next > at && next <= int(length), "the job's end outside its block");
            jobs.emplace_back();
            at = next;
        }
        from += length;
    }
    centFilterJobTimedOut(f, write, &jobs);
    return jobs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 20000)
        return 0;
    bool processEof = !(data[0] & 1);
    unsigned step = (data[0] >> 1) + 1u;
    const std::uint8_t* stream = data + 1;
    std::size_t n = size - 1;
    std::vector<std::string> whole = cut(stream, n, processEof, 0);
    std::vector<std::string> pieces = cut(stream, n, processEof, step);
    fuzz::check(whole == pieces, "the jobs depend on where the blocks were cut");
    std::size_t total = 0;
    for (const std::string& j : whole)
        total += j.size();
    fuzz::check(total <= n, "more bytes out than in");
    if (!processEof)
        fuzz::check(whole.size() == 1 && whole[0] == std::string(reinterpret_cast<const char*>(stream), n),
                    "with end of file ignored the stream is not whole");
    return 0;
}
