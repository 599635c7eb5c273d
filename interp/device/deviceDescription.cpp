/*
 * Checks a host's output description, derives its pixel format and fill value, and creates, clears
 * and frees the ring of raster buffers that goes with it. The functions work on one shared state:
 * validation stores the accepted format, plane count and fill value there, and the ring functions
 * size and clear buffers from those values, so validation has to succeed before a ring is created.
 * Refusals pass through one helper that reports to the host, while a ring call that contradicts
 * the device type or the ring's existence is a fatal internal error. Type 2 descriptions skip the
 * raster checks and have no ring.
 */
#include "interp/device/deviceDescription.h"

#include <cstring>
#include <initializer_list>

#include "interp/error/error.h"
#include "interp/exec/hostReport.h"
#include "interp/memory/heap.h"

namespace {

constexpr std::uint32_t kFatalRingType = 0xF1001220u;
constexpr std::uint32_t kFatalNoRing = 0xF1001221u;
// Inclusive limit for pixelWidth and pixelHeight: 8388608 itself is accepted.
constexpr std::int32_t kMaxRasterDimension = 0x800000;

DeviceDescriptionState state;

// Notes the text in the shared state before telling the host, then passes on hostReport's result
// as the caller's own return value.
std::int32_t refuse(const char* text, std::int32_t level)
{
    state.refusal = text;
    return hostReport(text, level);
}

// Subtracting 1 flips the lowest set bit and all below it, so only a single-bit number gives zero:
// 16 & 15 is 0, but 12 & 11 is 8. Zero and negative numbers are excluded first, since 0 would pass
// the bit test.
bool powerOfTwo(std::int32_t n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

// Returns a heap array holding 0, 1, ... n-1, or null when memory is short. The caller makes sure
// that n is positive.
std::int32_t* countingArray(std::int32_t n)
{
    auto* a = static_cast<std::int32_t*>(memAlloc(std::uint32_t(n) * 4));
    if (a)
        for (std::int32_t i = 0; i < n; ++i)
            a[i] = i;
    return a;
}

// Bytes of one buffer before any enlargement for encoding. A band buffer is one plane of
// bandHeight lines, so 8 bytes by 16 lines gives 128; other types hold all planes one after
// another and rely on the plane count left by validation.
std::int32_t bufferBytes(const RODADeviceDescription* d)
{
    if (d->type == 1)
        return d->byteWidth * d->bandHeight;
    return state.planeCount * d->byteWidth * d->pixelHeight;
}

// The host's procedure clears the buffer for its lines.
void hostInitRaster(RODADeviceDescription* d, RasterRingEntry* e, std::int32_t firstLine, std::int32_t lines)
{
    // The line range travels in the node, so it must be set before the call. Callers test
    // initRaster first.
    e->node.firstLine = firstLine;
    e->node.lineCount = lines;
    state.initRaster(d, &e->node, state.userData);
}

}  // namespace

DeviceDescriptionState& deviceDescriptionState()
{
    return state;
}

// Overwrites the pointers without freeing what they refer to, so a live ring has to go through
// rasterBufferRingFree beforehand.
void deviceDescriptionReset()
{
    state = DeviceDescriptionState{};
}

// Must agree with the plane count that rasterFormatFromDescription works out for packing 2; band
// devices (type 1) count as one plane in both.
std::int32_t descriptionPlaneCount(const RODADeviceDescription* d)
{
    if (d->type == 1 || d->packing != 2)
        return 1;
    switch (d->colorModel) {
    case 2:
    case 4:
        return 3;
    case 3:
        return 4;
    default:
        return 1;
    }
}

std::int32_t rasterFormatFromDescription(const RODADeviceDescription* d, RasterFormatSpec* f, bool* fill,
                                         std::int32_t* planeCount)
{
    std::int32_t bits = d->bitsPerColor;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 10)
        return refuse("Invalid bitsPerColor.\n", kRODARange);
    // The number of values per component: 8 bits give 256.
    std::uint32_t levels = 1u << bits;
    bool direct = bits >= 8 && d->colorModel != 1;
    *fill = (d->colorModel == 1 || d->colorModel == 2) ? d->invert == 0 : d->invert != 0;
    std::int32_t planes = 1;
    bool plus = d->packing == 1;
    *f = RasterFormatSpec{};
    f->direct = direct;
    if (d->packing == 2) {
        std::uint32_t code;
        switch (d->colorModel) {
        case 0: planes = 1; code = 0; break;
        case 2: planes = 3; code = 1; break;
        case 3: planes = 4; code = 4; break;
        case 4: planes = 3; code = 3; break;
        default: return refuse("Invalid color model.\n", kRODARange);
        }
        // In planar packing the width is that of one component in its own plane; the branch below
        // counts all components of a pixel together.
        f->bits = std::uint32_t(bits);
        f->layout = code;
        f->levels[3] = levels;
        f->reversed = *fill;
        f->planar = true;
    } else {
        switch (d->colorModel) {
        case 0:
            f->bits = std::uint32_t(plus ? 2 * bits : bits);
            f->layout = 0;
            f->levels[3] = levels;
            f->reversed = d->invert != 0;
            break;
        case 1:
            f->bits = std::uint32_t(plus ? 2 * bits : bits);
            f->layout = 1;
            f->firstColour = plus ? (state.format.firstColour & ((1u << bits) - 1)) : std::uint32_t(d->reserved9[0]);
            for (int i = 0; i < 4; ++i)
                f->levels[i] = std::uint32_t(d->reserved9[1 + i]);
            f->reversed = d->invert == 0;
            break;
        case 2:
        case 4:
            // Packing 1 adds a fourth component's width to the three colours: at 8 bits a pixel
            // takes 32 bits instead of 24.
            f->bits = std::uint32_t((plus ? 4 : 3) * bits);
            f->layout = d->colorModel == 2 ? 1 : 3;
            for (auto& l : f->levels)
                l = levels;
            f->reversed = d->colorModel == 2 ? d->invert == 0 : d->invert != 0;
            break;
        case 3:
            if (d->invert)
                return refuse("Inverted pixels not implemented for rodaCMYK.\n", kRODARange);
            if (plus)
                return refuse("rodaInterleavedPlus not supported for rodaCMYK.\n", kRODARange);
            f->bits = std::uint32_t(4 * bits);
            f->layout = 4;
            for (auto& l : f->levels)
                l = levels;
            break;
        default:
            return refuse("Invalid color model.\n", kRODARange);
        }
    }
    *planeCount = d->type == 1 ? 1 : planes;
    // Widens a pixel to the next power of two: 3 becomes 4, 10 becomes 16, 24 and 30 become 32.
    // Widths that are already powers of two stay, and so does 40 (four components of 10 bits),
    // which lies beyond the last step.
    for (std::uint32_t step : {2u, 4u, 8u, 16u})
        if (f->bits > step && f->bits < step * 2)
            f->bits = step * 2;
    // Tested on the widened width: a 10-bit gray pixel counts as 16 and passes, three components
    // of 8 bits count as 32 and are refused.
    if (d->encoding == 1 && f->bits > 16)
        return refuse("Pixels wider than run encoding can accomodate.\n", kRODARange);
    return 0;
}

