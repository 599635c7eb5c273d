/*
 * Turns interleaved pixels into planes, by copying into separate buffers or by permuting one
 * buffer in place; the in-place form needs the caller's bitmap to tell the bytes already moved
 * from those still waiting.
 */
#include "interp/image/componentSplit.h"

#include <cstring>

namespace {

constexpr std::uint8_t kBit[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

inline bool visited(const std::uint8_t* bitmap, std::size_t i)
{
    return bitmap[i >> 3] & kBit[i & 7];
}

inline void visit(std::uint8_t* bitmap, std::size_t i)
{
    bitmap[i >> 3] |= kBit[i & 7];
}

} // namespace

void componentsTransposeInPlace(std::uint8_t* buffer, std::uint32_t n, std::size_t count, std::uint8_t* bitmap)
{
    std::size_t len = std::size_t(n) * count;
    std::memset(bitmap, 0, (len + 7) >> 3);
    // A single pixel reads the same in both layouts, and for zero bytes len - 1 below would wrap.
    if (count < 2 || n == 0)
        return;
    visit(bitmap, 0);
    visit(bitmap, len - 1);
    for (std::size_t j = 1; j + 1 < len; ++j) {
        if (visited(bitmap, j))
            continue;
        // Carry the displaced byte round its cycle until it closes at j.
        std::uint8_t carried = buffer[j];
        std::size_t i = j;
        do {
            // Byte i is component i % n of pixel i / n. With n 3 and count 2 the cycle from 1 runs
            // 2, 4, 3 and back to 1.
            std::size_t to = (i % n) * count + i / n;
            std::uint8_t displaced = buffer[to];
            buffer[to] = carried;
            carried = displaced;
            visit(bitmap, to);
            i = to;
        } while (i != j);
    }
}

void componentsSplitCopy(const std::uint8_t* interleaved, std::uint8_t* const* planes, std::uint32_t n,
                         std::size_t count)
{
    for (std::size_t m = 0; m < count; ++m)
        for (std::uint32_t i = 0; i < n; ++i)
            planes[i][m] = interleaved[std::size_t(n) * m + i];
}
