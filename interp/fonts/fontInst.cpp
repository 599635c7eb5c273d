// Font descriptors, font instances, work buffers and client procedures.
#include "interp/fonts/fontInst.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/objects/dict.h"
#include "interp/device/markCache.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphRender.h"
#include "interp/fonts/locatedGlyph.h"

namespace {

// Manages the work buffers that the scaler engines share, and makes, counts and frees font
// instances. Initialisation allocates the installed blocks from the sizes the engines ask for;
// each rendering then takes working copies of them, which may grow into page blocks, and giving
// them back frees what has grown. An instance is built by its FontType's engine, which gets its
// memory through the client procedures here, and the bytes counted during that call become the
// instance's cost. Every use of an instance is also counted on its descriptor, so neither is
// purged while a glyph needs it.
struct WorkBuffers {
    ScalerBuffer installed[kScalerWorkBuffers];
    ScalerBuffer working[kScalerWorkBuffers];
    ScalerBuffer* table[kScalerWorkBuffers];
    bool busy;
};

WorkBuffers buffers{};
std::uint32_t blockTotal = 0;

// The font machinery's page client: work buffers grown during a glyph.
int pageClient = -1;

// The page client has nothing to hand back on request; grown blocks go only when they are replaced
// or the buffers are given back.
int reclaimNothing(int, std::int32_t, void*, void*, void*) { return 0; }

// Tells a block from memAlloc from one made of pages: an installed block must never reach
// pagesFree. The slot comes from the buffer's position in the working array.
bool isInstalled(const ScalerBuffer* buffer)
{
    int slot = int(buffer - buffers.working);
    return slot >= 0 && slot < kScalerWorkBuffers && buffer->data == buffers.installed[slot].data;
}

void grownFree(ScalerBuffer* buffer)
{
    // A grown size is a whole number of pages, so the shift loses nothing.
    pagesFree(buffer->data, std::int32_t(buffer->size >> kPageShift));
}

// Grows to whole pages past what is needed; without keep-contents a grown
// block goes first so two are never held at once.
int growWorkBuffer(ScalerBuffer* buffer, std::uint32_t bytes, int keep, void*)
{
    if (bytes == 0)
        return 1;
    // Read before the buffer may be cleared below, since the new size builds on the old one.
    std::uint32_t size = buffer->size;
    if (!keep && buffer->data && !isInstalled(buffer)) {
        grownFree(buffer);
        *buffer = ScalerBuffer{};
    }
    // Request plus old size, rounded up to pages. Were a page 4096 bytes, 100 more on top of 5000
    // would give 5099 >> 12 = 1, plus 1, so 2 pages. The 64-bit sum cannot wrap.
    std::uint64_t pages = ((std::uint64_t(bytes) + size - 1) >> kPageShift) + 1;
    if (pages > std::uint64_t(INT32_MAX >> kPageShift))
        return 0;
    if (pageClient < 0)
        pageClient = memClientRegister(reclaimNothing, nullptr, 4, 9999, -1);
    void* grown = pagesAlloc(std::int32_t(pages), pageClient);
    // With keep set the old block is still in place after a failure; without it, a grown block has
    // already gone and the buffer is empty.
    if (!grown)
        return 0;
    if (buffer->data) {
        if (keep)
            std::memcpy(grown, buffer->data, buffer->size);
        // An installed block is only replaced in the working copy; the next take brings it back.
        if (!isInstalled(buffer))
            grownFree(buffer);
    }
    buffer->data = grown;
    buffer->size = std::uint32_t(pages << kPageShift);
    return 1;
}

int getBitmapBuffer(std::uint32_t bytes, GlyphBitmap* bitmap, void* clientData)
{
    return glyphBitmapBufferGet(bytes, bitmap, static_cast<GlyphState*>(clientData));
}

void* allocateBlock(std::uint32_t bytes, void*)
{
    void* block = memAlloc(bytes);
    // Counts successful blocks only, and freeBlock takes nothing off, so the total is what was
    // asked for since fontInstCreate last set it to zero.
    if (block)
        blockTotal += bytes;
    return block;
}

void freeBlock(void* block, void*) { memFree(block); }

// Keeps the largest request for each slot, so that one set of buffers serves all the engines.
void sizesOf(FontTypeHandler* h, void* argument)
{
    auto* sizes = static_cast<std::int32_t*>(argument);
    if (!h->scalerInterface || !h->scalerInterface->workBufferSizes)
        return;
    std::int32_t asked[kScalerWorkBuffers] = {};
    h->scalerInterface->workBufferSizes(asked);
    for (int i = 0; i < kScalerWorkBuffers; ++i)
        if (asked[i] > sizes[i])
            sizes[i] = asked[i];
}

} // namespace

