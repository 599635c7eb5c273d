/*
 * Turns region records, paints, clips and cells into items of a display list's band streams, and
 * plays a band's stream back into a raster. A write puts the state a band lacks (paint, clip,
 * origin) before the mark's item; uncached bitmaps and image samples go into the list's source and
 * the items carry a handle. Items that name shared objects take references as they are written,
 * and a playback with release set gives them back, so a reader must match its writer word for
 * word. Discarding a list is such a playback with nothing painted.
 */
#include "interp/device/displayListItems.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/device/device.h"
#include "interp/device/markClip.h"
#include "interp/device/regionAlgebra.h"

namespace {

// Both tables start empty and a missing hook is passed over, except cellPlay, which a painting
// playback cannot do without. Holds are taken through one member and given back through another,
// so changing the table while lists still have items would unbalance the counts.
DlReferenceHooks hooks{};
DlImageColourHooks imageColourHooks{};
// One counter for all lists, so clips recorded in different lists do not share a serial until the
// counter wraps.
std::uint32_t clipSerialCounter = 0;

// Pointers in items are arena offsets; the extension may lie elsewhere and
// is then not kept.
std::int32_t offsetOf(const void* p)
{
    return std::int32_t(arenaOff(p));
}
std::int32_t extensionOffset(const void* p)
{
    return p && arenaContains(p) ? std::int32_t(arenaOff(p)) : 0;
}
template <typename T>
T* pointerAt(std::int32_t off)
{
    return arenaAt<T>(std::uint32_t(off));
}

// Copies the bits, so a float comes back from an item exactly as it went in: 1.0 is 0x3F800000 and
// goes out as the words 0x3F80 and 0x0000.
std::int32_t floatBits(float f)
{
    std::int32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}
float bitsFloat(std::int32_t v)
{
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Runs once per paint item written; givePaintReferences() is its counterpart in playback. A
// pattern device may refuse the cell paint, and that is reported as a fatal state, because the
// item is already in the stream by then.
void takePaintReferences(const MarkColour& c)
{
    if (c.patternDevice && c.patternDevice->procs->cellPaintBegin &&
        !c.patternDevice->procs->cellPaintBegin(c.patternDevice))
        internalErrorReport(kFatalDlCellRefused);
    if (c.screens && hooks.screenHold)
        hooks.screenHold(c.screens);
    if (c.transfer && hooks.transferRetain)
        hooks.transferRetain(c.transfer);
}

void givePaintReferences(const MarkColour& c)
{
    if (c.screens && hooks.screenUnhold)
        hooks.screenUnhold(c.screens);
    if (c.patternDevice && c.patternDevice->procs->cellPaintEnd)
        c.patternDevice->procs->cellPaintEnd(c.patternDevice);
    if (c.transfer && hooks.transferRelease)
        hooks.transferRelease(c.transfer);
}

// Compares the family through the band's stub, since the space pointer of the stored paint leads
// to that stub and not to the colour space it was written from. Until paintWritten is set nothing
// counts as the same, whatever the fields hold.
bool samePaint(const BandStream* b, const MarkColour* c)
{
    const MarkColour& p = b->paint;
    return b->paintWritten && p.screens == c->screens && p.phaseX == c->phaseX && p.phaseY == c->phaseY &&
           std::memcmp(p.value, c->value, 4) == 0 && b->spaceStub[1] == markColourSelector(c) &&
           p.overprint == c->overprint && p.patternDevice == c->patternDevice && p.transfer == c->transfer;
}

// The device row of band 0's first row, in device coordinates.
std::int32_t listTop(DisplayList* list)
{
    return displayListBand(list, 0)->y0;
}

// Bands start at multiples of the band height below the first one: with the top at 100 and a
// height of 64, a band starting at 228 has the index 2. A shorter last band does not disturb this,
// as only its start is used.
std::int32_t bandOf(DisplayList* list, BandStream* b)
{
    return std::int32_t((b->y0 - listTop(list)) / list->bandHeight);
}

// The state for run tables inside a clip shape. markState() cannot serve there: it writes the
// clip, and so would enter writeClipIn() again from within the shape it is writing.
bool originOnly(BandStream* b, void*, std::int32_t ox, std::int32_t oy)
{
    return dlWriteOrigin(b, ox, oy);
}

// Writes the clip as a bracketed shape holding just the parts that concern this band. When no
// record of the clip reaches the band the brackets enclose nothing, which plays back as an empty
// clip and is quite different from item 32. A false answer can leave part of the shape in the
// stream; clipSerial and clipRegion are not changed then.
bool writeClipIn(DisplayList* list, BandStream* b, regionRecord* clip)
{
    // -1 cannot be mistaken for a real clip, because dlClipSerialNext() skips 0xFFFFFFFF, the same
    // bits.
    std::int32_t serial = clip ? std::int32_t(clip->serial) : -1;
    // The serial alone decides whether the clip is already in force, so a clip whose contents
    // change must not keep its serial. A stream with no cursor block gets the clip again even when
    // the serial agrees.
    if (b->clipSerial == serial && b->stream.cursorBlock)
        return true;
    BlockStream* st = &b->stream;
    if (!clip) {
        if (!dlReserve(b, 1))
            return false;
        dlPut(st, kDlNoClip);
        dlEndMark(st);
        b->clipSerial = -1;
        b->clipRegion = nullptr;
        return true;
    }
    if (!dlReserve(b, 1))
        return false;
    dlPut(st, kDlClipBegin);
    dlEndMark(st);
    // Origins written inside the shape are the shape's own (the player keeps
    // the marks' origin apart): the next mark writes its origin again.
    struct OriginForgotten {
        BlockStream* st;
        ~OriginForgotten()
        {
            // Done in a destructor so that the early returns below forget the origin too. The
            // lowest 32-bit value marks an origin that has to be written anew.
            st->counterA = std::numeric_limits<std::int32_t>::min();
            st->counterB = std::numeric_limits<std::int32_t>::min();
        }
    } forget{st};
    std::int32_t band = bandOf(list, b);
    std::vector<Trapezoid> pieces;
    for (regionRecord* r = clip; r; r = r->next) {
        if (r->kind == kRegionEmpty || r->count == 0)
            continue;
        // The record's box is relative to its origin, the band's rectangle is not; the sum is
        // taken in 32 bits because an origin can carry a 16-bit box out of the 16-bit range.
        Box32 box{r->box.x0 + r->originX, r->box.x1 + r->originX, r->box.y0 + r->originY, r->box.y1 + r->originY};
        Box32 bandBox{b->x0, b->x1, b->y0, b->y1};
        if (bboxRelationInt(box, bandBox) == 1)
            continue;
        if (!dlWriteOrigin(b, r->originX, r->originY))
            return false;
        if (r->kind == kRegionTraps) {
            for (std::int32_t i = 0; i < r->count; ++i) {
                const Trapezoid& t = regionItems<Trapezoid>(r)[i];
                // In the worst case dlTrapRows() gives a piece for each row, so the trapezoid's
                // own height is room enough: rows 10 to 14 need four places. At least one is kept
                // for a trapezoid without rows.
                pieces.resize(std::size_t(std::max(1, t.y1 - t.y0)));
                // The band's limits are moved into the record's coordinates, where the trapezoid's
                // rows are counted: a band of rows 128 to 192 and an origin at 100 give the limits
                // 28 and 92.
                std::int32_t m = dlTrapRows(t, b->y0 - r->originY, b->y1 - r->originY, pieces.data());
                for (std::int32_t k = 0; k < m; ++k)
                    if (!dlWriteTrapezoid(b, pieces[std::size_t(k)]))
                        return false;
            }
        } else if (r->kind == kRegionRuns) {
            // The run writer wants rows counted from the top of band 0, so the origin is taken
            // relative to it. Passing the same band as first and last keeps the table's other rows
            // out of this stream, as neighbouring bands write the clip for themselves when they
            // need it.
            std::int32_t rowOffset = r->originY - listTop(list);
            for (std::int32_t i = 0; i < r->count; ++i)
                if (!dlWriteRunTable(list, regionItems<RunTable>(r)[i], r->originX, r->originY, rowOffset, band, band,
                                     originOnly, nullptr))
                    return false;
        } else {
            // A clip is built of trapezoids and runs alone; masks and images have no form inside
            // the brackets.
            internalErrorReport(kFatalDlBadOpcode);
        }
    }
    if (!dlReserve(b, 1))
        return false;
    dlPut(st, kDlClipEnd);
    dlEndMark(st);
    // Recorded only after the end item is in, so a shape that stopped halfway is not remembered as
    // the band's clip.
    b->clipSerial = serial;
    b->clipRegion = clip;
    return true;
}

// The state a mark's records write before their first item in a band.
struct MarkState {
    DisplayList* list;
    regionRecord* clip;
    const MarkColour* colour;
};

// The origin has to come last: writing a clip shape makes the band forget its origin. Paint and
// clip write nothing when the band already has them, so calling this more often than needed is
// cheap. The first step that finds no block ends the chain.
bool markState(BandStream* b, void* context, std::int32_t ox, std::int32_t oy)
{
    auto* s = static_cast<MarkState*>(context);
    return dlWritePaint(b, s->colour) && writeClipIn(s->list, b, s->clip) && dlWriteOrigin(b, ox, oy);
}

// Bulk data into the list's source: the handle, or -1 when the source is
// full (or the list has none).
std::int32_t sourceStore(DisplayList* list, const std::uint8_t* const* pieces, const std::int32_t* lengths,
                         std::int32_t count)
{
    // Lays the pieces end to end, each padded to a multiple of 4 bytes, and imageItem() works out
    // the same layout when it reads. Reserving and addressing are required of the store's
    // procedures; a missing sourceRelease is accepted.
    BlockStore* s = &list->store;
    const BlockStoreProcs* p = s->procs;
    if (!p || !p->sourceReserve || !p->sourcePointer)
        return -1;
    std::int32_t total = 0;
    for (std::int32_t i = 0; i < count; ++i)
        total += (lengths[i] + 3) & ~3;
    // The source counts in 16-bit words: pieces of 5 and 8 bytes are padded to 8 and 8, 16 bytes
    // in all, and reserve 8 words.
    std::int32_t words = (total + 1) / 2;
    std::int32_t handle = p->sourceReserve(s, words, 4);
    if (handle < 0)
        return -1;
    auto* to = static_cast<std::uint8_t*>(p->sourcePointer(s, handle, words, 1));
    for (std::int32_t i = 0; i < count; ++i) {
        // A piece may have no bytes and then a null pointer too, as with an image that has no
        // colour table.
        if (lengths[i])
            std::memcpy(to, pieces[i], std::size_t(lengths[i]));
        to += (lengths[i] + 3) & ~3;
    }
    if (p->sourceRelease)
        p->sourceRelease(s);
    return handle;
}

// The pointer is good until sourceDone(), which must follow on every path, a raise included. There
// is no test of the procedures because a handle exists only if sourceStore() found them.
const void* sourceRead(DisplayList* list, std::int32_t handle, std::int32_t words)
{
    BlockStore* s = &list->store;
    return s->procs->sourcePointer(s, handle, words, 0);
}
void sourceDone(DisplayList* list)
{
    BlockStore* s = &list->store;
    if (s->procs->sourceRelease)
        s->procs->sourceRelease(s);
}

// Outcome of writing a mark: written, no block, or bulk data refused.
enum class Wrote { kDone, kNoBlock, kSourceFull };

// The first mask settles for the whole record whether cache entries are looked up; otherwise the
// bitmaps are copied into the source. A copied bitmap is stored once, before the loop over the
// bands, and the items of the bands it touches share its handle. When the source is full the items
// written so far stay in their streams.
Wrote writeMasks(DisplayList* list, regionRecord* r, std::int32_t rowOffset, MarkState* state)
{
    const MaskItem* items = regionItems<MaskItem>(r);
    bool cached = r->count > 0 && maskBitmapEntry(items[0].mask) != nullptr;
    std::int32_t previousBand = -1;
    for (std::int32_t i = 0; i < r->count; ++i) {
        const MaskItem& m = items[i];
        std::int32_t b0, b1;
        // Tested before any data is stored, so a mask without width, or one that no band touches,
        // takes up no room in the source.
        if (m.mask->width == 0 || !dlBandRange(list, m.y, m.y + m.mask->height, rowOffset, &b0, &b1))
            continue;
        MarkCacheSlot* entry = cached ? maskBitmapEntry(m.mask) : nullptr;
        std::int32_t handle = -1, length = 0;
        if (!entry) {
            std::int32_t bytes = maskBitmapBytes(m.mask);
            const auto* bits = reinterpret_cast<const std::uint8_t*>(m.mask->data);
            handle = sourceStore(list, &bits, &bytes, 1);
            if (handle < 0)
                return Wrote::kSourceFull;
            // Length in 16-bit words, rounded up: 5 bytes make 3 words.
            length = (bytes + 1) / 2;
        }
        for (std::int32_t band = b0; band <= b1; ++band) {
            BandStream* b = displayListBand(list, band);
            // Consecutive masks in one band share the state written for the first. A mask that
            // spans bands 2 and 3 leaves previousBand at 3, so a following mask in band 2 asks for
            // the state again, which adds no paint or clip if those are unchanged.
            if (band != previousBand) {
                if (!markState(b, state, r->originX, r->originY))
                    return Wrote::kNoBlock;
                previousBand = band;
            }
            // Room for the longest of the three forms: a copied mask takes 4 single words and 4
            // double ones, 12 in all, a full entry item 7 and a compact item 2. Reserving once
            // keeps the branches below free of failures.
            if (!dlReserve(b, 12))
                return Wrote::kNoBlock;
            BlockStream* st = &b->stream;
            list->bandCosts[band] += 1;
            if (!entry) {
                dlPut(st, kDlMaskCopied);
                dlPut(st, m.mask->width);
                dlPut(st, m.mask->height);
                dlPut(st, m.mask->kind);
                dlPut32(st, handle);
                dlPut32(st, length);
                dlPut32(st, m.x);
                dlPut32(st, m.y);
                dlEndMark(st);
                continue;
            }
            // One reference per item, so a glyph that crosses two bands holds its entry twice. It
            // is taken after the room is certain, which leaves nothing to undo when no block can
            // be had.
            markCacheRetain(entry);
            // Distance from the band's previous entry in units of 12 bytes: an entry 36 bytes
            // further on is 3. The compact form needs that distance to be exact, hence the
            // remainder test, and to fit the signed 12 bits above the direction code. Before
            // maskValid is set the result means nothing and is not used.
            std::int64_t slots = (std::int64_t(arenaOff(entry)) - std::int64_t(arenaOff(b->maskEntry))) / 12;
            std::int32_t dx = m.x - b->maskX, dy = m.y - b->maskY;
            bool compact = b->maskValid && slots > -2048 && slots < 2048 && std::abs(dx) <= 255 &&
                           std::abs(dy) <= 255 &&
                           (std::int64_t(arenaOff(entry)) - std::int64_t(arenaOff(b->maskEntry))) % 12 == 0;
            if (compact) {
                // The code carries the signs and the second word the sizes: a step of 5 right and
                // 3 up (dx 5, dy -3) is kDlMaskRightUp with 0x0503. A zero step satisfies two
                // tests and takes the first, which is harmless since its sign does not matter.
                std::uint16_t code = dx >= 0 && dy >= 0   ? kDlMaskRightDown
                                     : dx >= 0 && dy <= 0 ? kDlMaskRightUp
                                     : dx <= 0 && dy <= 0 ? kDlMaskLeftUp
                                                          : kDlMaskLeftDown;
                // The mask to 16 bits keeps a negative distance as two's complement: -1 becomes
                // 0xFFF in the upper 12 bits, and maskItem() gets it back with a signed shift.
                dlPut(st, std::int32_t((std::uint32_t(slots) << 4 | code) & 0xFFFF));
                dlPut(st, std::abs(dx) << 8 | std::abs(dy));
            } else {
                dlPut(st, kDlMaskEntry);
                dlPut32(st, offsetOf(entry));
                dlPut32(st, m.x);
                dlPut32(st, m.y);
            }
            dlEndMark(st);
            // The base of the next compact item. The player moves its own base at the same items,
            // namely those that name an entry and not copied masks; if the two ever differed, the
            // following compact items would find the wrong entry and place.
            b->maskValid = 1;
            b->maskX = m.x;
            b->maskY = m.y;
            b->maskEntry = entry;
        }
    }
    return Wrote::kDone;
}

// Covers the longest item written below, which comes to 88 words: the opcode, a trapezoid of 15,
// the fixed fields, 8 decode values and 6 matrix values of two words each. A field added to the
// item must still fit, as dlPut() does not check for room.
constexpr std::int32_t kImageItemWords = 94;

// An image goes out as one item for each trapezoid and band that meet, all sharing one handle to
// the samples. The trapezoid is written whole; playback relies on the clip to keep it inside the
// band. Images that cannot be described by an item are refused with kSourceFull before anything is
// stored for them.
Wrote writeImages(DisplayList* list, regionRecord* r, std::int32_t rowOffset, MarkState* state)
{
    for (std::int32_t i = 0; i < r->count; ++i) {
        const ImageMarkItem& im = regionItems<ImageMarkItem>(r)[i];
        const ImageSampleSource* src = im.source;
        if (!src)
            continue;
        // Unless the image is a mask, its source must have an id above 0 or one from -3 to -1.
        // With 0 or a lower id the mark is refused.
        if (!im.maskFlag && !(src->sourceId > 0 || (src->sourceId >= -3 && src->sourceId <= -1)))
            return Wrote::kSourceFull;
        // Once: the colour table, then the planes.
        std::int32_t planes = (src->flags & kImageSourceInterleaved) || src->components <= 1 ? 1 : src->components;
        // Multiplied in 64 bits, so that the limit below tests the true size and not a product
        // that has wrapped.
        std::int64_t planeBytes = std::int64_t(src->rows) * src->rowBytes;
        const ImageColourTable* ct = src->colours;
        std::int32_t ctBytes = ct ? ct->entries * ct->entryBytes : 0;
        if (planeBytes > 0x3FFFFFFF || planes > 4)
            return Wrote::kSourceFull;
        // One place for the colour table and four for planes, which is why more than four planes
        // are turned away just before.
        const std::uint8_t* pieces[5];
        std::int32_t lengths[5];
        // The table keeps the first place even when it is absent and its length is 0: playback
        // always looks for the planes behind the padded table.
        pieces[0] = ct ? ct->data : nullptr;
        lengths[0] = ctBytes;
        for (std::int32_t k = 0; k < planes; ++k) {
            pieces[1 + k] = src->planes[k];
            lengths[1 + k] = std::int32_t(planeBytes);
        }
        std::int32_t handle = sourceStore(list, pieces, lengths, 1 + planes);
        if (handle < 0)
            return Wrote::kSourceFull;
        std::int32_t previousBand = -1;
        for (std::int32_t k = 0; k < im.trapCount; ++k) {
            const Trapezoid& t = im.traps[k];
            std::int32_t b0, b1;
            if (!dlBandRange(list, t.y0, t.y1, rowOffset, &b0, &b1))
                continue;
            for (std::int32_t band = b0; band <= b1; ++band) {
                BandStream* b = displayListBand(list, band);
                if (band != previousBand) {
                    if (!markState(b, state, r->originX, r->originY))
                        return Wrote::kNoBlock;
                    previousBand = band;
                }
                if (!dlReserve(b, kImageItemWords))
                    return Wrote::kNoBlock;
                list->bandCosts[band] += 1;
                BlockStream* st = &b->stream;
                dlPut(st, im.maskFlag ? kDlImageMask : kDlImage);
                dlPutTrapezoid(st, t);
                dlPut32(st, handle);
                // Fills two words that imageItem() reads past without using.
                dlPut32(st, -1);
                dlPut32(st, offsetOf(im.transfer));
                // Taken for each item, not once for the image, because playback releases it for
                // each item it reads.
                if (im.transfer && hooks.transferRetain)
                    hooks.transferRetain(static_cast<const SampledTransfer*>(im.transfer));
                dlPut32(st, src->format);
                dlPut(st, src->components);
                dlPut(st, src->componentFormat);
                // Two fields in one word: the kept flags in the high byte, the bits per sample in
                // the low one. Kept flags of 0x0300 with 8 bits give 0x0308.
                dlPut(st, (src->flags & kImageSourceKeptFlags) >> 8 << 8 | src->bitsPerSample);
                dlPut32(st, src->rowBytes);
                dlPut32(st, src->rows);
                dlPut32(st, src->width);
                dlPut(st, src->widthFormat);
                dlPut32(st, src->renderWord);
                dlPut32(st, src->sourceId);
                dlPut32(st, src->converterWord);
                dlPut32(st, std::int32_t(src->colourRecord));
                dlPut32(st, std::int32_t(src->renderingRecord));
                if ((src->colourRecord || src->renderingRecord) && imageColourHooks.hold)
                    imageColourHooks.hold(src->colourRecord, src->renderingRecord);
                dlPut32(st, ct ? ct->entries : 0);
                dlPut32(st, ct ? ct->entryBytes : 0);
                // A presence word comes first, then two floats per component for at most four
                // components. The reader derives the same number from the component count, so the
                // components must stand earlier in the item.
                dlPut(st, src->decode ? 1 : 0);
                if (src->decode)
                    for (std::int32_t c = 0; c < std::min<std::int32_t>(src->components, 4) * 2; ++c)
                        dlPut32(st, floatBits(src->decode[c]));
                dlPut(st, im.polarity);
                dlPut(st, im.word);
                dlPut(st, im.x0);
                dlPut(st, im.x1);
                dlPut(st, im.y0);
                dlPut(st, im.y1);
                dlPut32(st, im.columnOrigin);
                dlPut32(st, im.rowOrigin);
                // Again a presence word, then the six values in the order of the struct's fields,
                // since imageItem() fills them in as one run of floats.
                const auto* m = static_cast<const Matrix*>(im.matrix);
                dlPut(st, m ? 1 : 0);
                if (m)
                    for (float f : {m->a, m->b, m->c, m->d, m->tx, m->ty})
                        dlPut32(st, floatBits(f));
                dlEndMark(st);
            }
        }
    }
    return Wrote::kDone;
}

}  // namespace

// The table is copied, so the caller's need not last; null puts back the empty one.
void dlReferenceHooksSet(const DlReferenceHooks* h)
{
    hooks = h ? *h : DlReferenceHooks{};
}

void dlImageColourHooksSet(const DlImageColourHooks* h)
{
    imageColourHooks = h ? *h : DlImageColourHooks{};
}

const DlReferenceHooks& dlReferenceHooks()
{
    return hooks;
}

// Leaves out two values when the counter wraps: 0, which means a clip without a serial or a band
// without a clip record, and 0xFFFFFFFF, which reads as -1, no clip. After 0xFFFFFFFE the next
// serial is 1.
std::uint32_t dlClipSerialNext()
{
    do
        ++clipSerialCounter;
    while (clipSerialCounter == 0 || clipSerialCounter == 0xFFFFFFFFu);
    return clipSerialCounter;
}

// Succeeds without writing when there is no colour or the band already has this paint. The
// references are taken only after the item is complete, so a false answer leaves none to give
// back. paintItem() reads the fields in this same order.
bool dlWritePaint(BandStream* b, const MarkColour* c)
{
    if (!c || samePaint(b, c))
        return true;
    if (!dlReserve(b, kDlPaintWords))
        return false;
    BlockStream* st = &b->stream;
    dlPut(st, kDlPaint);
    dlPut32(st, c->phaseX);
    dlPut32(st, c->phaseY);
    dlPut32(st, offsetOf(c->patternDevice));
    // First byte highest: the values 0x12, 0x34, 0x56, 0x78 make 0x12345678.
    dlPut32(st, std::int32_t(std::uint32_t(c->value[0]) << 24 | std::uint32_t(c->value[1]) << 16 |
                             std::uint32_t(c->value[2]) << 8 | c->value[3]));
    dlPut32(st, markColourSelector(c));
    dlPut32(st, offsetOf(c->screens));
    dlPut32(st, extensionOffset(c->extension));
    dlPut32(st, c->overprint);
    dlPut32(st, offsetOf(c->transfer));
    dlEndMark(st);
    takePaintReferences(*c);
    b->paint = *c;
    // The copy must not keep the caller's space pointer, which may not live as long as the band.
    // The family is all samePaint() needs of the space, so it is kept in the stub and the copy is
    // pointed there.
    b->spaceStub[0] = 0;
    b->spaceStub[1] = markColourSelector(c);
    b->paint.space = b->spaceStub;
    b->paintWritten = 1;
    return true;
}

namespace {

// A clip gets its serial the first time a list records it.
void clipSerialEnsure(regionRecord* clip)
{
    // The serial sits on the first record and stands for the whole chain. Once given it stays,
    // which lets later marks with the same clip recognise it in the band.
    if (clip && clip->serial == 0)
        clip->serial = dlClipSerialNext();
}

// The paint a mark records: the system screens where it names none.
MarkColour paintWithScreens(const MarkColour* colour)
{
    // Works on a copy, so the caller's colour keeps its empty field. The colour itself must not be
    // null here.
    MarkColour paint = *colour;
    if (!paint.screens)
        paint.screens = defaultScreenSet();
    return paint;
}

} // namespace

// Records a chain of region records under one clip and one paint. Want of a block and a full
// source both come back as false, and what was written before the failure stays in the bands,
// along with its references. The list is marked busy throughout, so that the spill side leaves
// alone the blocks being written.
bool dlWriteMark(DisplayList* list, regionRecord* record, std::int32_t rowOffset, regionRecord* clip,
                 const MarkColour* colour)
{
    MonitorHeld held;
    DlListBusy busy(list);
    clipSerialEnsure(clip);
    MarkColour paint = paintWithScreens(colour);
    MarkState state{list, clip, &paint};
    for (regionRecord* r = record; r; r = r->next) {
        // rowOffset belongs to the first record; the others are shifted by how far their origin
        // lies from the first one's. With an offset of 20, a first origin at 100 and a record at
        // 130, that record gets 50.
        std::int32_t dy = rowOffset + (r->originY - record->originY);
        Wrote w = Wrote::kDone;
        switch (r->kind) {
        case kRegionEmpty:
            break;
        case kRegionTraps:
            if (!dlWriteTrapsWith(list, regionItems<Trapezoid>(r), r->count, r->originX, r->originY, dy, markState,
                                  &state))
                w = Wrote::kNoBlock;
            break;
        case kRegionRuns:
            for (std::int32_t i = 0; i < r->count && w == Wrote::kDone; ++i)
                if (!dlWriteRunTable(list, regionItems<RunTable>(r)[i], r->originX, r->originY, dy, 0,
                                     list->bandCount - 1, markState, &state))
                    w = Wrote::kNoBlock;
            break;
        case kRegionMasks:
            w = writeMasks(list, r, dy, &state);
            break;
        case kRegionImages:
            w = writeImages(list, r, dy, &state);
            break;
        default:
            internalErrorReport(kFatalDlBadOpcode);
        }
        if (w != Wrote::kDone)
            return false;
    }
    return true;
}

namespace {

// The bands a cell painted dy rows down can touch: those its bounds reach
// (every band when it has none).
void cellBands(DisplayList* list, Device* cell, std::int32_t dy, std::int32_t* first, std::int32_t* last)
{
    *first = 0;
    *last = list->bandCount - 1;
    // A cell that cannot tell its bounds goes to the whole list, the choice just set; a band
    // height of 0 also ends here, before it could be divided by.
    if (!cell->procs || !cell->procs->getBounds || list->bandHeight <= 0)
        return;
    DeviceBounds b;
    cell->procs->getBounds(cell, &b);
    const std::int64_t top = listTop(list);
    // In 64 bits, since a bound plus the shift can leave the 32-bit range. With the top at 0, a
    // height of 64 and bounds 10 to 70 shifted by 60, the rows 70 to 130 give bands 1 to 2. A cell
    // starting below the last band ends up with first greater than last, and the caller's loop
    // writes nothing.
    const std::int64_t from = (std::int64_t(b.y0) + dy - top) / list->bandHeight;
    const std::int64_t to = (std::int64_t(b.y1) + dy - top) / list->bandHeight;
    *first = std::int32_t(std::max<std::int64_t>(from, 0));
    *last = std::int32_t(std::min<std::int64_t>(to, list->bandCount - 1));
}

} // namespace

// Puts one cell item into each band the cell may reach. No origin is written, because the item
// carries its own offset. Bands done before a failure keep their items.
bool dlWriteCell(DisplayList* list, regionRecord* clip, const MarkColour* colour, Device* cell, std::int32_t dx,
                 std::int32_t dy)
{
    MonitorHeld held;
    DlListBusy busy(list);
    clipSerialEnsure(clip);
    MarkColour paint = paintWithScreens(colour);
    std::int32_t first = 0, last = 0;
    cellBands(list, cell, dy, &first, &last);
    for (std::int32_t band = first; band <= last; ++band) {
        BandStream* b = displayListBand(list, band);
        if (!dlWritePaint(b, &paint) || !writeClipIn(list, b, clip) || !dlReserve(b, kDlCellWords))
            return false;
        // One use per item, begun only when paint, clip and room are all secured, so that a
        // failure leaves no use without the item that will end it.
        if (hooks.cellUseBegin)
            hooks.cellUseBegin(cell);
        BlockStream* st = &b->stream;
        dlPut(st, kDlCell);
        dlPut32(st, offsetOf(cell));
        dlPut32(st, dx);
        dlPut32(st, dy);
        dlEndMark(st);
        list->bandCosts[band] += 1;
    }
    return true;
}

// The serial must be given first: with a serial of 0 the clip would match a band whose clipSerial
// is still 0 and could be skipped as already written.
bool dlWriteClip(DisplayList* list, BandStream* band, regionRecord* clip)
{
    clipSerialEnsure(clip);
    return writeClipIn(list, band, clip);
}

// ---- Playback ---------------------------------------------------------------------------

namespace {

// Storage for an image while it is painted. The item and the source point at the other members, so
// the object must stay in place until the painting is over; imageItem() keeps it on its stack.
struct ImageRebuilt {
    ImageSampleSource source;
    ImageColourTable colours;
    Matrix matrix;
    float decode[8];
    Trapezoid trap;
    ImageMarkItem item;
};

// The state of one band's playback. play() reads the items; after a failure giveBackRest() reads
// what is left just for its references; finish() runs last in either case. Paint, clip, origin and
// mask base persist from one block to the next, as the writer does not repeat them at a block's
// start.
struct Player {
    DisplayList* list;
    BandStream* band;
    const DlPlayback* how;
    std::int32_t ox = 0, oy = 0;
    // The paint in force and whether it was given by an item.
    MarkColour paint{};
    // Stands in for a colour space: colours handed to painting point here, and the second word is
    // the family of the paint in force.
    std::int32_t stub[2] = {0, kFamilyGray};
    bool havePaint = false;
    // Clip: the whole band, a shape being built, or the current clip.
    Trapezoid bandTrap{};
    regionRecord bandClip{};
    // During a shape, and while a deferred shape is the clip, this is null and shape or
    // shapePieces holds the pieces.
    regionRecord* clip = nullptr;     // owned unless it is &bandClip or the outer clip
    bool clipOwned = false;
    bool noClip = true;               // item 32 in force: trapezoids and runs need no clip
    regionRecord* shape = nullptr;
    bool inShape = false;
    // Deferred clip: when no region memory can be had for a clip shape,
    // its pieces are kept one by one and each mark is painted through each
    // piece (slower, never a failure).
    struct Piece {
        std::int32_t kind, ox, oy;
        Trapezoid trap;
        RunTable runs;
        std::vector<std::int16_t> data;
    };
    // Kept in the order they were recorded, and in use as long as clipDeferred holds.
    std::vector<Piece> shapePieces;
    bool deferring = false;     // building a deferred shape
    bool clipDeferred = false;  // a deferred shape is the clip
    std::int32_t shapeOx = 0, shapeOy = 0;
    void* scratch = nullptr;
    std::int32_t scratchSize = 0;
    // Batches.
    Trapezoid traps[kDlTrapBatch];
    std::int32_t trapCount = 0;
    std::int32_t trapOx = 0, trapOy = 0;
    std::vector<Trapezoid> pieces;
    MaskItem masks[kDlTrapBatch];
    // masks[i] points at the bitmap in maskBitmaps[i], so the two arrays are filled and emptied
    // together.
    CachedMaskBitmap maskBitmaps[kDlTrapBatch];
    std::int32_t maskCount = 0;
    std::int32_t maskOx = 0, maskOy = 0;
    // The previous mask of compact items.
    std::int32_t maskX = 0, maskY = 0;
    MarkCacheSlot* maskEntry = nullptr;
    // Cleared when a mark is handed on for painting, whether or not it changes a pixel, or when a
    // cell reports that it was not empty.
    int empty = 1;
    // The item being played, or the end of the block being left while the
    // next one is read (none once the band's items are all read), and
    // whether the rest of a failed band is only giving its references back.
    const std::uint16_t* itemStart = nullptr;
    bool draining = false;

