/*
 * Lets a whole graphics state live in a VM record, the gstate object, and copies states between
 * such records and the current state. A copy keeps the target's own header word and is paired with
 * gsRefsAdd; gstateRecordHook does the counting for the VM's own record events. gstateEnumRefs
 * lists the objects a state reaches, both for the collector and for the check that keeps local
 * objects out of global records. Switching the current state to another device is done here too,
 * and gstateEqual compares two states.
 */
#include "interp/graphics/gstateObjects.h"

#include <cstring>
#include <initializer_list>

#include "interp/colour/colour.h"
#include "interp/colour/halftone.h"
#include "interp/error/error.h"
#include "interp/exec/execContext.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/pageDevice.h"
#include "interp/graphics/transfer.h"

namespace {

// A state's record size in VM: the whole state, its first word the header.
constexpr std::uint32_t kGStateRecordBytes = std::uint32_t(sizeof(GraphicsState));

void visit(const PSObject& o, GstateRefFn fn, void* data)
{
    if (o.value)
        fn(&o, data);
}

void visitTransfer(ArenaOffset off, GstateRefFn fn, void* data)
{
    const TransferRecord* t = transferAt(off);
    if (!t)
        return;
    for (const PSObject* o : {&t->first, &t->gray, &t->red, &t->green, &t->blue, &t->ucr, &t->bg})
        visit(*o, fn, data);
    for (std::uint32_t i = 0; t->extras && i < (t->flags & kTransferExtraMask); ++i)
        visit(t->extras[i].proc, fn, data);
}

// The part of a state a gstate object keeps: no chain link, no save bit.
GraphicsState detachedCopy(const GraphicsState& s)
{
    // Counts nothing: whoever stores the copy has to call gsRefsAdd on it.
    GraphicsState c = s;
    c.below = 0;
    c.flags &= ~kGsSavePushed;
    return c;
}

void markRef(const PSObject* o, void* node) { gcMarkPointer(static_cast<CollectorNode*>(node), o); }

void gstateMarkHook(const PSObject* object, CollectorNode* node)
{
    if (const auto* s = arenaAt<GraphicsState>(object->value))
        gstateEnumRefs(s, markRef, node);
}

} // namespace

// A field of GraphicsState that holds an object, or leads to one through a record, must be listed
// here, or the collector would not mark it and gstateGlobalCheck would miss it. An object can be
// reported twice, as when both transfer offsets name one record.
void gstateEnumRefs(const GraphicsState* s, GstateRefFn fn, void* data)
{
    visit(s->fontObject, fn, data);
    visit(s->currentFont, fn, data);
    visit(s->rootFont, fn, data);
    visit(s->dashArray, fn, data);
    if (const ColourRecord* c = colourRecordAt(s->colour)) {
        visit(c->pattern, fn, data);
        if (const ColourSpaceRecord* cs = colourSpaceAt(c->space))
            visit(cs->spaceObject, fn, data);
    }
    visitTransfer(s->transferSet, fn, data);
    visitTransfer(s->transferActive, fn, data);
    if (const HalftoneRecord* h = halftoneAt(s->halftone)) {
        visit(h->dictionary, fn, data);
        for (std::uint32_t i = 0; h->components && i < h->componentCount; ++i) {
            visit(halftoneComponents(h)[i].source, fn, data);
            visit(halftoneComponents(h)[i].transfer, fn, data);
        }
    }
    if (const ColourRenderingRecord* r = colourRenderingAt(s->colourRendering))
        visit(r->body.dictionary, fn, data);
    if (const PageDeviceRecord* p = pageDeviceRecordOf(arenaAt<Device>(s->device))) {
        visit(p->dictionary, fn, data);
        visit(p->beginPage, fn, data);
        visit(p->endPage, fn, data);
    }
}

// True means that the state reaches a local composite object, so callers raise invalidaccess on
// true.
bool gstateGlobalCheck(const GraphicsState* s)
{
    bool local = false;
    gstateEnumRefs(
        s, [](const PSObject* o, void* d) {
            if (localComposite(*o))
                *static_cast<bool*>(d) = true;
        },
        &local);
    return local;
}

// A null operand stands for the current state; callers that need a separate record compare the
// result with gstate. All bits of access must be present in the object.
GraphicsState* gstateOperandPop(std::uint32_t access, PSObject* popped)
{
    PSObject o;
    opStackPop(&o);
    if (popped)
        *popped = o;
    if (objectType(o) == kTypeNull)
        return gstate;
    if (objectFullType(o) != kSubtypeGState)
        raiseTypeCheck();
    if ((o.attr & access) != access)
        raiseInvalidAccessAlways();
    return arenaAt<GraphicsState>(o.value);
}

