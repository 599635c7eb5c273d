/*
 * Keeps the regions that user paths were filled or stroked into, so that painting the same path
 * again skips interpretation. A key holds a copy of the path's contents and a list of renderings,
 * which differ in matrix, fill rule or line parameters. userPathCachedRegion hashes the operand
 * and looks for a key and a rendering; on a miss it builds the region and stores a copy if the
 * limits allow. The result is either lent by the cache or owned by the caller, and
 * upCacheRegionDone must follow in both cases. The state sits in one cache object, whose byte and
 * rendering counts drive eviction from the oldest end.
 */
#include "interp/graphics/upathCache.h"

#include <cmath>
#include <cstring>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/numArray.h"
#include "interp/objects/objectStack.h"
#include "interp/params/param.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/stroke.h"
#include "interp/graphics/userPath.h"
#include "interp/graphics/userPathOps.h"

namespace {

// Nominal sizes the charges count in.
constexpr std::int32_t kKeyBaseSize = 36;
constexpr std::int32_t kKeyElementSize = 5;
constexpr std::int32_t kRenderingSize = 52;
constexpr std::int32_t kStrokeRecordSize = 56;
constexpr std::int32_t kDashElementSize = 4;
constexpr std::int32_t kLentMax = 4;

constexpr std::uint8_t kKeyEncoded = 0x01;
constexpr std::uint8_t kKeyPacked = 0x02;

constexpr std::uint8_t kRenderFill = 0x01;
constexpr std::uint8_t kRenderEvenOdd = 0x02;
constexpr std::uint8_t kRenderCircleAdjust = 0x04;

struct UpRendering;

// The contents are copied into memory of the cache's own, so they can be compared after the
// original array has changed or gone. inUse holds the key during a miss, when it may have no
// renderings and would otherwise be freed with its last one.
struct UpKey {
    UpKey* next;
    std::uint8_t flags;
    bool inUse;
    std::uint16_t opsLength;
    std::uint8_t* ops;          // encoded: the operator string
    std::uint8_t* types;        // arrays: element types; encoded: numArraySave's copy
    std::uint32_t* values;      // arrays: element words; encoded: numArraySave's copy
    std::uint32_t count;        // elements, or numbers of the operand data
    std::uint32_t hash;
    std::int32_t size;
    UpRendering* renderings;
};

// The line parameters a stroke was made with, which renderingMatches compares with the current
// ones. matrix leaves out the translation and counts only when hasMatrix is set.
struct UpStroke {
    float flatness, width, miterLimit;
    std::uint8_t cap, join;
    bool adjust, hasMatrix, outlineOnly;
    std::int32_t dashCount;
    float dash[kDashMaxElements];
    float dashOffset;
    float matrix[4];
};

// Sits on two lists, its key's and the cache-wide LRU list, and must leave both before it is
// freed. It owns region and stroke, and stroke is null for a fill. ctm[4] and ctm[5] hold the
// rounded translation at which the region now lies.
struct UpRendering {
    UpRendering* next;          // in the key's list
    UpRendering* lruNext;       // towards the oldest
    UpRendering* lruPrev;
    float ctm[6];
    std::int32_t size;
    std::uint8_t flags;
    UpStroke* stroke;
    regionRecord* region;
    UpKey* key;
};

// bsize adds up the charges of keys and renderings together, while rsize counts renderings alone;
// bmax and rmax are their limits. The bucket lists and the LRU list both run from the last used
// entry to the oldest.
struct UpCache {
    UpKey* buckets[kUpCacheBuckets];
    UpRendering* lruHead;
    UpRendering* lruTail;
    std::int32_t bsize, bmax, rsize, rmax;
    UpRendering* lent[kLentMax];
    bool inUse;
    int client;
    std::uint32_t hits, misses;
};

UpCache cache;

// ---- Keys ------------------------------------------------------------------------------------

// The word of an element a key compares: an operator's index, else the value.
std::uint32_t elementWord(const PSObject& e)
{
    return objectType(e) == kTypeOperator ? objectLength(e) : e.value;
}

// Steps from the front, since a packed array has no fixed element size to index by. The cost grows
// with index.
PSObject elementAt(const PSObject& array, std::uint32_t index)
{
    PSObject cursor = array, e = NullObject;
    for (std::uint32_t i = 0; i <= index; ++i)
        compositeNextElement(&cursor, &e);
    return e;
}

// Samples a few elements and adds 8 * n. Buckets are picked from hash >> 3, so the length itself
// moves a path by n buckets. A plain array of 12 reads elements 2 and 7, giving 2 * w2 + w7 + 96.
// Equal hashes prove nothing; keyMatches decides.
std::uint32_t arrayHash(const PSObject& array)
{
    std::uint32_t n = objectLength(array), h = 0;
    PSObject cursor = array;
    if (objectType(array) == kTypeArray) {
        const PSObject* e = arenaAt<PSObject>(array.value);
        for (std::uint32_t i = 2; i < std::min<std::uint32_t>(n, 50); i += 5)
            h = 2 * h + elementWord(e[i]);
    } else {
        // Elements are read in pairs and the second of each pair counts: n = 10 starts k at 7 and
        // uses elements 1, 3, 5 and 7. k is signed so that arrays of fewer than 3 elements skip
        // the loop.
        for (std::int32_t k = std::int32_t(std::min<std::uint32_t>(n, 22)) - 3; k >= 0; k -= 2) {
            PSObject a, b;
            compositeNextElement(&cursor, &a);
            compositeNextElement(&cursor, &b);
            h = 2 * h + elementWord(b);
        }
    }
    return h + 8 * n;
}

std::uint32_t readerHash(const UserPathReader* r)
{
    if (!(r->flags & kUpEncoded))
        return arrayHash(r->operand);
    if (objectType(r->numbers) != kTypeString)
        return arrayHash(r->numbers);
    // The 4-byte header of an encoded number string is left out. With 40 data bytes, (40 - 1) / 8
    // = 4 samples are taken, at offsets 0, 7, 14 and 21; 12 is the most.
    std::uint32_t a = objectLength(r->numbers) - 4, h = 0;
    const std::uint8_t* data = arenaAt<std::uint8_t>(r->numbers.value) + 4;
    std::uint32_t samples = std::min<std::uint32_t>((a - 1) / 8, 12);
    for (std::uint32_t i = 0; i < samples; ++i)
        h = 4 * h + data[7 * i];
    return h + 8 * a;
}

// An encoded user path has its numbers in element 0 and its operator string in element 1.
PSObject operatorString(const UserPathReader* r) { return elementAt(r->operand, 1); }

// An array element is charged a type byte and four value bytes, so 10 elements come to 36 + 5 * 10
// = 86. An encoded path is charged for its operator string and its stored numbers.
std::int32_t keySizeOf(const UserPathReader* r)
{
    if (r->flags & kUpEncoded)
        return kKeyBaseSize + std::int32_t(objectLength(operatorString(r))) +
               std::int32_t(numArrayStoredSize(r->numbers));
    return kKeyBaseSize + kKeyElementSize * std::int32_t(objectLength(r->operand));
}

std::uint8_t keyFlagsOf(const UserPathReader* r)
{
    return std::uint8_t(((r->flags & kUpEncoded) ? kKeyEncoded : 0) | ((r->flags & kUpPacked) ? kKeyPacked : 0));
}

// Compares the whole path, as the hash saw only samples of it. The flags come first because they
// decide which fields of the key are filled. Types count as well as words, so the integer 1 does
// not match the real 1.0.
bool keyMatches(const UpKey* k, const UserPathReader* r)
{
    if (k->flags != keyFlagsOf(r))
        return false;
    if (k->flags & kKeyEncoded) {
        PSObject ops = operatorString(r);
        if (k->count != r->numberReader.count || k->opsLength != objectLength(ops) ||
            std::memcmp(k->ops, arenaAt<std::uint8_t>(ops.value), k->opsLength) != 0)
            return false;
        return numArrayMatches(r->numbers, k->values, k->types);
    }
    if (k->count != objectLength(r->operand))
        return false;
    PSObject cursor = r->operand;
    for (std::uint32_t i = 0; i < k->count; ++i) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        if (k->types[i] != objectType(e) || k->values[i] != elementWord(e))
            return false;
    }
    return true;
}