    // False for a playback that has no paint procedure or no raster, as when a list is discarded,
    // and while draining. Items must still be decoded then, to reach the next one and to give
    // references back.
    bool painting() const { return how->paint && how->raster && !draining; }

    // A deferred piece as a one-item region record.
    static void pieceRecord(Piece& piece, regionRecord* r)
    {
        *r = regionRecord{};
        r->kind = piece.kind;
        r->originX = piece.ox;
        r->originY = piece.oy;
        r->count = r->capacity = 1;
        if (piece.kind == kRegionTraps) {
            trapBounds(&r->box, piece.trap);
            r->items = &piece.trap;
        } else {
            // The decoded table still points into the block it came from, which may be gone; the
            // row data is taken from the piece's own copy.
            piece.runs.data = piece.data.data();
            r->box = piece.runs.box;
            r->items = &piece.runs;
        }
    }

    // Paints one region through the clip in force. Trapezoids and runs already keep to the band's
    // rows and may go without a clip; masks and images are recorded whole, so they ask for one and
    // get at least the band's rectangle.
    void markRegion(regionRecord* mark, bool needsClip)
    {
        regionRecord* c = clip;
        if (noClip && !needsClip && !how->outerClip)
            c = nullptr;
        MarkColour colour = paint;
        colour.space = stub;
        // Halftones are phased to the page: rows of a raster that does not
        // start at the page's top count from the page's top.
        colour.phaseX += how->offset[0] + band->x0;
        colour.phaseY += how->offset[1] + listTop(list);
        // The pieces together are the shape, so the mark is painted once through each. Every pass
        // gets a fresh copy of the colour, as the callee may write to it. A shape without pieces
        // paints nothing, as an empty clip should.
        if (clipDeferred) {
            for (Piece& piece : shapePieces) {
                regionRecord r;
                pieceRecord(piece, &r);
                MarkColour k = colour;
                markThroughClip(how->device, how->raster, how->offset, mark, &r, &k);
            }
        } else {
            markThroughClip(how->device, how->raster, how->offset, mark, c, &colour);
        }
        empty = 0;
    }

