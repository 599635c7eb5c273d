// Banded image pieces: one block for the prepared samples, the image cut
// into bands of rows and then columns while no block large enough can be
// had, the prepass run on each piece and the renderer called once per
// piece.
#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/reservedRegion.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageMark.h"
#include "interp/image/imageScratch.h"

namespace {

ImagePieceAllocProc pieceAlloc = regionMalloc;
// Must match pieceAlloc: a block is released with whatever is installed at that moment, so the
// pair may not change while a block is held.
ImagePieceFreeProc pieceFree = regionFree;

// The allocator takes a 32-bit size; a larger piece is cut further without asking.
constexpr std::int64_t kBlockLargest = 0xFFFFFFFFll;

// Prepared bytes of R rows of W samples of b bits and k components,
// enlarged by the size factor, plus the extra bytes; 64-bit throughout.
std::int64_t pieceBytes(std::int64_t R, std::int64_t W, std::int32_t b, std::int32_t k, float g, std::int64_t E)
{
    double raw = std::trunc(double(R) * double(W) * double(b) * double(k) / 8.0 + 0.5);
    // For example, 3 rows of 10 samples with 8 bits and 3 components are 90 bytes; a factor of 4
    // and 32 extra bytes make 392.
    double p = std::trunc(raw * double(g) + double(E));
    // The cap keeps the conversion from double within the 64-bit range.
    return p > 9.0e18 ? std::int64_t(9000000000000000000ll) : std::int64_t(p);
}

// The narrowest piece whose column step is at least one whole byte of
// samples: 1-bit pieces need 9 columns, 2-bit 5, others 4.
std::int32_t narrowestPiece(std::int32_t bits)
{
    return bits == 1 ? 9 : bits == 2 ? 5 : 4;
}

// Everything the banded loop rewrites, put back on every exit.
struct PieceRestore {
    ImageOpRecord* op;
    ImageOpRecord opSaved;
    ImageSampleRecord srcSaved;
    float matrixSaved[6];
    ImageRenderContext* ctx;
    std::uint8_t separationSaved;
    explicit PieceRestore(ImageOpRecord* o, ImageRenderContext* c)
        : op(o), opSaved(*o), srcSaved(*o->source), ctx(c), separationSaved(c->separation)
    {
        std::memcpy(matrixSaved, o->matrix, sizeof matrixSaved);
    }
    // Writes through the current op->source and op->matrix, so the steps in between may change
    // what these point at but not the pointers themselves.
    void put()
    {
        ImageSampleRecord* src = op->source;
        float* m = op->matrix;
        *op = opSaved;
        *src = srcSaved;
        std::memcpy(m, matrixSaved, sizeof matrixSaved);
    }
    ~PieceRestore()
    {
        put();
        // Put back only at the end, not after each piece; planeStep therefore works from its own
        // copy.
        ctx->separation = separationSaved;
    }
};

struct BlockHold {
    std::uint8_t* base = nullptr;
    // Starts as borrowed, so an error before a block is obtained frees nothing.
    int borrowed = 1;
    ~BlockHold()
    {
        if (base && !borrowed)
            pieceFree(base);
    }
};

} // namespace

void imagePieceAllocSet(ImagePieceAllocProc alloc, ImagePieceFreeProc release)
{
    pieceAlloc = alloc ? alloc : regionMalloc;
    pieceFree = release ? release : regionFree;
}

