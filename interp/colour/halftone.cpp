/*
 * Keeps the halftone records that a graphics state refers to by arena offset, and prepares spot
 * procedures, thresholds and cell vectors for the screen store. A record is created, given a
 * screen set and installed; installing and retaining raise its count, and the last release frees
 * it. Until then it stays on one list, which the collector walks for its PostScript objects and
 * halftoneDefaultEnsure searches for a default record to reuse. A spot procedure is first probed
 * by spotEvaluatorChoose, which picks the evaluator to run for the samples. Stage 0 of
 * halftonePackageInit resets this state and registers the parameters and root procedures.
 */
#include "interp/colour/halftone.h"

#include <cmath>
#include <cstring>

#include "interp/colour/colourSpace.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenKey.h"
#include "interp/colour/screenStore.h"
#include "interp/arith/matrix.h"
#include "interp/exec/contextData.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/params/param.h"
#include "interp/device/device.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/transfer.h"

namespace {

PoolRecord* recordPool = nullptr;
// Links the records not yet freed. Listing does not depend on the reference count: a new record is
// listed with count 0.
HalftoneRecord* liveHead = nullptr;
std::uint32_t serialCounter = 1;
// Zeroed by spotEvaluatorChoose and complemented by each run of cosineDotSpotOp, so nonzero after
// a probe means the built-in operator ran.
std::uint32_t builtinMarker = 0;
std::uint64_t spotEvaluations = 0;
ScreenSet* defaultSet = nullptr;

struct ProviderEntry {
    std::int32_t type;
    HalftoneConverter converter;
};
ProviderEntry providers[4];
std::int32_t providerCount = 0;

// The per-context user parameters.
struct HalftoneContextRecord {
    std::int32_t maxScreenItem;
    std::int32_t accurateScreens;
};
// While this is null the readers answer 4000 and false, and parameter writes are dropped.
HalftoneContextRecord* halftoneContext = nullptr;

constexpr std::uint8_t DefaultScreenThresholds[24] = {
    0x3f, 0xe9, 0x7f, 0xbf, 0xff, 0xaa, 0x55, 0x2a, 0x6a, 0x15, 0xd4, 0x94,
    0x7f, 0xbf, 0x3f, 0xe9, 0x55, 0x2a, 0xff, 0xaa, 0xd4, 0x94, 0x6a, 0x15,
};

void unlink(HalftoneRecord* h)
{
    for (HalftoneRecord** p = &liveHead; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            return;
        }
}

// Unlinks first, so markRoots cannot reach components that are already released. The record itself
// goes back to the pool last, because its set and components are read from it on the way.
void halftoneFree(HalftoneRecord* h)
{
    unlink(h);
    screenSetRelease(h->set);
    h->set = nullptr;
    if (HalftoneComponent* c = halftoneComponents(h))
        memFree(c);
    // Without this the current graphics state would keep the offset of a record the pool can hand
    // out again.
    if (gstate && gstate->halftone == arenaOff(h))
        gstate->halftone = 0;
    poolPut(recordPool, h);
}

void markRoots(void*, CollectorNode* node)
{
    // Marks listed records whatever their count, so one that is still being built or not yet
    // installed keeps its procedures and strings.
    for (HalftoneRecord* h = liveHead; h; h = h->next) {
        if (h->dictionary.value)
            gcMarkPointer(node, &h->dictionary);
        HalftoneComponent* c = halftoneComponents(h);
        for (std::uint32_t i = 0; c && i < h->componentCount; ++i) {
            if (c[i].source.value)
                gcMarkPointer(node, &c[i].source);
            if (c[i].transfer.value)
                gcMarkPointer(node, &c[i].transfer);
        }
    }
}

void contextEvent(int event)
{
    if (event == kCtxEventCreated && halftoneContext) {
        halftoneContext->maxScreenItem = 4000;
        halftoneContext->accurateScreens = 0;
    }
}

void maxScreenItemParam(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    if (mode == kParamRead) {
        *v = maxScreenItem();
        return;
    }
    // The value is clamped, not refused: -1 becomes 0, and 5000 with a MaxScreenStorage of 3000
    // becomes 3000. If that lookup fails there is no upper limit.
    std::int32_t n = *v < 0 ? 0 : *v;
    std::int32_t storage = 0;
    if (paramGet("system", "MaxScreenStorage", &storage) && n > storage)
        n = storage;
    if (halftoneContext)
        saveLevelChangeLog(&halftoneContext->maxScreenItem, &n, sizeof n, nullptr);
}

void accurateScreensParam(const ParamSpec*, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    if (mode == kParamRead) {
        *v = accurateScreens() ? 1 : 0;
        return;
    }
    std::int32_t b = *v ? 1 : 0;
    if (halftoneContext)
        saveLevelChangeLog(&halftoneContext->accurateScreens, &b, sizeof b, nullptr);
}

const ParamSpec HalftoneUserParams[] = {
    {"MaxScreenItem", kParamInteger, 4000, maxScreenItemParam, 0},
    {"AccurateScreens", kParamBoolean, 0, accurateScreensParam, 0},
    {nullptr, 0, 0, nullptr, 0},
};

// Approximates cos(2 pi t) by two parabolas, for t from 0 to 1 in units of 1/2^30. The upper half
// is folded onto the lower; below 1/4 the result is 1 - 16t², above it (2 - 4t)² - 1. Both give 0
// at 1/4, so the curve has no step there, and t = 1/2 gives -1.
Frac cosineTerm(Frac t)
{
    constexpr Frac kOne = 1 << 30;
    if (t > kOne / 2)
        t = kOne - t;
    if (t < kOne / 4)
        return Frac(std::int64_t(kOne) - 16ll * fracmul(t, t));
    // 2.0 is 2^31 in these units and overflows 32 bits, hence the 64-bit terms; with t at least
    // 1/4 the difference is at most 1.0 and fits again.
    auto q = Frac(2ll * kOne - 4ll * t);
    return fracmul(q, q) - kOne;
}

} // namespace