    // Cuts the batch to the band's rows and paints it as one region. The count is cleared first,
    // so a raise while painting does not leave the batch to be painted again.
    void flushTraps()
    {
        if (!trapCount)
            return;
        std::int32_t n = trapCount;
        trapCount = 0;
        if (!painting())
            return;
        pieces.clear();
        for (std::int32_t i = 0; i < n; ++i) {
            std::size_t at = pieces.size();
            pieces.resize(at + std::size_t(std::max(1, traps[i].y1 - traps[i].y0)));
            // With band rows 128 to 192 and an origin at 100, a trapezoid of rows 20 to 40 is cut
            // to 28 to 40. The vector grows by the worst case and is then trimmed to the pieces
            // really made, so the next trapezoid's follow directly.
            std::int32_t m = dlTrapRows(traps[i], band->y0 - trapOy, band->y1 - trapOy, pieces.data() + at);
            pieces.resize(at + std::size_t(m));
        }
        if (pieces.empty())
            return;
        regionRecord r{};
        r.kind = kRegionTraps;
        bboxEmpty(&r.box);
        for (const Trapezoid& t : pieces) {
            Box16 tb;
            trapBounds(&tb, t);
            bboxUnion(&r.box, r.box, tb);
        }
        r.originX = trapOx;
        r.originY = trapOy;
        r.count = r.capacity = std::int16_t(pieces.size());
        r.items = pieces.data();
        markRegion(&r, false);
    }

