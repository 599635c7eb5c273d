// Device colour bytes: the colour of a fill, stroke or text in any colour
// space of the graphics state as the four bytes a mark paints with,
// R, G, B and gray (additive) or C, M, Y, K as 255 minus ink, through the
// sampled transfer tables.
#include "interp/colour/rasterFormat.h"

#include <cmath>
#include <cstring>

#include "interp/colour/sampledTransfer.h"
#include "interp/image/colour/colourFormulas.h"

namespace {

std::int32_t familyOf(const void* space)
{
    return space ? static_cast<const std::int32_t*>(space)[1] : -1;
}

// A component held to 0..1 (not a number as 0), so no byte leaves 0..255
// and no table is indexed outside.
float unit(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// A component as a byte, trunc(255 x + 0.5).
std::int32_t round255(float x) { return std::int32_t(std::trunc(unit(x) * 255.0f + 0.5f)); }

void cmykToRgbValues(const float* in, std::int32_t out[4])
{
    float c[4] = {unit(in[0]), unit(in[1]), unit(in[2]), unit(in[3])};
    float w = (1.0f - c[3]) * 255.0f;
    double gray = std::trunc(double(w) - (double(c[2]) * 28.050000000000026 + (76.5 * c[0] + 150.45 * c[1])) + 0.5);
    out[3] = gray < 0 ? 0 : std::int32_t(gray);
    for (int i = 0; i < 3; ++i) {
        std::int32_t v = std::int32_t(std::trunc(w - c[i] * 255.0f + 0.5f));
        out[i] = v < 0 ? 0 : v;
    }
}

void rgbToCmykValues(const SampledTransfer* t, const float* rgb, std::int32_t out[4])
{
    rgbToCmykAdditive(round255(rgb[0]), round255(rgb[1]), round255(rgb[2]), t ? t->ucr : nullptr,
                      t ? t->bg : nullptr, out);
}

void store(std::uint8_t* out, const std::int32_t v[4])
{
    for (int i = 0; i < 4; ++i)
        out[i] = std::uint8_t(v[i] & 0xFF);
}

} // namespace

void colourToRgbBytes(std::uint32_t, const void* space, const float* c, const void* transfer, const void*,
                      std::uint32_t*, std::uint8_t out[4])
{
    std::int32_t family = familyOf(space);
    std::int32_t v[4];
    switch (family) {
    case -1:
    case -5: // CIE-based A: its first component as gray until colour rendering lands
        v[0] = v[1] = v[2] = v[3] = round255(c[0]);
        break;
    case -2:
    case -4: { // CIE-based ABC: its components as RGB until colour rendering lands
        float x[3] = {unit(c[0]), unit(c[1]), unit(c[2])};
        for (int i = 0; i < 3; ++i)
            v[i] = round255(x[i]);
        v[3] = std::int32_t(std::trunc((double(x[0]) * 76.5 + double(x[1]) * 150.45) + double(x[2]) * 28.05 + 0.5));
        break;
    }
    case -3:
        cmykToRgbValues(c, v);
        break;
    case -6: {
        std::uint32_t w;
        std::memcpy(&w, c, 4);
        v[0] = std::int32_t(w >> 24), v[1] = std::int32_t((w >> 16) & 0xFF), v[2] = std::int32_t((w >> 8) & 0xFF),
        v[3] = std::int32_t(w & 0xFF);
        break;
    }
    default:
        v[0] = v[1] = v[2] = v[3] = 255 - round255(c[0]);
        break;
    }
    const auto* t = static_cast<const SampledTransfer*>(transfer);
    if (t && family < 0) {
        const std::uint8_t* tables[4] = {t->red, t->green, t->blue, t->gray};
        for (int i = 0; i < 4; ++i)
            if (tables[i])
                v[i] = tables[i][colourByteClamp(v[i])];
    }
    store(out, v);
}

void colourToCmykBytes(std::uint32_t, const void* space, const float* c, const void* transfer, const void*,
                       std::uint32_t*, std::uint8_t out[4])
{
    std::int32_t family = familyOf(space);
    const auto* t = static_cast<const SampledTransfer*>(transfer);
    std::int32_t v[4];
    bool ink = false;
    switch (family) {
    case -1:
    case -5:
        v[0] = v[1] = v[2] = 255;
        v[3] = round255(c[0]);
        break;
    case -2:
    case -4:
        rgbToCmykValues(t, c, v);
        break;
    case -3:
        for (int i = 0; i < 4; ++i)
            v[i] = round255(c[i]);
        ink = true;
        break;
    default:
        v[0] = v[1] = v[2] = v[3] = round255(c[0]);
        ink = true;
        break;
    }
    if (ink)
        for (auto& x : v)
            x = 255 - x;
    if (t && family < 0) {
        if (family == -1 || family == -5) {
            if (t->gray)
                v[3] = t->gray[colourByteClamp(v[3])];
        } else {
            const std::uint8_t* tables[4] = {t->red, t->green, t->blue, t->gray};
            for (int i = 0; i < 4; ++i)
                if (tables[i])
                    v[i] = tables[i][colourByteClamp(v[i])];
        }
    }
    store(out, v);
}