// ---- Records -----------------------------------------------------------------------------

HalftoneRecord* halftoneRecordNew(std::uint32_t count)
{
    if (!recordPool)
        recordPool = poolCreate(sizeof(HalftoneRecord), 5, 0, 0, 0);
    auto* h = static_cast<HalftoneRecord*>(poolTryGet(recordPool));
    if (!h)
        return nullptr;
    std::memset(static_cast<void*>(h), 0, sizeof *h);
    // A count of 0 still allocates one component, so a null result can only mean failure;
    // componentCount stays 0.
    auto* c = static_cast<HalftoneComponent*>(memCalloc(count ? count : 1, sizeof(HalftoneComponent)));
    if (!c) {
        poolPut(recordPool, h);
        return nullptr;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        c[i].source = c[i].transfer = NullObject;
    h->dictionary = NullObject;
    h->componentCount = count;
    h->components = arenaOff(c);
    h->serial = serialCounter++;
    // Listed at once, so the collector keeps its objects while its screens
    // are built (spot procedures allocate).
    h->next = liveHead;
    liveHead = h;
    return h;
}

HalftoneRecord* halftoneCreate(std::uint32_t count)
{
    HalftoneRecord* h = halftoneRecordNew(count);
    if (!h)
        raiseLimitCheck();
    return h;
}

void halftoneInstall(HalftoneRecord* h)
{
    ArenaOffset old = gstate->halftone;
    // Counted before the old record is released, so reinstalling the current halftone goes from 1
    // to 2 and back to 1 instead of freeing it.
    h->refCount += 1;
    gstate->halftone = arenaOff(h);
    ErrorFrame frame;
    // The transfer set is installed with the new halftone already current. If that raises, the old
    // halftone and the count are restored; h is not freed here, so that remains with the caller.
    if (frame.protect([] { transferSetInstall(transferAt(gstate->transferSet)); })) {
        gstate->halftone = old;
        h->refCount -= 1;
        frame.reraise();
    }
    bool listed = false;
    // Linking a record that is already listed would make the list circular, so membership is
    // checked first.
    for (HalftoneRecord* p = liveHead; p; p = p->next)
        listed = listed || p == h;
    if (!listed) {
        h->next = liveHead;
        liveHead = h;
    }
    halftoneRelease(old);
}

void halftoneRetain(ArenaOffset record)
{
    if (HalftoneRecord* h = halftoneAt(record))
        h->refCount += 1;
}

void halftoneRelease(ArenaOffset record)
{
    HalftoneRecord* h = halftoneAt(record);
    if (!h)
        return;
    // A record never installed has count 0; the test keeps the count from wrapping, and the record
    // is freed all the same.
    if (h->refCount > 0)
        h->refCount -= 1;
    if (h->refCount == 0)
        halftoneFree(h);
}

bool halftoneHasTransfer(const HalftoneRecord* h)
{
    if (!h)
        return false;
    for (std::uint32_t i = 0; i < h->componentCount; ++i)
        if (objectType(halftoneComponents(h)[i].transfer) != kTypeNull)
            return true;
    return false;
}

ScreenSet* currentScreenSet()
{
    HalftoneRecord* h = gstate ? halftoneAt(gstate->halftone) : nullptr;
    return h ? h->set : nullptr;
}

ScreenSet* halftoneDefaultSetMade() { return defaultSet; }

ScreenSet* halftoneDefaultSet()
{
    if (defaultSet)
        return defaultSet;
    ScreenDescription d{};
    d.component = 0;
    d.colorantKey = screenKeyOfString("defaultscreen", 0);
    d.width = 4;
    d.height = 6;
    d.source = reinterpret_cast<std::intptr_t>(DefaultScreenThresholds);
    ScreenSet* set = screenSetPrepare(&d, 1, 5, 1000, nullptr);
    if (!set)
        raiseLimitCheck();
    // The pointer is cached only after the set is made and held, so a failed attempt leaves it
    // null and the next call tries again.
    screenSetHold(set);
    defaultSet = set;
    return set;
}

void halftoneDefaultEnsure()
{
    ScreenSet* set = halftoneDefaultSet();
    // A live record that already uses the default set is reused, and nothing is done if it is
    // current.
    for (HalftoneRecord* h = liveHead; h; h = h->next)
        if (h->set == set) {
            if (gstate->halftone != arenaOff(h))
                halftoneInstall(h);
            return;
        }
    HalftoneRecord* h = halftoneCreate(5);
    // Takes the use that halftoneFree gives back through screenSetRelease.
    screenSetUseBegin(set);
    h->set = set;
    ScreenRecord* four = set->screens[4];
    bool same = set->screens[1] == four && set->screens[2] == four && set->screens[3] == four;
    // Type 3 has one threshold array for all colorants, type 4 one for each.
    h->type = same ? 3 : 4;
    HalftoneComponent* c = halftoneComponents(h);
    for (std::uint32_t i = 0; i < 5; ++i) {
        ScreenRecord* r = set->screens[i];
        c[i].numbers[0] = r ? std::uint32_t(r->width) : 0;
        c[i].numbers[1] = r ? std::uint32_t(r->height) : 0;
        // A key of 0 would mark the entry as empty, so 1 stands in for it.
        c[i].colorantId = set->colorantKeys[i] ? set->colorantKeys[i] : 1;
    }
    ErrorFrame frame;
    if (frame.protect([&] { halftoneInstall(h); })) {
        halftoneFree(h);
        frame.reraise();
    }
}

// Turns {f} into f in place, one level only: {{f}} becomes {f}. Empty, longer, unreadable or
// non-executable arrays are left alone.
void procUnwrapSingle(PSObject* o)
{
    int t = objectType(*o);
    if ((t == kTypeArray || t == kTypePackedArray) && objectExecutable(*o) && objectLength(*o) == 1 &&
        objectReadable(*o)) {
        PSObject it = *o, element;
        compositeNextElement(&it, &element);
        *o = element;
    }
}

// Gives each component that has a screen a resource to build from: the address of its procedure
// object, its threshold bytes or its file value. A null set means nothing is deferred.
void halftoneFromOperand(HalftoneRecord* h, ScreenSet* set)
{
    if (!set)
        return;
    std::int32_t n = set->count;
    PSObject localObjects[5];
    std::intptr_t localResources[5] = {};
    PSObject* objects = localObjects;
    std::intptr_t* resources = localResources;
    if (n > 5) {
        objects = static_cast<PSObject*>(memCalloc(std::uint32_t(n), sizeof(PSObject)));
        resources = static_cast<std::intptr_t*>(memCalloc(std::uint32_t(n), sizeof(std::intptr_t)));
        if (!objects || !resources) {
            if (objects)
                memFree(objects);
            if (resources)
                memFree(resources);
            raiseLimitCheck();
        }
    }
    ErrorFrame frame;
    // Protected so that the heap arrays are freed before an error goes on to the caller. They must
    // live until screenSetPrepareAll returns, since resources point into objects.
    bool failed = frame.protect([&] {
        HalftoneComponent* c = halftoneComponents(h);
        for (std::int32_t i = 0; i < n; ++i) {
            ScreenRecord* r = set->screens[i];
            if (!r || i >= std::int32_t(h->componentCount))
                continue;
            // Unwrapping works on this copy, so the record keeps the procedure as it was given.
            objects[i] = c[i].source;
            int t = objectType(objects[i]);
            if (t == kTypeArray || t == kTypePackedArray) {
                procUnwrapSingle(&objects[i]);
                resources[i] = reinterpret_cast<std::intptr_t>(&objects[i]);
            } else if (t == kTypeOperator || t == kTypeName) {
                resources[i] = reinterpret_cast<std::intptr_t>(&objects[i]);
            } else if (t == kTypeString) {
                // Type 10 thresholds fill two squares, so sides 4 and 3 need 16 + 9 = 25 bytes;
                // other types fill a rectangle, 4 by 6 needing 24.
                std::uint32_t want = h->type == 10 ? c[i].numbers[0] * c[i].numbers[0] + c[i].numbers[1] * c[i].numbers[1]
                                                   : c[i].numbers[0] * c[i].numbers[1];
                if (objectLength(objects[i]) != want)
                    raiseRangeCheck();
                resources[i] = reinterpret_cast<std::intptr_t>(arenaAt<std::uint8_t>(objects[i].value));
            } else if (t == kTypeFile) {
                resources[i] = std::intptr_t(objects[i].value);
            } else {
                raiseTypeCheck();
            }
        }
        if (!screenSetPrepareAll(set, resources))
            raiseLimitCheck();
    });
    if (objects != localObjects) {
        memFree(objects);
        memFree(resources);
    }
    if (failed)
        frame.reraise();
}

// ---- Spot functions ---------------------------------------------------------------------------

void spotCellFromFrequency(float frequency, float angle, ScreenDescription* d)
{
    // The negated test also rejects NaN.
    if (!(frequency > 0))
        raiseRangeCheck();
    Matrix m;
    matrixIdentity(&m);
    Device* dev = gstate ? gsDevice() : nullptr;
    if (dev && dev->procs && dev->procs->getDefaultMatrix)
        dev->procs->getDefaultMatrix(dev, &m);
    FloatPoint u, v;
    // Maps one device pixel along each axis back to points; 72 over its length is the resolution.
    // At 300 dpi the length is 0.24, so frequency 60 gives a 5 pixel cell, and angle 0 gives the
    // vectors (5, 0) and (0, 5).
    matrixInverseDeltaTransform(1, 0, m, &u);
    matrixInverseDeltaTransform(0, 1, m, &v);
    double lu = std::hypot(double(u.x), double(u.y)), lv = std::hypot(double(v.x), double(v.y));
    double rx = lu > 0 ? 72.0 / lu : 72.0, ry = lv > 0 ? 72.0 / lv : 72.0;
    double px = rx / frequency, py = ry / frequency;
    double a = double(angle) * 0.017453292519943295;
    // Each x part uses px and each y part py, so the angle stays true when the two resolutions
    // differ.
    d->cell[0] = float(px * std::cos(a));
    d->cell[1] = float(py * std::sin(a));
    d->cell[2] = float(-px * std::sin(a));
    d->cell[3] = float(py * std::cos(a));
}

Frac spotProcEval(std::intptr_t procedure, Frac xf, Frac yf)
{
    spotEvaluations += 1;
    const auto* proc = reinterpret_cast<const PSObject*>(procedure);
    // Maps 0..1 to -1..1, with x shifted by a millionth and y not.
    double x = 2.0 * fracToDouble(xf) - 1.0 + 0.000001;
    double y = 2.0 * fracToDouble(yf) - 1.0;
    opStackPushReal(float(x));
    opStackPushReal(float(y));
    runFramedProcedureOrRaise(*proc);
    float r;
    opStackPopNumber(&r);
    // Allows rounding a little past 1 and still fits a Frac; NaN fails the test too.
    if (!(r >= -1.1f && r <= 1.1f))
        raiseRangeCheck();
    return Frac(std::uint32_t(dbltofrac(double(r))) & ~0xFFu);
}

// Halving before adding keeps the sum within -1..1. The cell centre (1/2, 1/2) gives 1 and the
// corners give -1.
Frac cosineDotSpotEval(std::intptr_t, Frac x, Frac y)
{
    Frac tx = cosineTerm(x), ty = cosineTerm(y);
    return -(tx / 2) - (ty / 2);
}

void cosineDotSpotOp()
{
    float y, x;
    opStackPopNumber(&y);
    opStackPopNumber(&x);
    Frac fx = dbltofrac((double(x) + 1.0) / 2.0), fy = dbltofrac((double(y) + 1.0) / 2.0);
    opStackPushReal(float(fracToDouble(cosineDotSpotEval(0, fx, fy))));
    builtinMarker = ~builtinMarker;
}

// Unwraps the caller's object in place and runs it once at (0, 0), so a faulty procedure raises
// here, before any screen is built. The probe adds one to the evaluation count.
SpotEvaluatorFn spotEvaluatorChoose(PSObject* procedure)
{
    procUnwrapSingle(procedure);
    builtinMarker = 0;
    spotProcEval(reinterpret_cast<std::intptr_t>(procedure), 0, 0);
    int t = objectType(*procedure);
    if (builtinMarker && (t == kTypeOperator || t == kTypeName)) {
        // A name is looked up first, because the screen key code is told the operator's value.
        PSObject op = *procedure;
        if (t == kTypeName)
            dictStackLoad(op, &op);
        if (objectType(op) == kTypeOperator)
            screenKeyBuiltinSpotSet(op.value);
        return cosineDotSpotEval;
    }
    return spotProcEval;
}

std::uint64_t spotEvaluationCount() { return spotEvaluations; }

// ---- Parameters and converters -------------------------------------------------------------------

std::int32_t maxScreenItem() { return halftoneContext ? halftoneContext->maxScreenItem : 4000; }
bool accurateScreens() { return halftoneContext && halftoneContext->accurateScreens != 0; }

// Answers 0 when the four places are taken. A type added twice keeps its first converter, as the
// search runs from the start.
int spotFunctionProviderAdd(std::int32_t type, HalftoneConverter converter)
{
    if (providerCount >= 4)
        return 0;
    providers[providerCount++] = ProviderEntry{type, converter};
    return 1;
}

HalftoneConverter spotFunctionProviderFind(std::int32_t type)
{
    for (std::int32_t i = 0; i < providerCount; ++i)
        if (providers[i].type == type)
            return providers[i].converter;
    return nullptr;
}

void halftonePackageInit(int stage)
{
    // Stage 1 only starts the disk side of the store, stage 0 does the rest, and other stages do
    // nothing.
    if (stage == 1)
        screenStoreDiskStart();
    if (stage != 0)
        return;
    providerCount = 0;
    liveHead = nullptr;
    defaultSet = nullptr;
    serialCounter = 1;
    recordPool = poolCreate(sizeof(HalftoneRecord), 5, 0, 0, 0);
    screenStoreInit();
    contextDataRegister(reinterpret_cast<void**>(&halftoneContext), sizeof(HalftoneContextRecord), contextEvent,
                        1u << kCtxEventCreated);
    paramRegister("user", 0, HalftoneUserParams, nullptr);
    gcRootProcAddLocal(markRoots, nullptr);
    GCRootProcAddGlobal(markRoots, nullptr);
}
