// Raster formats, the choice of paint model, raster paint descriptors, the
// device-colour conversions and the raster checksum.
#include "interp/colour/rasterFormat.h"

#include <cmath>
#include <cstring>

#include "interp/colour/sampledTransfer.h"
#include "interp/core/error.h"
#include "interp/core/heap.h"
#include "interp/device/device.h"
#include "interp/device/rasterWords.h"
#include "interp/image/imageScratch.h"

void rasterFormatInit(RasterFormat* f, std::uint32_t bits, std::uint32_t layout, std::uint32_t first,
                      std::uint32_t c1, std::uint32_t c2, std::uint32_t c3, std::uint32_t c4, bool reversed,
                      bool planar, bool direct)
{
    std::memset(f, 0, sizeof *f);
    f->bits = bits;
    f->layout = layout;
    f->firstColour = first;
    f->planar = planar ? 1 : 0;
    f->direct = direct ? 1 : 0;
    ComponentEncoding* a = f->axes;
    if (planar) {
        a[0] = {0, c1, 1}, a[1] = {0, c2, 1}, a[2] = {0, c3, 1}, a[3] = {0, c4, 1};
    } else if (layout == 4) {
        a[0] = {0, c1, c2 * c3 * c4}, a[1] = {0, c2, c3 * c4}, a[2] = {0, c3, c4}, a[3] = {0, c4, 1};
    } else if (layout == 0) {
        a[3] = {first, c4, 1};
        f->firstColour = 0;
    } else if (layout <= 3) {
        a[0] = {0, c1, c2 * c3}, a[1] = {0, c2, c3}, a[2] = {0, c3, 1};
        if (c1 == c2 && c2 == c3 && c3 == c4)
            a[3] = {first, c4, c2 * c3 + c3 + 1}; // the ramp runs along the cube's diagonal
        else if (layout == 2 || c4 == 0)
            a[3] = {first + c1 * c2 * c3, c4, 1}; // the ramp follows the cube
        else
            CantHappenForExport(kFatalRasterLayout);
    } else {
        CantHappenForExport(kFatalRasterLayout);
    }
    if (reversed)
        for (ComponentEncoding& e : f->axes)
            if (e.levels)
                e = {e.base + (e.levels - 1) * e.multiplier, e.levels, 0u - e.multiplier};
}

std::int32_t rasterFormatComponents(const RasterFormat* f)
{
    return f->layout == 4 ? 4 : (f->layout >= 1 && f->layout <= 3 ? 3 : 1);
}

ColourPaintModel* markingProcsChoose(const RasterFormat* f, std::int32_t planeCount, PaintDescriptor*)
{
    std::int32_t depth = std::int32_t(f->bits & 0xFFFF);
    bool single = planeCount <= 1 && !f->planar;
    if (single && f->layout == 4)
        return f->direct ? PaintModelCmykContone(f->axes, f->firstColour, depth)
                         : PaintModelCmykScreened(f->axes, f->firstColour, depth);
    if (single && f->layout >= 1 && f->layout <= 3)
        return f->direct ? PaintModelColourContone(f->axes, f->firstColour, depth)
                         : PaintModelColourScreened(f->axes, f->firstColour, depth);
    const ComponentEncoding& g = f->axes[3];
    std::uint32_t base = g.base + f->firstColour;
    bool negative = std::int32_t(g.multiplier) < 0;
    std::int32_t components = rasterFormatComponents(f);
    if (g.levels == 2 && depth == 1)
        return PaintModelGrayReplicated(negative ? 1 : 0, components);
    if (g.levels == 4 && depth == 2 && !negative)
        return PaintModelGrayPattern(components);
    if (f->direct)
        return PaintModelGrayContone(base, g.levels, g.multiplier, depth);
    return PaintModelGrayScreened(base, g.levels, g.multiplier, depth, components);
}

namespace {

// The descriptor followed by its plane pointers.
struct RasterMarker {
    PaintDescriptor d;
    std::uint32_t* planes[1];
};

void rasterMarkerDestroy(PaintDescriptor* d)
{
    auto* r = reinterpret_cast<RasterMarker*>(d);
    paintModelDestroy(colourPaintModel(d->model));
    memFree(r);
}

void markEndNothing(PaintDescriptor*, const MarkColour*, MarkParams*) {}

} // namespace

void rasterFormatImageParams(const RasterFormat* f, std::int32_t params[17])
{
    for (int i = 0; i < 17; ++i)
        params[i] = 0;
    params[0] = std::int32_t(f->bits & 0xFFFF);
    params[1] = f->layout == 4 ? 4 : (f->layout >= 1 && f->layout <= 3 ? 1 : 0);
    params[14] = std::int32_t(f->axes[3].multiplier) < 0 ? -1 : 1;
}

