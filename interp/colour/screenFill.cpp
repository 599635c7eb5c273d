// The default fill of the screen procedures: threshold arrays copied into
// the tile, spot functions sampled at every pixel of every cell and each
// cell's samples ordered into thresholds 1..255.
#include <cmath>
#include <cstring>

#include "interp/colour/colourSupport.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenPlan.h"
#include "interp/colour/screenStore.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/streams/stream.h"

namespace {

// Seed and state of screenRandom. The value must stay within 1..2147483646: zero would step to
// 2147483647, and that value steps to itself from then on.
std::int32_t randomState = 0x12345678;

// The largest spot value kept, one unit below 1.0 where 1 << 30 stands for one, as in
// spotEvaluate. The limit is symmetric, so the clamp treats both signs alike.
constexpr std::int32_t kSpotLimit = (1 << 30) - 1;

std::int32_t clampSpot(std::int32_t v) { return v > kSpotLimit ? kSpotLimit : v < -kSpotLimit ? -kSpotLimit : v; }

// Breaks ties between equal spot values by position alone, so that the order is scattered yet the
// same on every run. The squares wrap at 32 bits and are then taken as signed, so the result may
// be negative, within -30..30. Position (0,0) hashes to 0, and (0,1) to (0 ^ 107) % 31 = 14.
std::int32_t tieHash(const SpotSample* s)
{
    std::uint32_t X = (std::uint32_t(s->bytes[4]) << 16) | (std::uint32_t(s->bytes[5]) << 8) | s->bytes[6];
    std::int32_t y = std::int16_t((s->bytes[2] << 8) | s->bytes[3]);
    auto xx = std::int32_t(X * X);
    auto yy = std::int32_t(std::uint32_t(y) * std::uint32_t(y));
    return ((xx % 23) ^ ((yy % 19) * 107)) % 31;
}

// A strict order: two samples with equal key and equal hash are neither greater than the other,
// and their order is then left to the heap sort.
bool sampleGreater(const SpotSample* p, const SpotSample* q)
{
    std::int32_t kp = spotSampleKey(p), kq = spotSampleKey(q);
    if (kp != kq)
        return kp > kq;
    return tieHash(p) > tieHash(q);
}

// An evaluator installed in the current screen procedures takes precedence over the plan's own
// function. Both get the argument from the sampling record, which screenFill sets from its
// resource, not the one stored in the plan itself.
Frac spotValueAt(ScreenPlan* plan, Frac u, Frac v)
{
    const ScreenProcs* procs = screenProcsCurrent();
    std::intptr_t arg = plan->sampling.spotArgument;
    if (procs->spotEval)
        return procs->spotEval(plan, arg, u, v);
    return plan->spot(arg, u, v);
}

// Visits the pixels whose centres lie in cell (k, j) and turns them into thresholds. F / det(B)
// maps cell coordinates to pixels and bounds the search; E / a maps a pixel back to cell
// coordinates, which decide whether it belongs to the cell and where the spot function is
// evaluated.
void spotSampleCell(ScreenPlan* plan, ScreenLocateProc locate, std::int32_t k, std::int32_t j)
{
    SamplingRecord& sr = plan->sampling;
    const std::int32_t a = sr.a;
    const std::int32_t* E = sr.E;
    const std::int32_t* F = sr.F;
    // screenPlanEvaluate already negated F when det(B) was negative, so dividing F by the
    // magnitude of the determinant gives the true pixel position.
    const std::int64_t g = std::int64_t(plan->B[0]) * plan->B[3] - std::int64_t(plan->B[1]) * plan->B[2];
    const std::int64_t gg = g < 0 ? -g : g;
    // The corner and the parallelogram of the cell in scaled space.
    std::int64_t cx = std::int64_t(k) * F[0] + std::int64_t(j) * F[2];
    std::int64_t cy = std::int64_t(k) * F[1] + std::int64_t(j) * F[3];
    std::int64_t xs[4] = {cx, cx + F[0], cx + F[2], cx + F[0] + F[2]};
    std::int64_t ys[4] = {cy, cy + F[1], cy + F[3], cy + F[1] + F[3]};
    std::int64_t xmin = xs[0], xmax = xs[0], ymin = ys[0], ymax = ys[0];
    for (int i = 1; i < 4; ++i) {
        xmin = xs[i] < xmin ? xs[i] : xmin, xmax = xs[i] > xmax ? xs[i] : xmax;
        ymin = ys[i] < ymin ? ys[i] : ymin, ymax = ys[i] > ymax ? ys[i] : ymax;
    }
    // The bounding box is widened by a pixel on each side to cover rounding and the half-pixel
    // offset; the surplus pixels fall to the range test on U and V.
    std::int32_t x0 = floorDiv64(xmin, gg) - 1, x1 = floorDiv64(xmax, gg) + 1;
    std::int32_t y0 = floorDiv64(ymin, gg) - 1, y1 = floorDiv64(ymax, gg) + 1;
    // Half of a step in x plus half of a step in y moves the sampling point from the pixel's
    // corner to its centre.
    std::int64_t offU = floorDiv64(std::int64_t(E[0]) + E[2] + 1, 2);
    std::int64_t offV = floorDiv64(std::int64_t(E[1]) + E[3] + 1, 2);
    // A quarter of a cell, rounded, is added as a phase to both coordinates. With a = 32, K is 8,
    // so U = 0 is evaluated at 0.25 and U = 28 wraps round to 4, or 0.125.
    std::int32_t K = (a + 2) / 4;
    std::int32_t count = 0;
    for (std::int32_t y = y0; y <= y1; ++y)
        for (std::int32_t x = x0; x <= x1; ++x) {
            std::int64_t U = std::int64_t(x) * E[0] + std::int64_t(y) * E[2] - std::int64_t(k) * a + offU;
            std::int64_t V = std::int64_t(x) * E[1] + std::int64_t(y) * E[3] - std::int64_t(j) * a + offV;
            // The range is open at its upper end, so a pixel centre on the edge between two
            // neighbouring cells is taken by one of them and not by both.
            if (U < 0 || U >= a || V < 0 || V >= a)
                continue;
            std::int64_t Up = U + K, Vp = V + K;
            if (Up >= a)
                Up -= a;
            if (Vp >= a)
                Vp -= a;
            Frac u = fracDiv(Frac(Up), a), v = fracDiv(Frac(Vp), a);
            std::int32_t value = clampSpot(spotValueAt(plan, u, v));
            // The pixel reduced modulo the tile lattice.
            std::int64_t w0 = std::int64_t(x) * sr.adjA[0] + std::int64_t(y) * sr.adjA[2];
            std::int64_t w1 = std::int64_t(x) * sr.adjA[1] + std::int64_t(y) * sr.adjA[3];
            // With the coordinates reduced to 0..a-1, multiplying by A gives exact multiples of a,
            // so the divisions lose nothing. For A = {4, 0, 0, 4}, a is 16, and x = 5 gives w0 =
            // 20, reduced to 4, and rx = 4 * 4 / 16 = 1.
            w0 = floorMod64(w0, a), w1 = floorMod64(w1, a);
            auto rx = std::int32_t((w0 * plan->A[0] + w1 * plan->A[2]) / a);
            auto ry = std::int32_t((w0 * plan->A[1] + w1 * plan->A[3]) / a);
            // The array has room for sr.n samples, the bound estimated while planning; one more
            // would run into whatever follows it in the scratch block.
            if (count >= sr.n)
                CantHappenForExport(kFatalScreenFill);
            spotSampleStore(&sr.samples[count++], value, rx, ry);
        }
    // Ranking is done cell by cell, which lets the next cell reuse the same sample array from its
    // start.
    thresholdAssign(&sr, locate, count);
}

// The resource is a stream record or a plain byte pointer, depending on kPlanStream; the
// thresholds are consumed row by row in the order they arrive.
void fillThresholds(ScreenPlan* plan, std::intptr_t resource, ScreenLocateProc locate)
{
    struct Region {
        std::int32_t rows, cols, rowStart;
    } regions[2];
    int regionCount = 1;
    // thresholdPlanNew put the first side in A[1] and the second in A[3]. The second square lies
    // directly below the first: sides 2 and 3 fill rows 0..1 with 4 thresholds and rows 2..4 with
    // 9.
    if (plan->flags & kPlanTwoSquares) {
        std::int32_t s1 = plan->A[1], s2 = plan->A[3];
        regions[0] = {s1, s1, 0};
        regions[1] = {s2, s2, s1};
        regionCount = 2;
    } else {
        regions[0] = {plan->A[3], plan->A[0], 0};
    }
    bool stream = (plan->flags & kPlanStream) != 0;
    auto* s = reinterpret_cast<StreamRecord*>(resource);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(resource);
    for (int ri = 0; ri < regionCount; ++ri) {
        const Region& rg = regions[ri];
        for (std::int32_t row = 0; row < rg.rows; ++row) {
            std::int32_t y = rg.rowStart + row;
            std::int32_t x = 0;
            while (x < rg.cols) {
                std::uint8_t* end;
                // A row need not be contiguous in the tile. locate reports through end where the
                // current run stops, and the loop asks again for the rest of the row.
                std::uint8_t* p = locate(x, y, &end);
                std::int32_t piece = std::int32_t(end - p);
                if (piece > rg.cols - x)
                    piece = rg.cols - x;
                if (stream) {
                    if (s->streamClass->readItems(p, 1, piece, s) != piece)
                        raiseRangeCheck();
                } else {
                    std::memcpy(p, bytes, std::size_t(piece));
                    bytes += piece;
                }
                // Zero is raised to one so that the tile holds thresholds in 1..255, the same
                // range that thresholdAssign writes.
                for (std::int32_t i = 0; i < piece; ++i)
                    if (p[i] == 0)
                        p[i] = 1;
                x += piece;
            }
        }
    }
    if (stream) {
        // Reads one byte past the thresholds to let the stream notice its end, then puts it back
        // so that the next reader still gets it.
        int c = streamGetc(s);
        if (c != -1)
            s->streamClass->ungetc(c, s);
    }
}

} // namespace