    void flushMasks()
    {
        if (!maskCount)
            return;
        // A raise while painting leaves the batch counted: finish() gives
        // its references back.
        std::int32_t n = maskCount;
        if (painting()) {
            regionRecord r{};
            r.kind = kRegionMasks;
            bboxEmpty(&r.box);
            for (std::int32_t i = 0; i < n; ++i) {
                Box16 mb;
                maskItemBounds(&mb, masks[i]);
                bboxUnion(&r.box, r.box, mb);
            }
            r.originX = maskOx;
            r.originY = maskOy;
            r.count = r.capacity = std::int16_t(n);
            r.items = masks;
            markRegion(&r, true);
        }
        // References are given back after the painting, which reads the bitmaps straight out of
        // the cache entries. A playback without release leaves them to the items, which can be
        // played again.
        maskCount = 0;
        if (how->release)
            for (std::int32_t i = 0; i < n; ++i)
                markCacheUnref(maskBitmaps[i].entry);
    }

    void flushAll()
    {
        flushMasks();
        flushTraps();
    }

    // The band's rectangle is a member of the player and is not owned, so it must never reach
    // regionFreeChain().
    void freeClip()
    {
        if (clipOwned && clip) {
            regionHookCall(clip);
            regionFreeChain(clip);
        }
        clip = nullptr;
        clipOwned = false;
    }

