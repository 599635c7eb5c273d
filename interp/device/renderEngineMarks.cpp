/*
 * Translates trapezoids, run tables, mask lists and images into command words for a drawing
 * engine. One static state mirrors what the engine was last told (destination, gray, halftone
 * tile, phase, lookup table), so most settings are sent again only when they change.
 * engineMarkBegin comes first and records target, tile and phase; each mark procedure then sets
 * its mode flag and calls engineMarkPosition, which sends what is pending before the fill commands
 * follow. Screen tiles live in a ring of tile memory with the oldest evicted first. Images run a
 * software copy of the engine's DDA, which cuts spans to the stored samples and supplies their
 * start values.
 */
#include "interp/device/renderEngineMarks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "interp/colour/paintModels.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenStore.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/memory/reservedRegion.h"
#include "interp/device/displayListItems.h"
#include "interp/device/renderMemory.h"
#include "interp/device/runStream.h"

namespace {

// A screen tile in the engine's tile memory: every row is followed by zero
// padding to a whole word and a word linking to the tile-memory offset of
// the row it continues in.
struct TileEntry {
    // Null once the screen is forgotten or the entry evicted. A forgotten entry stays on the
    // in-use list, because its rows still occupy tile memory until eviction reaches it.
    ScreenRecord* screen;
    std::int16_t height;
    std::int32_t replicatedWidth;
    std::int32_t shift;
    std::int16_t mainRows;
    std::int32_t mainWidth;
    // Offsets are taken modulo the tile memory size, so a tile may begin near the end and continue
    // at the start. A pitch counts the row, its padding and its link word.
    std::uint32_t mainOffset;
    std::int32_t mainPitch;
    std::int16_t secondRows;
    std::int32_t secondWidth;
    std::uint32_t secondOffset;
    std::int32_t secondPitch;
    TileEntry* next;
};

// Running out of entries evicts the oldest tile even when tile memory still has room.
constexpr int kTileEntries = 20;

struct MarkState {
    PaintDescriptor* descriptor = nullptr;
    std::uint32_t* plane = nullptr;
    std::int32_t stride = 0;
    // Starts true so that the first engineMarkPosition sends a destination whatever the target is.
    bool destinationChanged = true;
    std::uint32_t gray = kEngineGrayNone;
    std::int32_t originX = 0, originY = 0;
    std::int32_t phaseX = 0, phaseY = 0;
    bool phaseChanged = false;
    bool maskMode = false;
    bool imageMode = false;
    // The image being drawn: its mask and polarity bytes, and the table id
    // of the transfer table the engine holds (-1 none).
    std::uint8_t imageMask = 0, imagePolarity = 0;
    std::int32_t tableId = -1;
    TileEntry* tile = nullptr;
    // Tile memory: the cursor where the next tile goes and the bytes that
    // tiles hold; entries in use newest first, and the free ones.
    std::uint32_t tileCursor = 0;
    // Counts forgotten tiles too, and goes down only in tileCacheEvict; tileMemoryAlloc compares
    // it with the memory size to decide what must go.
    std::int32_t tileBytes = 0;
    TileEntry* inUse = nullptr;
    TileEntry* free = nullptr;
    TileEntry entries[kTileEntries]{};
};

MarkState state;

void tileEntriesReset()
{
    state.inUse = nullptr;
    state.free = nullptr;
    // Linking from the last entry to the first leaves entries[0] at the head of the free list.
    for (int i = kTileEntries - 1; i >= 0; --i) {
        state.entries[i] = TileEntry{};
        state.entries[i].next = state.free;
        state.free = &state.entries[i];
    }
}

// Both halves are cut to 16 bits in two's complement, so the sign of one cannot spill into the
// other: pack(-1, 2) is 0xFFFF0002.
std::uint32_t pack(std::int32_t high, std::int32_t low)
{
    return (std::uint32_t(std::uint16_t(high)) << 16) | std::uint16_t(low);
}

void ensureOpen()
{
    // The cursor call opens a block of a sixteenth when none is open.
    engineCursor();
}

} // namespace

// Has to run before the first tile is selected: a plain MarkState has an empty free list, and
// tileEntryGet would then try to evict from an in-use list that is empty as well.
void engineMarksReset()
{
    state = MarkState{};
    tileEntriesReset();
}

void engineMarkTarget(PaintDescriptor* descriptor, std::uint32_t* plane, std::int32_t stride, std::uint32_t gray)
{
    ensureOpen();
    // A new target is only noted here, because the command that sends it also needs the page
    // origin, which engineMarkPosition supplies. The gray below depends on nothing else and goes
    // out at once.
    if (descriptor != state.descriptor || plane != state.plane || stride != state.stride) {
        state.descriptor = descriptor;
        state.plane = plane;
        state.stride = stride;
        state.destinationChanged = true;
    }
    if (gray != state.gray) {
        state.gray = gray;
        engineCommand({0x06000000u | (gray & 0xFFFF)});
    }
}

void engineMaskMode(bool on) { state.maskMode = on; }

namespace {

// A moved by the fewest whole steps of R into -32768..32767, when some
// value is there.
bool intoShortRange(std::int64_t a, std::int64_t r, std::int32_t* out)
{
    // The number of steps is rounded up. With r = 100, 40000 lies 7233 too high, takes (7233 + 99)
    // / 100 = 73 steps and becomes 32700. An r wider than the 16-bit range can jump right over it,
    // which the test below catches.
    if (a > 32767)
        a -= r * ((a - 32767 + r - 1) / r);
    else if (a < -32768)
        a += r * ((-32768 - a + r - 1) / r);
    if (a < -32768 || a > 32767)
        return false;
    *out = std::int32_t(a);
    return true;
}

// The halftone phase command: where the current tile's origin lies relative
// to the destination, in the 16-bit range the engine takes.
void phaseSend(std::int32_t ox, std::int32_t oy, std::int32_t y, std::int32_t x)
{
    const TileEntry* t = state.tile;
    std::int64_t H = t->height, R = t->replicatedWidth, S = t->shift;
    // k is the tile row that holds the device row, and b below is where that tile row starts
    // relative to the destination. With H = 16, phaseY = 0, oy = 0 and y = 40, k is 2 and b is 32.
    // The origin a of that tile row includes the sideways shift that k rows have gathered.
    std::int64_t k = (std::int64_t(y) + oy - state.phaseY) / H;
    std::int64_t a = screenRowShift(std::int32_t(k), std::int32_t(S), std::int32_t(R)) + std::int64_t(state.phaseX) - ox;
    std::int64_t b = state.phaseY + H * k - oy;
    // Moving b by one tile height has to move a by the shift S as well; otherwise the pair would
    // no longer name a corner of the tile pattern.
    if (b < -32768) {
        a += S;
        b += H;
    } else if (b > 32767) {
        a -= S;
        b -= H;
    }
    if (b < -32768 || b > 32767)
        CantHappenForExport(0xF1001B20u);
    // The pattern repeats every R columns, so whole steps of R change nothing but the size of the
    // number. The division truncates toward zero, which leaves a less than R away from x.
    a += R * ((x - a) / R);
    std::int32_t A = 0;
    std::int64_t a0 = a, b0 = b;
    std::int64_t step = 1;
    // When steps of R alone cannot bring a into 16 bits, neighbouring tile rows are tried, each
    // changing a by S and b by H. The search goes down until b would pass 32767, then returns to
    // the starting pair and goes up; leaving the range at the top means no corner can be
    // expressed.
    while (!intoShortRange(a, R, &A)) {
        if (step > 0 && b + H > 32767) {
            step = -1;
            a = a0;
            b = b0;
        }
        a += step * S;
        b += step * H;
        if (b < -32768)
            CantHappenForExport(0xF1001B21u);
    }
    engineCommand({0x05000000u, pack(A, std::int32_t(b))});
}

} // namespace

