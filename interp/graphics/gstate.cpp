/*
 * Keeps the chain of graphics states behind gsave, grestore, save and restore, and parks it when
 * the interpreter switches contexts. gsSave puts a counted copy of the current state on top, gsPop
 * takes one off, and the other pop functions are built on gsPop. Each state holds its own counts
 * on the paths, device, colour and other shared records, so a copy needs gsRefsAdd and a drop
 * gsRefsRelease. saveCount and the kGsSavePushed bit tie the chain to the VM's save levels. Stage
 * 0 of gstatePackageInit must come before the first context, since it makes the state pool.
 */
#include "interp/graphics/gstate.h"

#include <cstring>
#include <initializer_list>

#include "interp/colour/colour.h"
#include "interp/colour/halftone.h"
#include "interp/exec/contextData.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/gc.h"
#include "interp/memory/pool.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/device/device.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pageDevice.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/patternCache.h"
#include "interp/graphics/transfer.h"
#include "interp/graphics/upathCache.h"

GraphicsState* gstate = nullptr;
GraphicsContextRecord* graphicsContext = nullptr;
GraphicsDependRecord* graphicsDepend = nullptr;

namespace {

PoolRecord* statePool = nullptr;
GsExtensionHook extensionHook = nullptr;
GsFontRefHook fontRefHook = nullptr;
// The clip serial counter: never 0.
std::uint32_t clipSerialCounter = 1;
// Whether the last pop of a restore changed the device.
bool restoreDeviceChanged = false;

// Moves the global pointer and the record's offset together: gsMarkRoots walks from the offset,
// while the stack functions work on gstate.
void setCurrent(GraphicsState* s)
{
    gstate = s;
    if (graphicsContext)
        graphicsContext->current = arenaOff(s);
}

GraphicsState* stateBelow(const GraphicsState* s) { return arenaAt<GraphicsState>(s->below); }

} // namespace

std::uint32_t gstateClipSerialNext()
{
    // The counter starts at 1, so the first serial handed out is 2; after 0xffffffff the wrap to 0
    // becomes 1.
    clipSerialCounter += 1;
    if (clipSerialCounter == 0)
        clipSerialCounter = 1;
    return clipSerialCounter;
}

