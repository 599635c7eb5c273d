// The threshold stream and the marking module's start-up.
#include "interp/colour/defaultScreen.h"

#include <cstring>

#include "interp/colour/halftone.h"
#include "interp/colour/paintModels.h"
#include "interp/colour/rasterFormat.h"
#include "interp/colour/screenStore.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pagedBuffer.h"
#include "interp/device/rasterDevices.h"
#include "interp/image/imageMarkEntry.h"

namespace {

// The class data: the screen, the next position in the Thresholds order,
// whether anything was read, and the stream's own row buffer (runs are
// copied there, so the screen's data may go at any time).
struct ThresholdStream {
    ScreenRecord* screen;
    std::uint32_t position;
    std::int32_t touched;
    std::uint8_t* buffer;
};

// The class data is reached through classWord0, which screenStreamOpen sets before it returns the
// stream.
ThresholdStream* dataOf(StreamRecord* s) { return reinterpret_cast<ThresholdStream*>(s->classWord0); }

// A fill copies at most one row, so this is the size the stream's buffer needs. The rows of a
// two-square screen differ in length from one square to the other, and the larger side counts.
std::int32_t longestRow(const ScreenRecord* r)
{
    if (r->flags & kScreenTwoSquare)
        return r->twoSquareX > r->twoSquareY ? r->twoSquareX : r->twoSquareY;
    return r->width;
}

// Copies one run of thresholds into the buffer, returns its first byte and leaves the rest to ptr
// and count. An empty screen, or one whose data can't be brought into memory, sets the error flag
// and returns -1 with the position unchanged.
int thresholdStreamFill(StreamRecord* s)
{
    ThresholdStream* t = dataOf(s);
    ScreenRecord* r = t->screen;
    auto fail = [&] {
        s->count = 0;
        s->ptr = s->base;
        s->flags |= kStreamHasError;
        return -1;
    };
    std::uint32_t total = std::uint32_t(thresholdStreamTotal(r));
    if (total == 0)
        return fail();
    // The data may have gone to the disk store since the last run.
    bool resident = false;
    ErrorFrame frame;
    // An error raised by the fetch is caught here and becomes a stream error instead of leaving
    // the fill half done.
    if (frame.protect([&] { resident = screenStoreFetch(r); }))
        resident = false;
    if (!resident)
        return fail();
    std::uint32_t pos = t->position;
    std::int32_t row, col, rowLength;
    if (r->flags & kScreenTwoSquare) {
        // The X square's thresholds come first, then the Y square's, whose rows are numbered on
        // from twoSquareX. With X = 3 and Y = 2, position 10 lies past the first 9, so row = 3 + 1
        // / 2 = 3 and col = 1, which leaves a run of one byte.
        std::uint32_t first = std::uint32_t(r->twoSquareX) * std::uint32_t(r->twoSquareX);
        if (pos < first) {
            rowLength = r->twoSquareX;
            row = std::int32_t(pos / std::uint32_t(rowLength));
            col = std::int32_t(pos % std::uint32_t(rowLength));
        } else {
            rowLength = r->twoSquareY;
            row = r->twoSquareX + std::int32_t((pos - first) / std::uint32_t(rowLength));
            col = std::int32_t((pos - first) % std::uint32_t(rowLength));
        }
    } else {
        rowLength = r->width;
        row = std::int32_t(pos / std::uint32_t(rowLength));
        col = std::int32_t(pos % std::uint32_t(rowLength));
    }
    std::uint8_t* segEnd;
    std::uint8_t* p = screenTileLocate(r, col, row, &segEnd);
    // A run stops at the end of the row or of the contiguous data at p, whichever comes first; the
    // next fill locates the following piece afresh.
    std::int32_t run = rowLength - col;
    if (segEnd - p < run)
        run = std::int32_t(segEnd - p);
    std::memcpy(t->buffer, p, std::size_t(run));
    t->position = pos + std::uint32_t(run);
    if (t->position >= total)
        t->position -= total;
    // From here on thresholdStreamScreen returns null, as bytes have been taken from the stream.
    t->touched = 1;
    s->base = t->buffer;
    s->ptr = t->buffer + 1;
    s->count = run - 1;
    return t->buffer[0];
}

int thresholdStreamClose(StreamRecord* s)
{
    // The class data belongs to the stream record, so the screen reference and the buffer are
    // given back before streamFree.
    ThresholdStream* t = dataOf(s);
    if (t->screen)
        screenRecordRelease(t->screen);
    if (t->buffer)
        memFree(t->buffer);
    streamFree(s);
    return 0;
}

int thresholdStreamSize(StreamRecord* s) { return thresholdStreamTotal(dataOf(s)->screen); }

const StreamClass thresholdStreamClass = {
    thresholdStreamFill,    streamProcUnsupported, streamReadItems,       streamProcUnsupported, streamUngetc,
    streamFlushFile,        thresholdStreamClose,  thresholdStreamSize,   streamProcUnsupported, streamProcUnsupported,
    streamProcUnsupported,  streamProcUnsupported, streamProcUnsupported, "ReadFromThreshStm",
};

bool hooksInstalled = false;

ScreenSet* defaultScreenProvider() { return halftoneDefaultSet(); }

// Adapts a paint model to the levels hook: describe fills the encodings, and just their level
// counts and the base value are passed on.
void modelLevels(PaintModel* model, std::uint32_t levels[4], std::uint32_t* first)
{
    ColourPaintModel* m = colourPaintModel(model);
    ComponentEncoding enc[4];
    std::uint32_t base = 0;
    m->describe(m, enc, &base);
    for (int i = 0; i < 4; ++i)
        levels[i] = enc[i].levels;
    *first = base;
}

} // namespace