    // Makes c the clip, cut by the outer clip if there is one. An owned c is freed before the
    // failure is raised, so nothing is lost on that path; the combined region is new and therefore
    // owned. Callers have dropped the previous clip already.
    void clipTo(regionRecord* c, bool owned)
    {
        if (how->outerClip) {
            regionRecord* both = regionEnumerateLocked(c, how->outerClip, scratch, scratchSize);
            if (owned)
                regionFreeChain(c);
            if (!both)
                raisePSError(kErrCodeLimitCheck);
            c = both;
            owned = true;
        }
        clip = c;
        clipOwned = owned;
    }

    // Copies the row data, because the block it lies in can be given back before the clip is used.
    // The index is dropped with it, as it belongs to the original table.
    void pieceAdd(std::int32_t kind, std::int32_t x, std::int32_t y, const Trapezoid* t, const RunTable* runs)
    {
        Piece piece{kind, x, y, {}, {}, {}};
        if (t)
            piece.trap = *t;
        if (runs) {
            piece.runs = *runs;
            piece.runs.index = nullptr;
            piece.data.assign(runs->data, runs->data + runs->length);
        }
        shapePieces.push_back(std::move(piece));
    }

    // No region memory for the shape: what it holds so far becomes pieces.
    void deferShape()
    {
        std::vector<regionRecord*> records;
        for (regionRecord* r = shape; r; r = r->next)
            records.push_back(r);
        // The chain grows at its head: its first pieces are at its end.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            regionRecord* r = *it;
            for (std::int32_t i = 0; i < r->count; ++i) {
                if (r->kind == kRegionTraps)
                    pieceAdd(kRegionTraps, r->originX, r->originY, &regionItems<Trapezoid>(r)[i], nullptr);
                else if (r->kind == kRegionRuns)
                    pieceAdd(kRegionRuns, r->originX, r->originY, nullptr, &regionItems<RunTable>(r)[i]);
            }
        }
        // Later pieces still belong to the origin the shape had reached; without a shape that is
        // the marks' origin.
        shapeOx = shape ? shape->originX : ox;
        shapeOy = shape ? shape->originY : oy;
        regionFreeChain(shape);
        shape = nullptr;
        deferring = true;
    }