// A match moves to the front of its bucket. This also holds when it is there already: the head
// becomes k->next for a moment and then k again.
UpKey* keyLookup(const UserPathReader* r, std::uint32_t hash)
{
    UpKey** head = &cache.buckets[(hash >> 3) & (kUpCacheBuckets - 1)];
    for (UpKey** link = head; *link; link = &(*link)->next) {
        UpKey* k = *link;
        if (k->hash == hash && keyMatches(k, r)) {
            *link = k->next;
            k->next = *head;
            *head = k;
            return k;
        }
    }
    return nullptr;
}

// The key must have no renderings left, because they point back to it.
void keyFree(UpKey* k)
{
    UpKey** link = &cache.buckets[(k->hash >> 3) & (kUpCacheBuckets - 1)];
    while (*link && *link != k)
        link = &(*link)->next;
    if (*link)
        *link = k->next;
    cache.bsize -= k->size;
    memFree(k->ops);
    memFree(k->types);
    memFree(k->values);
    memFree(k);
}

// ---- Renderings ------------------------------------------------------------------------------

bool isLent(const UpRendering* x)
{
    for (UpRendering* l : cache.lent)
        if (l == x)
            return true;
    return false;
}

void lruUnlink(UpRendering* x)
{
    (x->lruPrev ? x->lruPrev->lruNext : cache.lruHead) = x->lruNext;
    (x->lruNext ? x->lruNext->lruPrev : cache.lruTail) = x->lruPrev;
    x->lruNext = x->lruPrev = nullptr;
}