void setGStateFrom(const GraphicsState* record)
{
    if (record == gstate)
        raiseTypeCheck();
    Device* from = gsDevice();
    Device* to = arenaAt<Device>(record->device);
    bool changed = from != to;
    if (changed && pageDeviceRecordOf(to))
        pageOutput();
    if (changed && from && from->procs->releaseNotify)
        from->procs->releaseNotify(from);
    // Header, chain link and save bit belong to the state's place in the chain, not to its
    // contents. If the copy replaced them, gsPop would lose the way down and the mark of a save.
    std::uint32_t header = gstate->header;
    ArenaOffset below = gstate->below;
    std::uint32_t saved = gstate->flags & kGsSavePushed;
    // The old references go before their offsets are overwritten. Records that both states share
    // survive this, because the source holds counts of its own.
    gsRefsRelease(gstate);
    *gstate = *record;
    gstate->header = header;
    gstate->below = below;
    gstate->flags = (gstate->flags & ~kGsSavePushed) | saved;
    gsRefsAdd(gstate);
    if (changed) {
        if (to && to->procs->installNotify)
            to->procs->installNotify(to);
        pageDeviceSync();
    }
}

void gsSetDevice(Device* device)
{
    if (device->pageState) {
        memFree(device->pageState);
        device->pageState = nullptr;
    }
    Device* current = gsDevice();
    // Setting the same device again changes no count and notifies nobody, but the matrices and the
    // clip are still reset further down.
    if (device != current && current) {
        GraphicsState* below = arenaAt<GraphicsState>(gstate->below);
        if (below && !below->below && below->device == arenaOff(initialDevice)) {
            // The bottom state still holds the first device: it gets the
            // new one too.
            GraphicsState* top = gstate;
            // Only gstate moves, not the offset in the context record, so the collector still
            // walks from the real top. The inner call goes no deeper, because the bottom state has
            // nothing below it, and the frame puts gstate back even when an error passes.
            gstate = below;
            ErrorFrame frame;
            bool raised = frame.protect([&] { gsSetDevice(device); });
            gstate = top;
            if (raised)
                frame.reraise();
        }
        if (current->procs->releaseNotify)
            current->procs->releaseNotify(current);
        gsDeviceFree(current);
        deviceRetain(device);
        gstate->device = arenaOff(device);
        if (device->procs->installNotify)
            device->procs->installNotify(device);
    } else if (!current) {
        deviceRetain(device);
        gstate->device = arenaOff(device);
    }
    // The colour stays what it was, rendered for the new device.
    colourInstallAgain();
    if (device->procs->getDefaultMatrix)
        device->procs->getDefaultMatrix(device, &gstate->defaultMatrix);
    else
        matrixIdentity(&gstate->defaultMatrix);
    // The CTM and the clip come last, since initClip reads the bounds of the device now in the
    // state.
    ctmSet(gstate->defaultMatrix);
    initClip();
}

void gsInstallCacheDevice(Device* device)
{
    vmAllocArray(0, &gstate->dashArray);
    TransferRecord* active = transferAt(gstate->transferActive);
    // Only the record that painting uses is dropped; transferSet keeps what the operators set.
    gstate->transferActive = 0;
    transferRecordRelease(active);
    colourRecordWritable();
    setGrayColour(0.0f);
    // The bit is part of the state: gsSave copies carry it, and popping back to an unmarked state
    // ends it. Meanwhile gstate, currentgstate and setgstate raise undefined.
    gstate->flags |= kGsCacheDevice;
    gsSetDevice(device);
}

void gsCopyInto(GraphicsState* record, int dropOld)
{
    // Pass dropOld as 0 for a record that holds no counts yet, or gsRefsRelease would give up
    // references it does not own.
    if (dropOld)
        gsRefsRelease(record);
    std::uint32_t header = record->header;
    *record = detachedCopy(*gstate);
    record->header = header;
    gsRefsAdd(record);
}

void gsRecordRelease(GraphicsState* record) { gsRefsRelease(record); }

void gstateRecordHook(std::uint32_t, ArenaOffset record, int phase)
{
    auto* s = arenaAt<GraphicsState>(record);
    // A record just copied into shares its sub-records with the source, so they are counted once
    // more. The range test for dropping them depends on the order of the phase values from
    // kPhaseRestore to kPhaseOverwrite.
    if (phase == kPhaseCopiedInto)
        gsRefsAdd(s);
    else if (phase >= kPhaseRestore && phase <= kPhaseOverwrite)
        gsRefsRelease(s);
    else
        CantHappenForExport(kFatalGsRecordEvent);
}