std::int32_t thresholdStreamTotal(const ScreenRecord* r)
{
    if (r->flags & kScreenTwoSquare)
        return r->twoSquareX * r->twoSquareX + r->twoSquareY * r->twoSquareY;
    return r->width * r->height;
}

StreamRecord* screenStreamOpen(ScreenRecord* screen)
{
    StreamRecord* s = streamAlloc(&thresholdStreamClass, sizeof(ThresholdStream));
    if (!s)
        raiseLimitCheck();
    auto* t = streamClassData<ThresholdStream>(s);
    t->buffer = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(longestRow(screen))));
    if (!t->buffer) {
        streamFree(s);
        raiseLimitCheck();
    }
    t->screen = screen;
    s->classWord0 = reinterpret_cast<std::intptr_t>(t);
    s->classWord1 = 0;
    s->flags = kStreamReadable;
    s->count = 0;
    s->base = s->ptr = t->buffer;
    // The reference is taken last, once both allocations have succeeded, so the failure paths
    // above have none to give back.
    screenRecordRetain(screen);
    return s;
}

ScreenRecord* thresholdStreamScreen(StreamRecord* s)
{
    // The class is tested before dataOf, which would otherwise read another class's words as a
    // ThresholdStream. The screen comes back without a further reference, so a caller that keeps
    // it beyond the stream's life must retain it.
    if (!s || s->streamClass != &thresholdStreamClass || dataOf(s)->touched)
        return nullptr;
    return dataOf(s)->screen;
}

void defaultScreenInit()
{
    pagedBufferBudgetSet(32768);
    // A new interpreter memory: the tables are made again in it.
    markModuleReset();
    // Image rendering: its scratch state forgotten and its mark slot set.
    imageRenderingInit();
    rasterDevicesReset();
    deviceProcsBaseInit();
    deviceProcsDeriveInit();
    glyphDeviceProcsInit();
    forwardingDeviceProcsInit();
    // The default screen set is built when first asked for, once the screen
    // store has started with the halftone package.
    defaultScreenSetProc(defaultScreenProvider);
    colourToRgbBytesSet(colourToRgbBytes);
    paintModelLevelsSet(modelLevels);
    hooksInstalled = true;
}

bool markHooksInstalled() { return hooksInstalled; }
