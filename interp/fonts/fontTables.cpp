// Font descriptors and font instances in their keyed tables.
#include "interp/fonts/fontTables.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/save.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"

namespace {

// Both tables live in the interpreter's memory: found by name, so a new
// interpreter memory makes them anew on first use.
KeyedCacheRecord* descTable = nullptr;
KeyedCacheRecord* instTable = nullptr;

// Called before the pointers are relied on, since they may still point into an earlier interpreter
// memory. A table that has not been made should leave its pointer null, which callers test.
void tablesFind()
{
    descTable = keyedCacheByName("FontDesc");
    instTable = keyedCacheByName("FontInst");
}
// Set while a lookup may make a missing descriptor.
bool descCreateAllowed = false;
// The glyph state handed to a new instance's engine as client data.
GlyphState* pendingGlyph = nullptr;

constexpr std::uint32_t kFontDescCostMin = 1000;
constexpr std::uint32_t kFontDescCostMax = 30000;
constexpr std::uint32_t kFontDescRecordBytes = 84;

// Gives the bits of the float, not its value: 1.0f becomes 0x3F800000.
std::uint32_t floatWord(float f)
{
    std::uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

// FontDesc: hash k0 XOR (k1 + k2), the first three words compared.
std::uint32_t descHash(CacheWord key)
{
    auto* k = reinterpret_cast<const FontDescKey*>(key);
    return k->fontId ^ (k->uniqueId + k->index);
}

// The dictionary and font pointers in the key are not compared; they are there for descCreate and
// descSelect.
int descEqual(CacheWord key, CacheWord entryKey)
{
    auto* a = reinterpret_cast<const FontDescKey*>(key);
    auto* b = reinterpret_cast<const FontDescKey*>(entryKey);
    return a->fontId == b->fontId && a->uniqueId == b->uniqueId && a->index == b->index;
}

void descFree(FontDesc* d);

int descCreate(CacheWord* key, CacheWord* value, std::uint32_t* cost, void**)
{
    // Returning 0 makes the lookup report nothing found, which is how fontDescLookup searches
    // without creating.
    if (!descCreateAllowed)
        return 0;
    auto* d = static_cast<FontDesc*>(memAlloc(sizeof(FontDesc)));
    if (!d)
        raiseLimitCheck();
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    // The caller's key lives on its stack, so the descriptor keeps a copy, and the table is
    // pointed at that copy below.
    d->key = *reinterpret_cast<const FontDescKey*>(*key);
    MakeFontEntry* font = d->key.font;
    d->handler = font->handler;
    d->font = font->key.origFont;
    std::uint32_t size = 0;
    ErrorFrame frame;
    // fontDataCreate may raise an error; the half-made descriptor is not in the table yet and must
    // be freed here.
    if (frame.protect([&] {
            if (d->handler && d->handler->fontDataCreate)
                size = d->handler->fontDataCreate(d->handler, d->font, d->key.uniqueId, d->key.index, d);
        })) {
        memFree(d);
        frame.reraise();
    }
    // The cost is held between the two limits: a size of 500 gives 584 and is raised to 1000, 5000
    // gives 5084, and 40000 is cut to 30000.
    std::uint64_t c = std::uint64_t(size) + kFontDescRecordBytes;
    *cost = std::uint32_t(c < kFontDescCostMin ? kFontDescCostMin : c > kFontDescCostMax ? kFontDescCostMax : c);
    *key = reinterpret_cast<CacheWord>(&d->key);
    *value = reinterpret_cast<CacheWord>(d);
    return 1;
}

// The use count also includes the uses of the descriptor's instances, so a descriptor stays while
// one of them is in use.
int descBusy(CacheWord value) { return reinterpret_cast<FontDesc*>(value)->useCount > 0; }

void descRelease(CacheWord value, int) { descFree(reinterpret_cast<FontDesc*>(value)); }

// FontInst: hash the first five key words (the first two matrix words as
// integers); compare words 0 to 2, the VM identity and the six floats.
std::uint32_t instHash(CacheWord key)
{
    auto* k = reinterpret_cast<const FontInstKey*>(key);
    // The other four matrix values and the VM identity are left out of the hash, so keys that
    // differ only there share a hash and are told apart by instEqual.
    return k->fontId + k->uniqueId + k->index + floatWord(k->matrix.a) + floatWord(k->matrix.b);
}

int instEqual(CacheWord key, CacheWord entryKey)
{
    auto* a = reinterpret_cast<const FontInstKey*>(key);
    auto* b = reinterpret_cast<const FontInstKey*>(entryKey);
    return a->fontId == b->fontId && a->uniqueId == b->uniqueId && a->index == b->index && a->vmId == b->vmId
           && fontMatrixEqual(a->matrix, b->matrix);
}

// The FontMatrix of FDArray[index] of a CID-keyed font, when it has one.
bool descendantMatrix(const FontInstKey& k, Matrix* out)
{
    // Each early return means there is no descendant matrix, and the font's own matrix is then
    // used alone.
    if (!k.ready || k.ready->keyKind != kReadyFontByCID)
        return false;
    PSObject fdArray, fd;
    const PSObject& font = k.font->key.origFont;
    if (objectType(font) != kTypeDictionary || !dictGetNoCheck(font, fontName(kFnFDArray), &fdArray))
        return false;
    if (objectType(fdArray) != kTypeArray && objectType(fdArray) != kTypePackedArray)
        return false;
    if (k.index >= objectLength(fdArray))
        return false;
    arrayGet(fdArray, k.index, &fd);
    if (objectType(fd) != kTypeDictionary)
        return false;
    readFontMatrix(fd, out);
    return true;
}

int instCreate(CacheWord* key, CacheWord* value, std::uint32_t* cost, void**)
{
    const FontInstKey k = *reinterpret_cast<const FontInstKey*>(*key);
    // A lookup in the descriptor table from inside one in the instance table; it makes the
    // descriptor if there is none.
    FontDesc* desc = fontDescLookup(k.font, k.uniqueId, k.index, k.dict, true);
    // The engine is taken from the descriptor's handler, so it must be the handler of the font
    // being shown.
    if (desc->handler != k.font->handler)
        CantHappenForExport(kFatalFontRecordMissing);
    FontHashRecord* record = fontHashFind(k.fontId);
    if (!record)
        CantHappenForExport(kFatalFontRecordMissing);
    Matrix fdMatrix;
    const Matrix* descendant = descendantMatrix(k, &fdMatrix) ? &fdMatrix : nullptr;
    Matrix glyph;
    float displacement[2] = {0, 0};
    bool pending = glyphMatrixCompute(record, descendant, k.matrix, &glyph, displacement);
    // The glyph state comes from the variable that lookupWith sets, as the create procedure has no
    // argument for it.
    FontInst* inst = fontInstCreate(desc, glyph, 0, 0, pendingGlyph);
    // Filled in only now because fontInstCreate clears the whole record. The table's key must
    // point at this copy, not at the caller's.
    inst->key = k;
    inst->displacement[0] = displacement[0];
    inst->displacement[1] = displacement[1];
    if (pending)
        inst->flags |= kFontInstDisplacement;
    *cost = inst->cost;
    *key = reinterpret_cast<CacheWord>(&inst->key);
    *value = reinterpret_cast<CacheWord>(inst);
    return 1;
}

int instBusy(CacheWord value) { return reinterpret_cast<FontInst*>(value)->uses > 0; }

void instRelease(CacheWord value, int)
{
    auto* inst = reinterpret_cast<FontInst*>(value);
    if (inst->uses)
        CantHappenForExport(kFatalInstanceInUse);
    // The ready font may hold a direct pointer to this instance, which has to go before the memory
    // does.
    readyFontForgetInstance(inst);
    fontInstFree(inst, nullptr);
}

// Removable: idle, and of the descriptor a when one is given.
int instIdleSelect(CacheWord a, CacheWord, CacheWord, CacheWord value)
{
    auto* inst = reinterpret_cast<FontInst*>(value);
    // descFree passes a descriptor to clear out its own instances; fontTablesPurgeIdle passes 0
    // for all idle ones.
    return inst->uses == 0 && (a == 0 || reinterpret_cast<CacheWord>(inst->desc) == a);
}

// During a restore (a is the notice): a descriptor whose font object or
// font dictionary the restore discards; otherwise any idle descriptor.
int descSelect(CacheWord a, CacheWord, CacheWord, CacheWord value)
{
    auto* d = reinterpret_cast<FontDesc*>(value);
    // A descriptor in use is passed over, during a restore as well.
    if (d->useCount > 0)
        return 0;
    if (a == 0)
        return 1;
    auto* notice = reinterpret_cast<const RestoreNotice*>(a);
    return compositeVisit(&d->font, notice) != 0 || compositeVisit(&d->key.dict, notice) != 0;
}

// The cache sees only words, and these procedures turn them back into key and record pointers. The
// initialisers are positional, so their order must match KeyedCacheClass.
const KeyedCacheClass descClass{descHash, descEqual, descCreate, descRelease, descSelect, descBusy};
const KeyedCacheClass instClass{instHash, instEqual, instCreate, instRelease, instIdleSelect, instBusy};

void descFree(FontDesc* d)
{
    if (d->useCount)
        CantHappenForExport(kFatalInstanceInUse);
    // Instances go first because freeing one still reads the descriptor and its engine. One that
    // is in use survives the purge, leaves the count above zero and ends in the fatal error below.
    if (d->instanceCount && instTable)
        keyedCachePurge(instTable, reinterpret_cast<CacheWord>(d), 0);
    if (d->instanceCount)
        CantHappenForExport(kFatalInstanceInUse);
    if (d->handler && d->handler->fontDataDestroy)
        d->handler->fontDataDestroy(d->handler, d);
    memFree(d);
}

void restoreNotice(int phase, const RestoreNotice* notice)
{
    tablesFind();
    if (phase > kPhaseGroupEnds || !descTable)
        return;
    // The notice travels as the first selection word, where descSelect reads it; zero there would
    // select every idle descriptor.
    keyedCachePurge(descTable, reinterpret_cast<CacheWord>(notice), 0);
}

void pageNotice(int kind, void*)
{
    tablesFind();
    // The page check on the instance table decides for both tables.
    if ((kind == 3 || kind == 4) && instTable && pagesAllowed(instTable, 1))
        fontTablesPurgeIdle();
}

// A table lookup with what its create procedure reads set for the
// lookup alone, put back on errors too.
template <typename T>
bool lookupWith(KeyedCacheRecord* table, const void* key, CacheWord* value, T& setting, T during)
{
    // The old value is put back rather than a default, so a lookup made from within a create
    // procedure leaves the outer one's setting intact.
    T saved = setting;
    setting = during;
    int found = 0;
    ErrorFrame frame;
    if (frame.protect([&] { found = keyedCacheLookup(table, reinterpret_cast<CacheWord>(key), value); })) {
        setting = saved;
        frame.reraise();
    }
    setting = saved;
    return found != 0;
}

} // namespace

void fontInstTablesCreate()
{
    tablesFind();
    // Returning here also keeps the two notices below from being registered again on every call.
    if (descTable && instTable)
        return;
    if (!descTable)
        descTable = keyedCacheCreate("FontDesc", &descClass, kFontDescLimit, kFontDescBuckets);
    if (!instTable)
        instTable = keyedCacheCreate("FontInst", &instClass, kFontInstLimit, kFontInstBuckets);
    if (!descTable || !instTable)
        raiseLimitCheck();
    memNotifyAdd(pageNotice, nullptr);
    restoreNotifyRegister(restoreNotice, 15);
}

KeyedCacheRecord* fontDescTable()
{
    fontInstTablesCreate();
    return descTable;
}

KeyedCacheRecord* fontInstTable()
{
    fontInstTablesCreate();
    return instTable;
}

// The descriptor comes back without a use added, so a later purge may free it unless the caller
// counts one. Not finding it is an error only when creation was asked for.
FontDesc* fontDescLookup(MakeFontEntry* font, std::uint32_t uniqueId, std::uint32_t index, const PSObject& dict,
                         bool create)
{
    fontInstTablesCreate();
    FontDescKey key{font->key.fid, uniqueId, index, dict, font};
    CacheWord value = 0;
    if (!lookupWith(descTable, &key, &value, descCreateAllowed, create)) {
        if (create)
            raiseLimitCheck();
        return nullptr;
    }
    return reinterpret_cast<FontDesc*>(value);
}

FontInst* fontInstLookup(MakeFontEntry* font, ReadyFontEntry* ready, std::uint32_t index, const PSObject& dict,
                         GlyphState* glyph)
{
    // The ready font remembers its instances to save the table lookup. With a count of 2 or more
    // the field points to an array indexed by descendant; otherwise the field is itself the single
    // instance pointer.
    void** link = nullptr;
    if (ready->instanceCount >= 2) {
        // An index outside the array, or no array, leaves link null: the table still serves the
        // lookup, but nothing is remembered.
        if (index < ready->instanceCount && ready->instances)
            link = &static_cast<void**>(ready->instances)[index];
    } else {
        link = &ready->instances;
    }
    auto* inst = link ? static_cast<FontInst*>(*link) : nullptr;
    // A remembered instance is reused only if its descriptor was made for the same dictionary.
    if (!inst || !inst->desc || inst->desc->key.dict.value != dict.value) {
        fontInstTablesCreate();
        FontInstKey key{};
        key.fontId = font->key.fid;
        PSObject uid;
        // Without a UniqueID, or without a dictionary, the word is 0, and the other key words must
        // tell the fonts apart.
        key.uniqueId = objectType(dict) == kTypeDictionary && dictGetNoCheck(dict, fontName(kFnUniqueID), &uid) ? uid.value : 0;
        key.index = index;
        key.matrix = ready->key.matrix;
        // Only the low 16 bits of the VM identity enter the key.
        key.vmId = font->key.vmId & 0xFFFFu;
        key.font = font;
        key.ready = ready;
        key.dict = dict;
        CacheWord value = 0;
        if (!lookupWith(instTable, &key, &value, pendingGlyph, glyph))
            raiseLimitCheck();
        inst = reinterpret_cast<FontInst*>(value);
        // The remembered pointer holds no use of its own; instRelease has the ready font forget
        // it.
        if (link)
            *link = inst;
    }
    // The use belongs to the caller, who gives it back with fontInstRelease.
    fontInstRetain(inst);
    return inst;
}

bool glyphMatrixCompute(const FontHashRecord* font, const Matrix* descendantMatrix, const Matrix& transform,
                        Matrix* out, float displacement[2])
{
    Matrix m = font->fontMatrix;
    // The order matters: the descendant's matrix applies first, then the font's, then the
    // transform.
    if (descendantMatrix)
        matrixConcat(*descendantMatrix, m, &m);
    matrixConcat(m, transform, &m);
    displacement[0] = displacement[1] = 0;
    bool taken = false;
    if (m.tx != 0 || m.ty != 0) {
        float x, y;
        roundToInteger(m.tx, &x);
        roundToInteger(m.ty, &y);
        // Moves the whole part of the translation out of the matrix: if 12.25 rounds to 12, the
        // displacement is 12 and 0.25 stays. When both parts round to zero nothing moves and the
        // result is false.
        if (x != 0 || y != 0) {
            displacement[0] = x;
            displacement[1] = y;
            m.tx -= x;
            m.ty -= y;
            taken = true;
        }
    }
    *out = m;
    return taken;
}

void fontTablesPurgeIdle()
{
    tablesFind();
    // Idle instances go before the descriptors they depend on. Instances in use stay, and so do
    // their descriptors, through the shared use count.
    if (instTable)
        keyedCachePurge(instTable, 0, 0);
    if (descTable)
        keyedCachePurge(descTable, 0, 0);
}
