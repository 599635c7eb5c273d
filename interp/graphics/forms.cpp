/*
 * Runs execform, painting a form from a cell the device made when the cached graphics state still
 * fits, and by running PaintProc on the current device otherwise. execformOp finds or makes the
 * cache entry, compares states, and has cellRender make a new cell on a mismatch; paintDirect does
 * the actual run for both the cell and the direct path. Each run fills a dependency record that
 * decides how strictly later states are compared. Lookup, purging and the restore hook share one
 * linked list, whose entries own their dictionary references, XUID values and cached state.
 */
#include "interp/graphics/forms.h"

#include <cmath>
#include <cstring>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/markOps.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pattern.h"
#include "interp/graphics/rectOps.h"

std::uint32_t patternPaintGeneration = 0;

namespace {

FormCacheEntry* entryList = nullptr;

// Counts cellRender calls, not seconds or pages: after a rendering is thrown away the next ten
// calls return at once without a cell, so the form is painted directly, and the eleventh tries a
// cell again.
constexpr std::int32_t kFormSkipAfterFailure = 10;

PSObject key(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// The elements are used as two corners, so the width is bbox[2] - bbox[0]. Any length other than
// four raises rangecheck.
void readBBox(const PSObject& form, float bbox[4])
{
    PSObject box;
    dictGetTypedOrUndefined(form, key("BBox"), kWantArrayOrPacked, &box);
    if (objectLength(box) != 4)
        raiseRangeCheck();
    for (std::uint32_t i = 0; i < 4; ++i) {
        PSObject e;
        arrayGet(box, i, &e);
        bbox[i] = objectToNumberInRange(e, -HUGE_VALF, HUGE_VALF);
    }
}

Matrix formMatrix(const PSObject& form)
{
    PSObject m;
    dictGetTypedOrUndefined(form, key("Matrix"), kWantArrayOrPacked, &m);
    Matrix out;
    readMatrixArray(m, &out);
    return out;
}

// The XUID values of a form (checked), or count 0.
bool readXuid(const PSObject& form, PSObject* xuid)
{
    if (!dictLookup(form, key("XUID"), xuid))
        return false;
    if (objectType(*xuid) != kTypeArray && objectType(*xuid) != kTypePackedArray)
        raiseTypeCheck();
    for (std::uint32_t i = 0; i < objectLength(*xuid); ++i) {
        PSObject e;
        arrayGet(*xuid, i, &e);
        if (objectType(e) != kTypeInteger)
            raiseTypeCheck();
    }
    return true;
}

// An entry without stored values matches nothing, so forms with an empty XUID array, for which no
// values are stored, do not share an entry. The elements are compared as integers, which readXuid
// has checked.
bool xuidEqual(const FormCacheEntry* e, const PSObject& xuid)
{
    if (!e->xuidValues || std::uint32_t(e->xuidCount) != objectLength(xuid))
        return false;
    for (std::uint32_t i = 0; i < objectLength(xuid); ++i) {
        PSObject v;
        arrayGet(xuid, i, &v);
        if (std::int32_t(v.value) != e->xuidValues[i])
            return false;
    }
    return true;
}

// Takes the address of the pointer so that it can null it; a second call on the same field then
// does nothing. What the state holds must be released before its block is freed.
void dropGstate(GraphicsState** state)
{
    if (!*state)
        return;
    gsRecordRelease(*state);
    memFree(*state);
    *state = nullptr;
}

// All checks of the dictionary come before the first allocation, so an error raised by them leaves
// nothing to undo. A form whose XUID equals that of an existing entry only adds its dictionary to
// that entry and can use its cached state.
FormCacheEntry* entryCreate(const PSObject& form)
{
    dictGetIntOrUndefined(form, key("FormType"), 1, 1);
    float bbox[4];
    readBBox(form, bbox);
    // The result is dropped; the call only checks Matrix.
    formMatrix(form);
    PSObject proc;
    dictGetProcOrUndefined(form, key("PaintProc"), &proc);
    PSObject xuid;
    bool hasXuid = readXuid(form, &xuid);
    jobStateSnapshotReset();
    FormCacheEntry* e = nullptr;
    if (hasXuid)
        for (FormCacheEntry* f = entryList; f && !e; f = f->next)
            if (xuidEqual(f, xuid))
                e = f;
    bool fresh = !e;
    if (fresh) {
        e = static_cast<FormCacheEntry*>(memCalloc(1, sizeof(FormCacheEntry)));
        if (!e)
            raiseLimitCheck();
    }
    auto* ref = static_cast<FormDictRef*>(memCalloc(1, sizeof(FormDictRef)));
    if (!ref) {
        if (fresh)
            memFree(e);
        raiseLimitCheck();
    }
    ref->dictionary = form;
    ref->next = e->dictionaries;
    e->dictionaries = ref;
    if (!e->xuidValues && hasXuid && objectLength(xuid) > 0) {
        e->xuidValues = static_cast<std::int32_t*>(memCalloc(objectLength(xuid), 4));
        if (!e->xuidValues) {
            // The reference is already linked, so it must come off the entry before it is freed;
            // an entry found by XUID would otherwise keep a dangling pointer.
            e->dictionaries = ref->next;
            memFree(ref);
            if (fresh)
                memFree(e);
            raiseLimitCheck();
        }
        e->xuidCount = std::int32_t(objectLength(xuid));
        for (std::uint32_t i = 0; i < objectLength(xuid); ++i) {
            PSObject v;
            arrayGet(xuid, i, &v);
            e->xuidValues[i] = std::int32_t(v.value);
        }
    }
    // Linked last, so the failure paths above can free a new entry without touching the list.
    if (fresh) {
        e->next = entryList;
        entryList = e;
    }
    return e;
}

// Runs the form once on the current device: 1 when PaintProc completed.
int paintDirect(const PSObject& form, GraphicsDependRecord* record)
{
    GsFrame procedureFrame;
    gsFrameBegin(&procedureFrame, kGsFrameSave | kGsFrameNoPage);
    // Reads and writes of graphics state during the run are noted in this record; the outer one is
    // put back below whether or not the run failed.
    GraphicsDependRecord* outer = graphicsDepend;
    graphicsDepend = record;
    int result = 1;
    ErrorFrame frame;
    if (frame.protect([&] {
            ctmConcat(formMatrix(form));
            float bbox[4];
            readBBox(form, bbox);
            // rectclip takes x, y, width and height: a BBox of [10 20 110 70] pushes 10 20 100 50.
            opStackPush(makeReal(bbox[0]));
            opStackPush(makeReal(bbox[1]));
            opStackPush(makeReal(bbox[2] - bbox[0]));
            opStackPush(makeReal(bbox[3] - bbox[1]));
            rectclipOp();
            // The form dictionary is the operand PaintProc starts with.
            opStackPush(form);
            PSObject proc;
            dictGetProcOrUndefined(form, key("PaintProc"), &proc);
            if (interpExecute(proc) != 0)
                result = 0;
        })) {
        // The error is stored and reported as 0 instead of passing through, so that callers can
        // first undo their own state and then raise it with interpGetError.
        interpSetError(frame.code());
        result = 0;
    }
    gsFrameEnd(procedureFrame);
    graphicsDepend = outer;
    return result;
}

// Renders the form into a cell of the current device when it makes one:
// 1 success (with or without a cell), 0 PaintProc failed.
int cellRender(FormCacheEntry* e, GraphicsDependRecord* record)
{
    // Taken before anything runs, so that the comparison after the rendering shows whether a
    // pattern was tiled directly meanwhile.
    std::uint32_t generation = patternPaintGeneration;
    // The old state goes even when the rendering is then skipped; execformOp sees no cached state
    // and paints directly.
    dropGstate(&e->cachedState);
    if (e->skipCount > 0) {
        e->skipCount -= 1;
        return 1;
    }
    // The list is not empty here, since formEntryFind returned the entry through one of its
    // references or after adding one. Where several forms share an XUID, the newest reference
    // stands for all of them.
    const PSObject form = e->dictionaries->dictionary;
    Matrix m;
    matrixConcat(formMatrix(form), gstate->ctm, &m);
    float bbox[4];
    readBBox(form, bbox);
    std::int32_t box[4];
    bboxDeviceBox(bbox, m, box);
    Matrix ctm = gstate->ctm;
    gsSave();
    Device* current = gsDevice();
    Device* cell = nullptr;
    if (box[2] != box[3] && current->procs->makeFormCacheDevice)
        cell = current->procs->makeFormCacheDevice(current, box);
    if (!cell) {
        gsRestore();
        return 1;
    }
    e->cachedState = static_cast<GraphicsState*>(memCalloc(1, sizeof(GraphicsState)));
    if (!e->cachedState) {
        // The cell is not yet installed in any graphics state, so it has to be destroyed by hand.
        if (cell->procs->destroy)
            cell->procs->destroy(cell, 0);
        gsRestore();
        raiseLimitCheck();
    }
    ErrorFrame install;
    if (install.protect([&] { gsSetDevice(cell); })) {
        // The block is still zeroed and holds nothing to release, so plain memFree is enough.
        memFree(e->cachedState);
        e->cachedState = nullptr;
        gsRestore();
        install.reraise();
    }
    // Puts back the CTM saved before the cell was installed, so that the form is rendered, and its
    // state recorded, under the caller's matrix.
    ctmSet(ctm);
    // Copied before PaintProc runs: later calls compare their state with the one the form started
    // from.
    gsCopyInto(e->cachedState, 0);
    int r = 0;
    ErrorFrame frame;
    if (frame.protect([&] {
            r = paintDirect(form, record);
            int unfinished = 0;
            if (r == 1 && cell->procs->emitPage)
                unfinished = cell->procs->emitPage(cell, 0, 0, 1, 0, 0, 0, 0);
            // A run that succeeded but used a directly tiled pattern, or whose emitPage returned
            // nonzero, still returns 1. Only the cell is lost, and execformOp then runs PaintProc
            // again on the real device.
            if (r == 0 || unfinished != 0 || patternPaintGeneration != generation) {
                dropGstate(&e->cachedState);
                e->skipCount = kFormSkipAfterFailure;
            } else {
                e->depend = *record;
            }
        })) {
        dropGstate(&e->cachedState);
        gsRestore();
        frame.reraise();
    }
    gsRestore();
    return r;
}

} // namespace

FormCacheEntry* formEntries() { return entryList; }

// Compares the dictionary's value word and type, not its contents, so a form already known is
// returned without the checks of entryCreate.
FormCacheEntry* formEntryFind(const PSObject& form)
{
    for (FormCacheEntry* e = entryList; e; e = e->next)
        for (FormDictRef* r = e->dictionaries; r; r = r->next)
            if (r->dictionary.value == form.value && objectType(r->dictionary) == kTypeDictionary)
                return e;
    return entryCreate(form);
}

// Does not unlink: the caller must have taken the entry off entryList first.
void formEntryFree(FormCacheEntry* e)
{
    dropGstate(&e->cachedState);
    if (e->xuidValues)
        memFree(e->xuidValues);
    while (FormDictRef* r = e->dictionaries) {
        e->dictionaries = r->next;
        memFree(r);
    }
    memFree(e);
}

int formEntryPurgeOne()
{
    for (FormCacheEntry** link = &entryList; *link; link = &(*link)->next)
        if (!(*link)->dictionaries) {
            FormCacheEntry* e = *link;
            *link = e->next;
            formEntryFree(e);
            return 1;
        }
    return 0;
}

// The inner record is taken to follow what the outer one has noted. If the outer already wrote the
// font, an inner read saw that written value and is no read-first for the outer. These tests must
// precede the merging of the written flags: an inner form that read and then wrote the font would
// otherwise set fontWritten first and hide its own read.
void dependRecordMerge(GraphicsDependRecord* outer, const GraphicsDependRecord* inner)
{
    if (!outer->fontWritten)
        outer->fontReadFirst |= inner->fontReadFirst;
    if (!outer->lineWritten)
        outer->lineReadFirst |= inner->lineReadFirst;
    outer->fontRead |= inner->fontRead;
    outer->fontWritten |= inner->fontWritten;
    outer->lineRead |= inner->lineRead;
    outer->lineWritten |= inner->lineWritten;
}

namespace {

// On restore: forms whose dictionaries go lose them; a cached state that
// holds a discarded object goes; an entry left without dictionaries goes
// unless an XUID and a cached state can serve a later form.
void restoreHook(int, const RestoreNotice* notice)
{
    for (FormCacheEntry** link = &entryList; *link;) {
        FormCacheEntry* e = *link;
        for (FormDictRef** r = &e->dictionaries; *r;) {
            if (compositeVisit(&(*r)->dictionary, notice)) {
                FormDictRef* gone = *r;
                *r = gone->next;
                memFree(gone);
            } else {
                r = &(*r)->next;
            }
        }
        if (e->cachedState) {
            struct Visit {
                const RestoreNotice* notice;
                bool discarded;
            } v{notice, false};
            gstateEnumRefs(
                e->cachedState,
                [](const PSObject* o, void* d) {
                    auto* v = static_cast<Visit*>(d);
                    // The visit gets a copy because the enumerated object is const here.
                    PSObject copy = *o;
                    if (compositeVisit(&copy, v->notice))
                        v->discarded = true;
                },
                &v);
            if (v.discarded)
                dropGstate(&e->cachedState);
        }
        // Tested after the cached state has been looked at, so an XUID entry that has just lost
        // both its last dictionary and its state is freed too.
        if (!e->dictionaries && !(e->xuidValues && e->cachedState)) {
            *link = e->next;
            formEntryFree(e);
        } else {
            link = &e->next;
        }
    }
}

} // namespace

void formModuleInit(int stage)
{
    if (stage != 0)
        return;
    entryList = nullptr;
    patternPaintGeneration = 0;
    restoreNotifyRegister(restoreHook, 15);
}

void execformOp()
{
    PSObject form;
    opStackPop(&form);
    if (objectType(form) != kTypeDictionary)
        raiseTypeCheck();
    // Back on the stack during the lookup, so that an error raised by the checks leaves the
    // operand in place.
    opStackPush(form);
    FormCacheEntry* e = formEntryFind(form);
    opStackPop(&form);
    // Set around cellRender, so it is nonzero here when a PaintProc being rendered into a cell
    // calls execform on its own form or on one sharing its entry.
    if (e->busy) {
        e->busy = 0;
        raiseLimitCheck();
    }
    // Without a clip result the operator ends here, with the operand popped and PaintProc not run.
    if (!clipResultCurrent())
        return;
    Device* cell = nullptr;
    bool needNew = !e->cachedState;
    if (!needNew) {
        // Font and line settings matter to the comparison only if the recorded rendering read them
        // before setting them itself.
        GstateCompareFlags flags{e->depend.fontReadFirst != 0, e->depend.lineReadFirst != 0};
        needNew = !gstateEqual(gstate, e->cachedState, flags);
    }
    if (!needNew) {
        cell = gsDevice() ? arenaAt<Device>(e->cachedState->device) : nullptr;
        // A cell that cannot be opened for painting is treated like a missing one and rendered
        // anew.
        if (!cell || !cell->procs->cellPaintBegin || !cell->procs->cellPaintBegin(cell)) {
            needNew = true;
            cell = nullptr;
        }
    }
    GraphicsDependRecord depend{};
    bool painted = false;
    bool renderFailed = false;
    e->busy = 1;
    ErrorFrame frame;
    // The result of protect is not tested: an error inside leaves painted false, and after the
    // clean-up below the form is painted directly. A failed PaintProc is the exception, carried
    // out in renderFailed.
    frame.protect([&] {
        if (needNew) {
            depend = GraphicsDependRecord{};
            renderFailed = cellRender(e, &depend) == 0;
            if (renderFailed && e->cachedState)
                CantHappenForExport(kFatalFormFailedCell);
            if (e->cachedState) {
                cell = arenaAt<Device>(e->cachedState->device);
                if (!cell->procs->cellPaintBegin || !cell->procs->cellPaintBegin(cell))
                    cell = nullptr;
            }
        }
        if (cell) {
            // The offset below is in whole device units, each translation being truncated before
            // the subtraction: tx 130.2 against a cached 100.7 gives 130 - 100 = 30, where
            // truncating the difference of 29.5 would give 29.
            Device* d = gsDevice();
            if (!d->procs->paintDeviceContents)
                CantHappenForExport(kFatalFormNoPaint);
            // Translations that differ by more than any device reaches
            // put the cell off the device, whatever their exact values.
            std::int32_t offset[2] = {
                deviceCoordinateClamp(std::trunc(double(gstate->ctm.tx)) - std::trunc(double(e->cachedState->ctm.tx))),
                deviceCoordinateClamp(std::trunc(double(gstate->ctm.ty)) - std::trunc(double(e->cachedState->ctm.ty)))};
            static const std::int32_t kNoColour[2] = {0, -1};
            MarkColour colour{};
            colour.phaseX = gstate->halftonePhase[0];
            colour.phaseY = gstate->halftonePhase[1];
            colour.space = kNoColour;
            painted = d->procs->paintDeviceContents(d, cell, clipResultCurrent(), offset, &colour) != 0;
        }
    });
    // Busy is cleared and the cell closed before anything is raised, since a raise leaves the
    // function.
    e->busy = 0;
    if (cell && cell->procs->cellPaintEnd)
        cell->procs->cellPaintEnd(cell);
    if (renderFailed)
        raisePSError(interpGetError());
    if (!painted) {
        // Starts the record afresh, so that only the direct run counts and not a cell rendering
        // that was not used.
        depend = GraphicsDependRecord{};
        if (paintDirect(form, &depend) == 0)
            raisePSError(interpGetError());
    }
    // While PaintProc ran, its reads went to the local record; this hands them to the enclosing
    // form's rendering, if one is being recorded.
    if (graphicsDepend)
        dependRecordMerge(graphicsDepend, &depend);
}
