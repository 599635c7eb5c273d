// The font cache parameters.
#include "interp/fonts/fontCacheParams.h"

#include <cstring>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/params/param.h"
#include "interp/device/markCache.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontsPackage.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/selectFont.h"
#include "interp/fonts/show.h"

namespace {

// The "internal" parameters, in the order of their table.
enum Internal {
    kMaxMaxFontCache,
    kMinMaxFontCache,
    kAvgFontItem,
    kGlyphsReleasable,
    kGlyphsPerRFE,
    kRFEsPerMFEs,
    kMFEsPerSFEs,
    kMFEsPerEncs,
    kMaxNameCacheSize,
    // Stays last, since it gives the size of both arrays below.
    kInternalCount
};

// Indexed by Internal, so the values have to follow the enumerators one for one: AvgFontItem is
// third in both and gets 140.
constexpr std::int32_t kInternalDefaults[kInternalCount] = {100000000, 100000, 140, 10, 1600, 120, 600, 600, 1500};

// The values in force. The variable field of each "internal" table row is the index of its slot
// here.
std::int32_t internal[kInternalCount];
std::int32_t maxFontCache = kMaxFontCacheDefault;
// Bytes that the last write of MaxFontCache left to the font structures; the mark cache gets the
// remainder.
std::uint32_t lastBudget = 0;
// A heap copy owned here, or null when no directory is set, which the parameter shows as "%null".
char* resourceDir = nullptr;

// Shared by all the "internal" parameters. A write only stores the ratio: the caches keep their
// sizes until fontCacheBudget next runs, which a write of MaxFontCache causes. MaxNameCacheSize is
// the exception and is passed to the glyph-name code at once.
void internalHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    std::int32_t& slot = internal[spec->variable];
    if (mode == kParamRead) {
        v->integer = slot;
        return;
    }
    // Every one of them is a size or a ratio the budget divides by or takes
    // a share with: none may be 0 or less.
    if (v->integer <= 0)
        raiseRangeCheck();
    slot = v->integer;
    if (spec->variable == kMaxNameCacheSize)
        glyphNameMaxSizeSet(std::uint32_t(slot));
}

std::uint32_t markCacheCapacity()
{
    std::uint32_t used = 0, capacity = 0;
    markCacheStats(&used, &capacity);
    return capacity;
}

// A write first clamps the value, then lets fontCacheBudget size the font structures, and last
// gives the mark cache what they left. The order counts, because the remainder is known only once
// the budget has been worked out.
void maxFontCacheHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (spec->variable == 1) {
        // CurFontCache: what the font structures and the glyph bitmaps use.
        if (mode == kParamRead) {
            std::uint32_t used = 0, capacity = 0;
            markCacheStats(&used, &capacity);
            v->integer = std::int32_t(fontCacheBytesInUse() + used);
        }
        // A write of CurFontCache is ignored, without an error.
        return;
    }
    if (mode == kParamRead) {
        v->integer = maxFontCache;
        return;
    }
    std::int32_t n = v->integer;
    if (n > internal[kMaxMaxFontCache])
        n = internal[kMaxMaxFontCache];
    if (n < internal[kMinMaxFontCache])
        n = internal[kMinMaxFontCache];
    // The clamped number goes back to the caller too: with the default limits, a request for 50000
    // becomes 100000 both here and in the ParamValue.
    v->integer = n;
    maxFontCache = n;
    lastBudget = fontCacheBudget(std::uint32_t(n));
    // The budget can exceed n when the entries in use need more than that; the remainder is then 0
    // instead of an unsigned wrap to a huge size.
    std::uint32_t rest = std::uint32_t(n) > lastBudget ? std::uint32_t(n) - lastBudget : 0;
    std::uint32_t count = 0, size = 0;
    glyphCacheStatus(&count, &size);
    // One slot per average glyph item, but no fewer than the size the glyph cache reports. With n
    // at 285000 and a budget of 142500, the rest is 142500 bytes, and at 140 bytes an item that
    // makes 1017 slots.
    std::uint32_t slots = rest / std::uint32_t(internal[kAvgFontItem]);
    markCacheResize(rest, size > slots ? size : slots);
}

void minFontCompressHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    FontContextRecord* f = fontContext();
    if (mode == kParamRead) {
        v->integer = f->minFontCompress;
        return;
    }
    // A negative value is taken as 0 and not refused.
    std::int32_t n = v->integer < 0 ? 0 : v->integer;
    v->integer = n;
    // The field belongs to the context's font record, so the write goes through the save machinery
    // and is not a plain assignment.
    saveLevelChangeLog(&f->minFontCompress, &n, sizeof n, nullptr);
}

void maxFontItemHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    FontContextRecord* f = fontContext();
    if (mode == kParamRead) {
        v->integer = f->maxFontItem;
        return;
    }
    // An item may take at most a fifth of the mark cache as it stands now. With a capacity of
    // 142500 the cap is 28500, so 30000 is cut to 28500 and -5 becomes 0. The cap is applied only
    // on a write: a later resize of the mark cache does not adjust the stored value here.
    std::int64_t fifth = markCacheCapacity() / 5;
    std::int32_t n = v->integer < 0 ? 0 : std::int64_t(v->integer) > fifth ? std::int32_t(fifth) : v->integer;
    v->integer = n;
    saveLevelChangeLog(&f->maxFontItem, &n, sizeof n, nullptr);
}

void fontResourceDirHandler(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (mode == kParamRead) {
        // The reader gets the stored pointer itself, which the next write of the parameter may
        // free.
        v->text = resourceDir ? resourceDir : "%null";
        return;
    }
    if (std::strcmp(v->text, "%null") == 0) {
        if (resourceDir)
            memFree(resourceDir);
        resourceDir = nullptr;
        return;
    }
    std::size_t n = std::strlen(v->text);
    // The new copy is made before the old one is freed. A failed allocation thus leaves the old
    // directory in force, and a text that points at the stored string can still be read while it
    // is copied.
    auto* copy = static_cast<char*>(memAlloc(std::uint32_t(n + 1)));
    if (!copy)
        raiseLimitCheck();
    std::memcpy(copy, v->text, n + 1);
    if (resourceDir)
        memFree(resourceDir);
    resourceDir = copy;
}

const ParamSpec InternalParams[] = {
    {"MaxMaxFontCache", kParamInteger, kInternalDefaults[kMaxMaxFontCache], internalHandler, kMaxMaxFontCache},
    {"MinMaxFontCache", kParamInteger, kInternalDefaults[kMinMaxFontCache], internalHandler, kMinMaxFontCache},
    {"AvgFontItem", kParamInteger, kInternalDefaults[kAvgFontItem], internalHandler, kAvgFontItem},
    {"GlyphsReleasable", kParamInteger, kInternalDefaults[kGlyphsReleasable], internalHandler, kGlyphsReleasable},
    {"GlyphsPerRFE", kParamInteger, kInternalDefaults[kGlyphsPerRFE], internalHandler, kGlyphsPerRFE},
    {"RFEsPerMFEs", kParamInteger, kInternalDefaults[kRFEsPerMFEs], internalHandler, kRFEsPerMFEs},
    {"MFEsPerSFEs", kParamInteger, kInternalDefaults[kMFEsPerSFEs], internalHandler, kMFEsPerSFEs},
    {"MFEsPerEncs", kParamInteger, kInternalDefaults[kMFEsPerEncs], internalHandler, kMFEsPerEncs},
    {"MaxNameCacheSize", kParamInteger, kInternalDefaults[kMaxNameCacheSize], internalHandler, kMaxNameCacheSize},
    {nullptr, 0, 0, nullptr, 0},
};

// Both rows share one handler, which tells them apart by the last field: 0 is the limit, 1 the
// usage figure.
const ParamSpec SystemParams[] = {
    {"MaxFontCache", kParamInteger, kMaxFontCacheDefault, maxFontCacheHandler, 0},
    {"CurFontCache", kParamInteger, 0, maxFontCacheHandler, 1},
    {nullptr, 0, 0, nullptr, 0},
};