// Prefers the scratch pool when it is large enough, then a region block, and cuts the piece after
// each failure. The lookup tables go behind the samples or into the scratch sets, and poolBytes
// returns the room left for samples.
std::uint8_t* imagePieceSize(ImageFetchState* state, std::int32_t* pieceWidth, std::int32_t* pieceRows,
                             std::int64_t* poolBytes, int* borrowed)
{
    const ImageSampleRecord* src = state->op->source;
    float g = state->sizeFactor;
    std::int64_t n = state->tableCount, z = state->tableSize;
    std::int64_t R = src->rowCount, W = src->width;
    std::int32_t b = src->bits, k = (src->flags & kSrcInterleaved) ? src->components : 1;
    if (!(src->flags & kSrcInterleaved))
        k = src->components;
    std::int64_t T = n * z;
    // Two tables have no scratch sets assigned to them: they go with the
    // samples.
    bool scratchTables = T >= 1029 && imageComponentCount(state->model) >= n && n != 2;
    std::int64_t E = scratchTables ? 32 : T + 32;
    std::int64_t P = pieceBytes(R, W, b, k, g, E);
    const ImageScratchPool& pool = imageScratchPool();
    std::uint8_t* block = nullptr;
    bool first = true, columns = false;
    while (std::int64_t(pool.size) < P) {
        if (P <= kBlockLargest) {
            block = static_cast<std::uint8_t*>(pieceAlloc(std::uint32_t(P)));
            if (block)
                break;
        }
        std::int64_t o = first ? 0 : 1;
        first = false;
        if (!columns) {
            // Later halvings allow for the row shared by neighbouring pieces: 100 rows become 51,
            // 26, 13, 7 and 4. The next half would be below 3, so rows stay at 3 and the width is
            // halved from then on.
            std::int64_t half = (R - o) >> 1;
            if (half < 3) {
                R = 3;
                columns = true;
            } else {
                R = half + 1;
            }
        }
        if (columns) {
            W >>= 1;
            // Memory that never comes even for the smallest piece is a
            // shortage the job meets, not an impossible state.
            if (W < narrowestPiece(b))
                raiseVMError();
            // Column pieces are copied into the block before they are prepared, so it must hold at
            // least the unprepared samples.
            if (g < 1.0f)
                g = 1.0f;
        }
        P = pieceBytes(R, W, b, k, g, E);
    }
    std::int64_t B;
    if (!block) {
        if (!pool.base)
            CantHappenForExport(kFatalNoPool);
        block = pool.base;
        *borrowed = 1;
        B = pool.size;
    } else {
        *borrowed = 0;
        B = P;
    }
    if (!scratchTables && z > 0 && n > 0) {
        // With 1000 sample bytes and one 256-byte table, the block is 1288 bytes and E is 288; B
        // becomes 1016, where the table starts, and the table ends at 1272, inside the block.
        B = B - E + 16;
        std::uint8_t* start = block + ((B + 3) & ~std::int64_t(3));
        for (std::int64_t i = 0; i < n && i < 4; ++i)
            state->tables[i] = start + i * z;
    } else if (scratchTables) {
        auto take = [&](int set, std::int64_t i) {
            std::uint8_t* bytes = nullptr;
            switch (set) {
            case 0: imageScratchBuffers(nullptr, &bytes, std::uint32_t(z)); break;
            case 1: imageScratchBuffers1(nullptr, &bytes, std::uint32_t(z)); break;
            case 2: imageScratchBuffers2(nullptr, &bytes, std::uint32_t(z)); break;
            default: imageScratchBuffers3(nullptr, &bytes, std::uint32_t(z)); break;
            }
            if (b == 2 || b == 4)
                bytes = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(bytes) + 3) & ~std::uintptr_t(3));
            state->tables[i] = bytes;
        };
        // Three tables use sets 1 to 3, four use all the sets, and a single one uses set 0.
        if (n > 2) {
            take(3, n - 1);
            take(2, n - 2);
            take(1, n - 3);
        }
        if (n == 1 || n == 4)
            take(0, 0);
        rendererLookupCache().kind = 1;
    }
    *pieceWidth = std::int32_t(W);
    *pieceRows = std::int32_t(R);
    *poolBytes = B;
    return block;
}