std::int32_t deviceDescriptionValidate(RODADeviceDescription* d)
{
    // The negated comparison refuses zero and negative values, and its form would also reject a
    // NaN.
    if (!(d->resolutionX > 0) || !(d->resolutionY > 0))
        return refuse("Invalid resolution.\n", kRODARange);
    if (d->inputTrays < 0 || d->outputBins < 0)
        return refuse("Invalid inputTrays or outputBins.\n", kRODARange);
    // The first description fixes both counts; later ones must repeat them until
    // deviceDescriptionStart clears the flags.
    if ((state.haveTrays && state.trayCount != d->inputTrays) || (state.haveBins && state.binCount != d->outputBins))
        return refuse("Cannot change number of inputTrays or outputBins.\n", kRODARange);
    state.haveTrays = true;
    state.trayCount = d->inputTrays;
    // The array is made once and kept for later validations. After a failed allocation the pointer
    // is still null, so the next validation with the same count tries again.
    if (d->inputTrays > 0 && !state.trays && !(state.trays = countingArray(d->inputTrays)))
        return refuse("Failed to allocate input tray structure.\n", kRODARange);
    state.haveBins = true;
    state.binCount = d->outputBins;
    if (d->outputBins > 0 && !state.bins && !(state.bins = countingArray(d->outputBins))) {
        // Trays and bins are given up together, so a retry builds both arrays afresh.
        memFree(state.trays);
        state.trays = nullptr;
        return refuse("Failed to allocate output bin structure.\n", kRODARange);
    }
    // Buffers obtained from the host have to go back through the host's own procedure, so one
    // without the other is refused before any ring exists.
    if (d->allocBuffers && !d->freeBuffers)
        return refuse("Buffer deallocation callback procedure missing.\n", kRODABadArgument);
    switch (d->type) {
    case 1:
        if (!powerOfTwo(d->bandHeight))
            return refuse("Number of scan lines per band must be a power of 2.\n", kRODARange);
        // Bands need the power-of-two height in addition to all the raster checks below.
        [[fallthrough]];
    case 0:
    case 3: {
        // Zero pixel sizes pass, but lines must be a multiple of 4 bytes. The width test here
        // assumes one bit per pixel; the exact test has to wait until the format is known.
        if (d->pixelWidth < 0 || d->pixelWidth > kMaxRasterDimension || d->pixelHeight < 0 ||
            d->pixelHeight > kMaxRasterDimension || d->byteWidth < 0 || d->byteWidth % 4 != 0 ||
            std::int64_t(d->byteWidth) * 8 < d->pixelWidth || !(d->mediaWidth > 0) || !(d->mediaHeight > 0))
            return refuse("Invalid raster dimension.\n", kRODARange);
        if (d->encoding == 1 && d->bitsPerColor < 8)
            return refuse("Run array output requires at least an 8-bit gray device.\n", kRODARange);
        if (d->packing == 2 && d->colorModel == 1)
            return refuse("Cannot use rodaPlanar with rodaRGBColorMap model.\n", kRODARange);
        // Built in locals so that a refusal leaves the format, plane count and fill value of the
        // last accepted description in place.
        RasterFormatSpec f;
        bool fill = false;
        std::int32_t planes = 1;
        if (std::int32_t r = rasterFormatFromDescription(d, &f, &fill, &planes))
            return r;
        // A line must hold its pixels at the format's width, not just one
        // bit each: marking would otherwise run past the buffer.
        if (std::int64_t(d->byteWidth) * 8 < std::int64_t(d->pixelWidth) * (f.planar ? d->bitsPerColor : f.bits))
            return refuse("Invalid raster dimension.\n", kRODARange);
        state.format = f;
        state.planeCount = planes;
        state.fillValue = fill ? 255 : 0;
        break;
    }
    case 2:
        break;
    default:
        return refuse("Invalid device type.\n", kRODABadDeviceType);
    }
    // The caller may pass the stored description itself, which needs no copy.
    if (d != &state.description)
        state.description = *d;
    return 0;
}