void gstateObjectsInit(int stage)
{
    if (stage == 0) {
        gcMarkHookSet(gstateMarkHook);
        // A context made for a device starts on it; a forked one with
        // copies of its parent's states.
        contextGraphicsHooksSet(ContextGraphicsHooks{
            [](void* device) { gsSetDevice(static_cast<Device*>(device)); },
            []() -> const void* { return gstate; },
            [](const void* first) { gsStackCopyFrom(static_cast<const GraphicsState*>(first)); }});
    } else if (stage == 1)
        vmRecordTypeRegister(kSubtypeGState, gstateRecordHook, 0x3f);
}

// ---- Operators --------------------------------------------------------------------------

void gstateOp()
{
    gsRequireNotCacheDevice();
    // Checked before the allocation, so a refusal leaves no new record behind.
    if (vmSpaceIsGlobal(vm.currentSpace) && gstateGlobalCheck(gstate))
        raiseInvalidAccessAlways();
    PSObject o;
    vmAllocRecord(kSubtypeGState, kGStateRecordBytes, &o);
    auto* r = arenaAt<GraphicsState>(o.value);
    // The assignment covers the first word too, so the header the allocation made is kept aside
    // and put back.
    std::uint32_t header = r->header;
    *r = detachedCopy(*gstate);
    r->header = header;
    // The object captures fonts and line parameters alike, so both groups count as read.
    gsDependFontRead();
    gsDependLineRead();
    gsRefsAdd(r);
    opStackPush(o);
}

void currentgstateOp()
{
    PSObject o;
    GraphicsState* r = gstateOperandPop(kAttrAccessWrite, &o);
    // A null operand gives gstate here, which is no record to write into.
    if (r == gstate)
        raiseTypeCheck();
    gsRequireNotCacheDevice();
    if (objectGlobal(o) && gstateGlobalCheck(gstate))
        raiseInvalidAccessAlways();
    GraphicsState c = detachedCopy(*gstate);
    // The update starts 4 bytes in, past the header word, which stays the record's own; gsRefsAdd
    // then counts what the new contents refer to.
    vmRecordUpdate(o.attr, o.value, reinterpret_cast<const std::uint8_t*>(&c) + 4);
    gsRefsAdd(r);
    opStackPush(o);
    gsDependFontRead();
    gsDependLineRead();
}

void setgstateOp()
{
    gsRequireNotCacheDevice();
    setGStateFrom(gstateOperandPop(kAttrAccessRead));
    gsDependFontWritten();
    gsDependLineWritten();
}

// Only the linear part of the CTM counts, so states with the matrices 2 0 0 2 10 10 and 2 0 0 2 50
// 80 can be equal. Path, clip, current point and device are not compared.
bool gstateEqual(const GraphicsState* a, const GraphicsState* b, GstateCompareFlags flags)
{
    const Matrix& m = a->ctm;
    const Matrix& n = b->ctm;
    if (m.a != n.a || m.b != n.b || m.c != n.c || m.d != n.d)
        return false;
    // Compares the object words, not the contents, so two dash arrays with the same numbers in
    // different storage differ.
    auto same = [](const PSObject& x, const PSObject& y) { return x.attr == y.attr && x.value == y.value; };
    if (flags.compareFonts && (!same(a->currentFont, b->currentFont) || !same(a->rootFont, b->rootFont)))
        return false;
    if (a->colour != b->colour && !colourRecordEqual(colourRecordAt(a->colour), colourRecordAt(b->colour)))
        return false;
    if (a->halftone != b->halftone) {
        const HalftoneRecord* ha = halftoneAt(a->halftone);
        const HalftoneRecord* hb = halftoneAt(b->halftone);
        // Separate halftone records match only by a common serial that is not 0; two with serial 0
        // are unequal.
        if (!ha || !hb || ha->serial == 0 || ha->serial != hb->serial)
            return false;
    }
    if (!transferRecordsEqual(transferAt(a->transferSet), transferAt(b->transferSet)) ||
        !transferRecordsEqual(transferAt(a->transferActive), transferAt(b->transferActive)))
        return false;
    if (a->colourRendering != b->colourRendering)
        return false;
    if (a->halftonePhase[0] != b->halftonePhase[0] || a->halftonePhase[1] != b->halftonePhase[1])
        return false;
    if (flags.compareLineParams &&
        (!same(a->dashArray, b->dashArray) || a->dashOffset != b->dashOffset || a->lineWidth != b->lineWidth ||
         a->miterLimit != b->miterLimit || (a->flags & (kGsCapMask | kGsJoinMask)) != (b->flags & (kGsCapMask | kGsJoinMask))))
        return false;
    if (a->flatness != b->flatness)
        return false;
    // Cap and join belong to the optional line parameters above. The save bit is left out, so a
    // state pushed by save can equal one pushed by gsave.
    constexpr std::uint32_t kCompared = kGsCacheDevice | kGsStrokeAdjust | kGsCircleAdjust | kGsOverprint;
    return (a->flags & kCompared) == (b->flags & kCompared) && a->extension == b->extension;
}
