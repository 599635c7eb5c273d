/*
 * Turns the painted pixels of one trapezoid of a 1-bit mask into rows of run boundaries in a
 * 16-bit buffer. maskImageRender unpacks an item into a MaskSampling and calls maskImageSample,
 * which walks each row's clipped span and notes where the sampled bit changes between painted and
 * unpainted. A row is counted only once it is complete, so a row cut short by a full buffer is
 * left out of both the answer and the entries used.
 */
#include "interp/image/renderers/maskSampler.h"

#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/device/displayListItems.h"
#include "interp/image/renderers/pixelSpan.h"

namespace {

constexpr std::uint32_t kFatalMaskSampler = 0x39310001u;

} // namespace

std::int32_t maskImageSample(const MaskSampling& mask, const Trapezoid& trap, std::int16_t* buffer,
                             std::int32_t capacity, std::int32_t* used)
{
    // The length stored in a RunTable is 16 bits wide, so no more than 0x7FFF entries may be in
    // use.
    if (capacity > 0x7FFF || capacity < 0)
        CantHappenForExport(kFatalMaskSampler);
    // Trapezoid coordinates are relative to the origin: the mapping adds it
    // as the renderers add the device origin.
    ImageRenderContext place{};
    place.deviceOriginX = mask.originX;
    place.deviceOriginY = mask.originY;
    FrameMapping m{};
    m.ctx = &place;
    m.m = mask.matrix;
    // The steps for one pixel to the right, in 16.16: A moves the sample column, B the sample row.
    m.A = pflttofix(mask.matrix[0]);
    m.B = pflttofix(mask.matrix[1]);
    m.x0 = mask.xMin;
    m.x1 = mask.xMax;
    m.y0 = mask.yMin;
    m.y1 = mask.yMax;
    SampleGrid grid{};
    grid.rows[0] = mask.row0;
    grid.rowBytes = mask.rowBytes;
    grid.firstColumn = mask.firstColumn;
    grid.firstRow = mask.firstRow;
    grid.bits = 1;
    grid.components = 1;
    grid.interleaved = true;
    const std::uint32_t paints = mask.polarity ? 1 : 0;

    const std::int32_t rows = trap.y1 - trap.y0;
    *used = 0;
    if (rows <= 0)
        return 0;
    frameItemReference(m, (trap.left.first + trap.right.first) / 2, (trap.y0 + trap.y1 - 1) / 2);
    TrapRows edges(trap);
    std::int32_t at = 0;   // next free entry
    std::int32_t done = 0; // complete rows
    for (std::int32_t r = 0; r < rows; ++r) {
        std::int32_t L, R;
        edges.span(r, &L, &R);
        const std::int32_t countAt = at;
        bool overflow = countAt >= capacity;
        std::int32_t next = countAt + 1;
        std::int32_t runs = 0;
        // Writes one run boundary; false when the buffer is full after
        // whole rows (those are answered).
        auto put = [&](std::int32_t x) {
            // While no row is complete the scan goes on without storing, so that runs still
            // reaches the first row's full count.
            if (next >= capacity) {
                if (done > 0)
                    return false;
                overflow = true;
            } else if (!overflow) {
                buffer[next] = std::int16_t(x);
            }
            ++next;
            return true;
        };
        FrameSpan s{trap.y0 + r, L, R, 0, 0};
        if (frameSpanClip(m, &s)) {
            SpanWalker walk(s, m);
            bool inRun = false;
            bool painted = false;
            for (std::int32_t x = s.k; x < s.end; ++x) {
                // The first call of next() answers true, so painted comes from a sample before it
                // is first compared.
                if (walk.next())
                    painted = sampleField(grid, walk.c, walk.r, 0) == paints;
                // Pixels 3 to 5 painted give the boundaries 3 and 6, the end being the first
                // unpainted pixel.
                if (painted != inRun) {
                    if (!put(x)) {
                        *used = countAt;
                        return done;
                    }
                    if (inRun)
                        ++runs;
                    inRun = painted;
                }
            }
            if (inRun) {
                if (!put(s.end)) {
                    *used = countAt;
                    return done;
                }
                ++runs;
            }
        }
        if (overflow) {
            if (done > 0) {
                *used = countAt;
                return done;
            }
            // One count and two bounds a run: a first row of 3 runs needs 7 entries, so a capacity
            // of 5 answers -7.
            return -(2 * runs + 1);
        }
        // The count is known only now, so its slot was kept free; a row clipped away or unpainted
        // still takes one entry, a 0.
        buffer[countAt] = std::int16_t(runs);
        at = next;
        ++done;
    }
    *used = at;
    return done;
}

std::int32_t maskImageRender(const ImageMarkItem* item, const Trapezoid* trap, regionRecord* runs,
                             std::int16_t* buffer, std::int32_t capacity)
{
    const ImageSampleSource* s = item->source;
    if (!item->maskFlag || !s || !item->matrix || !trap)
        CantHappenForExport(kFatalMaskSampler);
    const Matrix& mx = *static_cast<const Matrix*>(item->matrix);
    const float matrix[6] = {mx.a, mx.b, mx.c, mx.d, mx.tx, mx.ty};
    MaskSampling mask{};
    mask.matrix = matrix;
    mask.row0 = s->planes[0];
    mask.rowBytes = s->rowBytes;
    mask.firstColumn = item->columnOrigin;
    mask.firstRow = item->rowOrigin;
    mask.xMin = item->columnOrigin;
    mask.xMax = item->columnOrigin + s->width;
    mask.yMin = item->rowOrigin;
    mask.yMax = item->rowOrigin + s->rows;
    mask.polarity = item->polarity;
    mask.originX = runs ? runs->originX : 0;
    mask.originY = runs ? runs->originY : 0;
    std::int32_t used = 0;
    std::int32_t got = maskImageSample(mask, *trap, buffer, capacity > 0x7FFF ? 0x7FFF : capacity, &used);
    // When not even the first row fits, used is still 0 and the table's length becomes 0.
    if (runs && runs->items)
        static_cast<RunTable*>(runs->items)->length = std::int16_t(used);
    return got;
}