// Must follow the choice of mask or image mode and precede the fills. y and x matter only to the
// phase, which is worked out near the first mark. A new origin invalidates both destination and
// phase, since both are sent relative to it.
void engineMarkPosition(std::int32_t ox, std::int32_t oy, std::int32_t y, std::int32_t x)
{
    if (ox != state.originX || oy != state.originY) {
        state.originX = ox;
        state.originY = oy;
        state.destinationChanged = true;
        state.phaseChanged = true;
    }
    if (state.destinationChanged) {
        // The address already includes oy rows, while ox travels as a word of its own.
        const auto* row = reinterpret_cast<const std::uint8_t*>(state.plane) + std::intptr_t(state.stride) * oy;
        engineCommand({0x03000000u, std::uint32_t(state.stride), engineBusAddress(row), std::uint32_t(ox)});
        state.destinationChanged = false;
    }
    // Without a tile the phase stays pending, because phaseSend needs the tile's height, width and
    // shift; the flag is kept until a later call finds one.
    if (state.phaseChanged && state.tile) {
        phaseSend(ox, oy, y, x);
        state.phaseChanged = false;
    }
    std::uint32_t config = renderMemoryConfig();
    // Two configuration bits are chosen by the kind of mark: bits 18 and 19 for images, 16 and 17
    // for masks, zero otherwise. They land in mode bits 10 and 11, the 0xC00 mask, and image mode
    // wins when both flags are set.
    std::uint32_t bits = state.imageMode ? (config >> 18) & 3 : state.maskMode ? (config >> 16) & 3 : 0;
    renderMemoryModeBits(0xC00, bits << 10);
    engineModeSend();
}

// ---- Screen tiles ----------------------------------------------------------------------------

namespace {

void tileCacheEvict()
{
    TileEntry** p = &state.inUse;
    if (!*p)
        CantHappenForExport(0xF1001B22u);
    // New entries are put at the head, so the last one is the oldest. Tile memory is handed out in
    // the same circular order, which makes the oldest tile's rows the ones the cursor meets next.
    while ((*p)->next)
        p = &(*p)->next;
    TileEntry* oldest = *p;
    *p = nullptr;
    state.tileBytes -= oldest->mainRows * oldest->mainPitch + oldest->secondRows * oldest->secondPitch;
    // Dropping the selection makes the next engineMarkBegin with a screen select a tile again
    // instead of relying on rows about to be overwritten.
    if (state.tile == oldest)
        state.tile = nullptr;
    oldest->screen = nullptr;
    oldest->next = state.free;
    state.free = oldest;
    // Lists already handed over may still read the evicted rows: let the
    // engine finish them before the memory is written again.
    engineFlushWait();
    commandBlockOpen(renderMemoryView().ringSize >> 2);
}

// Puts the entry at the head of the in-use list before it has been filled, so evictions during its
// own upload start with the older tiles at the tail.
TileEntry* tileEntryGet()
{
    if (!state.free)
        tileCacheEvict();
    TileEntry* e = state.free;
    state.free = e->next;
    e->next = state.inUse;
    state.inUse = e;
    return e;
}

std::uint32_t tileMemoryAlloc(std::int32_t n)
{
    std::int32_t size = renderMemoryTileSize();
    state.tileBytes += n;
    // Stops before it reaches the tile being loaded: that one is at the head of the list, and
    // tileUpload has already checked that its bytes alone fit.
    while (state.tileBytes > size)
        tileCacheEvict();
    std::uint32_t at = state.tileCursor;
    // The mask works as a modulo only because the size is a power of two. With 4096 bytes, a
    // cursor at 4000 and a tile of 200 bytes, the next cursor is 4200 & 4095 = 104.
    state.tileCursor = (state.tileCursor + std::uint32_t(n)) & std::uint32_t(size - 1);
    return at;
}

// Rounds the row up to a whole word and adds the link word: widths 5 and 8 both give 12.
std::int32_t pitchOf(std::int32_t width) { return ((width + 3) & ~3) + 4; }

void tileUpload(ScreenRecord* screen, TileEntry* e)
{
    // The samples have to be in memory before the layout is used, since rows are copied straight
    // from screen->data below. A screen that cannot be fetched ends in a limitcheck.
    if (!screenStoreFetch(screen) || !screen->data)
        raiseLimitCheck();
    ReplicaLayout l;
    replicaLayoutCompute(screen, &l);
    std::int32_t N = renderMemoryTileSize();
    e->height = screen->height;
    e->replicatedWidth = screen->replicatedWidth;
    e->shift = screen->rowShift;
    e->mainRows = l.mainRows;
    e->mainWidth = l.mainWidth;
    e->mainPitch = pitchOf(l.mainWidth);
    e->secondRows = l.secondRows;
    e->secondWidth = l.secondWidth;
    // A pitch of zero stands for a tile without a second part: it adds nothing to the total, and
    // the loop over second rows is skipped.
    e->secondPitch = l.secondRows && l.secondWidth ? pitchOf(l.secondWidth) : 0;
    std::int32_t total = e->mainRows * e->mainPitch + e->secondRows * e->secondPitch;
    if (total > N)
        CantHappenForExport(0xF1001B23u);
    e->mainOffset = tileMemoryAlloc(total);
    e->secondOffset = (e->mainOffset + std::uint32_t(e->mainRows * e->mainPitch)) & std::uint32_t(N - 1);
    e->screen = screen;

    // Two configuration bits give the byte order of the link words: 0 stores them as they are, 1
    // swaps their bytes. The sample rows are copied unchanged in either case.
    std::uint32_t order = (renderMemoryConfig() >> 20) & 3;
    if (order > 1)
        CantHappenForExport(0xF1001B24u);
    std::uint8_t* data = screen->data;
    std::uint8_t* secondStart = data + l.secondOffset;
    // Finds where the engine goes on after the end of a row. Without a row shift the row simply
    // repeats, so it links to itself. Otherwise screenTileWrap gives the continuation as a pointer
    // into the screen's data; dividing by the source stride gives a row number, and multiplying by
    // the pitch gives its place in tile memory. A continuation three main strides into the data
    // becomes mainOffset + 3 * mainPitch.
    auto linkOf = [&](bool second, std::int32_t j, std::uint8_t* rowEnd) -> std::uint32_t {
        if (screen->rowShift == 0)
            return (second ? e->secondOffset + std::uint32_t(j * e->secondPitch)
                           : e->mainOffset + std::uint32_t(j * e->mainPitch)) &
                   std::uint32_t(N - 1);
        std::uint8_t* end = rowEnd;
        std::uint8_t* next = screenTileWrap(screen, rowEnd, &end);
        std::uint32_t link;
        if (!l.secondOffset || next < secondStart)
            link = e->mainOffset + std::uint32_t((next - data) / l.mainStride) * std::uint32_t(e->mainPitch);
        else
            link = e->secondOffset +
                   std::uint32_t((next - secondStart) / l.secondStride) * std::uint32_t(e->secondPitch);
        return link & std::uint32_t(N - 1);
    };

    // The grant may be smaller than the tile, so rows are gathered piece by piece; at and
    // remaining carry the tile-memory position and the outstanding bytes from one piece to the
    // next.
    std::int32_t remaining = total, granted = 0;
    std::uint32_t at = e->mainOffset;
    auto* piece = static_cast<std::uint8_t*>(engineDataAlloc(remaining, &granted));
    std::uint8_t* w = piece;
    auto load = [&] {
        std::int32_t n = std::int32_t(w - piece);
        // Nothing has been gathered when the very first grant is too small for one row; the load
        // is then skipped and new space requested.
        if (n > 0)
            engineMemoryLoad(at, piece, n);
        at = (at + std::uint32_t(n)) & std::uint32_t(N - 1);
        remaining -= n;
    };
    auto row = [&](bool second, std::int32_t j) {
        std::int32_t width = second ? e->secondWidth : e->mainWidth;
        std::int32_t pitch = second ? e->secondPitch : e->mainPitch;
        std::uint8_t* src = second ? secondStart + std::ptrdiff_t(j) * l.secondStride
                                   : data + std::ptrdiff_t(j) * l.mainStride;
        // A row is not split between pieces: what has been gathered is loaded first, then space
        // for the remaining bytes is requested.
        if (w + pitch > piece + granted) {
            load();
            piece = static_cast<std::uint8_t*>(engineDataAlloc(remaining, &granted));
            w = piece;
            if (granted < pitch)
                CantHappenForExport(0xF1001B25u);
        }
        std::memcpy(w, src, std::size_t(width));
        // Clears the 0 to 3 bytes between the samples and the link word, so no leftover buffer
        // contents reach tile memory.
        std::memset(w + width, 0, std::size_t(pitch - 4 - width));
        std::uint32_t link = linkOf(second, j, src + width);
        if (order == 1)
            link = __builtin_bswap32(link);
        std::memcpy(w + pitch - 4, &link, 4);
        w += pitch;
    };
    for (std::int32_t j = 0; j < e->mainRows; ++j)
        row(false, j);
    if (e->secondPitch)
        for (std::int32_t j = 0; j < e->secondRows; ++j)
            row(true, j);
    // Sends the last piece, which no further row has pushed out.
    load();
}

void tileSelect(ScreenRecord* screen)
{
    TileEntry* e = state.inUse;
    // Tiles are found by the screen's address alone. That is why engineScreenForget must clear the
    // pointer when a screen goes away: another screen at the same address would otherwise match
    // the old rows.
    while (e && e->screen != screen)
        e = e->next;
    if (!e) {
        e = tileEntryGet();
        tileUpload(screen, e);
    }
    engineCommand({0x04000000u | std::uint16_t(e->height), std::uint32_t(e->replicatedWidth),
                   std::uint32_t(e->shift), pack(e->mainRows, e->secondRows), std::uint32_t(e->mainWidth),
                   e->mainOffset, std::uint32_t(e->secondWidth), e->secondOffset, std::uint32_t(e->mainPitch),
                   std::uint32_t(e->secondPitch)});
    state.tile = e;
}

} // namespace