// Sets only the fields named here and leaves the rest as the caller had them. The numbers fit
// together: 64 pixels of 1 bit fill 8 bytes, a multiple of 4, and 16 lines per band is a power of
// two, giving a 128-byte buffer.
void deviceDescriptionMinimalBand(RODADeviceDescription* d)
{
    d->type = 1;
    d->colorModel = 0;
    d->bitsPerColor = 1;
    d->resolutionX = d->resolutionY = 300;
    d->mediaWidth = 612;
    d->mediaHeight = 792;
    d->pixelWidth = 64;
    d->pixelHeight = 64;
    d->byteWidth = 8;
    d->bandHeight = 16;
    d->numberOfBuffers = 1;
}

std::int32_t deviceDescriptionStart(RODADeviceDescription* d)
{
    // Without this, validation would compare the new tray and bin counts with those of an earlier
    // start.
    state.haveTrays = state.haveBins = false;
    state.trayCount = state.binCount = 0;
    state.trays = state.bins = nullptr;
    return deviceDescriptionValidate(d);
}

std::int32_t rasterBufferRingCreate(RODADeviceDescription* d)
{
    std::int64_t size;
    switch (d->type) {
    case 0:
    case 3:
    case 1:
        size = bufferBytes(d);
        break;
    case 2:
        return 0;
    default:
        internalErrorReport(kFatalRingType);
    }
    RODABufferAllocProc alloc = d->allocBuffers;
    // Encoded output gets larger buffers: 128 bytes become 384 for encoding 1 and 192 for encoding
    // 2. The enlargement is done in 64 bits so that the limit test below can see a result beyond
    // 31 bits.
    if (d->encoding == 1)
        size *= 3;
    else if (d->encoding == 2)
        size += size / 2;
    // These encodings take their enlarged buffers from the heap, even when the host supplies an
    // allocator.
    if (d->encoding == 1 || d->encoding == 2)
        alloc = nullptr;
    std::int32_t count = d->numberOfBuffers;
    if (count < 1 || size > 0x7FFFFFFF)
        return refuse("Failed to allocate raster buffer ring.\n", kRODARange);
    auto* ring = static_cast<RasterRingEntry*>(memAlloc(std::uint32_t(count) * sizeof(RasterRingEntry)));
    if (!ring)
        return refuse("Failed to allocate raster buffer ring.\n", kRODARange);
    std::memset(ring, 0, std::size_t(count) * sizeof(RasterRingEntry));
    for (std::int32_t i = 0; i < count; ++i) {
        RasterRingEntry& e = ring[i];
        // The last entry links back to the first; a single buffer links to itself.
        e.node.next = &ring[(i + 1) % count].node;
        e.node.bandState = 1;
        e.node.size = std::int32_t(size);
        e.node.clearNeeded = 1;
        e.clearedLength = std::int32_t(size);
        e.fillValue = state.fillValue;
    }
    auto dropRing = [&] {
        memFree(ring);
        d->rasterBuffers = nullptr;
    };
    d->rasterBuffers = &ring[0].node;
    if (alloc) {
        // The host receives the first node and can reach the others through the links, which is
        // why the ring is linked and sized before this call. The fromHeap flags stay false, which
        // later sends the buffers to freeBuffers.
        if (!alloc(&ring[0].node)) {
            dropRing();
            return refuse("Product failed to allocate raster buffers.\n", kRODARange);
        }
    } else {
        for (std::int32_t i = 0; i < count; ++i) {
            ring[i].node.buffer = memAlloc(std::uint32_t(size));
            ring[i].fromHeap = true;
            if (!ring[i].node.buffer) {
                // Entry i got nothing, so only the buffers before it are returned.
                for (std::int32_t k = 0; k < i; ++k)
                    memFree(ring[k].node.buffer);
                dropRing();
                return refuse("Failed to allocate raster buffers.\n", kRODARange);
            }
        }
    }
    // The shared state learns of the ring only once every buffer has been obtained, so a failure
    // above leaves no pointer to freed entries there.
    state.ring = ring;
    state.ringCount = count;
    state.current = state.output = ring;
    if (d != &state.description)
        state.description.rasterBuffers = d->rasterBuffers;
    // Needs state.current, since the fill walks the ring from that entry.
    rasterBufferRingFill(d);
    state.current->node.bandState = 2;
    return 0;
}