PaintDescriptor* rasterMarkerCreate(std::int32_t planeCount, std::uint32_t* const* planes, std::int32_t stride,
                                    const RasterFormat* f)
{
    std::int32_t n = planeCount > 0 ? planeCount : 1;
    std::uint32_t bytes = std::uint32_t(sizeof(RasterMarker) + sizeof(std::uint32_t*) * std::size_t(n - 1));
    auto* r = static_cast<RasterMarker*>(memCalloc(1, bytes));
    if (!r)
        return nullptr;
    // The image scratch buffers live for the run; the marker only makes
    // sure those its raster needs exist.
    std::int32_t imageParams[kImageDeviceParamCount];
    rasterFormatImageParams(f, imageParams);
    if (!imageScratchAlloc(imageParams, 0)) {
        memFree(r);
        return nullptr;
    }
    PaintDescriptor* d = &r->d;
    ColourPaintModel* model = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] { model = markingProcsChoose(f, planeCount, d); }) || !model) {
        memFree(r);
        if (frame.code())
            frame.reraise();
        return nullptr;
    }
    for (std::int32_t i = 0; i < planeCount; ++i)
        r->planes[i] = planes[i];
    d->model = &model->head;
    d->destroy = rasterMarkerDestroy;
    d->planeCount = std::uint8_t(planeCount);
    d->currentPlane = 0;
    d->deviceModel = std::int32_t(f->layout);
    RgbBytesProc conversion = colourToDeviceBytes;
    d->conversion = reinterpret_cast<void*>(conversion);
    d->multiPlane = planeCount > 1 || f->planar ? 1 : 0;
    d->imageSource = nullptr;
    d->select = markParamsSelect;
    d->end = d->multiPlane ? markEndNothing : nullptr;
    if (const MarkingHook* hook = markingHookGet()) {
        d->hook1 = reinterpret_cast<void*>(hook->mark);
        d->hook2 = hook->second;
    }
    d->planes = r->planes;
    d->hookAllowed = 1;
    d->stride = stride;
    std::int32_t depth = std::int32_t(f->bits & 0xFFFF);
    d->log2Depth = depthLog2(depth);
    return d;
}

void markerDestroy(PaintDescriptor* d)
{
    if (d && d->destroy)
        d->destroy(d);
}

// ---- Device colour bytes ----

namespace {

std::int32_t familyOf(const void* space)
{
    return space ? static_cast<const std::int32_t*>(space)[1] : -1;
}

std::int32_t round255(float x) { return std::int32_t(std::trunc(x * 255.0f + 0.5f)); }

std::uint8_t byteOf(std::int32_t v) { return std::uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void cmykToRgbValues(const float* c, std::int32_t out[4])
{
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
    std::int32_t r = round255(rgb[0]), g = round255(rgb[1]), b = round255(rgb[2]);
    std::int32_t n = r > g ? r : g;
    n = n > b ? n : b;
    std::int32_t i = 255 - n;
    bool ucr = t && t->ucr;
    std::int32_t u = ucr ? t->ucr[i] : i;
    out[0] = r + u, out[1] = g + u, out[2] = b + u;
    if (ucr)
        for (int k = 0; k < 3; ++k)
            out[k] = out[k] < 0 ? 0 : (out[k] > 255 ? 255 : out[k]);
    out[3] = t && t->bg ? t->bg[255 - n] : n;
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
    case -4: // CIE-based ABC: its components as RGB until colour rendering lands
        for (int i = 0; i < 3; ++i)
            v[i] = round255(c[i]);
        v[3] = std::int32_t(std::trunc((double(c[0]) * 76.5 + double(c[1]) * 150.45) + double(c[2]) * 28.05 + 0.5));
        break;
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
                v[i] = tables[i][byteOf(v[i])];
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
                v[3] = t->gray[byteOf(v[3])];
        } else {
            const std::uint8_t* tables[4] = {t->red, t->green, t->blue, t->gray};
            for (int i = 0; i < 4; ++i)
                if (tables[i])
                    v[i] = tables[i][byteOf(v[i])];
        }
    }
    store(out, v);
}

void colourToDeviceBytes(std::uint32_t kind, const void* space, const float* components, const void* transfer,
                         const void* rendering, std::uint32_t* extension, std::uint8_t out[4])
{
    if (kind == 4)
        colourToCmykBytes(kind, space, components, transfer, rendering, extension, out);
    else
        colourToRgbBytes(kind, space, components, transfer, rendering, extension, out);
}

std::uint32_t rasterChecksum(const std::uint32_t* rows, std::int32_t width, std::int32_t stride,
                             std::int32_t rowCount, std::int32_t bits, std::uint32_t g)
{
    std::int64_t rowBits = std::int64_t(width) * bits;
    std::int64_t whole = rowBits / 32;
    std::int32_t rest = std::int32_t(rowBits % 32);
    const auto* row = reinterpret_cast<const std::uint8_t*>(rows);
    for (std::int32_t y = 0; y < rowCount; ++y, row += stride) {
        const auto* w = reinterpret_cast<const std::uint32_t*>(row);
        auto add = [&](std::uint32_t word) {
            std::uint32_t s = g + word;
            g = (s >> 1) | (s << 31);
        };
        for (std::int64_t k = 0; k < whole; ++k)
            add(rasterLoad(w + k));
        if (rest)
            add(rasterLoad(w + whole) & rightEdgeMask[rest]);
    }
    return g;
}