    // A record has a single origin, so one that already holds pieces is left as it is and a new
    // record goes in front of it. A record still empty simply takes the new origin.
    void shapeOrigin(std::int32_t x, std::int32_t y)
    {
        if (!deferring && shape->kind != kRegionEmpty) {
            regionRecord* r = regionAlloc();
            if (r)
                shape = regionInit(r, shape);
            else
                deferShape();
        }
        if (deferring) {
            shapeOx = x;
            shapeOy = y;
            return;
        }
        shape->originX = x;
        shape->originY = y;
    }

    // Adding can put a new record at the head, so the returned head replaces shape. Null means no
    // memory: the shape so far is turned into pieces, and this trapezoid follows them as the next
    // piece.
    void shapeAddTrap(const Trapezoid& t)
    {
        if (!deferring) {
            Box16 box;
            trapBounds(&box, t);
            if (regionRecord* head = regionAddItems(shape, kRegionTraps, &t, sizeof t, &box)) {
                shape = head;
                return;
            }
            deferShape();
        }
        pieceAdd(kRegionTraps, shapeOx, shapeOy, &t, nullptr);
    }

    void shapeAddRuns(const RunTable& t)
    {
        if (!deferring) {
            if (regionRecord* head = regionAddRunRow(shape, &t)) {
                shape = head;
                return;
            }
            deferShape();
        }
        pieceAdd(kRegionRuns, shapeOx, shapeOy, nullptr, &t);
    }

    void clipPlain()
    {
        clipDeferred = false;
        shapePieces.clear();
    }

    // Under a paint override the item's own references went back when it was read, and the paint
    // in force names objects the player holds no reference to; hence the second test.
    void releasePaint()
    {
        if (havePaint && how->release && !how->paintOverride)
            givePaintReferences(paint);
        havePaint = false;
    }

    // Reads the fields in the order dlWritePaint() put them. The previous paint gives its
    // references back here, when it is replaced, not when it was read, because marks in between
    // were painted with it.
    const std::uint16_t* paintItem(const std::uint16_t* p)
    {
        MarkColour c{};
        c.phaseX = dlRead32(p);
        c.phaseY = dlRead32(p);
        c.patternDevice = pointerAt<Device>(dlRead32(p));
        std::uint32_t v = std::uint32_t(dlRead32(p));
        c.value[0] = std::uint8_t(v >> 24);
        c.value[1] = std::uint8_t(v >> 16);
        c.value[2] = std::uint8_t(v >> 8);
        c.value[3] = std::uint8_t(v);
        std::int32_t family = dlRead32(p);
        c.screens = pointerAt<ScreenSet>(dlRead32(p));
        c.extension = pointerAt<void>(dlRead32(p));
        c.overprint = dlRead32(p);
        c.transfer = pointerAt<const SampledTransfer>(dlRead32(p));
        releasePaint();
        if (how->paintOverride) {
            // Must come before the fields are overwritten: these are the references the item took,
            // not those of the override.
            if (how->release)
                givePaintReferences(c);
            const MarkColour& o = *how->paintOverride;
            c.screens = o.screens;
            std::memcpy(c.value, o.value, 4);
            family = markColourSelector(&o);
            c.patternDevice = o.patternDevice;
            c.transfer = o.transfer;
        }
        if (how->phaseOverride) {
            const MarkColour& o = *how->phaseOverride;
            // The item's own phase is kept only while a cell shift is pending, and is then added
            // to that shift; otherwise it is dropped for the override's. Sums are formed in 64
            // bits and clamped afterwards.
            const std::int64_t own[2] = {o.cellShiftPending ? c.phaseX : 0, o.cellShiftPending ? c.phaseY : 0};
            c.phaseX = o.phaseX;
            c.phaseY = o.phaseY;
            c.cellShiftX = markPhaseClamp(o.cellShiftX + own[0]);
            c.cellShiftY = markPhaseClamp(o.cellShiftY + own[1]);
        }
        paint = c;
        stub[1] = family;
        havePaint = true;
        return p;
    }

    const std::uint16_t* maskItem(const std::uint16_t* p, std::uint16_t word)
    {
        std::uint16_t code = word & 0xF;
        MarkCacheSlot* entry;
        std::int32_t x, y;
        if ((word & 0xFF) == kDlMaskEntry) {
            entry = pointerAt<MarkCacheSlot>(dlRead32(p));
            x = dlRead32(p);
            y = dlRead32(p);
        } else {
            // The signed shift restores the distance: 0xFFF in the upper bits gives -1, an entry
            // 12 bytes below the previous one. The second word holds the sizes, so 0x0503 is 5
            // across and 3 down before the code sets the signs.
            std::int32_t delta = std::int16_t(word) >> 4;
            std::uint16_t d = *p++;
            std::int32_t dx = d >> 8, dy = d & 0xFF;
            if (code == kDlMaskLeftDown || code == kDlMaskLeftUp)
                dx = -dx;
            if (code == kDlMaskRightUp || code == kDlMaskLeftUp)
                dy = -dy;
            entry = pointerAt<MarkCacheSlot>(std::int32_t(arenaOff(maskEntry) + std::uint32_t(delta * 12)));
            x = maskX + dx;
            y = maskY + dy;
        }
        // The batch is painted before the next compact item's base moves: a
        // raise there leaves this item to be read again from its start.
        if (painting() && maskCount && (maskOx != ox || maskOy != oy || maskCount == kDlTrapBatch))
            flushMasks();
        // The base moves even when nothing is painted, as the compact items that follow are still
        // relative to it.
        maskX = x;
        maskY = y;
        maskEntry = entry;
        // Without painting the item never enters the batch, so its reference goes back here and
        // not in flushMasks().
        if (!painting()) {
            if (how->release)
                markCacheUnref(entry);
            return p;
        }
        CachedMaskBitmap& cb = maskBitmaps[maskCount];
        // The bitmap points at the entry's own pixels; the reference the item holds keeps them in
        // place until the batch is flushed.
        cb.bitmap = MaskBitmap{entry->width, entry->height, arenaAt<const std::uint32_t>(entry->data), 0,
                               kMaskMarkCache};
        cb.entry = entry;
        masks[maskCount] = MaskItem{x, y, &cb.bitmap};
        maskOx = ox;
        maskOy = oy;
        ++maskCount;
        return p;
    }

    // One item whose data lies in the list's source, painted at once; the
    // source is released on both exits.
    void markFromSource(std::int32_t kind, const Box16& box, void* item)
    {
        // The clip is asked for because a copied mask or an image may reach past the band.
        regionRecord r{};
        r.kind = kind;
        r.box = box;
        r.originX = ox;
        r.originY = oy;
        r.count = r.capacity = 1;
        r.items = item;
        try {
            markRegion(&r, true);
        } catch (...) {
            sourceDone(list);
            throw;
        }
        sourceDone(list);
    }

    const std::uint16_t* copiedMask(const std::uint16_t* p)
    {
        MaskBitmap mb{};
        mb.width = *p++;
        mb.height = *p++;
        mb.kind = *p++;
        std::int32_t handle = dlRead32(p);
        std::int32_t length = dlRead32(p);
        std::int32_t x = dlRead32(p), y = dlRead32(p);
        // Copied masks hold no reference, so when nothing is painted there is no more to do, and
        // the source is not read at all.
        if (!painting())
            return p;
        mb.data = static_cast<const std::uint32_t*>(sourceRead(list, handle, length));
        MaskItem m{x, y, &mb};
        Box16 box;
        maskItemBounds(&box, m);
        markFromSource(kRegionMasks, box, &m);
        return p;
    }