// Rounds to the nearest integer, with exact halves going down: 7/4 gives 2, while 6/4 gives 1. The
// divisor must be positive, since the added half is taken from q - 1.
std::int32_t roundedDiv(std::int64_t p, std::int64_t q)
{
    std::int64_t half = (q - 1) / 2;
    return floorDiv64(p + half, q);
}

// Multiplies the state by 16807 modulo 2147483647. Splitting the state by 127773 keeps both
// products within 32 bits; a result that is not positive is brought back into range by adding the
// modulus once.
std::int32_t screenRandom()
{
    std::int32_t s = 16807 * (randomState % 127773) - 2836 * (randomState / 127773);
    if (s <= 0)
        s += 2147483647;
    randomState = s;
    return s;
}

void screenRandomReset() { randomState = 0x12345678; }

// Packs a sample into eight bytes: the value's upper 24 bits in bytes 0, 1 and 7, y as 16 bits in
// bytes 2 and 3, and x as 24 bits in bytes 4 to 6. The bias makes x unsigned, so x = -1 is stored
// as 0x7FFFFF. Positions outside those widths would not survive the round trip.
void spotSampleStore(SpotSample* s, std::int32_t value, std::int32_t x, std::int32_t y)
{
    auto v = std::uint32_t(value);
    std::uint32_t bx = std::uint32_t(x + 0x800000) & 0xFFFFFF;
    s->bytes[0] = std::uint8_t(v >> 24);
    s->bytes[1] = std::uint8_t(v >> 16);
    s->bytes[2] = std::uint8_t(std::uint32_t(y) >> 8);
    s->bytes[3] = std::uint8_t(y);
    s->bytes[4] = std::uint8_t(bx >> 16);
    s->bytes[5] = std::uint8_t(bx >> 8);
    s->bytes[6] = std::uint8_t(bx);
    s->bytes[7] = std::uint8_t(v >> 8);
}