void imageRenderBanded(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                       ImageFetchProc fetch, ImageFetchState* F)
{
    ImageOpRecord* op = ctx->op;
    ImageSampleRecord* src = op->source;
    std::int32_t p = (src->flags & kSrcInterleaved) ? 1 : src->components;
    if (p < 1 || p > 4 || src->bits <= 0 || src->width <= 0 || src->rowCount <= 0)
        raisePSError(kErrorRangeCheck);
    std::int32_t q = (src->flags & kSrcInterleaved) ? src->components : 1;
    // A row must really hold its samples, or the column copy would read beyond it: 10 columns of 3
    // interleaved 8-bit components need 30 bytes.
    if (std::int64_t(src->rowBytes) * 8 < std::int64_t(src->width) * q * src->bits)
        raisePSError(kErrorRangeCheck);
    // Declared before the restore, so the records are put back before the block is freed.
    BlockHold block;
    std::int32_t PW, PR;
    std::int64_t B;
    block.base = imagePieceSize(F, &PW, &PR, &B, &block.borrowed);
    std::uint8_t* base = block.base;
    std::int32_t startSeparation = ctx->separation;
    // Separation 0 on a separating device means a single plane was already selected, so one buffer
    // is enough.
    std::int32_t nb = ctx->separating && ctx->separation == 0 ? 1 : F->bufferCount;
    if (nb < 1)
        nb = 1;
    bool columnsSplit = PW != src->width;
    bool scratchTaken = rendererLookupCache().kind == 1;
    PieceRestore restore(op, ctx);
    const ImageSampleRecord& saved = restore.srcSaved;
    const ImageOpRecord& savedOp = restore.opSaved;
    auto buffersSet = [&] {
        for (std::int32_t i = 0; i < 4; ++i)
            F->out[i] = i < nb ? base + (std::int64_t(i) * B) / nb : nullptr;
        F->bufferBytes = B / nb;
        // The buffers are places in one block: a step writing fewer planes
        // than there are buffers may use the room of those it leaves.
        F->bufferEnd = base + B;
    };
    buffersSet();
    // Decided once, as the prepass may change the space. The restore copy was taken before the
    // lookup is installed, so each put removes it again.
    bool cieInstall = !op->lookup && src->space == kSpaceCieA;
    auto install = [&] {
        if (cieInstall) {
            op->lookup = ImageSampleToDevice;
            op->lookupArg = ctx;
        }
    };
    install();
    // Separation 2 takes byte 1 of each converted sample.
    if (ctx->separating && (F->flags & kFetchLookup) && ctx->separation && !(F->flags & kFetchSmooth))
        F->extract = ctx->separation - 1;
    auto planeStep = [&] {
        // ctx->separation is already 0 after the first narrowed piece, so the starting value is
        // used. This follows the prepass because that may have split the components into planes.
        std::int32_t s = startSeparation;
        if (s && src->components > 1 && !(src->flags & kSrcInterleaved) && s <= src->components) {
            ctx->separation = 0;
            src->components = 1;
            src->rows[0] = src->rows[s - 1];
        }
    };
    RendererChoice choice{};
    if (PR >= src->rowCount && !columnsSplit) {
        fetch(F);
        planeStep();
        imageRendererChoose(op, 1, ctx->device, &choice, 1);
        choice.renderer(count, traps, runs, ctx);
        return; // the restore puts everything back and the hold frees the block
    }
    // Column pieces copy each source plane to its own buffer, so there must be at least as many
    // buffers as planes.
    if (p > nb)
        nb = p;
    buffersSet();
    src->overlap = 1;
    const std::int32_t o = 1;
    const std::int32_t R = saved.rowCount, W = saved.width, b = saved.bits;
    const std::int64_t L = saved.rowBytes;
    const std::int32_t c0 = savedOp.firstColumn, r0 = savedOp.firstRow;
    // The step is a whole number of bytes, so each piece starts on a byte boundary. With 50
    // columns of 1 bit, 49 bits round down to 48, and neighbouring pieces share 2 columns.
    std::int32_t S = columnsSplit ? ((((PW - 1) * b) >> 3) << 3) / b : W;
    if (S < 1)
        S = 1;
    // With 100 rows and pieces of 51, y takes 0 and 50, and row 50 is in both. The loop stops when
    // only the shared row would remain; the test for 0 lets a one-row image through.
    for (std::int32_t y = 0; y + o < R || y == 0; y += PR - o) {
        if (y >= R)
            break;
        for (std::int32_t x = 0; x < W; x += S) {
            std::int32_t rows;
            std::uint16_t flags = src->flags;
            if (PR < R - y) {
                rows = PR;
                flags |= kSrcMoreRows;
            } else {
                rows = R - y;
                // The last piece has more rows after it only if the source itself did.
                flags = std::uint16_t((flags & ~kSrcMoreRows) | (saved.flags & kSrcMoreRows));
            }
            if (y > 0)
                flags |= kSrcRowsPrecede;
            src->flags = flags;
            src->rowCount = rows;
            op->yMin = savedOp.yMin > r0 + y ? savedOp.yMin : r0 + y;
            op->yMax = savedOp.yMax < r0 + y + PR ? savedOp.yMax : r0 + y + PR;
            op->firstRow = r0 + y;
            if (!columnsSplit) {
                // Full-width pieces point into the source itself and need no copy.
                for (std::int32_t i = 0; i < p; ++i)
                    src->rows[i] = saved.rows[i] + std::int64_t(y) * L;
            } else {
                std::int32_t width = W - x < PW ? W - x : PW;
                std::int64_t rowBytes = (std::int64_t(width) * q * b + 7) >> 3;
                src->width = width;
                src->rowBytes = std::int32_t(rowBytes);
                op->xMin = savedOp.xMin > c0 + x ? savedOp.xMin : c0 + x;
                op->xMax = savedOp.xMax < c0 + x + PW ? savedOp.xMax : c0 + x + PW;
                op->firstColumn = c0 + x;
                if (rowBytes * rows > B / nb)
                    raisePSError(kErrorLimitCheck);
                std::int64_t skip = (std::int64_t(x) * q * b) >> 3;
                for (std::int32_t i = 0; i < p; ++i) {
                    // The same place as output buffer i, so the prepass starts with its source and
                    // output in one buffer.
                    std::uint8_t* to = base + (std::int64_t(i) * B) / nb;
                    src->rows[i] = to;
                    for (std::int32_t r = 0; r < rows; ++r)
                        std::memmove(to + r * rowBytes, saved.rows[i] + (std::int64_t(y) + r) * L + skip,
                                     std::size_t(rowBytes));
                }
                buffersSet();
            }
            fetch(F);
            planeStep();
            if (scratchTaken)
                rendererLookupCache().kind = 1;
            // Chosen after the first prepass, whose output the records now describe, and kept for
            // the later pieces.
            if (!choice.renderer)
                imageRendererChoose(op, 1, ctx->device, &choice, 1);
            choice.renderer(count, traps, runs, ctx);
            restore.put();
            src->overlap = 1;
            install();
            // The renderer may have written over the scratch sets, so the tables there cannot be
            // counted on for the next piece.
            if (scratchTaken)
                F->flags2 |= kFetchTablesStale;
            if (!columnsSplit)
                break;
        }
    }
}