void engineScreenForget(ScreenSet* set, void*)
{
    if (!set || !set->screens)
        return;
    const ScreenRecord* before = nullptr;
    for (std::int32_t i = 0; i < std::min(set->count, 5); ++i) {
        ScreenRecord* screen = set->screens[i];
        // Neighbouring slots may share one screen, so a repeat of the slot before is skipped. A
        // repeat further on does no harm, as its entry has already been cleared.
        if (!screen || screen == before)
            continue;
        before = screen;
        for (TileEntry* e = state.inUse; e; e = e->next)
            if (e->screen == screen) {
                e->screen = nullptr;
                if (state.tile == e)
                    state.tile = nullptr;
                break;
            }
    }
}

// The form byte depends on the current mode flags, so these must be set before a fill is built and
// stay set until the last one. A plain mark of kind k gives (k << 24) | 0x100000.
std::uint32_t fillOpcode(std::uint32_t kind)
{
    std::uint32_t form = 0x10;
    if (state.imageMode)
        form = state.imageMask ? 0x1C : 0x1E + (state.imagePolarity ? 1 : 0);
    else if (state.maskMode)
        form = 0x18;
    return (kind << 24) | (form << 16);
}

void engineTrapezoids(const Trapezoid* traps, std::int32_t count, MarkParams* params)
{
    if (count <= 0)
        return;
    engineMarkPosition(params->originX, params->originY, traps[0].y0, traps[0].left.first);
    for (std::int32_t i = 0; i < count; ++i) {
        Trapezoid t = traps[i];
        bool leftVertical = t.left.first == t.left.last;
        bool rightVertical = t.right.first == t.right.last;
        std::int32_t rows = t.y1 - t.y0;
        // A single row needs only its first columns, and upright edges have the same columns on
        // each row, so both cases fit the short rectangle command.
        if (rows == 1 || (leftVertical && rightVertical)) {
            engineCommand({fillOpcode(kEngineFillRect), pack(t.y0, t.y1), pack(t.left.first, t.right.first)});
        } else if (rows == 2) {
            // With two rows the first columns belong to the upper row and the last columns to the
            // lower one, so no slope is needed. The starting row travels in the low half of the
            // opcode word.
            engineCommand({fillOpcode(kEngineFillTwoRows) | std::uint16_t(t.y0), pack(t.left.first, t.right.first),
                           pack(t.left.last, t.right.last)});
        } else {
            auto* writable = const_cast<Trapezoid*>(&traps[i]);
            for (TrapEdge* e : {&writable->left, &writable->right})
                if (e->first == e->last) {
                    // The trapezoid command carries a 16.16 start and a slope for both edges, so
                    // an upright edge gets them from its column: column 3 becomes 0x00030000 with
                    // slope 0. Shifting as unsigned keeps negative columns well defined.
                    e->x = std::int32_t(std::uint32_t(e->first) << 16);
                    e->slope = 0;
                }
            t = *writable;
            engineCommand({fillOpcode(kEngineFillTrap), pack(t.y0, t.y1), pack(t.left.first, t.right.first),
                           std::uint32_t(t.left.x), std::uint32_t(t.left.slope), std::uint32_t(t.right.x),
                           std::uint32_t(t.right.slope), pack(t.left.last, t.right.last)});
        }
    }
}

