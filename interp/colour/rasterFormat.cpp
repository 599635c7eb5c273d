// Raster formats, the choice of paint model, raster paint descriptors, the
// device-colour conversions and the raster checksum.
#include "interp/colour/rasterFormat.h"

#include <cmath>
#include <cstring>

#include "interp/colour/sampledTransfer.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/rasterWords.h"
#include "interp/image/imageScratch.h"

// Each axis is a base, a level count and a multiplier, so a level becomes base + level *
// multiplier. Packed layouts use mixed radix with the last axis varying fastest: four axes of 2
// levels get the multipliers 8, 4, 2 and 1. Planar rasters give each axis its own plane, hence
// multiplier 1 throughout.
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
        // The ramp's base already holds the first colour, and markingProcsChoose adds the two, so
        // one of them must be zero.
        f->firstColour = 0;
    } else if (layout <= 3) {
        a[0] = {0, c1, c2 * c3}, a[1] = {0, c2, c3}, a[2] = {0, c3, 1};
        // With 6 levels everywhere the step is 36 + 6 + 1 = 43, so gray 5 lands on 215, the cube's
        // last entry, and no separate ramp entries are used.
        if (c1 == c2 && c2 == c3 && c3 == c4)
            a[3] = {first, c4, c2 * c3 + c3 + 1}; // the ramp runs along the cube's diagonal
        else if (layout == 2 || c4 == 0)
            a[3] = {first + c1 * c2 * c3, c4, 1}; // the ramp follows the cube
        else
            CantHappenForExport(kFatalRasterLayout);
    } else {
        CantHappenForExport(kFatalRasterLayout);
    }
    // Each axis starts from its far end and steps down by unsigned negation: base 0, 6 levels,
    // step 43 becomes base 215, step -43. Axes without levels are skipped, as levels - 1 would
    // wrap.
    if (reversed)
        for (ComponentEncoding& e : f->axes)
            if (e.levels)
                e = {e.base + (e.levels - 1) * e.multiplier, e.levels, 0u - e.multiplier};
}

std::int32_t rasterFormatComponents(const RasterFormat* f)
{
    return f->layout == 4 ? 4 : (f->layout >= 1 && f->layout <= 3 ? 3 : 1);
}

// Packed colour rasters are settled first; whatever remains, including each plane of a multi-plane
// raster, is painted as a gray ramp from the fourth axis. The tests go from special to general, so
// the two narrow depth cases must precede the contone and screened models.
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
    // A descending two-bit ramp falls through to the general models, which are given the signed
    // step.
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

// The cast holds because the descriptor is the first member of RasterMarker. The model goes first,
// as its pointer is read from the block being freed.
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
    // The polarity follows the sign of the fourth axis's step, which is negative after a reversed
    // format.
    params[14] = std::int32_t(f->axes[3].multiplier) < 0 ? -1 : 1;
}

// Descriptor and plane pointers share one zeroed block. The pointers are copied, the raster memory
// is not, so the rasters must outlive the marker while the caller's pointer array need not.
PaintDescriptor* rasterMarkerCreate(std::int32_t planeCount, std::uint32_t* const* planes, std::int32_t stride,
                                    const RasterFormat* f)
{
    std::int32_t n = planeCount > 0 ? planeCount : 1;
    // RasterMarker already holds one pointer, so n - 1 more are added; n is at least 1 to keep the
    // size from shrinking below the struct.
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
    // A constructor may raise an error instead of returning null. It is caught here so the block
    // can be freed before the error travels on to the caller.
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
    // The count is stored in one byte, so planeCount must stay below 256.
    d->planeCount = std::uint8_t(planeCount);
    d->currentPlane = 0;
    d->deviceModel = std::int32_t(f->layout);
    RgbBytesProc conversion = colourToDeviceBytes;
    d->conversion = reinterpret_cast<void*>(conversion);
    d->multiPlane = planeCount > 1 || f->planar ? 1 : 0;
    d->imageSource = nullptr;
    d->select = markParamsSelect;
    // Multi-plane markers get an end procedure that does nothing, the others get none.
    d->end = d->multiPlane ? markEndNothing : nullptr;
    // Without a hook both fields stay null from the zeroed allocation.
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

void colourToDeviceBytes(std::uint32_t kind, const void* space, const float* components, const void* transfer,
                         const void* rendering, std::uint32_t* extension, std::uint8_t out[4])
{
    if (kind == 4)
        colourToCmykBytes(kind, space, components, transfer, rendering, extension, out);
    else
        colourToRgbBytes(kind, space, components, transfer, rendering, extension, out);
}

// Starting from the given value lets a raster be summed in bands, each result passed on as the
// next start. A start of 0 and the word 3 give 0x80000001. The stride counts bytes, and because of
// the rotation the order of the words matters.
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
        // A row of 100 one-bit pixels has 3 whole words and 4 bits left. The mask keeps padding
        // out of the sum, and a row that ends on a word boundary reads nothing beyond it.
        if (rest)
            add(rasterLoad(w + whole) & rightEdgeMask[rest]);
    }
    return g;
}