// Rebuilds the value with its low byte cleared, so 0x12345678 gives 0x12345600. Values that differ
// in the low byte alone therefore count as equal when sorting and when counting levels.
std::int32_t spotSampleKey(const SpotSample* s)
{
    auto high = std::int16_t((s->bytes[0] << 8) | s->bytes[1]);
    return std::int32_t(std::uint32_t(std::int32_t(high)) << 16) | (std::int32_t(s->bytes[7]) << 8);
}

void spotSamplePosition(const SpotSample* s, std::int32_t* x, std::int32_t* y)
{
    std::uint32_t X = (std::uint32_t(s->bytes[4]) << 16) | (std::uint32_t(s->bytes[5]) << 8) | s->bytes[6];
    *x = std::int32_t(X) - 0x800000;
    *y = std::int16_t((s->bytes[2] << 8) | s->bytes[3]);
}

// Applies the quarter-cell phase itself and writes the value bytes alone, leaving the position in
// bytes 2 to 6 untouched. The wrap corrects by one period, so 0.9 becomes 0.15, but inputs several
// periods away would not land within 0..1.
void spotEvaluate(ScreenPlan* plan, Frac u, Frac v, SpotSample* sample)
{
    constexpr Frac kOne = 1 << 30;
    auto wrap = [](std::int64_t t) {
        t += 1 << 28;
        if (t > kOne)
            t -= kOne;
        if (t < 0)
            t += kOne;
        return Frac(t);
    };
    std::int32_t value = clampSpot(plan->spot(plan->sampling.spotArgument, wrap(u), wrap(v)));
    auto w = std::uint32_t(value);
    sample->bytes[0] = std::uint8_t(w >> 24);
    sample->bytes[1] = std::uint8_t(w >> 16);
    sample->bytes[7] = std::uint8_t(w >> 8);
}