// Writes one command for as many rows as the block holds: two header words, then for each row its
// run count and one word per run. The command pointer stays on the first header word, so that the
// end row can be corrected if the table has to be split.
void engineRunTable(const RunTable* table, MarkParams* params)
{
    const std::int16_t* row = table->data;
    engineMarkPosition(params->originX, params->originY, table->box.y0, table->box.x0);
    std::uint32_t* command = nullptr;
    for (std::int32_t y = table->box.y0; y < table->box.y1; ++y) {
        std::int32_t runs = *row;
        std::int32_t need = 1 + runs + (command ? 0 : 2);
        // The header was written with the table's last row as its end, so cutting the command
        // short means replacing the low half of its second word with y. The same row then opens a
        // new command in the next block, and need grows by the two header words.
        if (command && engineWordsLeft() < need) {
            // The command so far ends at this row; a new block goes on.
            command[1] = pack(std::int16_t(command[1] >> 16), std::int16_t(y));
            commandBlockNext();
            command = nullptr;
            need += 2;
        }
        if (!command) {
            command = engineCursor();
            engineWord(fillOpcode(kEngineFillRuns));
            engineWord(pack(std::int16_t(y), table->box.y1));
        }
        engineWord(std::uint32_t(runs));
        for (std::int32_t k = 0; k < runs; ++k)
            engineWord(pack(row[1 + 2 * k], row[2 + 2 * k]));
        // A row takes one count and two column values per run, so a row with three runs is seven
        // values long and an empty row just one.
        row += 1 + 2 * runs;
    }
    if (engineWordsLeft() <= 0)
        commandBlockNext();
}

namespace {

// Mask rows are padded to whole 32-bit words: a width of 33 gives 8 bytes.
std::int32_t maskRowBytes(const MaskBitmap* mask) { return 4 * ((mask->width + 31) / 32); }

// The rows of a mask as the engine reads them: plain rows, or a run stream
// (the mark cache's size word, when not -1, gives its length).
const std::uint8_t* maskRows(const MaskBitmap* mask, std::int32_t* streamSize)
{
    // For a mark cache bitmap the returned pointer is already past the size word. Callers test the
    // size against -1 to tell plain rows from a stream.
    const auto* data = reinterpret_cast<const std::uint8_t*>(mask->data);
    *streamSize = -1;
    if (mask->kind & kMaskMarkCache) {
        std::memcpy(streamSize, data, 4);
        data += 4;
    }
    return data;
}

void maskBlits(const MaskItem* items, std::int32_t count, const std::int16_t* rowClip)
{
    for (std::int32_t i = 0; i < count; ++i) {
        const MaskItem& m = items[i];
        if (!m.mask || m.mask->width == 0)
            continue;
        std::int32_t y0 = m.y, y1 = m.y + m.mask->height;
        // Only rows are cut here; the full width of each mask is sent. A caller with a column
        // limit has to check first that the mask lies inside it.
        if (rowClip) {
            y0 = std::max<std::int32_t>(y0, rowClip[0]);
            y1 = std::min<std::int32_t>(y1, rowClip[1]);
        }
        if (y0 >= y1)
            continue;
        std::int32_t skip = y0 - m.y;
        std::int32_t rowBytes = maskRowBytes(m.mask);
        std::int32_t size;
        const std::uint8_t* data = maskRows(m.mask, &size);
        if (size != -1) {
            // A run stream: its group of 16 rows starts with an explicit
            // row, which the engine decodes from there.
            std::int32_t entry = 4 + 2 * (skip / 16);
            std::uint16_t distance;
            // The distance counts from the table entry itself. For skip = 37 the group is 2, so
            // the entry is at byte 4 + 2 * 2 = 8, and the remaining 37 % 16 = 5 rows go to the
            // engine in the low bits of the command.
            std::memcpy(&distance, data + entry, 2);
            const std::uint8_t* opcode = data + entry + distance;
            if ((*opcode & 3) != 3)
                CantHappenForExport(0xF1001B10u);
            engineCommand({0x14100000u | std::uint32_t(skip % 16), engineBusAddress(opcode),
                           pack(std::int16_t(y0), std::int16_t(y1)),
                           pack(std::int16_t(m.x), std::int16_t(m.x + m.mask->width))});
            continue;
        }
        // Plain rows have a fixed length, so the address simply moves ahead by the skipped rows
        // and the engine begins at the first visible one.
        engineCommand({0x14180000u | std::uint32_t(rowBytes), engineBusAddress(data + skip * rowBytes),
                       pack(std::int16_t(y0), std::int16_t(y1)),
                       pack(std::int16_t(m.x), std::int16_t(m.x + m.mask->width))});
    }
}

// The rows of one mask through a clip shape: each row's mask is loaded and
// each span of the shape on that row filled through it.  spans(j, visit)
// calls visit(w, u) for every span of the shape on row j.
template <typename Spans>
void maskThroughShape(const MaskItem& m, std::int32_t clipY0, std::int32_t clipY1, Spans&& spans)
{
    const MaskBitmap* mask = m.mask;
    if (!mask || mask->width == 0)
        return;
    std::int32_t first = std::max(m.y, clipY0), last = std::min(m.y + std::int32_t(mask->height), clipY1);
    if (first >= last)
        return;
    std::int32_t rowBytes = maskRowBytes(mask);
    std::int32_t size;
    const std::uint8_t* data = maskRows(mask, &size);
    RunStreamDecoder decoder{};
    bool stream = size != -1;
    std::uint8_t* room = nullptr;
    std::int32_t roomLeft = 0;
    // Decoding starts at the first visible row, so each runStreamNext in the loop yields the row
    // for j; a row left undecoded would put the rest out of step.
    if (stream && !runStreamBegin(&decoder, data, size, first - m.y))
        return;
    std::int32_t mx = m.x, mx1 = m.x + mask->width;
    for (std::int32_t j = first; j < last; ++j) {
        const std::uint8_t* row;
        if (stream) {
            const std::uint32_t* decoded = runStreamNext(&decoder);
            if (!decoded)
                return;
            // Space is requested for all the rows still to come, but a smaller grant will do: it
            // is used up row by row and then renewed. Only a grant too small for a single row is
            // fatal.
            if (roomLeft < rowBytes) {
                room = static_cast<std::uint8_t*>(engineDataAlloc((last - j) * rowBytes, &roomLeft));
                if (roomLeft < rowBytes)
                    CantHappenForExport(0xF1001B11u);
            }
            // The decoded row is copied because the engine reads it by bus address, possibly after
            // the decoder has moved on to the next row.
            std::memcpy(room, decoded, std::size_t(rowBytes));
            row = room;
            room += rowBytes;
            roomLeft -= rowBytes;
        } else {
            row = data + std::ptrdiff_t(j - m.y) * rowBytes;
        }
        spans(j, [&](std::int32_t w, std::int32_t u) {
            // The shape may reach beyond the mask on either side, so its span is first cut to the
            // mask's columns; an empty remainder sends nothing.
            w = std::max(w, mx);
            u = std::min(u, mx1);
            if (w >= u)
                return;
            std::uint32_t n = std::uint32_t(4 * ((u - (mx + ((w - mx) & ~31)) + 31) / 32));
            engineCommand({0x09000000u | n, pack(j, j + 1), pack(mx, mx1), engineBusAddress(row)});
            engineCommand({fillOpcode(kEngineFillRect), pack(j, j + 1), pack(w, u)});
        });
    }
}

} // namespace

