/*
 * Turns halftone screen descriptions into a set of built threshold tiles. screenBuild plans all
 * tiles together, checks that they fit, makes a record per description, lets the remaining
 * components share one, and then builds the screens that are not deferred; screenBuildAll builds
 * whatever is still unbuilt in a set. Both go through screenTileBuild, which looks for an existing
 * equal tile before and after filling a new one. The procedure table, the budget, the combined
 * pattern size and the build depth are file-wide state, so one build must end before another
 * starts.
 */
#include "interp/colour/screenBuild.h"

#include <cstring>

#include "interp/colour/colourSpace.h"
#include "interp/colour/defaultScreen.h"
#include "interp/colour/grayTile.h"
#include "interp/colour/halftone.h"
#include "interp/colour/paintModels.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenKey.h"
#include "interp/colour/screenStore.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"

namespace {

const ScreenProcs DefaultScreenProcs = {
    spotPlanNew, thresholdPlanNew, screenPlanFit, screenFill, nullptr, screenPlanFree,
};
// Null until first use or installation; installing a null table brings the default back at the
// next query.
const ScreenProcs* currentProcs = nullptr;

// Byte limit that screenFitCheck applies. It is a file variable because the planner calls the
// check through a plain function pointer that has no budget argument; screenBuild sets it before
// planning.
std::int32_t currentBudget = 3000000;
// Size of the pattern combining all screens, left by the last fit check that got as far as
// computing it. It is not updated while the gray tiles do not combine.
std::uint32_t combinedBytes = 0;
// Above zero only while a fill runs; screenBuild and screenBuildAll raise a limitcheck then,
// because the fill depends on the single current record.
int buildDepth = 0;

struct BuildScope {
    BuildScope() { ++buildDepth; }
    ~BuildScope() { --buildDepth; }
};

// Work arrays: on the stack for up to five entries, else from the heap.
template <typename T>
struct WorkArray {
    // Cleared here, as memCalloc clears the heap case, so entries not yet set read as null; the
    // failure path of screenBuild relies on that to skip plans it has not made.
    T local[5];
    T* p = local;
    // False when the heap gave nothing; the array must not be indexed then.
    bool ok = true;
    explicit WorkArray(std::int32_t n)
    {
        std::memset(static_cast<void*>(local), 0, sizeof local);
        if (n > 5) {
            p = static_cast<T*>(memCalloc(std::uint32_t(n), sizeof(T)));
            ok = p != nullptr;
        }
    }
    ~WorkArray()
    {
        if (p && p != local)
            memFree(p);
    }
    T& operator[](std::int32_t i) { return p[i]; }
};

// Moves every slot of the set from one record to the other, so a record shared by several
// components is replaced in one call. Frees the old record when no slot of any set refers to it
// any more, so the caller must not touch it afterwards.
void replaceInSet(ScreenSet* set, ScreenRecord* old, ScreenRecord* with)
{
    for (std::int32_t i = 0; i < set->count; ++i)
        if (set->screens[i] == old) {
            set->screens[i] = with;
            with->references += 1;
            // A record counts slots, not uses: a set with three marking uses still adds just one
            // for each slot, and the same goes for holders.
            if (set->markingUses)
                with->markingUses += 1, old->markingUses -= 1;
            if (set->holders)
                with->holders += 1, old->holders -= 1;
            old->references -= 1;
        }
    if (old->references == 0)
        screenRecordFree(old);
}

// Returns a record to the unbuilt state after its storage was reserved. The key goes too, with its
// cache entry, so that a later lookup cannot find a tile that was not completed.
void buildFailed(ScreenRecord* r)
{
    screenDataFree(r);
    if (r->flags & kScreenKeyed) {
        r->flags &= ~kScreenKeyed;
        screenCacheEvict(r->screenId);
    }
}

// The built screen an unread threshold stream reads, when the record would
// come out the same: its thresholds are the record's, byte for byte.
ScreenRecord* streamedScreen(const ScreenRecord* r, std::intptr_t resource)
{
    if (!(r->flags & kScreenFromFile) || !resource)
        return nullptr;
    ScreenRecord* s = thresholdStreamScreen(reinterpret_cast<StreamRecord*>(resource));
    if (!s || s == r || !(s->flags & kScreenBuilt))
        return nullptr;
    // The bytes alone are not enough: the same thresholds with another shift or another split into
    // two squares make a different screen.
    if (s->width != r->width || s->height != r->height || s->rowShift != r->rowShift ||
        (s->flags & kScreenTwoSquare) != (r->flags & kScreenTwoSquare))
        return nullptr;
    if ((r->flags & kScreenTwoSquare) && (s->twoSquareX != r->twoSquareX || s->twoSquareY != r->twoSquareY))
        return nullptr;
    return s;
}

} // namespace

