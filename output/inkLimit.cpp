/*
 * Lowers cyan, magenta and yellow to bring heavy colours under an ink limit; black is left as it
 * is and takes its share of the limit first. tonerReducePixels walks a buffer and passes each
 * change of colour to tonerReduced, which picks one of two limiters from the global settings.
 */
#include "output/inkLimit.h"

#include <algorithm>

int gl_DoTonerReduction = 1;
int gl_maxToner = 561;

std::uint32_t mirelCompColorAdjust(std::uint32_t colour)
{
    std::int64_t cy = (colour >> 24) & 0xFF, mg = (colour >> 16) & 0xFF, ye = (colour >> 8) & 0xFF, bk = colour & 0xFF;
    // Black is at most 255, so the limit is at least 306. Full cyan, magenta and yellow without
    // black sum to 765: s is 48059 and each ink drops from 255 to 186.
    std::int64_t limit = 561 - bk;
    std::int64_t sum = cy + mg + ye;
    bool scaled = false;
    if (sum > limit) {
        std::int64_t s = (limit * 65536) / sum;
        cy = cy * s / 65536;
        mg = mg * s / 65536;
        ye = ye * s / 65536;
        scaled = true;
    }
    if (cy > 215 || mg > 215 || ye > 228) {
        auto scale = [](std::int64_t& a, std::int64_t& b, std::int64_t u) {
            a = (a * u + 32768) / 65536;
            b = (b * u + 32768) / 65536;
        };
        // At most one branch can apply, since two at once would need an ink above 255. The
        // quotient is 257 at the threshold, so the cut starts from nothing; it shrinks as the
        // third ink grows. Full magenta and yellow without cyan give 257 - 231 = 26, a factor of
        // 58906, and 229 each.
        if (mg + ye > cy + 255 && mg + ye >= 459)
            scale(mg, ye, 65536 - (255 - cy) * (257 - 117963 / (mg + ye)));
        else if (cy + ye > mg + 255 && cy + ye >= 459)
            scale(cy, ye, 65536 - (255 - mg) * (257 - 117963 / (cy + ye)));
        else if (cy + mg > ye + 255 && cy + mg > 432)
            scale(cy, mg, 65536 - (255 - ye) * (257 - 111410 / (cy + mg)));
        scaled = true;
    }
    if (!scaled)
        return colour;
    auto byte = [](std::int64_t v) { return std::uint32_t(std::clamp<std::int64_t>(v, 0, 255)); };
    return byte(cy) << 24 | byte(mg) << 16 | byte(ye) << 8 | std::uint32_t(bk);
}

std::uint32_t qbxCompColorAdjust(std::uint32_t colour, int maxToner)
{
    std::int64_t cy = (colour >> 24) & 0xFF, mg = (colour >> 16) & 0xFF, ye = (colour >> 8) & 0xFF, bk = colour & 0xFF;
    std::int64_t limit = std::int64_t(maxToner) - bk;
    std::int64_t sum = cy + mg + ye;
    // Black ink alone has nothing to lower, whatever the limit.
    if (sum <= limit || sum == 0)
        return colour;
    // Black above maxToner makes the limit negative; taken as 0, it removes the other inks.
    std::int64_t s = (std::max<std::int64_t>(limit, 0) * 1000000) / sum;
    cy = cy * s / 1000000;
    mg = mg * s / 1000000;
    ye = ye * s / 1000000;
    return std::uint32_t(cy) << 24 | std::uint32_t(mg) << 16 | std::uint32_t(ye) << 8 | std::uint32_t(bk);
}

std::uint32_t tonerReduced(std::uint32_t colour)
{
    if (!gl_DoTonerReduction)
        return colour;
    // Any value but 561, even 560, also drops the limit on pairs of inks.
    return gl_maxToner == 561 ? mirelCompColorAdjust(colour) : qbxCompColorAdjust(colour, gl_maxToner);
}

bool tonerReducePixels(std::uint8_t* pixels, std::size_t count)
{
    if (!gl_DoTonerReduction)
        return false;
    bool changed = false;
    // A page is mostly runs of one colour: the last colour's limit is kept.
    std::uint32_t last = 0, lastLimited = tonerReduced(0);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* p = pixels + 4 * i;
        std::uint32_t colour = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
        if (colour != last) {
            last = colour;
            lastLimited = tonerReduced(colour);
        }
        if (lastLimited == colour)
            continue;
        p[0] = std::uint8_t(lastLimited >> 24);
        p[1] = std::uint8_t(lastLimited >> 16);
        p[2] = std::uint8_t(lastLimited >> 8);
        p[3] = std::uint8_t(lastLimited);
        changed = true;
    }
    return changed;
}

bool compressedEngine(const RODADeviceDescription& engine) { return engine.type == 1; }

bool inkLimitedEngine(const RODADeviceDescription& engine)
{
    // Black-only pages have one-byte pixels, which the four-byte limiter would misread.
    return compressedEngine(engine) && engine.colorModel != 0;
}