void engineMaskList(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip)
{
    if (count <= 0)
        return;
    // Mask mode has to be on before the position call, which derives the engine's mode bits from
    // it, and off again afterwards so that later fills get the plain form.
    engineMaskMode(true);
    std::int32_t firstRow = items[0].y;
    if (rowClip)
        firstRow = std::max<std::int32_t>(firstRow, rowClip[0]);
    engineMarkPosition(params->originX, params->originY, firstRow, items[0].x);
    maskBlits(items, count, rowClip);
    engineMaskMode(false);
}

void engineMaskListClipped(const Trapezoid* clipTrap, const RunTable* clipRuns, const MaskItem* items,
                           std::int32_t count, MarkParams* params)
{
    engineMaskMode(true);
    std::int32_t y0, y1, x0, x1;
    if (clipTrap) {
        y0 = clipTrap->y0;
        y1 = clipTrap->y1;
        // x0 and x1 bound the columns that lie inside the trapezoid on all its rows. Edges running
        // from 10 to 14 and from 50 to 46 give 14 and 46, so a mask within [14, 46) cannot touch a
        // slanted side.
        x0 = std::max(clipTrap->left.first, clipTrap->left.last);
        x1 = std::min(clipTrap->right.first, clipTrap->right.last);
    } else {
        y0 = clipRuns->box.y0;
        y1 = clipRuns->box.y1;
        x0 = clipRuns->box.x0;
        x1 = clipRuns->box.x1;
    }
    engineMarkPosition(params->originX, params->originY, y0, x0);
    const std::int16_t rowClip[2] = {std::int16_t(y0), std::int16_t(y1)};
    for (std::int32_t i = 0; i < count; ++i) {
        const MaskItem& m = items[i];
        // A mask within the inner columns needs only its rows cut and can go out as one blit.
        // Others are taken row by row, with the trapezoid's edges or the table's runs as spans.
        if (clipTrap && m.mask && m.x >= x0 && m.x + m.mask->width <= x1) {
            maskBlits(&m, 1, rowClip);
        } else if (clipTrap) {
            std::int32_t n = clipTrap->y1 - clipTrap->y0;
            maskThroughShape(m, y0, y1, [&](std::int32_t j, auto&& visit) {
                std::int32_t k = j - clipTrap->y0;
                visit(trapEdgeXAt(clipTrap->left, k, n), trapEdgeXAt(clipTrap->right, k, n));
            });
        } else {
            maskThroughShape(m, y0, y1, [&](std::int32_t j, auto&& visit) {
                const std::int16_t* row = runTableRow(clipRuns, j);
                std::int32_t runs = *row++;
                for (std::int32_t r = 0; r < runs; ++r, row += 2)
                    visit(row[0], row[1]);
            });
        }
    }
    engineMaskMode(false);
}

// Answers whether commands may be started now. Without an active engine, or with a block already
// open, there is nothing to check. Otherwise blocks are retired without waiting until none is left
// to retire, and the ring's free space is compared with n plus a margin of 32, or with a quarter
// of the ring when n is 0.
int engineRoomCheck(PaintDescriptor*, std::int32_t n)
{
    if (!renderMemoryActive() || renderMemoryView().open)
        return 1;
    while (commandBlockRetire(0)) {
    }
    std::int32_t want = n == 0 ? renderMemoryView().ringSize / 4 : n + 32;
    return commandRingSpace() >= want;
}

int engineFinishFor(PaintDescriptor* descriptor, int wait)
{
    if (!renderMemoryActive())
        return 1;
    // engineState goes from 0 (nothing handed over) to 1 (block closed, still pending) to 2
    // (done), and back to 0 on success. If a call without waiting returns 0, the state stays at 1,
    // so the next call resumes retiring blocks without closing another.
    if (descriptor->engineState == 0) {
        commandBlockClose(descriptor);
        descriptor->engineState = 1;
    }
    while (descriptor->engineState != 2)
        if (!commandBlockRetire(wait))
            return 0;
    descriptor->engineState = 0;
    return 1;
}

// ---- Mark begin --------------------------------------------------------------------------------

namespace {

const markOpTable EngineTable{engineMaskList, engineTrapezoids, engineRunTable, engineMaskListClipped,
                              engineImageRender};

} // namespace

const markOpTable* engineMarkTable() { return &EngineTable; }

int engineMarkBegin(MarkParams* params, MarkParams*, DeviceImageRecord*, void*)
{
    params->table = &EngineTable;
    ensureOpen();
    PaintDescriptor* d = params->descriptor;
    std::int32_t index = params->separation;
    // Separations count from 1 and planes from 0. With four planes, separation 4 takes plane 3,
    // while 0 or 5 falls back to plane 0.
    std::int32_t plane = index >= 1 && index <= d->planeCount ? index - 1 : 0;
    engineMarkTarget(d, d->planes ? d->planes[plane] : nullptr, d->stride, params->colour->value[3]);
    // The engine counts gray levels the way the raster's paint model does.
    if (d->conversion && d->model) {
        ColourPaintModel* model = colourPaintModel(d->model);
        ComponentEncoding encodings[4];
        // describe may change the encodings, so it gets a copy and the shared paint model stays as
        // it is. Only the sign of the fourth multiplier is used, and it sets mode bit 0.
        std::memcpy(encodings, model->encodings, sizeof encodings);
        std::uint32_t base = 0;
        if (model->describe)
            model->describe(model, encodings, &base);
        renderMemoryModeBits(1, std::int32_t(encodings[3].multiplier) < 0 ? 1 : 0);
        engineModeSend();
    }
    const MarkColour* colour = params->colour;
    if (ScreenSet* set = colour->screens; set && set->screens && set->count > 0) {
        // The separation is clamped to the screens that exist, and to slot 4 at most: separation 3
        // with a single screen uses slot 0.
        std::int32_t slot = std::min(std::max(index, 0), std::min(set->count - 1, 4));
        ScreenRecord* screen = set->screens[slot];
        if (!state.tile || (screen && screen != state.tile->screen)) {
            if (screen) {
                tileSelect(screen);
                // The phase is computed from the tile's own height, width and shift, so a new tile
                // needs it sent again even if the phase values are unchanged.
                state.phaseChanged = true;
            }
        }
    }
    if (colour->phaseX != state.phaseX || colour->phaseY != state.phaseY) {
        state.phaseX = colour->phaseX;
        state.phaseY = colour->phaseY;
        state.phaseChanged = true;
    }
    return 1;
}

// ---- Images --------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kImageColumnStep = 0x8000; // source columns follow device x
constexpr std::uint32_t kImageRowStep = 0x4000;    // source rows follow device x
constexpr std::uint32_t kImageOneBit = 0x2000;
constexpr std::uint32_t kImageLookup = 0x200;
constexpr std::uint16_t kSamplesInverted = 0x200; // the source's samples are amounts of colorant
// Keeps steps and crosses within a signed 16.16 number: 32700 * 65536 is 2143027200, just below
// the limit of 2147483647.
constexpr double kStepLimit = 32700;

