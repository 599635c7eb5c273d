// selectfont and the select-font cache.
#include "interp/fonts/selectFont.h"

#include <algorithm>
#include <cstring>

#include "interp/arith/matrix.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/show.h"

namespace {

// Runs selectfont through a cache that remembers which make-font entry a key name with a scale or
// matrix led to in a given local VM. selectfontOp builds a key and looks it up; a live hit goes
// straight to fontEntrySetCurrent, while a miss goes through fontFind, or the job's findfont, to
// makeFontCacheLookup and may then link a new entry. An entry counts itself in the make-font
// entry's selectRefs and keeps a copy of its fid and derived value, which entryLive compares
// before the pointer is relied on. Purges and sweeps walk the one shared control through visitAll
// and visitProc.
struct SelectFontKey {
    std::uint32_t vmId;
    Matrix matrix;
    std::uint32_t fontKey;   // the key name's value word
    std::uint16_t scale;     // 1: a number operand
    std::uint16_t global;    // the font came from GlobalFontDirectory
};

// link has to stay the first member, because visitProc casts the cache's link pointer straight to
// this type.
struct SelectFontEntry {
    CacheLink link;
    MakeFontEntry* entry;
    // What the make-font entry was when it was remembered: a released or
    // reused one no longer matches.
    std::uint32_t fid;
    std::uint32_t derived;
    SelectFontKey key;
};

// Visitor modes.
constexpr int kByMakeFont = 1;
constexpr int kByFontKey = 2;
// Has no case of its own in visitProc and takes the default branch there.
constexpr int kReleased = 4;

struct Visit {
    // Read according to mode: the make-font entry itself for kByMakeFont, a pointer to the key
    // word for kByFontKey, null for kReleased.
    const void* value;
    int mode;
};

CacheControl control{};

std::uint32_t localVMId() { return std::uint32_t(reinterpret_cast<std::uintptr_t>(vm.localSpace)); }

// Uses only part of the key and leaves the rest to compareProc: scales 12.0 and 12.5 both add 12
// and are told apart there.
std::uint32_t hashProc(const void* key)
{
    const auto* k = static_cast<const SelectFontKey*>(key);
    float a = k->matrix.a;
    // The range test comes first because converting a negative, NaN or too large float to an
    // unsigned integer is undefined; such values add 0xFFFFFFFF instead.
    std::uint32_t t = (a >= 0.0f && a < 4294967296.0f) ? std::uint32_t(a) : 0xFFFFFFFFu;
    return k->vmId + k->fontKey + t;
}

bool compareProc(const void* entry, const void* key)
{
    const auto* e = static_cast<const SelectFontEntry*>(entry);
    const auto* k = static_cast<const SelectFontKey*>(key);
    if (e->key.fontKey != k->fontKey)
        return false;
    // A number s always gives the matrix [s 0 0 s 0 0], so comparing a is enough when both sides
    // came from numbers. A matrix operand takes the other branch and may also match an entry made
    // from a number.
    if (k->scale) {
        if (!e->key.scale || e->key.matrix.a != k->matrix.a)
            return false;
    } else if (!fontMatrixEqual(e->key.matrix, k->matrix)) {
        return false;
    }
    // While allocation is global only an entry marked global may answer, just as fontFind then
    // takes no font that is in the local directory alone.
    return e->key.vmId == k->vmId && (e->key.global || vm.currentSpace != vm.globalSpace);
}

bool entryLive(const SelectFontEntry* e)
{
    return e->entry && e->entry->key.fid != 0 && e->entry->key.fid == e->fid && e->entry->derived.value == e->derived;
}

// The count is given back only while the make-font entry is still the remembered one; after reuse,
// selectRefs belongs to another font. Clearing the pointer makes a second release do nothing.
int releaseProc(void* entry, void*)
{
    auto* e = static_cast<SelectFontEntry*>(entry);
    if (entryLive(e) && e->entry->selectRefs)
        --e->entry->selectRefs;
    e->entry = nullptr;
    return 0;
}

// The entry under test is the one after previous, since cacheUnlinkAfter needs the link in front
// of the one that goes.
int visitProc(CacheBucket* bucket, bool recent, CacheLink* previous, void* argument)
{
    auto* v = static_cast<Visit*>(argument);
    auto* e = reinterpret_cast<SelectFontEntry*>(previous->next);
    bool match = false;
    switch (v->mode) {
    case kByMakeFont:
        match = e->entry == v->value;
        break;
    case kByFontKey:
        match = e->key.vmId == localVMId() && e->key.fontKey == *static_cast<const std::uint32_t*>(v->value);
        break;
    default:
        match = !entryLive(e);
        break;
    }
    if (!match)
        return kCacheVisitNext;
    releaseProc(e, nullptr);
    cacheFreeRemoved(&control, cacheUnlinkAfter(&control, bucket, previous, recent));
    return kCacheVisitRemoved;
}

void visitAll(const void* value, int mode)
{
    if (!cacheIsSetUp(&control) || control.count == 0)
        return;
    Visit v{value, mode};
    cacheForEach(&control, visitProc, &v);
}

// Finds the font of the key in the font directories; answers whether the
// selection may be remembered.
bool fontFind(const PSObject& key, PSObject* font, bool* global)
{
    PSObject local, globalDir;
    fontDirectoriesGet(&local, &globalDir);
    PSObject lf = NullObject, gf = NullObject;
    bool haveLocal = objectType(local) == kTypeDictionary && dictTryGet(local, key, &lf);
    bool haveGlobal =
        vm.languageLevel >= 2 && objectType(globalDir) == kTypeDictionary && dictTryGet(globalDir, key, &gf);
    if (vm.currentSpace == vm.globalSpace) {
        if (!haveGlobal)
            return false;
        *font = gf;
        *global = true;
        // The same key names a different font in the local directory. An entry marked global would
        // also answer under local allocation, where that local font has to win, so the selection
        // is not remembered.
        return !(haveLocal && lf.value != gf.value);
    }
    if (haveLocal) {
        *font = lf;
        *global = haveGlobal && lf.value == gf.value;
        return true;
    }
    if (!haveGlobal)
        return false;
    *font = gf;
    *global = true;
    // Puts the font into the local directory too, so that the next search under local allocation
    // finds it there.
    if (objectType(local) == kTypeDictionary)
        dictPutNoCheck(local, key, gf);
    return true;
}

} // namespace