const ScreenProcs* screenProcsCurrent()
{
    if (!currentProcs)
        currentProcs = &DefaultScreenProcs;
    return currentProcs;
}
void screenProcsInitDefault()
{
    // The random state is reset only when the default is chosen here, not on later calls while a
    // table is in place.
    if (!currentProcs) {
        currentProcs = &DefaultScreenProcs;
        screenRandomReset();
    }
}
void screenProcsInstall(const ScreenProcs* table)
{
    screenProcsInitDefault();
    currentProcs = table;
}
void screenProcsGet(ScreenProcs* out)
{
    screenProcsInitDefault();
    *out = *currentProcs;
}
void screenProcsGetDefault(ScreenProcs* out)
{
    screenProcsInitDefault();
    *out = DefaultScreenProcs;
}

bool screenBuildActive() { return buildDepth > 0; }
std::uint32_t screenCombinedPatternBytes() { return combinedBytes; }

// Answers 1 when every tile fits both the budget and the tile storage, and the combined pattern,
// if one is needed, fits as well. Sums are in 64 bits so that large tiles cannot wrap. Leaves the
// combined size in combinedBytes as a side effect.
int screenFitCheck(std::int32_t count, const TileGeometry* g)
{
    std::int64_t B = currentBudget, A = screenStorageSize();
    std::int32_t p = grayTilePixelsPerWord();
    for (std::int32_t i = 0; i < count; ++i) {
        std::int64_t W = g[i].width, H = g[i].height;
        if (W * H == 0)
            return 0;
        // Each row is charged for its tail bytes, and a shifted tile for more: 100 by 100 pixels
        // cost 100 * 131 = 13100 bytes unshifted and 100 * 226 = 22600 shifted.
        std::int64_t b = g[i].shift == 0 ? H * (W + 31) : H * (W + 126);
        if (b < 0 || b > B)
            return 0;
        // The storage must hold the thresholds together with one word-aligned pattern of the tile,
        // at four bytes a word.
        std::int32_t E, rows, shift;
        tileAlignToWords(g[i], &E, &rows, &shift, p);
        if (b + 4ll * E * rows > A)
            return 0;
    }
    if (!grayTileCombines())
        return 1;
    // Folds the screens into one tile that repeats for all of them, giving up as soon as an
    // intermediate tile is too large.
    TileGeometry c = g[0];
    for (std::int32_t i = 1; i < count; ++i) {
        TileGeometry n;
        if (!tileCombine(c.width, c.height, c.shift, g[i].width, g[i].height, g[i].shift, &n.width, &n.height,
                         &n.shift))
            return 0;
        c = n;
    }
    std::int32_t E, rows, shift;
    tileAlignToWords(c, &E, &rows, &shift, p);
    std::int64_t size = 4ll * E * rows;
    // Tested before the narrowing below, which would otherwise drop the high bits.
    if (size > 0xFFFFFFFFll)
        return 0;
    combinedBytes = std::uint32_t(size);
    // The budget counts pixels here, not bytes: at 32 pixels a word, 3000000 allows a pattern of
    // 96000000 bytes.
    return B * p >= size ? 1 : 0;
}