void fontDescMetricsFlags(const PSObject& font, FontDesc* desc)
{
    PSObject v;
    // CDevProc: the glyphs' metrics go through it, or, when it is the
    // interpreter's own, take the default vertical metrics without a run.
    if (dictGetNoCheck(font, fontName(kFnCDevProc), &v)) {
        desc->flags |= kFontDescVertical;
        // For an operator the object's length is its index in the operator table; it is checked
        // against the count before the table is read.
        if (objectType(v) == kTypeOperator && objectLength(v) < operatorTable.count &&
            operatorTable.procs[objectLength(v)] == verticalMetricsDefaultOp)
            desc->flags |= kFontDescDefaultVertical;
    }
    if (dictGetNoCheck(font, fontName(kFnMetrics), &v) || dictGetNoCheck(font, fontName(kFnMetrics2), &v))
        desc->flags |= kFontDescMetrics;
}

void fontClientProcsFill(ScalerClientProcs* procs)
{
    procs->growWorkBuffer = growWorkBuffer;
    procs->getBitmapBuffer = getBitmapBuffer;
    procs->allocateBlock = allocateBlock;
    procs->freeBlock = freeBlock;
}

void matrixToFixed(const Matrix& m, Fixed out[6])
{
    const float v[6] = {m.a, m.b, m.c, m.d, m.tx, m.ty};
    for (int i = 0; i < 6; ++i)
        out[i] = pflttofix(v[i]);
}

// Once per interpreter start: earlier buffers went with the old memory.
void workBuffersInit()
{
    buffers = WorkBuffers{};
    pageClient = -1;
    std::int32_t sizes[kScalerWorkBuffers] = {};
    fontTypeForEach(sizesOf, sizes);
    for (int i = 0; i < kScalerWorkBuffers; ++i) {
        // A slot that no engine asks for stays empty and gets its first block when it is grown.
        if (sizes[i] > 0) {
            buffers.installed[i].data = memAllocOrReport(std::uint32_t(sizes[i]));
            buffers.installed[i].size = std::uint32_t(sizes[i]);
        }
        buffers.table[i] = &buffers.working[i];
    }
}

void workBuffersTake()
{
    // There is one working set, so renderings cannot nest: a second take before the give is fatal.
    if (buffers.busy)
        CantHappenForExport(kFatalWorkBuffersBusy);
    buffers.busy = true;
    for (int i = 0; i < kScalerWorkBuffers; ++i) {
        buffers.working[i] = buffers.installed[i];
        buffers.table[i] = &buffers.working[i];
    }
}

void workBuffersGive()
{
    for (int i = 0; i < kScalerWorkBuffers; ++i) {
        // Only blocks that differ from the installed ones were grown, and only those are freed.
        // Clearing the slots makes a second give harmless.
        if (buffers.working[i].data && buffers.working[i].data != buffers.installed[i].data)
            grownFree(&buffers.working[i]);
        buffers.working[i] = ScalerBuffer{};
    }
    buffers.busy = false;
}

bool workBuffersBusy() { return buffers.busy; }
ScalerBuffer** workBufferTable() { return buffers.table; }

