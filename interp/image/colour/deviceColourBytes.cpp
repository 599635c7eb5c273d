// Device colour bytes: the colour of a fill, stroke or text in any colour
// space of the graphics state as the four bytes a mark paints with,
// R, G, B and gray (additive) or C, M, Y, K as 255 minus ink, through the
// sampled transfer tables.
#include "interp/colour/rasterFormat.h"

#include <cmath>
#include <cstring>

#include "interp/colour/sampledTransfer.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/colour/colourRendering.h"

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

// A CIE-based colour through the rendering record: (A, B, C), or (A, 0, 0)
// for CIEBasedA.  False without a rendering record.
bool cieColour(const void* space, const float* c, const void* rendering, float v[4])
{
    if (!rendering)
        return false;
    auto* sp = static_cast<ColourSpaceDescriptor*>(const_cast<void*>(space));
    colourRenderingStateSetup(sp, static_cast<ColourRenderingBody*>(const_cast<void*>(rendering)));
    bool abc = sp->family == kSpaceCIEBasedABC;
    v[0] = c[0];
    v[1] = abc ? c[1] : 0.0f;
    v[2] = abc ? c[2] : 0.0f;
    v[3] = 0.0f;
    return true;
}

void store(std::uint8_t* out, const std::int32_t v[4])
{
    for (int i = 0; i < 4; ++i)
        out[i] = std::uint8_t(v[i] & 0xFF);
}

} // namespace

void colourToRgbBytes(std::uint32_t, const void* space, const float* c, const void* transfer, const void* rendering,
                      std::uint32_t*, std::uint8_t out[4])
{
    std::int32_t family = familyOf(space);
    std::int32_t v[4];
    float cie[4];
    bool rendered = (family == -4 || family == -5) && cieColour(space, c, rendering, cie);
    if (rendered)
        cieColourToRgb(static_cast<const ColourSpaceDescriptor*>(space), static_cast<const ColourRenderingBody*>(rendering),
                       cie, v);
    else switch (family) {
    case -1:
    case -5: // without a rendering record: the first component as gray
        v[0] = v[1] = v[2] = v[3] = round255(c[0]);
        break;
    case -2:
    case -4: { // without a rendering record: the components as RGB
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

void colourToCmykBytes(std::uint32_t, const void* space, const float* c, const void* transfer, const void* rendering,
                       std::uint32_t*, std::uint8_t out[4])
{
    std::int32_t family = familyOf(space);
    const auto* t = static_cast<const SampledTransfer*>(transfer);
    std::int32_t v[4];
    bool ink = false;
    float cie[4];
    bool rendered = (family == -4 || family == -5) && cieColour(space, c, rendering, cie);
    if (rendered) {
        const auto* r = static_cast<const ColourRenderingBody*>(rendering);
        cieColourToCmyk(static_cast<const ColourSpaceDescriptor*>(space), r, t, cie, v);
        ink = r->renderTable && r->outputs == 4;
    } else switch (family) {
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
        if (family == -1 || (family == -5 && !rendered)) {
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