// The image the engine steps: its samples, their stored ranges, the
// device-to-source matrix and the DDA the engine runs, kept here to clip
// spans and start them at the right sample.
struct EngineImage {
    // The item and source are borrowed from the caller for the length of one engineImageRender
    // call; only copy is owned here, and it is freed when that call ends.
    const ImageMarkItem* item;
    const ImageSampleSource* source;
    double m[6];
    std::uint32_t flags;
    std::int32_t xStep, yStep, xCross, yCross; // 16.16
    std::int32_t columnLimit, rowLimit;
    bool direct;
    std::int32_t originX, originY;           // device origin of the page
    const std::uint8_t* samples;
    std::uint8_t* copy;                      // a copy of the samples the engine can read, or none
    std::int32_t firstColumn, columns, firstRow, rows;
    // The DDA position and the device point it belongs to.
    std::int32_t column, row, xError, yError;
    std::int32_t atX, atY;
};

EngineImage image;

std::int32_t fixed(double v) { return std::int32_t(std::llround(v * 65536.0)); }

// Step and cross of one axis from the matrix entries along device x (a)
// and device y (b): aligned when a can carry the step.
bool axisSteps(double a, double b, std::int32_t* step, std::int32_t* cross, std::int32_t* limit)
{
    // a is the source distance per device column, so 1 / a is the number of columns per sample and
    // b / a the sideways drift per row. With a = 0.5 and b = 0.25 the step is 2.0 and the cross
    // 0.5. The limit is floor(0.5 * 32700) - 1 = 16349 samples, which keeps a span below 32700
    // columns.
    if (a != 0 && std::fabs(1 / a) <= kStepLimit && std::fabs(b / a) <= kStepLimit) {
        *step = fixed(1 / a);
        *cross = fixed(b / a);
        *limit = std::max(std::int32_t(std::floor(std::fabs(a) * kStepLimit)) - 1, 0);
        // A very small step can round to zero. It is forced to one unit, because normalise moves
        // the error by the step and would not end with zero.
        if (*step == 0)
            *step = a > 0 ? 1 : -1;
        return true;
    }
    // Here the source coordinate is driven by the device row: the step is rows per sample, and a
    // cross of 1.0 takes one row off the error for each row moved. If b is zero as well, the
    // longest step stands in.
    double s = b != 0 ? 1 / b : kStepLimit;
    s = std::copysign(std::min(std::fabs(s), kStepLimit), s);
    *step = fixed(s);
    if (*step == 0)
        *step = s >= 0 ? 1 : -1;
    *cross = 0x10000;
    *limit = 0;
    return false;
}

} // namespace

void imageLevelTable(const ImageMarkItem* item, std::uint8_t* out, std::int32_t n)
{
    const ImageSampleSource* s = item->source;
    double d0 = s->decode ? s->decode[0] : 0, d1 = s->decode ? s->decode[1] : 1;
    double base = 255 * d0, range = d1 - d0;
    // For two levels j is 0 or 1 and must span the whole range; for 256 levels j is already on the
    // 0 to 255 scale. A decode of 1 to 0 gives 255 and 0 in the first case and 255 - j in the
    // second.
    if (n == 2)
        range *= 255;
    for (std::int32_t j = 0; j < n; ++j) {
        std::int32_t v = std::int32_t(j * range + base + 0.5);
        // A decode range may reach beyond 0 to 1, so the level is clamped before it is inverted or
        // used as a table index.
        v = std::clamp(v, 0, 255);
        if (s->flags & kSamplesInverted)
            v = 255 - v;
        // The last byte of a colour entry is taken as the level, byte 3 of a four-byte entry.
        // Levels beyond the table's end are kept as they are.
        if (const ImageColourTable* t = s->colours; t && v < t->entries)
            v = t->data[std::size_t(v) * std::size_t(t->entryBytes) + std::size_t(t->entryBytes - 1)];
        out[j] = std::uint8_t(v);
    }
}