FontInst* fontInstCreate(FontDesc* desc, const Matrix& glyphMatrix, Fixed dx, Fixed dy, void* clientData)
{
    FontTypeHandler* h = desc->handler;
    auto* inst = static_cast<FontInst*>(memAlloc(sizeof(FontInst)));
    if (!inst)
        raiseLimitCheck();
    std::memset(inst, 0, sizeof *inst);
    inst->desc = desc;
    // A temporary use: the engine may allocate and so set off a purge, which passes over
    // descriptors in use.
    ++desc->useCount;
    ErrorFrame frame;
    if (frame.protect([&] {
            if (h->instanceSetup)
                h->instanceSetup(h, inst, static_cast<GlyphState*>(clientData));
            inst->glyphMatrix = glyphMatrix;
            inst->matrixClass = matrixClassify(glyphMatrix);
            if (inst->matrixClass == kMatrixSingular)
                raiseUndefinedResult();
            Fixed m[6];
            matrixToFixed(glyphMatrix, m);
            ScalerInterface* engine = h->scalerInterface;
            ScalerClientProcs* procs = h->clientProcs;
            blockTotal = 0;
            void* made = nullptr;
            // A dx or dy of zero is replaced by 0x16A09; instCreate passes zero for both.
            int code = engine->createInstance(desc->fontData, m, nullptr, dx ? dx : 0x16A09, dy ? dy : 0x16A09,
                                              procs, &made, clientData);
            if (code == kScalerRefused) {
                // A refusal is not an error here: the instance is kept, marked as giving no
                // bitmaps.
                inst->flags |= kFontInstNoBitmap;
                code = kScalerOk;
            } else if (code == kScalerMatrixTooLarge || code == kScalerSingular) {
                // Outlines in a scaled space, never hinted, never bitmaps.
                inst->flags |= kFontInstNoBitmap | kFontInstSubstitute;
                // The engine now gets a plain scale, while glyphMatrix keeps the real matrix;
                // substituteScale records what the engine was given.
                Fixed s = procs->substituteScale;
                inst->substituteScale = s;
                Fixed sub[6] = {s, 0, 0, s, 0, 0};
                code = engine->createInstance(desc->fontData, sub, nullptr, dx ? dx : 0x16A09, dy ? dy : 0x16A09,
                                              procs, &made, clientData);
                if (code != kScalerOk)
                    raiseInvalidFont();
            }
            if (code == kScalerNoMemory)
                raiseLimitCheck();
            if (code != kScalerOk)
                raiseInvalidFont();
            inst->engineInstance = made;
            // The added 100 keeps the cost above zero even when the engine allocated nothing.
            inst->cost = blockTotal + 100;
        })) {
        --desc->useCount;
        memFree(inst);
        frame.reraise();
    }
    // From here the descriptor counts the instance itself, and the temporary use can go.
    ++desc->instanceCount;
    --desc->useCount;
    return inst;
}

void fontInstFree(FontInst* inst, void* clientData)
{
    if (inst->uses)
        CantHappenForExport(kFatalInstanceInUse);
    if (FontDesc* d = inst->desc) {
        if (d->instanceCount)
            --d->instanceCount;
        // The engine is reached through the descriptor, so an instance must be freed before its
        // descriptor is.
        if (inst->engineInstance)
            d->handler->scalerInterface->destroyInstance(inst->engineInstance, d->handler->clientProcs, clientData);
    }
    memFree(inst);
}

void fontInstRetain(FontInst* inst)
{
    ++inst->uses;
    ++inst->desc->useCount;
}

// Frees nothing: an instance with no uses left stays in its table for the next lookup until a
// purge takes it.
FontDesc* fontInstRelease(FontInst* inst)
{
    if (inst->uses)
        --inst->uses;
    if (inst->desc->useCount)
        --inst->desc->useCount;
    return inst->desc;
}