void sampleHeapSort(SpotSample* a, std::int32_t elementSize, std::int32_t n)
{
    if (elementSize != 8)
        CantHappenForExport(kFatalScreenFill);
    heapSortBy(a, n, [](const SpotSample& p, const SpotSample& q) { return sampleGreater(&p, &q); });
}

// Sorts one cell's samples and spreads thresholds over them by rank. The tile must be zeroed
// before the fill, because a non-zero byte is taken as a pixel already assigned.
void thresholdAssign(SamplingRecord* sr, ScreenLocateProc locate, std::int32_t count)
{
    if (count <= 0)
        return;
    SpotSample* s = sr->samples;
    sampleHeapSort(s, 8, count);
    std::int32_t distinct = 1, secondStart = -1;
    // Counting stops at three distinct values, since all that matters is whether there are exactly
    // two.
    for (std::int32_t i = 1; i < count && distinct <= 2; ++i)
        if (spotSampleKey(&s[i]) != spotSampleKey(&s[i - 1])) {
            distinct += 1;
            if (distinct == 2)
                secondStart = i;
        }
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t t;
        // A function with just two levels has no ranking inside either level, so each level gets
        // one threshold instead of a spread.
        if (distinct == 2) {
            t = i < secondStart ? 1 : 254;
        } else {
            // Works out as 1 + (127 + 255 * i) / count, which centres the ranks in the range: four
            // samples get 32, 96, 160 and 224, and a single one gets 128.
            t = std::int32_t((std::int64_t(count) + 127 + 255ll * i) / count);
            t = t < 1 ? 1 : t > 255 ? 255 : t;
        }
        std::int32_t x, y;
        spotSamplePosition(&s[i], &x, &y);
        std::uint8_t* p = locate(x, y, nullptr);
        if (*p != 0)
            CantHappenForExport(kFatalScreenFill);
        *p = std::uint8_t(t);
    }
}