namespace {

bool needsLookup(const ImageSampleSource* s)
{
    return s->colours || (s->flags & kSamplesInverted) ||
           (s->decode && (s->decode[0] != 0 || s->decode[1] != 1));
}

void imageSetup(const ImageMarkItem* item, const std::int32_t origin[2])
{
    const ImageSampleSource* s = item->source;
    if (s->bitsPerSample != 1 && s->bitsPerSample != 8)
        raisePSError(kErrCodeLimitCheck);
    EngineImage& g = image;
    g = EngineImage{};
    g.item = item;
    g.source = s;
    g.originX = origin ? origin[0] : 0;
    g.originY = origin ? origin[1] : 0;
    g.firstColumn = item->columnOrigin;
    g.columns = s->width;
    g.firstRow = item->rowOrigin;
    g.rows = s->rows;
    const auto* mx = static_cast<const Matrix*>(item->matrix);
    g.m[0] = mx->a, g.m[1] = mx->b, g.m[2] = mx->c, g.m[3] = mx->d, g.m[4] = mx->tx, g.m[5] = mx->ty;
    state.imageMask = item->maskFlag;
    state.imagePolarity = item->polarity;
    bool lookup = needsLookup(s);
    if (s->bitsPerSample == 1) {
        g.flags = kImageOneBit;
        if (!item->maskFlag) {
            // The two levels of a one-bit image share the gray setting: sample 0 in the high byte
            // and sample 1 in the low byte, so 0x00FF maps 0 to 0 and 1 to 255. Recording it in
            // state.gray makes the next engineMarkTarget restore its own gray if that differs.
            std::uint32_t level = 0x00FF;
            if (lookup) {
                std::uint8_t two[2];
                imageLevelTable(item, two, 2);
                level = (std::uint32_t(two[0]) << 8) | two[1];
            }
            if (level != state.gray) {
                state.gray = level;
                engineCommand({0x06000000u | level});
            }
        }
    } else if (lookup) {
        // The engine keeps one table, identified by the source's id, so bands or pieces of the
        // same source do not load it again.
        if (s->sourceId != state.tableId) {
            state.tableId = s->sourceId;
            std::int32_t granted = 0;
            auto* table = static_cast<std::uint8_t*>(engineDataAlloc(256, &granted));
            if (granted != 256)
                CantHappenForExport(0xF1001B30u);
            imageLevelTable(item, table, 256);
            std::uint32_t config = renderMemoryConfig();
            // Mode bits 12 and 13 take one configuration setting just for the table load and
            // another afterwards. Each change has to be sent before the command it applies to,
            // hence the two engineModeSend calls around the load.
            renderMemoryModeBits(0x3000, ((config >> 22) & 3) << 12);
            engineModeSend();
            engineCommand({0x0A030100u, engineBusAddress(table)});
            renderMemoryModeBits(0x3000, ((config >> 12) & 3) << 12);
            engineModeSend();
        }
        g.flags |= kImageLookup;
    }
    if (axisSteps(g.m[0], g.m[2], &g.xStep, &g.xCross, &g.columnLimit))
        g.flags |= kImageColumnStep;
    if (axisSteps(g.m[1], g.m[3], &g.yStep, &g.yCross, &g.rowLimit))
        g.flags |= kImageRowStep;
    bool columnsOnly = (g.flags & kImageColumnStep) && !(g.flags & kImageRowStep);
    // xStep is 16.16, so this covers unmirrored images with at least a quarter of a device pixel
    // per sample. More than 31 pixels, fewer than 4, and the range between each get their own flag
    // bits.
    if (columnsOnly && g.xStep > 0x3FFF)
        g.flags |= g.xStep > 0x1F0000 ? 0x1000 : g.xStep < 0x40000 ? 0x1400 : 0x1C00;
    // One-bit samples that map one to one onto device pixels, with levels 0 and 255, can be sent
    // as an ordinary bitmap blit instead of through the DDA.
    g.direct = columnsOnly && (g.flags & kImageOneBit) && g.xStep == 0x10000 && g.yStep == 0x10000 &&
               state.gray == 0x00FF;
    g.samples = s->planes[0];
    std::int64_t bytes = std::int64_t(s->rowBytes) * s->rows;
    if (!regionContains(g.samples)) {
        std::int32_t granted = 0;
        // Samples outside the reserved region go into the engine's data space if they fit whole; a
        // short grant is not used, and memory from the region is taken instead. Failure there is a
        // limitcheck.
        void* to = bytes < renderMemoryView().dataSize ? engineDataAlloc(std::int32_t(bytes), &granted) : nullptr;
        if (!to || granted < bytes) {
            g.copy = static_cast<std::uint8_t*>(regionMalloc(std::uint32_t(bytes)));
            if (!g.copy)
                raisePSError(kErrCodeLimitCheck);
            to = g.copy;
        }
        std::memcpy(to, g.samples, std::size_t(bytes));
        g.samples = static_cast<const std::uint8_t*>(to);
    }
    engineCommand({0x07000000u, pack(s->bitsPerSample, std::int32_t(g.flags & 0xFFFF)),
                   std::uint32_t(s->rowBytes * 8), engineBusAddress(g.samples), std::uint32_t(g.xStep),
                   std::uint32_t(g.yStep), std::uint32_t(g.xCross), std::uint32_t(g.yCross)});
}

// The error of one axis for a source coordinate (16.16): the device
// distance left in its sample, by the step's direction.
std::int32_t ddaError(std::int64_t coordinate, std::int32_t step)
{
    // The error stays between 0 and the step's magnitude minus 1. At source position 2.25 with a
    // step of 2.0, f is 0x8000, half a pixel into the sample, and the result is 0x17FFF, just
    // under 1.5 pixels left. With a step of -2.0 the way out is back to the sample's start, so f
    // itself is the answer.
    std::int64_t magnitude = std::abs(std::int64_t(step));
    std::int64_t f = ((coordinate & 0xFFFF) * magnitude) >> 16;
    if (step <= 0)
        return std::int32_t(f == magnitude ? f - 1 : f);
    return std::int32_t(f == magnitude ? magnitude - f : magnitude - f - 1);
}

void imageDdaStart(std::int32_t y, std::int32_t x)
{
    EngineImage& g = image;
    // Samples are taken near the pixel's centre. The page's device origin is added because the
    // matrix maps whole-device coordinates, while spans are relative to the page.
    double dx = x + 0.49 + g.originX, dy = y + 0.49 + g.originY;
    auto sx = std::int64_t(std::floor((g.m[0] * dx + g.m[2] * dy + g.m[4]) * 65536.0));
    auto sy = std::int64_t(std::floor((g.m[1] * dx + g.m[3] * dy + g.m[5]) * 65536.0));
    g.column = std::int32_t(sx >> 16);
    g.row = std::int32_t(sy >> 16);
    g.xError = ddaError(sx, g.xStep);
    g.yError = ddaError(sy, g.yStep);
    g.atX = x;
    g.atY = y;
}

void normalise(std::int32_t* error, std::int32_t* index, std::int32_t step)
{
    // Error falls as the device position advances, so a negative one means the sample is used up.
    // With a step of 2.0, an error of -0.5 at index 7 becomes 1.5 at index 8; a negative step
    // counts the index down instead.
    std::int32_t magnitude = std::abs(step), direction = step > 0 ? 1 : -1;
    while (*error < 0) {
        *error += magnitude;
        *index += direction;
    }
    while (*error >= magnitude) {
        *error -= magnitude;
        *index -= direction;
    }
}

void imageDdaStep(std::int32_t y, std::int32_t x)
{
    EngineImage& g = image;
    // Works from the last position, so imageDdaStart must have run for this image before. Rows
    // change both errors by the cross values; columns change only an axis that is stepped along
    // device x.
    std::int64_t dy = y - g.atY, dx = x - g.atX;
    std::int64_t ex = g.xError - ((std::int64_t(g.xCross) * dy));
    std::int64_t ey = g.yError - ((std::int64_t(g.yCross) * dy));
    if (g.flags & kImageColumnStep)
        ex -= dx << 16;
    if (g.flags & kImageRowStep)
        ey -= dx << 16;
    // Far moves start afresh rather than step sample by sample.
    if (std::abs(ex) > (std::int64_t(1) << 30) || std::abs(ey) > (std::int64_t(1) << 30)) {
        // The bound of 2^30 is 16384 pixels in 16.16; below it both errors also fit back into 32
        // bits.
        imageDdaStart(y, x);
        return;
    }
    g.xError = std::int32_t(ex);
    g.yError = std::int32_t(ey);
    normalise(&g.xError, &g.column, g.xStep);
    normalise(&g.yError, &g.row, g.yStep);
    g.atX = x;
    g.atY = y;
}

// Device pixels of one axis before the index leaves its stored range.
std::int32_t aheadOf(std::int32_t index, std::int32_t first, std::int32_t count, std::int32_t step)
{
    // Counts the samples still ahead, which imageSpanClip turns into pixels with the step. With
    // ten columns from 0, index 3 leaves 6 for a positive step and 3 for a negative one.
    return step > 0 ? first + count - 1 - index : index - first;
}

// Cuts [x0, x1) of a device row to the pixels whose samples are stored;
// false when none is.
bool imageSpanClip(std::int32_t row, std::int32_t* x0, std::int32_t* x1)
{
    // On success the DDA stands exactly at the returned x0, so imageSpanStart can send its values
    // without another step. x0 moves right over pixels without samples, and x1 only ever shrinks.
    EngineImage& g = image;
    for (;;) {
        if (*x0 >= *x1)
            return false;
        imageDdaStep(row, *x0);
        bool columnIn = g.column >= g.firstColumn && g.column < g.firstColumn + g.columns;
        bool rowIn = g.row >= g.firstRow && g.row < g.firstRow + g.rows;
        if (columnIn && rowIn) {
            if (g.flags & kImageColumnStep) {
                // The span lasts for what is left of this sample plus the whole samples ahead.
                // With a step of 2.0, an error of 0x17FFF and 6 samples ahead, the sum 0xD7FFF
                // shifts down to 13, so at most 14 pixels are drawn.
                std::int64_t left = std::min(aheadOf(g.column, g.firstColumn, g.columns, g.xStep), g.columnLimit);
                *x1 = std::int32_t(std::min<std::int64_t>(
                    *x1, *x0 + 1 + ((g.xError + left * std::abs(std::int64_t(g.xStep))) >> 16)));
            }
            if (g.flags & kImageRowStep) {
                std::int64_t left = std::min(aheadOf(g.row, g.firstRow, g.rows, g.yStep), g.rowLimit);
                *x1 = std::int32_t(std::min<std::int64_t>(
                    *x1, *x0 + 1 + ((g.yError + left * std::abs(std::int64_t(g.yStep))) >> 16)));
            }
            return true;
        }
        // Moving right can help only if a coordinate that is out of range changes along device x.
        // If it depends on the row alone, the whole span is without samples.
        bool stepAligned = (!columnIn && (g.flags & kImageColumnStep)) || (!rowIn && (g.flags & kImageRowStep));
        if (!stepAligned)
            return false;
        ++*x0;
    }
}

std::uint32_t sampleRowAddress(std::int32_t row)
{
    const EngineImage& g = image;
    return engineBusAddress(g.samples + std::ptrdiff_t(row - g.firstRow) * g.source->rowBytes);
}

void imageSpanStart()
{
    const EngineImage& g = image;
    // The engine takes a bit address: the row's byte address times 8 plus the column's offset in
    // bits, 1 or 8 per sample.
    std::uint32_t bit = sampleRowAddress(g.row) * 8 +
                        std::uint32_t(g.column - g.firstColumn) * std::uint32_t(g.source->bitsPerSample);
    engineCommand({0x08000000u, bit, std::uint32_t(g.xError), std::uint32_t(g.yError)});
}

void imageRowSpan(std::int32_t row, std::int32_t x0, std::int32_t x1)
{
    // A span may end early at the column or row limit, so the rest is clipped and started afresh
    // from there. Each successful pass covers at least one pixel, which ends the loop.
    while (x0 < x1) {
        std::int32_t end = x1;
        if (!imageSpanClip(row, &x0, &end))
            return;
        imageSpanStart();
        engineCommand({fillOpcode(kEngineFillRect), pack(row, row + 1), pack(x0, end)});
        x0 = end;
    }
}

void imageTrapezoids(const Trapezoid* traps, std::int32_t count)
{
    const EngineImage& g = image;
    bool rectilinear = (g.m[1] == 0 && g.m[2] == 0) || (g.m[0] == 0 && g.m[3] == 0);
    for (std::int32_t i = 0; i < count; ++i) {
        Trapezoid t = traps[i];
        std::int32_t n = t.y1 - t.y0;
        bool vertical = t.left.first == t.left.last && t.right.first == t.right.last;
        // With an axis-parallel matrix and upright sides each row covers the same source columns,
        // so one start and one rectangle serve the whole trapezoid once the rows without samples
        // are trimmed off at top and bottom.
        if (vertical && rectilinear) {
            std::int32_t x0 = t.left.first, x1 = t.right.first;
            imageDdaStart(t.y0, x0);
            std::int32_t first = t.y0, a = x0, b = x1;
            while (first < t.y1 && !imageSpanClip(first, &a, &b)) {
                ++first;
                a = x0;
                b = x1;
            }
            if (first >= t.y1)
                continue;
            imageSpanStart();
            // Searches upward for the last row with samples. This moves the DDA, so the first row
            // is clipped again afterwards; the bitmap case below reads the DDA's column and row.
            std::int32_t k = t.y1 - 1;
            for (std::int32_t ka = x0, kb = x1; k > first; --k, ka = x0, kb = x1)
                if (imageSpanClip(k, &ka, &kb))
                    break;
            // Back at the first row for what is sent.
            a = x0;
            b = x1;
            imageSpanClip(first, &a, &b);
            std::int32_t rowBytes = (((g.source->width + 31) / 8) / 4) * 4;
            // The bitmap blit has no start bit within a row, so it needs the span to begin at the
            // first stored column and the source rows to be packed to whole words.
            if (g.direct && image.column == g.firstColumn && rowBytes == g.source->rowBytes) {
                std::uint32_t op = (state.imageMask ? 0x1418u : 0x141Au) + (state.imagePolarity == 0 ? 1 : 0);
                engineCommand({(op << 16) | std::uint32_t(rowBytes), sampleRowAddress(image.row), pack(first, k + 1),
                               pack(a, b)});
            } else {
                engineCommand({fillOpcode(kEngineFillRect), pack(first, k + 1), pack(a, b)});
            }
            continue;
        }
        // Edges longer than two rows are evaluated from x and slope, so upright ones get both
        // here, in the local copy t.
        if (n > 2)
            for (TrapEdge* e : {&t.left, &t.right})
                if (e->first == e->last) {
                    e->x = std::int32_t(std::uint32_t(e->first) << 16);
                    e->slope = 0;
                }
        // Gives the row spans below a DDA position that belongs to this trapezoid; they step on
        // from it.
        imageDdaStart(t.y0, trapEdgeXAt(t.left, 0, n));
        for (std::int32_t k = 0; k < n; ++k)
            imageRowSpan(t.y0 + k, trapEdgeXAt(t.left, k, n), trapEdgeXAt(t.right, k, n));
    }
}

void imageRuns(const RunTable* table)
{
    // Starts at the corner of the table's box, and the runs then step from span to span. A row
    // without runs only advances the pointer past its count.
    imageDdaStart(table->box.y0, table->box.x0);
    const std::int16_t* p = table->data;
    for (std::int32_t y = table->box.y0; y < table->box.y1; ++y) {
        std::int32_t runs = *p++;
        for (std::int32_t r = 0; r < runs; ++r, p += 2)
            imageRowSpan(y, p[0], p[1]);
    }
}

} // namespace