// On an empty list there is no old head to link back, so x becomes the tail as well.
void lruPushHead(UpRendering* x)
{
    x->lruPrev = nullptr;
    x->lruNext = cache.lruHead;
    (cache.lruHead ? cache.lruHead->lruPrev : cache.lruTail) = x;
    cache.lruHead = x;
}

// Frees the key along with its last rendering, unless a miss in progress still holds it. The
// charge taken off bsize is the one renderingAdd put on.
void renderingFree(UpRendering* x)
{
    UpKey* k = x->key;
    UpRendering** link = &k->renderings;
    while (*link && *link != x)
        link = &(*link)->next;
    if (*link)
        *link = x->next;
    if (!k->renderings && !k->inUse)
        keyFree(k);
    lruUnlink(x);
    cache.bsize -= x->size;
    cache.rsize -= 1;
    memFree(x->stroke);
    regionFreeChain(x->region);
    memFree(x);
}

// Evicts the oldest rendering that is not lent out; false when none can go.
bool evictOldest()
{
    // Lent renderings are passed over, since their regions are still being read outside the cache.
    for (UpRendering* x = cache.lruTail; x; x = x->lruPrev) {
        if (!isLent(x)) {
            renderingFree(x);
            return true;
        }
    }
    return false;
}

int strokeCap() { return int(gstate->flags & kGsCapMask); }
int strokeJoin() { return int((gstate->flags & kGsJoinMask) >> kGsJoinShift); }

// Decides whether x can serve the current graphics state. The four linear matrix entries must be
// exactly equal. The translation is not compared, because renderingAlign can shift a finished
// region into place.
bool renderingMatches(const UpRendering* x, const UserPathReader* r, const Matrix* matrix)
{
    const Matrix& m = gstate->ctm;
    if (x->ctm[0] != m.a || x->ctm[1] != m.b || x->ctm[2] != m.c || x->ctm[3] != m.d)
        return false;
    if (((x->flags & kRenderCircleAdjust) != 0) != ((gstate->flags & kGsCircleAdjust) != 0))
        return false;
    // For a fill the fill rule settles the match; the line parameters below are not looked at.
    if (r->flags & kUpFillWanted)
        return (x->flags & kRenderFill) && ((x->flags & kRenderEvenOdd) != 0) == ((r->flags & kUpEvenOdd) != 0);
    const UpStroke* s = x->stroke;
    if (!s)
        return false;
    gsDependLineRead();
    if (s->width != gstate->lineWidth || s->cap != strokeCap() || s->join != strokeJoin() ||
        s->adjust != ((gstate->flags & kGsStrokeAdjust) != 0) || s->flatness != gstate->flatness ||
        s->miterLimit != gstate->miterLimit)
        return false;
    float dash[kDashMaxElements];
    std::int32_t n = dashArrayRead(gstate->dashArray, dash);
    if (s->dashCount > 0) {
        if (n != s->dashCount || s->dashOffset != gstate->dashOffset)
            return false;
        // Among dashed strokes the outline-only request counts only with round caps or joins.
        // Otherwise both kinds share one rendering.
        if (s->outlineOnly != ((r->flags & kUpOutlineOnly) != 0) && (s->cap == kCapRound || s->join == kJoinRound))
            return false;
        for (std::int32_t i = 0; i < n; ++i)
            if (dash[i] != s->dash[i])
                return false;
    } else if (n != 0) {
        return false;
    }
    // A stroke made with a matrix never matches a request without one, nor the reverse.
    if (s->hasMatrix != (matrix != nullptr))
        return false;
    return !matrix || (s->matrix[0] == matrix->a && s->matrix[1] == matrix->b && s->matrix[2] == matrix->c &&
                       s->matrix[3] == matrix->d);
}