const ParamSpec ResourceDirParams[] = {
    {"FontResourceDir", kParamString, "fonts/", fontResourceDirHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

const ParamSpec UserParams[] = {
    {"MinFontCompress", kParamInteger, kMinFontCompressDefault, minFontCompressHandler, 0},
    {"MaxFontItem", kParamInteger, kMaxFontItemDefault, maxFontItemHandler, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// Each cache must report some reserved memory once it has been sized; a zero means it was not set
// up, which is treated as fatal.
void reservedCheck(std::uint32_t reserved)
{
    if (reserved == 0)
        CantHappenForExport(kFatalFontBudget);
}

// Sets a user parameter through the parameter machinery, so that the operators get the same
// clamping and save handling as any other write.
void userParamSet(const char* name, std::int32_t value)
{
    ParamItem item{name, {}};
    item.value.integer = value;
    paramSetOne("user", &item, 1, 0);
}

} // namespace

std::int32_t fontCacheMaxFontCache() { return maxFontCache; }

// The order matters, because registering applies the defaults through the handlers. The budget
// divides by the "internal" ratios, so they come first; MaxFontItem is capped by the capacity of
// the mark cache, so "user" follows "system", which sizes it.
void fontCacheParamsRegister()
{
    paramRegister("internal", 0, InternalParams, nullptr);
    paramRegister("system", 0, SystemParams, nullptr);
    paramRegister("user", 0, UserParams, nullptr);
}

void fontCacheParamsInit(int stage)
{
    if (stage == 0) {
        // Filled in before registration, as the MaxFontCache handler already clamps and divides by
        // these values.
        for (int i = 0; i < kInternalCount; ++i)
            internal[i] = kInternalDefaults[i];
        FontContextRecord* f = fontContext();
        f->minFontCompress = kMinFontCompressDefault;
        f->maxFontItem = kMaxFontItemDefault;
        lastBudget = 0;
        maxFontCache = kMaxFontCacheDefault;
        // A copy kept before went with the interpreter memory stage 0 starts,
        // and so did a mark cache made before: this one is sized below.
        resourceDir = nullptr;
        markCacheReset();
        fontCacheParamsRegister();
    } else if (stage == 2) {
        paramRegister("system", 0, ResourceDirParams, nullptr);
    }
}

// Sizes the glyph-name table first, then the five caches from the figures, adding up what each
// reserves and uses. The result is the part of b charged to font structures, from which the caller
// derives the size of the mark cache. A b outside the MinMaxFontCache to MaxMaxFontCache range is
// fatal, so callers clamp beforehand.
std::uint32_t fontCacheBudget(std::uint32_t b)
{
    if (b < std::uint32_t(internal[kMinMaxFontCache]) || b > std::uint32_t(internal[kMaxMaxFontCache]))
        CantHappenForExport(kFatalFontBudget);
    // The releasable percentage as a fraction: 10 gives 0.1, so a ready-font cache of 200 entries
    // gets a purge amount of about 20.
    float r = float(internal[kGlyphsReleasable]) / 100.0f;
    // The table is brought to its least capacity before it is measured, because its size is an
    // input to the sizes of the other caches.
    if (glyphNameTableResize(kGlyphNameMinCapacity) != 0)
        CantHappenForExport(kFatalFontBudget);
    std::uint32_t used = 0, names = 0;
    glyphNameTableSizes(&used, &names);
    if (names == 0)
        CantHappenForExport(kFatalFontBudget);
    // What the fonts in use hold (the names of their encodings, the entries
    // of their graphics states) may take more than the budget: the caches
    // are then sized at their least, and the fonts go on as they are.
    FontCacheFigures figures{std::uint32_t(internal[kAvgFontItem]), std::uint32_t(internal[kGlyphsReleasable]),
                             std::uint32_t(internal[kGlyphsPerRFE]),  std::uint32_t(internal[kRFEsPerMFEs]),
                             std::uint32_t(internal[kMFEsPerSFEs]),   std::uint32_t(internal[kMFEsPerEncs])};
    // The name bytes are capped at b, so that the sizing never starts from more than the whole
    // budget.
    FontCacheSizes s = fontCacheSizesFor(b, names < b ? names : b, figures);
    // The name table counts as reserved only; inUse covers the five caches alone.
    std::uint32_t reserved = names, inUse = 0;
    auto account = [&](void (*memory)(std::uint32_t*, std::uint32_t*)) {
        std::uint32_t u = 0, r = 0;
        memory(&u, &r);
        reservedCheck(r);
        reserved += r;
        inUse += u;
    };
    glyphCacheCreate(s.glyphs, std::uint32_t(internal[kGlyphsReleasable]), 3);
    account(glyphCacheSizes);
    readyFontCacheSetSize(s.readyFonts, std::uint32_t(float(s.readyFonts) * r), 7);
    account(readyFontCacheMemoryUse);
    makeFontCacheSetSize(s.makeFonts, std::uint32_t(float(s.makeFonts) * r), 7);
    account(makeFontCacheMemoryUse);
    selectFontCacheSetSize(s.selectFonts, 4, 3);
    account(selectFontCacheMemoryUse);
    encodingCacheSetSize(s.encodings, 2, 7);
    account(encodingCacheMemoryUse);
    // The font structures are charged their real reservation up to half of b, and beyond that half
    // of b or what is in use, whichever is larger. For b of 285000, 120000 reserved gives 120000;
    // 180000 reserved with 90000 in use gives 142500; with 160000 in use it gives 160000.
    std::uint32_t half = b / 2;
    if (reserved <= half)
        return reserved;
    return inUse > half ? inUse : half;
}

std::uint32_t fontCacheBytesInUse()
{
    std::uint32_t used = 0, names = 0, total = 0;
    glyphNameTableSizes(&used, &names);
    // The name table counts with its whole size, the caches below only with the bytes in use.
    total = names;
    void (*const uses[])(std::uint32_t*, std::uint32_t*) = {glyphCacheSizes, readyFontCacheMemoryUse,
                                                           makeFontCacheMemoryUse, selectFontCacheMemoryUse,
                                                           encodingCacheMemoryUse};
    for (auto use : uses) {
        std::uint32_t u = 0, r = 0;
        use(&u, &r);
        total += u;
    }
    return total;
}

// Pushes seven integers and leaves MaxFontItem on top. The middle pair adds the ready-font and
// make-font caches together; the select-font and encoding caches are not reported.
void cachestatusOp()
{
    std::uint32_t used = 0, capacity = 0;
    markCacheStats(&used, &capacity);
    std::uint32_t rc = 0, rs = 0, mc = 0, ms = 0, gc = 0, gs = 0;
    readyFontCacheStatus(&rc, &rs);
    makeFontCacheStatus(&mc, &ms);
    glyphCacheStatus(&gc, &gs);
    opStackPushInt(std::int32_t(used));
    opStackPushInt(std::int32_t(capacity));
    opStackPushInt(std::int32_t(rc + mc));
    opStackPushInt(std::int32_t(rs + ms));
    opStackPushInt(std::int32_t(gc));
    opStackPushInt(std::int32_t(gs));
    opStackPushInt(fontContext()->maxFontItem);
}

void setcachelimitOp() { userParamSet("MaxFontItem", opStackPopInt()); }

// Takes the operands above the mark from the top down: MaxFontItem, then MinFontCompress, while a
// third or deeper one is left to the built-in procedure. With one operand only MaxFontItem is set;
// with none just the mark is popped.
void setcacheparamsOp()
{
    std::int32_t n = stackCountToMark(operandStack);
    if (n > 2) {
        // The size operand goes to the built-in procedure (it sets
        // MaxFontCache), with every operand still in place.
        PSObject key, proc;
        nameFromCString("setcacheparams", &key);
        dictGet(internalDictGet(), key, &proc);
        // On failure the operator stops before it has popped an operand or set a user parameter.
        if (interpExecute(proc) != 0)
            return;
    }
    if (n > 0) {
        userParamSet("MaxFontItem", opStackPopInt());
        --n;
    }
    if (n > 0) {
        userParamSet("MinFontCompress", opStackPopInt());
        --n;
    }
    // Runs n + 1 times, so the mark goes along with the surplus operands: of four operands two are
    // left here, and three pops clear them and the mark.
    for (std::int32_t i = 0; i <= n; ++i) {
        PSObject o;
        opStackPop(&o);
    }
}

void currentcacheparamsOp()
{
    ParamValue v{};
    if (!paramGet("system", "MaxFontCache", &v))
        CantHappenForExport(kFatalFontBudget);
    // Pushed in the order setcacheparams takes them, so the result can be handed straight back to
    // it.
    opStackPushMark();
    opStackPushInt(v.integer);
    opStackPushInt(fontContext()->minFontCompress);
    opStackPushInt(fontContext()->maxFontItem);
}

void fontResourceDirOp()
{
    if (!resourceDir) {
        opStackPush(NullObject);
        return;
    }
    PSObject s;
    stringFromCString(0, resourceDir, &s);
    opStackPush(s);
}