CacheControl* selectFontCache() { return &control; }

void selectFontStart(int stage)
{
    if (stage == 0)
        control = CacheControl{};
}

void selectFontCachePurgeFont(const PSObject& key)
{
    // The word has to be that of a name: selectfontOp turns string keys into names before it
    // stores their value word.
    std::uint32_t word = key.value;
    visitAll(&word, kByFontKey);
}

void selectFontCachePurgeMakeFont(MakeFontEntry* entry) { visitAll(entry, kByMakeFont); }

void selectFontCacheSweep() { visitAll(nullptr, kReleased); }

int selectFontCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget)
{
    loadTarget = std::min(loadTarget, 4u);
    // Capacity is raised to cover the other two. With capacity 2, purge amount 3 and load target
    // 9, the load target becomes 4 and so does the capacity.
    capacity = std::max({capacity, purgeAmount, loadTarget});
    CacheControl procedures{};
    procedures.hash = hashProc, procedures.compare = compareProc, procedures.release = releaseProc;
    return cacheOwnerSize(&control, procedures, sizeof(SelectFontEntry), capacity, purgeAmount, loadTarget,
                          "Font:SelectFontCache");
}

void selectFontCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved)
{
    cacheMemoryUse(&control, sizeof(SelectFontEntry), inUse, reserved);
}

void selectfontOp()
{
    PSObject size, key;
    opStackPop(&size);
    // Zeroed, so a matrix operand leaves scale at 0.
    SelectFontKey k{};
    switch (objectType(size)) {
    case kTypeInteger:
    case kTypeReal: {
        float s = objectType(size) == kTypeInteger ? float(objectInt(size)) : objectReal(size);
        k.matrix = Matrix{s, 0, 0, s, 0, 0};
        k.scale = 1;
        break;
    }
    case kTypeArray:
    case kTypePackedArray:
        readMatrixArray(size, &k.matrix);
        break;
    default:
        // The operand goes back first, so that the error finds the stack as the job left it.
        opStackPush(size);
        raiseTypeCheck();
    }
    opStackPop(&key);
    // As names, (F) and /F have the same value word and share one cache entry.
    if (objectType(key) == kTypeString)
        nameFromString(key, &key);
    k.vmId = localVMId();
    k.fontKey = key.value;
    CacheBucket* bucket = nullptr;
    if (cacheIsSetUp(&control)) {
        if (auto* hit = static_cast<SelectFontEntry*>(cacheLookup(&control, &k, &bucket))) {
            if (entryLive(hit)) {
                fontEntrySetCurrent(hit->entry);
                return;
            }
            // The remembered font is gone. The sweep removes this entry and the other dead ones,
            // and the second lookup is made only to set bucket again afterwards.
            selectFontCacheSweep();
            cacheLookup(&control, &k, &bucket);
        }
    }
    PSObject font = NullObject;
    bool global = false;
    bool remember = fontFind(key, &font, &global);
    if (objectType(font) != kTypeDictionary) {
        // In neither directory: findfont as the job defines it, and the
        // selection is not remembered.
        remember = false;
        opStackPush(key);
        PSObject findfont;
        nameFromCString("findfont", &findfont);
        // Without the executable attribute the name would only be pushed as a literal, not looked
        // up and run.
        findfont.attr |= kAttrExecutable;
        if (interpExecute(findfont) != 0) {
            // The error is cleared, the size put back on the stack, and the same code raised again
            // from selectfont.
            std::int32_t code = interpGetError();
            interpSetError(0);
            opStackPush(size);
            raisePSError(code);
        }
        opStackPopDict(&font);
    }
    PSObject derived;
    MakeFontEntry* e = makeFontCacheLookup(font, k.matrix, &derived);
    // A selection finds no room in a full bucket only while its entries are
    // the most recent: it is then not remembered.
    if (remember && bucket && (bucket = cacheBucketWithRoom(&control, hashProc(&k), nullptr))) {
        if (auto* n = static_cast<SelectFontEntry*>(cacheNewEntry(&control, nullptr, false))) {
            // All fields are filled in before cacheLinkEntry makes the entry findable, and the
            // count taken here is the one releaseProc gives back.
            n->key = k;
            n->key.global = global ? 1 : 0;
            n->entry = e;
            n->fid = e->key.fid;
            n->derived = e->derived.value;
            ++e->selectRefs;
            cacheLinkEntry(bucket, n);
        }
    }
    fontEntrySetCurrent(e);
}