UpRendering* renderingFind(UpKey* k, const UserPathReader* r, const Matrix* matrix)
{
    for (UpRendering** link = &k->renderings; *link; link = &(*link)->next) {
        UpRendering* x = *link;
        if (renderingMatches(x, r, matrix)) {
            *link = x->next;
            x->next = k->renderings;
            k->renderings = x;
            // A hit makes the rendering the newest, so it is the last to be evicted.
            lruUnlink(x);
            lruPushHead(x);
            return x;
        }
    }
    return nullptr;
}

// Rounds to nearest, halves upwards: 10.5 gives 11 and -2.5 gives -2. The sum is taken in double,
// because 0.49999997 + 0.5 in float would already round to 1.
float roundedTranslation(float t) { return float(std::floor(double(t) + 0.5)); }

// Moves the stored region by the whole-number difference between the two translations and records
// the new place. A region lying at 10 with a current tx of 42.3 moves by 42 - 10 = 32.
void renderingAlign(UpRendering* x)
{
    float tx = roundedTranslation(gstate->ctm.tx), ty = roundedTranslation(gstate->ctm.ty);
    if (tx == x->ctm[4] && ty == x->ctm[5])
        return;
    regionTranslate(x->region, std::int32_t(tx - x->ctm[4]), std::int32_t(ty - x->ctm[5]));
    x->ctm[4] = tx;
    x->ctm[5] = ty;
}

// Slots fill from the front and are cleared together, so a rendering that is already lent is found
// before the first empty slot and takes no second one.
void lend(UpRendering* x)
{
    cache.inUse = true;
    for (UpRendering*& l : cache.lent)
        if (!l || l == x) {
            l = x;
            return;
        }
}

std::int32_t dashCountNow() { return dashArrayRead(gstate->dashArray, nullptr); }

// A stroke of 300 region bytes with 2 dash elements is charged 300 + 52 + 56 + 4 * 2 = 416; a fill
// of the same region is charged 352.
std::int32_t renderingCharge(std::int32_t regionBytes, bool fill, std::int32_t dashCount)
{
    if (fill)
        return regionBytes + kRenderingSize;
    return regionBytes + kRenderingSize + kStrokeRecordSize + kDashElementSize * dashCount;
}

template <typename T>
T* allocZeroed(std::uint32_t size)
{
    // A failed allocation raises and does not return null, so a caller that holds other memory
    // needs an ErrorFrame around the call.
    void* p = memAlloc(size);
    if (!p)
        raiseLimitCheck();
    std::memset(p, 0, size);
    return static_cast<T*>(p);
}

// A new key for the reader; null when it would be too large.
UpKey* keyCreate(const UserPathReader* r, std::uint32_t hash, std::int32_t regionBytes)
{
    std::int32_t size = keySizeOf(r);
    // The key is weighed together with the smallest rendering it could carry, so no key is made
    // that could not hold one. The sum is 64-bit to keep large regions from overflowing it.
    std::int64_t total = std::int64_t(size) + regionBytes + kRenderingSize;
    if (size > kUpCacheKeyLimit || total > graphicsContext->userPathCacheLimit)
        return nullptr;
    // Room is made before anything is allocated. The loop also ends when nothing more can be
    // evicted, and bsize may then pass bmax.
    while (cache.bsize + total > cache.bmax && evictOldest()) {
    }
    UpKey* k = allocZeroed<UpKey>(sizeof(UpKey));
    ErrorFrame frame;
    // The key is in no bucket and not yet charged, so after an error it is enough to free its
    // pieces.
    if (frame.protect([&] {
            if (r->flags & kUpEncoded) {
                PSObject ops = operatorString(r);
                k->opsLength = std::uint16_t(objectLength(ops));
                k->ops = allocZeroed<std::uint8_t>(k->opsLength);
                std::memcpy(k->ops, arenaAt<std::uint8_t>(ops.value), k->opsLength);
                numArraySave(r->numbers, &k->types, &k->values);
                k->count = r->numberReader.count;
            } else {
                k->count = objectLength(r->operand);
                k->types = allocZeroed<std::uint8_t>(k->count);
                k->values = allocZeroed<std::uint32_t>(4 * k->count);
                PSObject cursor = r->operand;
                for (std::uint32_t i = 0; i < k->count; ++i) {
                    PSObject e;
                    compositeNextElement(&cursor, &e);
                    k->types[i] = std::uint8_t(objectType(e));
                    k->values[i] = elementWord(e);
                }
            }
        })) {
        memFree(k->ops);
        memFree(k->types);
        memFree(k->values);
        memFree(k);
        frame.reraise();
    }
    k->flags = keyFlagsOf(r);
    k->hash = hash;
    // Stored so that keyFree subtracts exactly what is added to bsize below.
    k->size = size;
    UpKey** head = &cache.buckets[(hash >> 3) & (kUpCacheBuckets - 1)];
    k->next = *head;
    *head = k;
    cache.bsize += size;
    return k;
}