// Builds the tile of one slot. Answers 1 when the slot is empty, already built or now built, and 0
// on failure, with noRetry set when freeing memory would not help. The slot may hold a different
// record afterwards, so callers must read it again from the set.
int screenTileBuild(ScreenSet* set, std::int32_t c, std::intptr_t resource, int* noRetry)
{
    ScreenRecord* r = set->screens[c];
    if (!r || (r->flags & kScreenBuilt))
        return 1;
    std::int32_t bytes = screenReplicaBytes(r);
    ScreenRecord* identical = nullptr;
    if (r->flags & kScreenKeyed) {
        ScreenRecord* s = r;
        bool found = screenCacheLookup(r->screenId, &s, bytes);
        // The geometry is compared as well as the key before another record's tile is taken over.
        if (found && s && s != r && (s->flags & kScreenBuilt) && s->width == r->width &&
            s->height == r->height && s->rowShift == r->rowShift) {
            identical = s;
        } else if (found && !s && screenStoreProbe(r)) {
            // A kept copy needs no fill; reading its thresholds for the level map decides whether
            // it can be used.
            r->flags |= kScreenBuilt;
            screenListAdd(r);
            if (screenLevelMapBuild(r))
                return 1;
            // The kept copy could not be read back: build it after all.
            r->flags &= ~(kScreenBuilt | kScreenStored);
        } else if (!found && !screenCacheIndexes(r->screenId)) {
            // The cache could not take it: a temporary screen, whose file
            // goes with it.
            r->flags &= ~kScreenKeyed;
        }
    }
    if (!identical)
        identical = streamedScreen(r, resource);
    if (!identical) {
        bool tooLarge = false;
        if (!screenDataReserve(r, &tooLarge, 0)) {
            if (tooLarge)
                *noRetry = 1;
            // Replication is an optional expense: when memory is short, the tile is tried once
            // more with rows of the plain width. With no replication to give up, or a tile too
            // large in any case, the build fails here.
            if (*noRetry || r->replicatedWidth == r->width)
                return 0;
            r->replicatedWidth = r->width;
            // The layout has changed, so it takes a new serial, and the size kept in the low 24
            // bits of the flags must be recomputed before the next reservation.
            r->layoutSerial = screenNextSerial();
            r->flags = (r->flags & ~kScreenSizeMask) | (std::uint32_t(screenReplicaBytes(r)) & kScreenSizeMask);
            if (!screenDataReserve(r, &tooLarge, 0)) {
                if (tooLarge)
                    *noRetry = 1;
                return 0;
            }
        }
        screenListAdd(r);
        std::memset(r->data, 0, r->flags & kScreenSizeMask);
        // The fill gets screenLocateCurrent, which takes only coordinates, so the record has to be
        // made current first. It is cleared again on both the error and the normal path.
        screenLocateCurrentSet(r);
        TileGeometry geometry;
        screenGetGeometry(r, &geometry);
        int result = 0;
        ErrorFrame frame;
        struct Fill {
            ScreenRecord* r;
            TileGeometry* geometry;
            std::intptr_t resource;
            int* result;
        } fill{r, &geometry, resource, &result};
        if (frame.protect([&] {
                BuildScope scope;
                // The spot procedures the fill samples run in one frame.
                framedProceduresShareOneFrame(
                    [](void* a) {
                        auto* f = static_cast<Fill*>(a);
                        *f->result = f->r->procs->fill(f->r->plan, f->geometry, f->resource, screenLocateCurrent);
                    },
                    &fill);
            })) {
            // Clean up before passing the error on: the record stays in its set, unbuilt and
            // without data.
            screenLocateCurrentSet(nullptr);
            buildFailed(r);
            frame.reraise();
        }
        screenLocateCurrentSet(nullptr);
        if (!result) {
            buildFailed(r);
            return 0;
        }
        screenBuildRowIndex(r);
        screenReplicate(r);
        // Without a key the tile is identified by its contents, which exist only now; an equal
        // screen found this way makes the new tile redundant.
        if (!(r->flags & kScreenKeyed)) {
            r->screenId = screenKeyOfThresholds(r);
            identical = screenFindIdentical(r);
        }
    }
    r->flags |= kScreenBuilt;
    // The record may be freed by the replacement, so nothing may use it after this.
    if (identical) {
        replaceInSet(set, r, identical);
        return 1;
    }
    if (!screenLevelMapBuild(r)) {
        r->flags &= ~kScreenBuilt;
        buildFailed(r);
        return 0;
    }
    return 1;
}