namespace {

std::uint32_t nextClipSerial() { return gstateClipSerialNext(); }

// An error of a device's install slot after a pop does not undo the pop:
// it becomes the pending error.
void deviceInstallProtected(Device* device)
{
    if (!device || !device->procs->installNotify)
        return;
    ErrorFrame frame;
    if (frame.protect([&] { device->procs->installNotify(device); }) && jobState)
        interpSetError(frame.code());
}

// The first state of a context.
void gsStateInit(GraphicsState* s)
{
    // The caller must have made s the current state, because initGraphics works on gstate. Device
    // and default matrix are set first, since initGraphics takes the CTM from the one and the clip
    // from the other's bounds.
    pathRecordInit(&s->path);
    pathRecordInit(&s->clip);
    s->flags = kGsCircleAdjust | kGsStrokeAdjust;
    s->halftonePhase[0] = s->halftonePhase[1] = 0;
    s->halftone = s->transferSet = s->transferActive = 0;
    s->flatness = 1.0f;
    s->fontObject = s->currentFont = s->rootFont = NullObject;
    s->dashArray = NullObject;
    Device* d = initialDevice;
    deviceRetain(d);
    s->device = arenaOff(d);
    if (d && d->procs->getDefaultMatrix)
        d->procs->getDefaultMatrix(d, &s->defaultMatrix);
    else
        matrixIdentity(&s->defaultMatrix);
    s->ctm = s->defaultMatrix;
    initGraphics();
}

void markRef(const PSObject* o, void* node) { gcMarkPointer(static_cast<CollectorNode*>(node), o); }

// The objects the current context's states hold.
void gsMarkRoots(void*, CollectorNode* node)
{
    if (!graphicsContext)
        return;
    for (GraphicsState* s = arenaAt<GraphicsState>(graphicsContext->current); s; s = stateBelow(s))
        gstateEnumRefs(s, markRef, node);
}

void gsContextEvent(int event)
{
    GraphicsContextRecord* c = graphicsContext;
    switch (event) {
    case kCtxEventCreated: {
        std::memset(c, 0, sizeof *c);
        auto* s = static_cast<GraphicsState*>(poolGet(statePool));
        std::memset(s, 0, sizeof *s);
        graphicsDepend = nullptr;
        // The new state must be current and counted before gsStateInit and gsSave act on it. The
        // gsSave brings the depth to 2, and its save bit is set without raising saveCount, which
        // is how gsPop recognises a base state that must stay.
        setCurrent(s);
        c->depth = 1;
        gsStateInit(s);
        gsSave();
        gstate->flags |= kGsSavePushed;
        c->parkedState = c->current;
        c->parkedDepend = 0;
        upCacheContextInit();
        patternContextInit(event);
        break;
    }
    case kCtxEventFreeing:
        if (c->current || c->parkedState)
            gsPopAll();
        c->parkedState = 0;
        break;
    case kCtxEventSelected:
        c->current = c->parkedState;
        gstate = arenaAt<GraphicsState>(c->current);
        graphicsDepend = arenaAt<GraphicsDependRecord>(c->parkedDepend);
        if (gstate)
            deviceInstallProtected(gsDevice());
        break;
    case kCtxEventLeaving:
        c->parkedState = c->current;
        c->parkedDepend = arenaOff(graphicsDepend);
        // The device is reached through gstate, so it is told before the pointers are cleared.
        if (gstate) {
            if (TransferRecord* t = transferAt(gstate->transferActive))
                t->flags &= ~kTransferInUse;
            Device* d = gsDevice();
            if (d && d->procs->releaseNotify)
                d->procs->releaseNotify(d);
        }
        gstate = nullptr;
        graphicsDepend = nullptr;
        break;
    default:
        break;
    }
}

// A save at the chain's limit is refused before the VM saves anything.
void gsSaveCheck()
{
    // Tests the same limit as gsSave, so that the gsSave of the save phase does not fail on depth
    // once the VM has saved.
    if (graphicsContext && gstate && graphicsContext->depth >= kGsMaxDepth)
        raiseLimitCheck();
}

void gsSaveRestoreHook(int phase, const RestoreNotice* notice)
{
    if (!graphicsContext || !gstate)
        return;
    switch (phase) {
    case kPhaseSave:
        gsSave();
        gstate->flags |= kGsSavePushed;
        graphicsContext->saveCount += 1;
        break;
    case kPhaseRestoreBegins: {
        // The saves a procedure frame left open have no state in the chain
        // any more: the frame's end took them back.
        std::int32_t kept = notice->level < 0 ? 0 : notice->level - vmFrameSavesLeft(notice->level);
        std::uint32_t level = kept < 0 ? 0u : std::uint32_t(kept);
        restoreDeviceChanged = false;
        // Pops until saveCount is down to the target level. With saveCount 3 and level 1, the
        // states above the third save go, then its own, then the same for the second save; the
        // state that was current when the second save ran is on top again, with saveCount 1.
        while (level < graphicsContext->saveCount && gstate) {
            GraphicsState* before = gstate;
            bool pushed = (gstate->flags & kGsSavePushed) != 0;
            // With the bit still set, gsPop would push a fresh copy in place of the popped state
            // and the loop would not get down the chain.
            gstate->flags &= ~kGsSavePushed;
            // Only the pop that reaches the target level passes sync 0 and so leaves out
            // pageDeviceSync.
            int sync = pushed && graphicsContext->saveCount == level + 1 ? 0 : 1;
            restoreDeviceChanged = gsPop(0, sync) != 0;
            if (pushed)
                graphicsContext->saveCount -= 1;
            else if (gstate == before)
                break; // only the bottom state is left
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

// ---- The stack ------------------------------------------------------------------------

void gsSave()
{
    if (graphicsContext->depth >= kGsMaxDepth)
        raiseLimitCheck();
    auto* copy = static_cast<GraphicsState*>(poolGet(statePool));
    *copy = *gstate;
    // The copy starts as a plain gsave state; callers acting for a save set the bit again
    // afterwards.
    copy->flags &= ~kGsSavePushed;
    copy->below = arenaOff(gstate);
    gsRefsAdd(copy);
    graphicsContext->depth += 1;
    setCurrent(copy);
}

// Must mirror gsRefsRelease field by field, or counts drift. If transferSet and transferActive
// name one record, it is counted twice here and released twice there.
void gsRefsAdd(GraphicsState* s)
{
    pathRetain(&s->path);
    pathRetain(&s->clip);
    deviceRetain(arenaAt<Device>(s->device));
    halftoneRetain(s->halftone);
    transferRecordRetain(transferAt(s->transferActive));
    transferRecordRetain(transferAt(s->transferSet));
    colourRenderingRecordRetain(s->colourRendering);
    colourRecordRetain(s->colour);
    gsFontRefNotify(s, 0);
    if (extensionHook)
        extensionHook(&s->extension, 1);
}

// Clears the offsets it drops, so that a state still in memory does not name a record it no longer
// counts. The objects it holds, such as the dash array, carry no count and are left to the
// collector.
void gsRefsRelease(GraphicsState* s)
{
    pathRelease(&s->path);
    pathRelease(&s->clip);
    halftoneRelease(s->halftone);
    s->halftone = 0;
    gsDeviceFree(arenaAt<Device>(s->device));
    s->device = 0;
    TransferRecord* active = transferAt(s->transferActive);
    TransferRecord* set = transferAt(s->transferSet);
    s->transferActive = s->transferSet = 0;
    transferRecordRelease(active);
    transferRecordRelease(set);
    colourRenderingRecordRelease(s->colourRendering, 1);
    s->colourRendering = 0;
    colourRecordRelease(s->colour, 1);
    s->colour = 0;
    gsFontRefNotify(s, 1);
    if (extensionHook)
        extensionHook(&s->extension, -1);
}

// Without force the pop is refused, with answer 0, at the bottom state, at the frame floor, and at
// a save state while saveCount is 0, as for the one context creation pushed. With force none of
// these stops it, and the chain may become empty.
int gsPop(int force, int sync)
{
    GraphicsState* top = gstate;
    if (!top)
        return 0;
    GraphicsState* below = stateBelow(top);
    if (!force) {
        if (!below || graphicsContext->depth <= graphicsContext->floorDepth)
            return 0;
        if ((top->flags & kGsSavePushed) && graphicsContext->saveCount == 0)
            return 0;
    }
    bool changed = !below || below->device != top->device;
    // The old device is told while the top state still holds its reference, which gsRefsRelease
    // gives up.
    if (changed) {
        Device* d = arenaAt<Device>(top->device);
        if (d && d->procs->releaseNotify)
            d->procs->releaseNotify(d);
    }
    bool pushedBySave = (top->flags & kGsSavePushed) != 0;
    gsRefsRelease(top);
    // The pointers move before the record goes back to the pool, so that neither names a freed
    // state.
    setCurrent(below);
    poolPut(statePool, top);
    graphicsContext->depth -= 1;
    if (!below) {
        if (!force)
            CantHappenForExport(kFatalGsNoState);
        return 0;
    }
    // The depth has just dropped by one, so this gsSave cannot meet the limit; saveCount stays,
    // because the save is still open.
    if (pushedBySave && !force) {
        // grestore never removes a state that save pushed: it restores from
        // it and keeps it.
        gsSave();
        gstate->flags |= kGsSavePushed;
    }
    if (changed) {
        deviceInstallProtected(gsDevice());
        // The pop is already done, so an error of the sync is made pending like one of the install
        // slot.
        if (sync) {
            ErrorFrame frame;
            if (frame.protect([] { pageDeviceSync(); }) && jobState)
                interpSetError(frame.code());
        }
    }
    return changed ? 1 : 0;
}

void gsRestore() { gsPop(0, 1); }

// Pops plain gsave states down to the nearest save state, then pops once more, which replaces that
// state by a fresh copy of the one below it. A pop that leaves gstate unchanged was refused, and
// ends the loop early.
void gsRestoreAll()
{
    while (gstate && !(gstate->flags & kGsSavePushed)) {
        GraphicsState* before = gstate;
        gsPop(0, 1);
        if (gstate == before)
            return;
    }
    gsPop(0, 1);
}

void gsPopAll()
{
    // Force passes the floor, the save states and the bottom state alike, so gstate is null
    // afterwards.
    while (gstate)
        gsPop(1, 0);
}

void gsPopTo(std::int32_t depth)
{
    while (gstate && graphicsContext->depth > depth) {
        // gsPop would put a save state back at once, so it is first made a plain one and taken out
        // of saveCount.
        if (gstate->flags & kGsSavePushed) {
            gstate->flags &= ~kGsSavePushed;
            graphicsContext->saveCount -= 1;
        }
        std::int32_t before = graphicsContext->depth;
        gsPop(0, 1);
        if (graphicsContext->depth == before)
            return;
    }
}

// With depth 5 and kGsFrameSave the frame records 5, gsSave makes 6 and the floor becomes 6, so
// grestore cannot remove the frame's own state; gsFrameEnd goes back to 5. The gsSave precedes the
// changes to the context record, so a limitcheck leaves floor and flags untouched.
void gsFrameBegin(GsFrame* frame, std::uint32_t flags)
{
    GraphicsContextRecord* c = graphicsContext;
    frame->depth = -1;
    if (!c || !gstate)
        return; // no context: no state for the procedure to reach
    frame->depth = c->depth;
    frame->floorDepth = c->floorDepth;
    frame->frameFlags = c->frameFlags;
    if (flags & kGsFrameSave)
        gsSave();
    frame->saves = vmFrameSavesBegin();
    c->floorDepth = c->depth;
    // Flags are added to the outer ones, so a nested frame cannot lift a refusal of the frame
    // around it.
    c->frameFlags |= flags & ~kGsFrameSave;
}

void gsFrameEnd(const GsFrame& frame)
{
    GraphicsContextRecord* c = graphicsContext;
    if (frame.depth < 0 || !c)
        return;
    vmFrameSavesEnd(frame.saves);
    // The outer floor must be back before gsPopTo, because gsPop refuses to go below the inner
    // one.
    c->floorDepth = frame.floorDepth;
    c->frameFlags = frame.frameFlags;
    gsPopTo(frame.depth);
}

void gsRequirePageOperators()
{
    if (graphicsContext && (graphicsContext->frameFlags & kGsFrameNoPage))
        raiseInvalidAccessAlways();
}

void gsExtensionHookSet(GsExtensionHook hook) { extensionHook = hook; }

void gsFontRefHookSet(GsFontRefHook hook) { fontRefHook = hook; }

void gsFontRefNotify(GraphicsState* state, int mode)
{
    // Without a hook, modes 1 and 2 just forget the cached font instance, while a copy keeps it.
    if (fontRefHook)
        fontRefHook(state, mode);
    else if (mode != 0)
        state->fontInstance = 0;
}

// The states of first must belong to another chain, as gsPopAll frees the current one. Copies are
// made from the top down: the first becomes current and each later one is hung under the one
// before.
void gsStackCopyFrom(const GraphicsState* first)
{
    gsPopAll();
    GraphicsState* last = nullptr;
    for (const GraphicsState* s = first; s; s = stateBelow(s)) {
        auto* copy = static_cast<GraphicsState*>(poolGet(statePool));
        *copy = *s;
        copy->below = 0;
        gsRefsAdd(copy);
        graphicsContext->depth += 1;
        if (last)
            last->below = arenaOff(copy);
        else
            setCurrent(copy);
        last = copy;
    }
}

// ---- Initial contents ------------------------------------------------------------------

void initClip()
{
    DeviceBounds b{0, 0, 0, 0};
    Device* d = gsDevice();
    if (d && d->procs->getBounds)
        d->procs->getBounds(d, &b);
    // Without a device or a bounds procedure all four corners lie at the origin.
    const FloatPoint corners[4] = {{float(b.x0), float(b.y0)},
                                   {float(b.x1), float(b.y0)},
                                   {float(b.x1), float(b.y1)},
                                   {float(b.x0), float(b.y1)}};
    pathQuadSet(&gstate->clip, corners);
    gstate->clip.flags |= kPathIsRect | kPathRectKnown;
    gstate->clipSerial = nextClipSerial();
}

void initGraphics()
{
    ctmSet(gstate->defaultMatrix);
    newPath();
    initClip();
    gsDependLineWritten();
    gstate->lineWidth = 1.0f;
    gstate->flags &= ~(kGsCapMask | kGsJoinMask);
    gstate->miterLimit = 10.0f;
    vmAllocArray(0, &gstate->dashArray);
    gstate->dashOffset = 0.0f;
    // gsSave shares the colour record between states, so the current state needs one it may write
    // before the gray is set.
    colourRecordWritable();
    setGrayColour(0.0f);
    if (extensionHook)
        extensionHook(&gstate->extension, 0);
}

void gsRequireNotCacheDevice()
{
    if (gstate->flags & kGsCacheDevice)
        raiseUndefined();
}

// ---- Dependency groups --------------------------------------------------------------------

void gsDependFontRead()
{
    if (!graphicsDepend)
        return;
    graphicsDepend->fontRead = 1;
    // Only a read with no earlier write depends on the value from outside: read then write sets
    // fontReadFirst, write then read does not.
    if (!graphicsDepend->fontWritten)
        graphicsDepend->fontReadFirst = 1;
}

void gsDependFontWritten()
{
    if (graphicsDepend)
        graphicsDepend->fontWritten = 1;
}

void gsDependLineRead()
{
    if (!graphicsDepend)
        return;
    graphicsDepend->lineRead = 1;
    if (!graphicsDepend->lineWritten)
        graphicsDepend->lineReadFirst = 1;
}

void gsDependLineWritten()
{
    if (graphicsDepend)
        graphicsDepend->lineWritten = 1;
}

// ---- Start-up ------------------------------------------------------------------------------

void gstatePackageInit(int stage)
{
    if (stage == 0) {
        gstate = nullptr;
        graphicsDepend = nullptr;
        // A host hook has to be set after stage 0, which drops an earlier one.
        extensionHook = nullptr;
        clipSerialCounter = 1;
        statePool = poolCreate(sizeof(GraphicsState), 0, 0, 0, 0);
        gcRootProcAddLocal(gsMarkRoots, nullptr);
        contextDataRegister(reinterpret_cast<void**>(&graphicsContext), sizeof(GraphicsContextRecord),
                            gsContextEvent, 0x0f);
        // The hooks are read, changed and written back, so the other entries are kept.
        VMHooks hooks = vmHooks();
        hooks.saveCheck = gsSaveCheck;
        vmHooksSet(hooks);
        gstateObjectsInit(0);
        return;
    }
    if (stage == 1) {
        restoreNotifyRegister(gsSaveRestoreHook, (1u << kPhaseSave) | (1u << kPhaseRestoreBegins) |
                                                     (1u << kPhaseRestoreEnds));
        gstateObjectsInit(1);
    }
}

// ---- Operators -----------------------------------------------------------------------------

void gsaveOp() { gsSave(); }

void grestoreOp() { gsRestore(); }

void grestoreallOp() { gsRestoreAll(); }

void initgraphicsOp() { initGraphics(); }