// Owns region only once it returns; if it raises, the caller still has to free it. The caller must
// have marked k in use, because the evictions here may remove k's last rendering.
UpRendering* renderingAdd(UpKey* k, const UserPathReader* r, const Matrix* matrix, regionRecord* region,
                          std::int32_t charge)
{
    while ((cache.bsize + charge > cache.bmax || cache.rsize >= cache.rmax) && evictOldest()) {
    }
    bool fill = (r->flags & kUpFillWanted) != 0;
    UpRendering* x = allocZeroed<UpRendering>(sizeof(UpRendering));
    if (!fill) {
        ErrorFrame frame;
        // x is on no list yet, so a failure here leaves only x to free.
        if (frame.protect([&] { x->stroke = allocZeroed<UpStroke>(sizeof(UpStroke)); })) {
            memFree(x);
            frame.reraise();
        }
        UpStroke* s = x->stroke;
        gsDependLineRead();
        s->flatness = gstate->flatness;
        s->width = gstate->lineWidth;
        s->miterLimit = gstate->miterLimit;
        s->cap = std::uint8_t(strokeCap());
        s->join = std::uint8_t(strokeJoin());
        s->adjust = (gstate->flags & kGsStrokeAdjust) != 0;
        s->outlineOnly = (r->flags & kUpOutlineOnly) != 0;
        s->hasMatrix = matrix != nullptr;
        if (matrix) {
            s->matrix[0] = matrix->a;
            s->matrix[1] = matrix->b;
            s->matrix[2] = matrix->c;
            s->matrix[3] = matrix->d;
        }
        s->dashCount = dashArrayRead(gstate->dashArray, s->dash);
        s->dashOffset = gstate->dashOffset;
    }
    x->size = charge;
    x->flags = std::uint8_t((fill ? kRenderFill : 0) | ((fill && (r->flags & kUpEvenOdd)) ? kRenderEvenOdd : 0) |
                            ((gstate->flags & kGsCircleAdjust) ? kRenderCircleAdjust : 0));
    const Matrix& m = gstate->ctm;
    // The translation is stored rounded, the form in which renderingAlign compares it later.
    const float ctm[6] = {m.a, m.b, m.c, m.d, roundedTranslation(m.tx), roundedTranslation(m.ty)};
    std::memcpy(x->ctm, ctm, sizeof ctm);
    x->key = k;
    x->region = region;
    x->next = k->renderings;
    k->renderings = x;
    lruPushHead(x);
    cache.bsize += charge;
    cache.rsize += 1;
    return x;
}

// A key that an ongoing miss held: freed when nothing stayed with it.
void keyDone(UpKey* k)
{
    if (!k)
        return;
    // The hold is lifted first, and a key left without renderings goes now, because no later
    // eviction would reach it.
    k->inUse = false;
    if (!k->renderings)
        keyFree(k);
}

void evictToLimit()
{
    while (cache.bsize > cache.bmax && cache.lruTail && evictOldest()) {
    }
}

// ---- Parameters ------------------------------------------------------------------------------

std::int32_t blimitClamp(std::int32_t n)
{
    if (n < 0)
        return 0;
    return n > cache.bmax / 3 ? cache.bmax / 3 : n;
}

void blimitSet(std::int32_t n)
{
    if (graphicsContext)
        saveLevelChangeLog(&graphicsContext->userPathCacheLimit, &n, sizeof n, nullptr);
}