// Clears the whole ring once round from the current entry and records in each how much was
// cleared. Host-allocated buffers of non-band devices are left untouched and recorded as 0. Does
// nothing without a ring.
void rasterBufferRingFill(RODADeviceDescription* d)
{
    if (!state.ring)
        return;
    std::int32_t n = bufferBytes(d);
    RasterRingEntry* e = state.current;
    for (std::int32_t i = 0; i < state.ringCount; ++i) {
        std::int32_t cleared = 0;
        if (d->type == 1 && state.initRaster) {
            cleared = n;
            hostInitRaster(d, e, 0, d->bandHeight);
        } else if (d->type == 1 || e->fromHeap) {
            cleared = n;
            if (e->node.buffer)
                std::memset(e->node.buffer, state.fillValue, std::size_t(n));
        }
        e->clearedLength = cleared;
        e->fillValue = state.fillValue;
        // Valid only while the node is the first member of RasterRingEntry.
        e = reinterpret_cast<RasterRingEntry*>(e->node.next);
    }
}

void bandBufferReset(RODADeviceDescription* d)
{
    RasterRingEntry* e = state.current;
    if (!e)
        return;
    std::int32_t n = d->byteWidth * d->bandHeight;
    if (state.initRaster) {
        hostInitRaster(d, e, 0, d->bandHeight);
    } else {
        // Skips the work when the record says enough bytes already hold the current fill value, as
        // right after the ring was filled. Anyone who marks the buffer but leaves clearedLength as
        // it was gets no clearing here. A host procedure is called regardless of the record.
        if (e->clearedLength >= n && e->fillValue == state.fillValue)
            return;
        if (e->node.buffer)
            std::memset(e->node.buffer, state.fillValue, std::size_t(n));
    }
    e->node.clearNeeded = 0;
    e->clearedLength = n;
    e->fillValue = state.fillValue;
}

void frameBufferReset(RODADeviceDescription* d)
{
    RasterRingEntry* e = state.current;
    if (!e)
        return;
    std::int64_t n = std::int64_t(d->byteWidth) * d->pixelHeight * state.planeCount;
    // Planes lie one below another, so the host is given their lines as one run: 3 planes of 100
    // lines make 300.
    if (state.initRaster)
        hostInitRaster(d, e, 0, d->pixelHeight * state.planeCount);
    else if (e->node.buffer)
        std::memset(e->node.buffer, state.fillValue, std::size_t(n));
    e->fillValue = state.fillValue;
    // Leaves no claim that the frame is clear, and this function never consults one: each call
    // clears again.
    e->clearedLength = 0;
}

void rasterBufferRingFree(RODADeviceDescription* d)
{
    if (d->type == 2)
        return;
    // Freeing twice, or after a failed creation with no earlier ring, ends here.
    if (!state.ring)
        internalErrorReport(kFatalNoRing);
    // Entry 0 speaks for the whole ring, because creation takes all buffers from one source. Heap
    // buffers stay out of freeBuffers even if the host supplied it.
    if (d->freeBuffers && !state.ring[0].fromHeap) {
        d->freeBuffers(&state.ring[0].node);
    } else {
        for (std::int32_t i = 0; i < state.ringCount; ++i)
            if (state.ring[i].fromHeap)
                memFree(state.ring[i].node.buffer);
    }
    // The entries hold the buffer pointers, so they are freed last.
    memFree(state.ring);
    state.ring = state.current = state.output = nullptr;
    state.ringCount = 0;
    d->rasterBuffers = nullptr;
    // The caller's description may be a separate copy, so both lose the pointer.
    state.description.rasterBuffers = nullptr;
}