int screenFill(ScreenPlan* plan, const TileGeometry*, std::intptr_t resource, ScreenLocateProc locate)
{
    if (!(plan->flags & kPlanSpot)) {
        fillThresholds(plan, resource, locate);
        return 1;
    }
    SamplingRecord& sr = plan->sampling;
    // Eight bytes per sample. The sizes added below must match the order in which the supercell
    // branch carves up the block.
    std::uint32_t need = std::uint32_t(sr.n) * 8u;
    if (plan->flags & kPlanSupercell) {
        const SupercellRecord& sc = plan->supercell;
        // The pointer lists are sized for 4-byte pointers; wider ones
        // take more room here.
        std::uint32_t widen = sizeof(void*) / 4;
        need += std::uint32_t(sc.itemBytes) + std::uint32_t(sc.pointerBytes + sc.sideBytes) * widen +
                4u * std::uint32_t(sc.cellCount) + 16;
    }
    // The scratch is the storage area's block, unless the tile being
    // filled lies in it; then the heap.
    std::uint8_t* scratch = nullptr;
    // Stays null when the storage area's block is borrowed, so that Release frees heap memory and
    // nothing else.
    std::uint8_t* owned = nullptr;
    StorageArea& area = storageArea();
    if (area.holder == nullptr && area.block && std::uint32_t(area.size) >= need) {
        scratch = screenStoreAreaBorrow();
    } else {
        owned = static_cast<std::uint8_t*>(memAlloc(need ? need : 8));
        if (!owned)
            raiseLimitCheck();
        scratch = owned;
    }
    struct Release {
        std::uint8_t* p;
        ~Release()
        {
            if (p)
                memFree(p);
        }
    } release{owned};
    // The samples live in the scratch block, so this pointer is good for the duration of this
    // call.
    sr.samples = reinterpret_cast<SpotSample*>(scratch);
    sr.spotArgument = resource;
    // A tile of one pixel has nothing to rank, so it gets its threshold without the spot function
    // being called.
    if (sr.a == 1) {
        *locate(0, 0, nullptr) = 255;
        return 1;
    }
    if (plan->flags & kPlanSupercell) {
        std::uint8_t* at = scratch + std::uint32_t(sr.n) * 8u;
        SupercellRecord& sc = plan->supercell;
        sc.items = reinterpret_cast<EdgeItem*>(at);
        at += sc.itemBytes;
        std::uint32_t widen = sizeof(void*) / 4;
        // The offset is rounded up to a multiple of eight because pointers follow; the 16 spare
        // bytes in need pay for this.
        at = scratch + ((std::uintptr_t(at - scratch) + 7) & ~std::uintptr_t(7));
        sc.pointers = reinterpret_cast<EdgeItem**>(at);
        at += std::uint32_t(sc.pointerBytes) * widen;
        sc.sides = reinterpret_cast<EdgeItem**>(at);
        at += std::uint32_t(sc.sideBytes) * widen;
        sc.balance = reinterpret_cast<std::int32_t*>(at);
        supercellFill(plan, locate);
        return 1;
    }
    // Reduces a copy, as the plan's B is still needed by spotSampleCell for its determinant. The
    // reduced basis describes the cells of one tile as two rectangles, M[0] by M[3] and -M[2] by
    // M[1], whose areas add up to det(B). With {2, 1, -1, 2} that is 4 + 1 = 5 cells, each visited
    // once.
    std::int32_t M[4] = {plan->B[0], plan->B[1], plan->B[2], plan->B[3]};
    cellBasisReduce(M);
    for (std::int32_t j = 0; j < M[3]; ++j)
        for (std::int32_t k = 0; k < M[0]; ++k)
            spotSampleCell(plan, locate, k, j);
    for (std::int32_t j = -M[1]; j < 0; ++j)
        for (std::int32_t k = 0; k < -M[2]; ++k)
            spotSampleCell(plan, locate, k, j);
    return 1;
}