// A spec whose variable is 1 reports the current size, and writing it has no effect. The other one
// reads or sets bmax, and the clamped number goes back through value.
void systemParam(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    if (spec->variable == 1) {
        if (mode == kParamRead)
            *v = cache.bsize;
        return;
    }
    if (mode == kParamRead) {
        *v = cache.bmax;
        return;
    }
    std::int32_t n = *v < 0 ? 0 : (*v > kUpCacheMaxBytes ? kUpCacheMaxBytes : *v);
    *v = n;
    cache.bmax = n;
    // A lowered limit takes effect at once, except for renderings that are lent out.
    evictToLimit();
}

void userParam(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    if (mode == kParamRead) {
        *v = graphicsContext ? graphicsContext->userPathCacheLimit : kUpCacheItemDefault;
        return;
    }
    *v = blimitClamp(*v);
    blimitSet(*v);
}

const ParamSpec SystemParams[] = {
    {"MaxUPathCache", kParamInteger, kUpCacheMaxBytes, systemParam, 0},
    {"CurUPathCache", kParamInteger, 0, systemParam, 1},
    {nullptr, 0, 0, nullptr, 0},
};

const ParamSpec UserParams[] = {
    {"MaxUPathItem", kParamInteger, kUpCacheItemDefault, userParam, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// Reclaim requests come bracketed by the interpreter-wide monitor.
int memoryClient(int kind, std::int32_t, void*, void*, void*)
{
    // The monitor entered at the begin request is left at the end request, so the two must come in
    // pairs. Only a hard release gives memory back.
    if (kind == kPageReqBegin)
        FGEnterMonitor();
    else if (kind == kPageReqEnd)
        FGExitMonitor();
    return kind == kPageReqReleaseHard ? upCacheEmpty() : 0;
}

} // namespace

// Ends all loans at once, as there is no count for each rendering. Regions lent earlier may be
// evicted from here on.
void upCacheRelease()
{
    cache.inUse = false;
    for (UpRendering*& l : cache.lent)
        l = nullptr;
}

// Must get the same reader that userPathCachedRegion filled in, since its flag tells whether the
// caller owns the region or has it on loan.
void upCacheRegionDone(const UserPathReader* r, regionRecord* region)
{
    if (!region)
        return;
    if (r->flags & kUpUncachedResult)
        regionFreeChain(region);
    else
        upCacheRelease();
}

// Returns a region for the path, or null when building it raised; that error is cleared and not
// passed on. kUpUncachedResult in r->flags tells the caller who owns the result.
regionRecord* userPathCachedRegion(UserPathReader* r, const Matrix* matrix)
{
    const bool fill = (r->flags & kUpFillWanted) != 0;
    std::uint32_t hash = readerHash(r);
    UpKey* key = keyLookup(r, hash);
    if (key) {
        if (UpRendering* x = renderingFind(key, r, matrix)) {
            // The match ignored the translation, so the region has to be shifted before it is
            // handed out.
            renderingAlign(x);
            lend(x);
            cache.hits += 1;
            r->flags &= ~kUpUncachedResult;
            return x->region;
        }
    }
    cache.misses += 1;
    // Interpretation works on a copy, so r still describes the whole operand when keyCreate reads
    // it afterwards.
    UserPathReader copy = *r;
    const Matrix kept = gstate->ctm;
    regionRecord* made = nullptr;
    regionRecord* stored = nullptr;
    UpRendering* added = nullptr;
    // Evictions during the miss could take this key's last rendering; the mark keeps the key
    // itself alive until keyDone.
    if (key)
        key->inUse = true;
    ErrorFrame frame;
    if (frame.protect([&] {
            userPathInterpret(&copy);
            Matrix rounded = kept;
            // The region is built under the translation that interpretation left in copy.matrix.
            // renderingAdd reads the ctm while it is still set, and both ways out put the kept one
            // back.
            rounded.tx = copy.matrix.tx;
            rounded.ty = copy.matrix.ty;
            ctmSet(rounded);
            made = fill ? userPathFillRegion(&copy, (r->flags & kUpEvenOdd) ? 1 : 0)
                        : userPathStrokeRegion(&copy, matrix);
            std::int32_t bytes = regionMemorySize(made);
            if (!key) {
                key = keyCreate(r, hash, bytes);
                if (key)
                    key->inUse = true;
            }
            std::int64_t charge = renderingCharge(bytes, fill, fill ? 0 : dashCountNow());
            // Leaves only the protected block, with made still set, so the region goes to the
            // caller uncached. The limit covers key and rendering together.
            if (!key || charge + key->size > graphicsContext->userPathCacheLimit)
                return;
            stored = regionCopyOrFail(made);
            added = renderingAdd(key, r, matrix, stored, std::int32_t(charge));
            // The cache owns the copy now, so the error path must not free it as well.
            stored = nullptr;
            regionFreeChain(made);
            made = nullptr;
            lend(added);
        })) {
        // Whichever of the two regions is still held is freed. key may be null here, which keyDone
        // accepts.
        regionFreeChain(made);
        regionFreeChain(stored);
        keyDone(key);
        ctmSet(kept);
        interpSetError(0);
        return nullptr;
    }
    keyDone(key);
    ctmSet(kept);
    // made is still set when nothing was stored, and the caller then has to free it through
    // upCacheRegionDone.
    if (made) {
        r->flags |= kUpUncachedResult;
        return made;
    }
    r->flags &= ~kUpUncachedResult;
    return added->region;
}

// Returns 1 once the region has been dealt with, even when it is empty and paints nothing. It
// returns 0 when there is no region, or when the clip is missing or empty. The region is given
// back on each way out, including a raise.
int userPathCachePaint(UserPathReader* r, const Matrix* matrix)
{
    regionRecord* region = userPathCachedRegion(r, matrix);
    if (!region)
        return 0;
    regionRecord* clip = clipResultCurrent();
    if (!clip || regionChainEmpty(clip)) {
        upCacheRegionDone(r, region);
        return 0;
    }
    ErrorFrame frame;
    if (frame.protect([&] {
            if (!regionChainEmpty(region))
                paintRegionThroughClip(region, clip);
        })) {
        upCacheRegionDone(r, region);
        frame.reraise();
    }
    upCacheRegionDone(r, region);
    return 1;
}

void upCacheStatus(UpCacheStatus* out)
{
    out->bsize = cache.bsize;
    out->bmax = cache.bmax;
    out->rsize = cache.rsize;
    out->rmax = cache.rmax;
    out->blimit = graphicsContext ? graphicsContext->userPathCacheLimit : kUpCacheItemDefault;
    out->inUse = cache.inUse;
    out->hits = cache.hits;
    out->misses = cache.misses;
}

// Refuses while a loan is open, since freeing would pull the region from under its reader, and
// returns 0 then or when nothing is stored. Keys need no loop of their own, as each goes with its
// last rendering.
int upCacheEmpty()
{
    if (cache.inUse || !cache.lruTail)
        return 0;
    while (cache.lruTail)
        renderingFree(cache.lruTail);
    return 1;
}

void upCacheContextInit()
{
    if (graphicsContext)
        graphicsContext->userPathCacheLimit = kUpCacheItemDefault;
}

void upCachePackageInit(int stage)
{
    if (stage != 0)
        return;
    // Starts from zeroed lists and counts; the limits must be set before the parameters that read
    // them are registered.
    cache = UpCache{};
    cache.bmax = kUpCacheMaxBytes;
    cache.rmax = kUpCacheMaxRenderings;
    paramRegister("system", 0, SystemParams, nullptr);
    paramRegister("user", 0, UserParams, nullptr);
    cache.client = memClientRegister(memoryClient, nullptr, kClientReleases, 500, -1);
}

void setucacheparamsOp()
{
    std::int32_t n = stackCountToMark(operandStack);
    // Only the topmost number is used, as the item limit. The type is checked before anything is
    // popped, so a typecheck leaves the operands in place.
    if (n > 0) {
        PSObject top;
        opStackTop(&top);
        if (objectType(top) != kTypeInteger)
            raiseTypeCheck();
        blimitSet(blimitClamp(objectInt(top)));
    }
    // Runs n + 1 times to take the mark as well: three numbers above the mark mean four pops.
    for (std::int32_t i = 0; i <= n; ++i) {
        PSObject o;
        opStackPop(&o);
    }
}

void ucachestatusOp()
{
    UpCacheStatus s;
    upCacheStatus(&s);
    // The item limit ends on top, the place where setucacheparams looks for it.
    opStackPushMark();
    opStackPushInt(s.bsize);
    opStackPushInt(s.bmax);
    opStackPushInt(s.rsize);
    opStackPushInt(s.rmax);
    opStackPushInt(s.blimit);
}