    // Reads back what writeImages() wrote, field for field. The whole item is decoded before
    // anything is painted, so the returned position is right in both cases.
    const std::uint16_t* imageItem(const std::uint16_t* p, std::uint16_t op)
    {
        ImageRebuilt im{};
        std::uint16_t trapOp = *p++;
        p = bandTrapDecode(p, trapOp, &im.trap);
        std::int32_t handle = dlRead32(p);
        dlRead32(p);
        auto* transfer = pointerAt<const SampledTransfer>(dlRead32(p));
        ImageSampleSource& s = im.source;
        s.format = dlRead32(p);
        s.components = *p++;
        s.componentFormat = *p++;
        std::uint16_t packed = *p++;
        s.flags = std::uint16_t(packed & 0xFF00);
        s.bitsPerSample = std::uint8_t(packed);
        s.rowBytes = dlRead32(p);
        s.rows = dlRead32(p);
        s.width = dlRead32(p);
        s.widthFormat = *p++;
        s.renderWord = dlRead32(p);
        s.sourceId = dlRead32(p);
        s.converterWord = dlRead32(p);
        s.colourRecord = std::uint32_t(dlRead32(p));
        s.renderingRecord = std::uint32_t(dlRead32(p));
        im.colours.entries = dlRead32(p);
        im.colours.entryBytes = dlRead32(p);
        if (*p++) {
            for (std::int32_t c = 0; c < std::min<std::int32_t>(s.components, 4) * 2; ++c)
                im.decode[c] = bitsFloat(dlRead32(p));
            s.decode = im.decode;
        }
        ImageMarkItem& item = im.item;
        item.polarity = std::uint8_t(*p++);
        item.word = *p++;
        item.x0 = std::int16_t(*p++);
        item.x1 = std::int16_t(*p++);
        item.y0 = std::int16_t(*p++);
        item.y1 = std::int16_t(*p++);
        item.columnOrigin = dlRead32(p);
        item.rowOrigin = dlRead32(p);
        if (*p++) {
            float* m = &im.matrix.a;
            for (int k = 0; k < 6; ++k)
                m[k] = bitsFloat(dlRead32(p));
            item.matrix = &im.matrix;
        }
        item.maskFlag = op == kDlImageMask ? 1 : 0;
        item.transfer = transfer;
        item.trapCount = 1;
        item.traps = &im.trap;
        if (painting()) {
            std::int32_t planes = (s.flags & kImageSourceInterleaved) || s.components <= 1 ? 1 : s.components;
            std::int32_t ctBytes = im.colours.entries * im.colours.entryBytes;
            std::int64_t planeBytes = std::int64_t(s.rows) * s.rowBytes;
            // The layout of sourceStore() again: a table of 10 bytes takes 12, and three planes of
            // 50 bytes take 52 each, so the planes start at 12, 64 and 116 and the total is 168
            // bytes, or 84 words.
            std::int64_t total = ((ctBytes + 3) & ~3) + planes * ((planeBytes + 3) & ~3);
            const auto* base = static_cast<const std::uint8_t*>(sourceRead(list, handle, std::int32_t((total + 1) / 2)));
            if (ctBytes) {
                im.colours.data = base;
                s.colours = &im.colours;
            }
            const std::uint8_t* at = base + ((ctBytes + 3) & ~3);
            for (std::int32_t k = 0; k < planes; ++k, at += (planeBytes + 3) & ~3)
                s.planes[k] = at;
            item.source = &s;
            Box16 box;
            trapBounds(&box, im.trap);
            markFromSource(kRegionImages, box, &item);
        }
        // Given back only after painting. If painting raises, this is not reached, and
        // giveBackRest() reads the item a second time and does it then, so the count comes out
        // right.
        if (how->release && transfer && hooks.transferRelease)
            hooks.transferRelease(transfer);
        if (how->release && (s.colourRecord || s.renderingRecord) && imageColourHooks.release)
            imageColourHooks.release(s.colourRecord, s.renderingRecord);
        return p;
    }

    const std::uint16_t* cellItem(const std::uint16_t* p)
    {
        auto* cell = pointerAt<Device>(dlRead32(p));
        std::int32_t dx = dlRead32(p), dy = dlRead32(p);
        if (painting()) {
            if (!hooks.cellPlay)
                internalErrorReport(kFatalDlCellRefused);
            // Where the cell goes in the raster: the raster's offset plus the item's own.
            std::int32_t at[2] = {how->offset[0] + dx, how->offset[1] + dy};
            MarkColour phase = paint;
            phase.space = stub;
            // The phase the raster's own marks get here.
            phase.phaseX += how->offset[0] + band->x0;
            phase.phaseY += how->offset[1] + listTop(list);
            // The cell through a clip moved by minus the item's offset.
            auto playThrough = [&](regionRecord* c) {
                // The clip is moved in place, not copied: with dx 40, a clip edge at 100 lies at
                // 60 for the cell. It is moved back after the call because later marks in the band
                // use the same clip.
                if (c && !regionTranslate(c, -dx, -dy))
                    raisePSError(kErrCodeLimitCheck);
                int cellEmpty = 1;
                int played = hooks.cellPlay(how->raster, at, cell, c, &phase, &cellEmpty);
                if (c)
                    regionTranslate(c, dx, dy);
                if (!played)
                    internalErrorReport(kFatalDlCellRefused);
                if (!cellEmpty)
                    empty = 0;
            };
            if (clipDeferred) {
                for (Piece& piece : shapePieces) {
                    regionRecord r;
                    pieceRecord(piece, &r);
                    playThrough(&r);
                }
            } else {
                playThrough(clip);
            }
        }
        // After the painting, for the same reason as the image's transfer: a raise leaves it to
        // the second reading.
        if (how->release && hooks.cellUseEnd)
            hooks.cellUseEnd(cell);
        return p;
    }