void engineImageRender(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable* clipRuns,
                       MarkParams* params, const std::int32_t origin[2])
{
    if (!item || !item->source || !item->matrix || (!clipRuns && count <= 0))
        return;
    imageSetup(item, origin);
    // Set before engineMarkPosition and the fills, which both read it. The guard object clears it
    // on each way out of the function, an exception included, so later marks do not get image
    // opcodes.
    state.imageMode = true;
    struct ModeOff {
        ~ModeOff() { state.imageMode = false; }
    } off;
    if (clipRuns) {
        engineMarkPosition(params->originX, params->originY, clipRuns->box.y0, clipRuns->box.x0);
        imageRuns(clipRuns);
    } else {
        engineMarkPosition(params->originX, params->originY, traps[0].y0, traps[0].left.first);
        imageTrapezoids(traps, count);
    }
    // The commands sent so far still refer to the samples by address. The block is closed and the
    // engine waited for before a copy is freed or the caller gets its sample memory back; a new
    // block is then opened for the marks that follow.
    if (regionTaggedContains(image.samples) || image.copy) {
        commandBlockClose(nullptr);
        engineFlushWait();
        commandBlockOpen(renderMemoryView().ringSize >> 2);
        if (image.copy)
            regionFree(image.copy);
        image.copy = nullptr;
    }
}