// Builds the screens still missing from a set, stopping at the first failure; tiles finished
// before that stay built. The resources are indexed by component, not by description.
int screenBuildAll(ScreenSet* set, std::intptr_t* resources, int* noRetry)
{
    if (buildDepth)
        raiseLimitCheck();
    *noRetry = 0;
    for (std::int32_t c = 0; c < set->count; ++c)
        if (!screenTileBuild(set, c, resources[c], noRetry))
            return 0;
    return 1;
}

// Makes a set with one slot per component from count descriptions. Answers null on failure:
// noRetry is 1 when the sizes are at fault and 0 when the caller may free memory and try again.
// Errors raised by a fill pass through after the set is released.
ScreenSet* screenBuild(ScreenDescription* d, std::int32_t count, std::int32_t components, std::int32_t budget,
                       int* noRetry, const ScreenClient* client)
{
    // A spot procedure runs while this builder's state is live: it may not
    // build screens of its own.
    if (buildDepth)
        raiseLimitCheck();
    *noRetry = 0;
    // Plans, geometries and matrices are indexed by description but resources by component, so the
    // larger count serves for all.
    std::int32_t n = count > components ? count : components;
    WorkArray<ScreenPlan*> plans(n);
    WorkArray<TileGeometry> geometries(n);
    WorkArray<float[4]> matrices(n);
    WorkArray<std::intptr_t> resources(n);
    if (!plans.ok || !geometries.ok || !matrices.ok || !resources.ok)
        return nullptr;
    if (budget == 0)
        budget = 3000000;
    currentBudget = budget;
    const ScreenProcs* procs = screenProcsCurrent();
    ScreenSet* set = screenSetCreate(components);
    if (!set)
        return nullptr;
    set->count = components;
    bool plansOwned = true;
    // Until the plans are attached to records they belong to this function and are freed here;
    // after that, releasing the set is enough.
    auto fail = [&]() -> ScreenSet* {
        if (plansOwned && procs->freePlan)
            for (std::int32_t i = 0; i < count; ++i)
                if (plans[i])
                    procs->freePlan(plans[i]);
        screenSetRelease(set);
        return nullptr;
    };
    for (std::int32_t i = 0; i < count; ++i) {
        if (d[i].component >= components)
            return fail();
        bool spot = d[i].flags & kDescSpot;
        if (spot && procs->newSpotPlan)
            plans[i] = procs->newSpotPlan(d[i].evaluator, d[i].spotArgument, (d[i].flags & kDescAccurate) ? 1 : 0,
                                          d[i].cell, client);
        else if (!spot && procs->newThresholdPlan)
            plans[i] = procs->newThresholdPlan(d[i].width, d[i].height, (d[i].flags & kDescStream) ? 1 : 0,
                                               (d[i].flags & kDescTwoSquares) ? 1 : 0, client);
        if (!plans[i])
            return fail();
    }
    // The check runs again on the final geometries, so combinedBytes belongs to the tiles actually
    // chosen and not to one the planner tried on the way.
    if (!procs->planAll(count, plans.p, geometries.p, matrices.p, screenFitCheck) ||
        !screenFitCheck(count, geometries.p)) {
        *noRetry = 1;
        return fail();
    }
    // Combining models find room for the largest combined pattern.
    if (grayTileCombines() && !paintWorkArea(combinedBytes))
        return fail();
    // The fitted cell replaces the requested one in the caller's description. This must come
    // before the keys are made below, since they are computed from it.
    for (std::int32_t i = 0; i < count; ++i)
        if (d[i].flags & kDescSpot)
            std::memcpy(d[i].cell, matrices[i], sizeof d[i].cell);
    for (std::int32_t i = 0; i < count; ++i) {
        ScreenRecord* r = screenRecordCreate(nullptr);
        if (!r)
            return fail();
        r->layoutSerial = screenNextSerial();
        std::int32_t c = d[i].component;
        if (set->screens[c])
            screenSetRemove(set, c);
        screenSetAdd(set, r, c);
        set->colorantKeys[c] = d[i].colorantKey;
        bool spot = d[i].flags & kDescSpot;
        resources[c] = spot ? d[i].spotArgument : d[i].source;
        // A threshold stream is not deferred even when asked for: its tile is built before this
        // function returns.
        if ((d[i].flags & kDescDeferred) && !(d[i].flags & kDescStream))
            r->flags |= kScreenDeferred;
        if (spot)
            r->flags |= kScreenSpot;
        if (d[i].flags & kDescStream)
            r->flags |= kScreenFromFile;
        if (d[i].flags & kDescTwoSquares) {
            r->flags |= kScreenTwoSquare;
            // The two squares keep the described sizes, while width and height below are those of
            // the planned tile.
            r->twoSquareX = d[i].width;
            r->twoSquareY = d[i].height;
        }
        r->width = geometries[i].width;
        r->height = std::int16_t(geometries[i].height);
        r->rowShift = geometries[i].shift;
        screenChooseReplication(r, budget);
        std::int32_t size = screenReplicaBytes(r);
        // The size shares a word with the flags, so it must fit 24 bits, at most 16777215 bytes; a
        // larger one would spill into the flag bits.
        if (size <= 0 || std::uint32_t(size) > kScreenSizeMask) {
            *noRetry = 1;
            return fail();
        }
        r->flags |= std::uint32_t(size);
        if (spot) {
            std::uint32_t key = 0;
            // The replicated width is part of the key, so replication has to be chosen first.
            bool keyed = screenKeyOfSpot(d[i].cell, d[i].spotProc, &key, r->height, r->width, r->rowShift,
                                         r->replicatedWidth);
            r->screenId = key;
            if (keyed && screenStoreEnabled())
                r->flags |= kScreenKeyed;
        }
    }
    for (std::int32_t c = 0; c < components; ++c) {
        if (set->screens[c])
            continue;
        // Components without a description share the record of slot 0, or of slot 4 if slot 0 is
        // empty. With four components and one description for component 0, all four slots hold one
        // record and one tile is built: the later slots find it already built.
        std::int32_t from = set->screens[0] ? 0 : (components > 4 && set->screens[4]) ? 4 : -1;
        if (from < 0)
            CantHappenForExport(kFatalScreenBuild);
        ScreenRecord* shared = set->screens[from];
        screenSetAdd(set, shared, c);
        shared->layoutSerial = screenNextSerial();
        resources[c] = resources[from];
    }
    // Done after the last call of fail, so a plan is not freed both there and with its record.
    for (std::int32_t i = 0; i < count; ++i)
        set->screens[d[i].component]->plan = plans[i];
    plansOwned = false;
    bool built = true;
    ErrorFrame frame;
    if (frame.protect([&] {
            for (std::int32_t c = 0; c < components && built; ++c) {
                ScreenRecord* r = set->screens[c];
                // Deferred screens stay unbuilt in the returned set, for screenBuildAll or
                // screenTileBuild to finish.
                if (r && !(r->flags & kScreenDeferred))
                    built = screenTileBuild(set, c, resources[c], noRetry) != 0;
            }
        })) {
        screenSetRelease(set);
        frame.reraise();
    }
    if (!built) {
        screenSetRelease(set);
        return nullptr;
    }
    *noRetry = 0;
    // Attached only on success, so the releases above act on a set that does not carry the
    // caller's client record.
    if (client)
        set->client = *client;
    return set;
}