    // Plays from the stream's cursor, or from an item of its current block.
    void play(const std::uint16_t* from = nullptr)
    {
        BlockStream* st = &band->stream;
        do {
            const std::uint16_t* p = from ? from : st->cursor;
            from = nullptr;
            for (;;) {
                // Noted before the item is touched, so a failure can be taken up again at exactly
                // this item. At the end mark it points at the 0 word, and reading from there leads
                // straight on to the next block.
                itemStart = p;
                std::uint16_t word = *p++;
                if (word == kDlEnd)
                    break;
                // An odd word is a compact mask item, with its code in the low 4 bits and the
                // entry distance above; others have the opcode in the low byte. The compact codes
                // therefore have to be odd.
                std::uint16_t op = (word & 1) ? std::uint16_t(word & 0xF) : std::uint16_t(word & 0xFF);
                // Bit 0x10 is set in the trapezoid opcodes 16 to 24. Other items must flush first:
                // batches are painted with the paint, clip and origin in force at that moment,
                // which the item may change, and marks have to keep their order.
                if (!(op & 0x10) && trapCount)
                    flushTraps();
                // Mask items may join the batch; maskItem() itself flushes when the origin changes
                // or the batch is full.
                if (!(op & 1) && op != kDlMaskEntry && maskCount)
                    flushMasks();
                switch (op) {
                case kDlMaskEntry:
                case kDlMaskLeftUp:
                case kDlMaskLeftDown:
                case kDlMaskRightUp:
                case kDlMaskRightDown:
                    p = maskItem(p, word);
                    break;
                case kDlMaskCopied:
                    p = copiedMask(p);
                    break;
                case kDlRuns: {
                    RunTable t;
                    p = bandRunDecode(p, &t);
                    // A table met outside a shape is painted at once and not batched, since its
                    // rows lie in the block being read.
                    if (inShape) {
                        shapeAddRuns(t);
                    } else if (painting()) {
                        regionRecord r{};
                        r.kind = kRegionRuns;
                        r.box = t.box;
                        r.originX = ox;
                        r.originY = oy;
                        r.count = r.capacity = 1;
                        r.items = &t;
                        markRegion(&r, false);
                    }
                    break;
                }
                case kDlImage:
                case kDlImageMask:
                    p = imageItem(p, op);
                    break;
                case kDlPaint:
                    p = paintItem(p);
                    break;
                case kDlClipBegin:
                    // While draining, shapes are not built; the pieces inside are read as ordinary
                    // marks and dropped unpainted.
                    if (draining)
                        break;
                    freeClip();
                    clipPlain();
                    inShape = true;
                    shape = regionAlloc();
                    if (!shape) {
                        deferShape();
                        shapeOx = ox;
                        shapeOy = oy;
                        break;
                    }
                    regionInit(shape, nullptr);
                    shape->originX = ox;
                    shape->originY = oy;
                    break;
                case kDlClipEnd: {
                    if (draining)
                        break;
                    inShape = false;
                    noClip = false;
                    if (deferring) {
                        // Through an outer clip each piece would need its
                        // intersection: that needs region memory too.
                        deferring = false;
                        if (how->outerClip)
                            raisePSError(kErrCodeLimitCheck);
                        clipDeferred = true;
                        break;
                    }
                    regionRecord* s = shape;
                    shape = nullptr;
                    // The newest record can be empty, for instance when an origin was set and
                    // nothing followed. It is taken off if others remain; a shape that is empty
                    // altogether stays as the clip.
                    if (s->kind == kRegionEmpty && s->next) {
                        regionRecord* rest = s->next;
                        s->next = nullptr;
                        regionFreeChain(s);
                        s = rest;
                    }
                    noClip = false;
                    clipTo(s, true);
                    break;
                }
                case kDlTrapRow:
                case kDlTrapRect:
                case kDlTrapLeftVertical:
                case kDlTrapRightVertical:
                case kDlTrapSloped: {
                    Trapezoid t;
                    p = bandTrapDecode(p, op, &t);
                    if (inShape) {
                        shapeAddTrap(t);
                        break;
                    }
                    if (trapCount && (trapOx != ox || trapOy != oy))
                        flushTraps();
                    if (trapCount == kDlTrapBatch)
                        flushTraps();
                    trapOx = ox;
                    trapOy = oy;
                    traps[trapCount++] = t;
                    break;
                }
                case kDlNoClip:
                    if (draining)
                        break;
                    freeClip();
                    clipPlain();
                    noClip = true;
                    // The band's rectangle becomes the clip for marks that need one, and under an
                    // outer clip the intersection of the two. It is not owned, so it outlasts
                    // later clips.
                    clipTo(&bandClip, false);
                    break;
                case kDlCell:
                    p = cellItem(p);
                    break;
                case kDlOrigin: {
                    std::int32_t x = dlRead32(p), y = dlRead32(p);
                    if (inShape) {
                        shapeOrigin(x, y);
                    } else {
                        ox = x;
                        oy = y;
                    }
                    break;
                }
                default:
                    internalErrorReport(kFatalDlBadOpcode);
                }
            }
        } while (blockStoreNextBlock(st, how->release));
        // All items are read, so if the last flush raises there is nothing left for
        // giveBackRest(); the references of a pending mask batch are handled in finish().
        itemStart = nullptr;
        flushAll();
    }

    // A releasing playback that failed partway: the items before the one
    // that failed have given their references back, and the blocks before
    // its block are gone.  The failed item and the rest of the band give
    // theirs back now, painting nothing, and the band is left empty, so
    // that discarding the list later cannot give the same references back
    // a second time.  When the next block could not be read back, reading
    // it is tried once more from the end of the block before.
    void giveBackRest()
    {
        if (!how->release || !itemStart || draining)
            return;
        // Kept aside because play() overwrites itemStart. Batched masks come before this item and
        // give their references back first; then reading goes on with draining set.
        const std::uint16_t* from = itemStart;
        flushAllQuietly();
        if (shape) {
            regionFreeChain(shape);
            shape = nullptr;
        }
        inShape = false;
        deferring = false;
        freeClip();
        clipPlain();
        draining = true;
        play(from);
    }

    // On success the batches are already empty and this frees the clip and the last paint; after a
    // failure it also drops an unfinished shape.
    void finish()
    {
        flushAllQuietly();
        if (shape) {
            regionFreeChain(shape);
            shape = nullptr;
        }
        freeClip();
        releasePaint();
    }

    void flushAllQuietly()
    {
        trapCount = 0;
        if (how->release)
            for (std::int32_t i = 0; i < maskCount; ++i)
                markCacheUnref(maskBitmaps[i].entry);
        maskCount = 0;
    }
};

}  // namespace

// Answers 1 when nothing was painted and 0 otherwise. What the band remembers as last written is
// forgotten first, so marks recorded afterwards write their paint and clip again. The pin is held
// until return, on a raise as well.
int bandPlayback(DisplayList* list, std::int32_t index, const DlPlayback* how)
{
    BandStream* b = displayListBand(list, index);
    BlockStream* st = &b->stream;
    b->clipSerial = 0;
    b->clipRegion = nullptr;
    b->paintWritten = 0;
    b->maskValid = 0;
    st->pins += 1;
    struct Unpin {
        BlockStream* st;
        ~Unpin() { st->pins -= 1; }
    } unpin{st};
    // A releasing playback that fails leaves its band empty: what could
    // not be read back is forgotten, and nothing is read twice.
    auto leaveEmpty = [&] {
        if (how->release)
            blockStoreDropStream(st);
    };
    int any;
    try {
        any = blockStoreReleaseRead(st);
    } catch (...) {
        leaveEmpty();
        throw;
    }
    // The first read found nothing to play. A releasing playback still steps through the stream,
    // giving back whatever blocks remain.
    if (!any) {
        if (how->release)
            while (blockStoreNextBlock(st, 1)) {
            }
        return 1;
    }
    Player pl;
    pl.list = list;
    pl.band = b;
    pl.how = how;
    // Given relative to the band's corner so that it fits 16 bits: a band from row 40000 to 40064
    // is rows 0 to 64 with its origin at 40000.
    pl.bandTrap = Trapezoid{0, std::int16_t(b->y1 - b->y0),
                            TrapEdge{0, 0, 0, 0},
                            TrapEdge{std::int16_t(b->x1 - b->x0), std::int16_t(b->x1 - b->x0), 0, 0}};
    pl.bandClip.kind = kRegionTraps;
    pl.bandClip.box = Box16{0, std::int16_t(b->x1 - b->x0), 0, std::int16_t(b->y1 - b->y0)};
    pl.bandClip.originX = b->x0;
    pl.bandClip.originY = b->y0;
    pl.bandClip.serial = 0xFFFFFFFFu;
    pl.bandClip.count = pl.bandClip.capacity = 1;
    pl.bandClip.items = &pl.bandTrap;
    pl.clip = &pl.bandClip;
    pl.scratch = blockAlloc2000(&pl.scratchSize);
    struct Scratch {
        void* block;
        ~Scratch() { blockFree2000(block); }
    } scratch{pl.scratch};
    try {
        pl.play();
    } catch (...) {
        // An error raised while giving references back stays in this frame, so the caller sees the
        // one that stopped the playback. The stream is dropped after that, once the references its
        // items held have been dealt with.
        ErrorFrame quiet;
        quiet.protect([&] { pl.giveBackRest(); });
        pl.finish();
        leaveEmpty();
        throw;
    }
    pl.finish();
    return pl.empty;
}

// With neither paint procedure nor raster set, the playback reads the items only to give back what
// they hold.
void displayListDiscard(DisplayList* list)
{
    DlPlayback how{};
    how.release = 1;
    // A band that cannot be read back is left empty and the bands after it
    // still give their references back; the first failure is raised then.
    ReleaseSteps steps;
    for (std::int32_t i = 0; i < list->bandCount; ++i) {
        steps.run([&] { bandPlayback(list, i, &how); });
        BandStream* b = displayListBand(list, i);
        // Reset whether or not the band's playback failed, so that the next item written starts a
        // new block and brings its state with it.
        b->stream.cursor = nullptr;
        b->stream.cursorBlock = nullptr;
        list->bandCosts[i] = 0;
    }
    steps.raiseHeld();
}

// The list is destroyed even when discarding failed, and the error is raised only afterwards; a
// caller must not use the list again in either case.
void displayListRelease(DisplayList* list)
{
    ReleaseSteps steps;
    steps.run([&] { displayListDiscard(list); });
    displayListDestroy(list);
    steps.raiseHeld();
}
