/*
 * Keeps the graphics state's current colour in counted, copy-on-write records and has the device
 * turn it into a device value. A colour record holds the component values and refers to a space
 * record, which has a count of its own and may be shared by several colours. A setter obtains a
 * writable record, stores components in it and passes it to colourRecordInstall, which must come
 * last because it computes the device value that marks are painted with. The colour rendering
 * record follows the same sharing scheme. Procedures run during conversions get a graphics state
 * frame, which a batch can share through openShared. colourPackageInit creates the pools at stage
 * 0, before any record can be made.
 */
#include "interp/colour/colour.h"

#include "interp/colour/cie.h"
#include "interp/colour/colourSpace.h"
#include "interp/colour/halftone.h"
#include "interp/colour/sampledTransfer.h"
#include "interp/colour/screen.h"

#include <cstring>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/displayListItems.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/patternPaint.h"
#include "interp/graphics/paintSink.h"
#include "interp/device/markOps.h"
#include "interp/graphics/transfer.h"
#include "interp/image/colour/colourRendering.h"

float grayWeights[3] = {0.3f, 0.59f, 0.11f};

namespace {

PoolRecord* colourPool = nullptr;
PoolRecord* spacePool = nullptr;
PoolRecord* renderingPool = nullptr;

// Clearing the offset keeps a record that is reused after its release from freeing the block
// twice.
void deviceBlockFree(ColourSpaceRecord* s)
{
    if (s->d.deviceBlock) {
        memFree(arenaAt<void>(s->d.deviceBlock));
        s->d.deviceBlock = 0;
    }
}

// The copy starts without a device block: the block belongs to one record, and two owners would
// free it twice. The count is copied along with the rest, so the caller must set it.
ColourSpaceRecord* spaceCopy(const ColourSpaceRecord* from)
{
    auto* s = static_cast<ColourSpaceRecord*>(poolGet(spacePool));
    if (from)
        *s = *from;
    else {
        std::memset(s, 0, sizeof *s);
        s->spaceObject = NullObject;
    }
    s->d.deviceBlock = 0;
    return s;
}

// As with spaceCopy, the caller must set the count. Without a source the record is zeroed and its
// pattern is a null object.
ColourRecord* colourCopy(const ColourRecord* from)
{
    auto* c = static_cast<ColourRecord*>(poolGet(colourPool));
    if (from)
        *c = *from;
    else {
        std::memset(c, 0, sizeof *c);
        c->pattern = NullObject;
    }
    return c;
}

ColourRecord* currentColour() { return colourRecordAt(gstate->colour); }

const ColourSpaceRecord* currentSpace()
{
    ColourRecord* c = currentColour();
    return c ? colourSpaceAt(c->space) : nullptr;
}

// A state without a colour or a space counts as DeviceGray.
std::int32_t currentFamily()
{
    const ColourSpaceRecord* s = currentSpace();
    return s ? s->d.family : kSpaceDeviceGray;
}

// Compares identity, not contents: two arrays with equal elements in different storage are
// different.
bool sameObject(const PSObject& a, const PSObject& b)
{
    return objectType(a) == objectType(b) && a.value == b.value && objectLength(a) == objectLength(b);
}

// Element i of the two spaces' arrays is the same object.
bool sameSpaceElement(const ColourSpaceRecord* a, const ColourSpaceRecord* b, std::uint32_t i)
{
    PSObject x, y;
    spaceArrayElement(a, i, &x);
    spaceArrayElement(b, i, &y);
    return sameObject(x, y);
}

} // namespace

namespace {

// The pending code is cleared before it is raised, so that it is not found a second time.
void raiseProcedureError()
{
    std::int32_t code = interpGetError();
    interpSetError(0);
    raisePSError(code);
}

} // namespace

// Runs the procedure in the caller's graphics state; runFramedProcedureOrRaise is the variant that
// protects it with a frame.
void runProcedureOrRaise(const PSObject& procedure)
{
    if (interpExecute(procedure) != 0)
        raiseProcedureError();
}

namespace {

// The frame the procedures of a batch share (none outside a batch), begun
// by the first of them: a batch that runs no procedure of the job's (a fill
// of built-in spots, tables of built-in conversions) takes no state.
struct SharedFrame {
    GsFrame frame;
    bool begun;
};
SharedFrame* openShared = nullptr;

} // namespace

void runFramedProcedureOrRaise(const PSObject& procedure)
{
    if (openShared) {
        // Only the first procedure of the batch opens the frame. An error raised here passes
        // through framedProceduresShareOneFrame, which closes it.
        if (!openShared->begun) {
            gsFrameBegin(&openShared->frame, kGsFrameSave | kGsFrameNoPage);
            openShared->begun = true;
        }
        runProcedureOrRaise(procedure);
        return;
    }
    int failed = 0;
    // The failure is noted inside the frame and raised after it has ended, so the graphics state
    // is restored first.
    withGsFrame(kGsFrameSave | kGsFrameNoPage, [&] { failed = interpExecute(procedure); });
    if (failed != 0)
        raiseProcedureError();
}

void framedProceduresShareOneFrame(void (*body)(void* data), void* data)
{
    SharedFrame shared{{}, false};
    // The enclosing batch is remembered, so a nested batch gets a frame of its own and the outer
    // one resumes afterwards.
    SharedFrame* outer = openShared;
    openShared = &shared;
    ErrorFrame frame;
    bool raised = frame.protect([&] { body(data); });
    openShared = outer;
    // Reached with or without an error, and skipped when no procedure ran. The frame must end
    // before the error travels on.
    if (shared.begun)
        gsFrameEnd(shared.frame);
    if (raised)
        frame.reraise();
}

namespace {

// Runs a black-generation or undercolour-removal procedure on k0; an error
// inside it ends the operator with the same error.
float runColourProc(const PSObject& proc, float k0)
{
    opStackPushReal(k0);
    runProcedureOrRaise(proc);
    float v;
    opStackPopNumber(&v);
    return v;
}

} // namespace

// Fills in what a mark is painted with. Without a current colour nothing in m is touched.
void markColourFromState(MarkColour* m)
{
    ColourRecord* c = currentColour();
    if (!c)
        return;
    std::memcpy(m->value, c->deviceValue, sizeof m->value);
    if (ColourSpaceRecord* s = colourSpaceAt(c->space))
        m->space = reinterpret_cast<const std::int32_t*>(&s->d);
    m->screens = currentScreenSet();
    // Screens whose building waited for their first use are built now,
    // before anything records or renders through them.
    if (m->screens && screenSetAnyActive(m->screens))
        halftoneFromOperand(halftoneAt(gstate->halftone), m->screens);
    if (const TransferRecord* t = transferAt(gstate->transferActive))
        m->transfer = t->tables;
}

namespace {

float clampRange(float v, float low, float high) { return v < low ? low : (v > high ? high : v); }

} // namespace

float clampUnit(float value)
{
    if (value < 0.0f)
        return 0.0f;
    if (value > 1.0f)
        return 1.0f;
    return value;
}

float popUnitComponent()
{
    float v;
    opStackPopNumber(&v);
    return clampUnit(v);
}

float popInRange(const float range[2])
{
    float v;
    opStackPopNumber(&v);
    if (v < range[0])
        return range[0];
    if (v > range[1])
        return range[1];
    return v;
}

// The last component is on top of the stack, so components are popped from the highest index down:
// for RGB, blue goes to out[2] first. Families not listed pop nothing.
void popColourComponents(const ColourSpaceRecord* space, float out[4])
{
    switch (space->d.family) {
    case kSpaceDeviceGray:
        out[0] = popUnitComponent();
        break;
    case kSpaceDeviceRGB:
        for (int i = 2; i >= 0; --i)
            out[i] = popUnitComponent();
        break;
    case kSpaceDeviceCMYK:
        for (int i = 3; i >= 0; --i)
            out[i] = popUnitComponent();
        break;
    case kSpaceCIEBasedABC:
        for (int i = 2; i >= 0; --i)
            out[i] = popInRange(&space->d.rangeABC[2 * i]);
        break;
    case kSpaceCIEBasedA:
        out[0] = popInRange(&space->d.rangeABC[0]);
        break;
    case kSpaceDevicePixel: {
        std::int32_t v = opStackPopInt();
        // The pixel's bits are stored in the float unchanged. Converting the number would lose low
        // bits above 2^24, 16777217 for instance.
        std::memcpy(&out[0], &v, sizeof v);
        break;
    }
    default:
        break;
    }
}

void colourRecordRetain(ArenaOffset record)
{
    if (ColourRecord* c = colourRecordAt(record))
        c->refCount += 1;
}

// Drops one reference. With free 0 a record whose count reaches zero stays out of the pool, so
// that colourRecordWritable can go on using it.
void colourRecordRelease(ArenaOffset record, int free)
{
    ColourRecord* c = colourRecordAt(record);
    if (!c || c->refCount == 0)
        return;
    c->refCount -= 1;
    if (c->refCount != 0)
        return;
    // A colour record holds one reference to its space however often it is shared itself, so the
    // space is let go only with the last reference to the colour.
    if (ColourSpaceRecord* s = colourSpaceAt(c->space)) {
        if (s->refCount > 0)
            s->refCount -= 1;
        if (s->refCount == 0) {
            // The device block goes even when the space record itself is kept for reuse.
            deviceBlockFree(s);
            if (free) {
                poolPut(spacePool, s);
                c->space = 0;
            }
        }
    }
    if (free)
        poolPut(colourPool, c);
}

// Gives the graphics state a colour and a space record that nobody else refers to, for callers
// that change the space. When only component values change, colourValuesWritable is enough.
ColourRecord* colourRecordWritable()
{
    ColourRecord* r = currentColour();
    colourRecordRelease(gstate->colour, 0);
    // The state's own reference is already dropped, so a count still above zero means other
    // holders. A count of 2 falls to 1 and the record is copied; a count of 1 falls to 0 and the
    // record is reused in place.
    if (!r || r->refCount > 0) {
        ColourSpaceRecord* oldSpace = r ? colourSpaceAt(r->space) : nullptr;
        ColourRecord* fresh = colourCopy(r);
        ColourSpaceRecord* space = spaceCopy(oldSpace);
        fresh->space = arenaOff(space);
        gstate->colour = arenaOff(fresh);
        r = fresh;
    } else {
        ColourSpaceRecord* s = colourSpaceAt(r->space);
        if (!s)
            r->space = arenaOff(spaceCopy(nullptr));
        else if (s->refCount > 0)
            r->space = arenaOff(spaceCopy(s));
    }
    // Both counts are set outright: a reused record stands at zero and a copied one carries its
    // source's count.
    colourSpaceAt(r->space)->refCount = 1;
    r->refCount = 1;
    return r;
}

// Gives the state a colour record of its own while the space stays shared, so the caller may write
// values but not the space.
ColourRecord* colourValuesWritable()
{
    ColourRecord* r = currentColour();
    if (!r)
        return colourRecordWritable();
    if (r->refCount < 2)
        return r;
    // The state's reference moves from the shared record to the copy; the other holders keep the
    // original.
    r->refCount -= 1;
    ColourRecord* copy = colourCopy(r);
    copy->refCount = 1;
    gstate->colour = arenaOff(copy);
    // The copy is one more colour record that refers to this space.
    if (ColourSpaceRecord* s = colourSpaceAt(copy->space))
        s->refCount += 1;
    return copy;
}

// Turns a space record into a plain device space and sets the family's initial colour, which is
// black: 0 0 0 1 for CMYK and zeros for the others.
void deviceSpaceBuild(ColourSpaceRecord* space, ColourRecord* record, std::int32_t family, const char* name)
{
    // Must come before the memset, which would wipe the only reference to the block. The count is
    // carried over it because holders still rely on it.
    deviceBlockFree(space);
    std::uint32_t count = space->refCount;
    std::memset(space, 0, sizeof *space);
    space->refCount = count;
    space->d.family = family;
    // The family name stands for the space's one-element array.
    nameFromCString(name, &space->spaceObject);
    space->spaceObject.attr &= ~kAttrExecutable;
    record->pattern = NullObject;
    record->index = 0;
    record->tint = 1.0f;
    record->components[0] = record->components[1] = record->components[2] = 0.0f;
    record->components[3] = family == kSpaceDeviceCMYK ? 1.0f : 0.0f;
}

ColourRecord* deviceColourWritable(std::int32_t family, const char* name)
{
    const ColourSpaceRecord* s = currentSpace();
    // A space already of this family can stay shared, but not one whose family is only the base of
    // a tint transform, an Indexed space or a pattern.
    if (s && s->d.family == family && !s->tintTransform && !s->indexed && !s->pattern)
        return colourValuesWritable();
    ColourRecord* r = colourRecordWritable();
    deviceSpaceBuild(colourSpaceAt(r->space), r, family, name);
    return r;
}

void colourRecordInstall(ColourRecord* record)
{
    if (!record)
        return;
    // No reference is added: the record must already carry the one that belongs to the graphics
    // state.
    gstate->colour = arenaOff(record);
    TransferRecord* active = transferAt(gstate->transferActive);
    // The tables must be ready before the device reads them in the conversion below.
    if (active)
        transferTablesPrepare(active);
    ColourSpaceRecord* s = colourSpaceAt(record->space);
    // A pattern without an underlying colour has no components to convert.
    if (!s || (s->pattern && s->d.family == kSpacePatternOnly))
        return;
    Device* d = gsDevice();
    ColourRenderingRecord* cr = colourRenderingAt(gstate->colourRendering);
    if (d && d->procs->colourToDeviceValue)
        d->procs->colourToDeviceValue(d, &s->d, record->components, active ? active->tables : nullptr,
                                      cr ? &cr->body : nullptr, &gstate->extension, record->deviceValue);
}

void colourInstallAgain()
{
    const ColourRecord* c = currentColour();
    if (!c || !colourSpaceAt(c->space)) {
        setGrayColour(0.0f);
        return;
    }
    // colourRecordWritable also sheds the space's device block: the release frees a sole owner's,
    // and a copy starts without one.
    colourRecordInstall(colourRecordWritable());
}

void setGrayColour(float level)
{
    ColourRecord* c = deviceColourWritable(kSpaceDeviceGray, "DeviceGray");
    c->components[0] = level;
    colourRecordInstall(c);
}

void setRgbColour(float red, float green, float blue)
{
    // The check sits here to cover both setrgbcolor and sethsbcolor. setGrayColour and
    // setCmykColour leave it to their operators.
    gsRequireNotCacheDevice();
    ColourRecord* c = deviceColourWritable(kSpaceDeviceRGB, "DeviceRGB");
    c->components[0] = red;
    c->components[1] = green;
    c->components[2] = blue;
    colourRecordInstall(c);
}

void setCmykColour(float cyan, float magenta, float yellow, float black)
{
    ColourRecord* c = deviceColourWritable(kSpaceDeviceCMYK, "DeviceCMYK");
    c->components[0] = cyan;
    c->components[1] = magenta;
    c->components[2] = yellow;
    c->components[3] = black;
    colourRecordInstall(c);
}

void currentRgbComponents(float out[3])
{
    const ColourRecord* c = currentColour();
    // v is null only when there is no colour, and currentFamily then answers DeviceGray, the one
    // case that tests for it.
    const float* v = c ? c->components : nullptr;
    switch (currentFamily()) {
    case kSpaceDeviceCMYK:
        // Black is added to each ink before the complement: CMYK 0.2 0.5 0 0.3 gives RGB 0.5 0.2
        // 0.7. More than full ink is held at 0.
        out[0] = clampUnit(1.0f - v[0] - v[3]);
        out[1] = clampUnit(1.0f - v[1] - v[3]);
        out[2] = clampUnit(1.0f - v[2] - v[3]);
        break;
    case kSpaceDeviceRGB:
        out[0] = v[0];
        out[1] = v[1];
        out[2] = v[2];
        break;
    case kSpaceDeviceGray:
        out[0] = out[1] = out[2] = v ? v[0] : 0.0f;
        break;
    // Other families report black instead of being converted.
    default:
        out[0] = out[1] = out[2] = 0.0f;
        break;
    }
}

// Answers 1 when both records stand for the same colour in the same space. Quick value tests come
// first, and the spaces are compared in detail only if they are separate records.
int colourRecordEqual(const ColourRecord* a, const ColourRecord* b)
{
    if (a == b)
        return 1;
    if (!a || !b)
        return 0;
    const ColourSpaceRecord* sa = colourSpaceAt(a->space);
    const ColourSpaceRecord* sb = colourSpaceAt(b->space);
    if (!sa || !sb)
        return 0;
    if (sa->tintTransform && a->tint != b->tint)
        return 0;
    if (sa->indexed && a->index != b->index)
        return 0;
    if (sa->pattern && a->pattern.value != b->pattern.value)
        return 0;
    std::int32_t fa = sa->d.family, fb = sb->d.family;
    if (!(fa == fb || (fa > 0 && fb > 0)))
        return 0;
    // Only the components the family uses are compared, as the others may hold leftovers.
    int n = 0;
    switch (fa) {
    case kSpaceDeviceGray:
    case kSpaceCIEBasedA:
        n = 1;
        break;
    case kSpaceDeviceRGB:
    case kSpaceCIEBasedABC:
        n = 3;
        break;
    case kSpaceDeviceCMYK:
        n = 4;
        break;
    default:
        break;
    }
    for (int i = 0; i < n; ++i)
        if (a->components[i] != b->components[i])
            return 0;
    // A device colorant's tint and a pixel value are the colour too.
    if (fa > 0 && a->tint != b->tint)
        return 0;
    // Compared as bits because the slot holds an integer: pixel -2147483648 has the bits of -0.0,
    // which a float comparison would call equal to pixel 0.
    if (fa == kSpaceDevicePixel && std::memcmp(&a->components[0], &b->components[0], sizeof(float)) != 0)
        return 0;
    if (sa == sb)
        return 1;
    if (sa->tintTransform != sb->tintTransform || sa->indexed != sb->indexed || sa->pattern != sb->pattern)
        return 0;
    if (fa == kSpaceCIEBasedABC || fa == kSpaceCIEBasedA) {
        const ColourSpaceDescriptor& x = sa->d;
        const ColourSpaceDescriptor& y = sb->d;
        // A CIEBasedA space uses one decode slot, one range pair and three matrix entries;
        // CIEBasedABC uses three, three pairs and nine.
        int m = fa == kSpaceCIEBasedABC ? 3 : 1;
        if (std::memcmp(x.whitePoint, y.whitePoint, sizeof x.whitePoint) != 0 ||
            std::memcmp(x.blackPoint, y.blackPoint, sizeof x.blackPoint) != 0 ||
            std::memcmp(x.decodeLMNEval, y.decodeLMNEval, sizeof x.decodeLMNEval) != 0 ||
            std::memcmp(x.decodeLMNProc, y.decodeLMNProc, sizeof x.decodeLMNProc) != 0 ||
            std::memcmp(x.rangeLMN, y.rangeLMN, sizeof x.rangeLMN) != 0 ||
            std::memcmp(x.matrixLMN, y.matrixLMN, sizeof x.matrixLMN) != 0 ||
            std::memcmp(x.decodeABCEval, y.decodeABCEval, sizeof x.decodeABCEval[0] * m) != 0 ||
            std::memcmp(x.decodeABCProc, y.decodeABCProc, sizeof x.decodeABCProc[0] * m) != 0 ||
            std::memcmp(x.rangeABC, y.rangeABC, sizeof x.rangeABC[0] * 2 * m) != 0 ||
            std::memcmp(x.matrixABC, y.matrixABC, sizeof x.matrixABC[0] * 3 * m) != 0)
            return 0;
    }
    // Indexed: the hival and lookup; a tint-transformed Separation: the
    // colorant name and the tint transform.
    if (sa->indexed)
        return sameSpaceElement(sa, sb, 2) && sameSpaceElement(sa, sb, 3) ? 1 : 0;
    if (sa->tintTransform)
        return sameSpaceElement(sa, sb, 1) && sameSpaceElement(sa, sb, 3) ? 1 : 0;
    return 1;
}

void colourRenderingRecordRetain(ArenaOffset record)
{
    if (ColourRenderingRecord* r = colourRenderingAt(record))
        r->refCount += 1;
}

// The body's own data is released with the last reference. With free 0 the record stays out of the
// pool, for colourRenderingWritable to reuse.
void colourRenderingRecordRelease(ArenaOffset record, int free)
{
    ColourRenderingRecord* r = colourRenderingAt(record);
    if (!r || r->refCount == 0)
        return;
    r->refCount -= 1;
    if (r->refCount != 0)
        return;
    // The rendering state with its tables, and the RenderTable strings.
    colourRenderingRelease(&r->body);
    if (free)
        poolPut(renderingPool, r);
}

ColourRenderingRecord* colourRenderingWritable()
{
    gsRequireNotCacheDevice();
    // The pointer stays usable after the release because free 0 does not return the record to the
    // pool.
    ColourRenderingRecord* old = colourRenderingAt(gstate->colourRendering);
    colourRenderingRecordRelease(gstate->colourRendering, 0);
    ColourRenderingRecord* r = old;
    // As in colourRecordWritable, a count left after the release means that other states share the
    // record, so this one gets its own.
    if (!old || old->refCount > 0) {
        r = static_cast<ColourRenderingRecord*>(poolGet(renderingPool));
        if (old)
            *r = *old;
        else {
            std::memset(r, 0, sizeof *r);
            r->body.dictionary = NullObject;
        }
        // What the body owns stays with the record it was read into.
        r->body.tables = 0;
        r->body.renderTable = 0;
        gstate->colourRendering = arenaOff(r);
    }
    r->refCount = 1;
    return r;
}

// The halftone and CIE modules see every stage, while the work here is done at stage 0 only.
void colourPackageInit(int stage)
{
    halftonePackageInit(stage);
    cieModuleInit(stage);
    if (stage != 0)
        return;
    colourPool = poolCreate(sizeof(ColourRecord), 3, 0, 0, 0);
    spacePool = poolCreate(sizeof(ColourSpaceRecord), 3, 0, 0, 0);
    renderingPool = poolCreate(sizeof(ColourRenderingRecord), 2, 0, 0, 0);
    // The volatile reads keep the sum from being folded in advance. The third weight is what
    // remains of 1, about 0.11, so it follows from the other two as they are held in single
    // precision.
    volatile float r = 0.3f, g = 0.59f;
    float sum = r + g;
    grayWeights[0] = r;
    grayWeights[1] = g;
    grayWeights[2] = 1.0f - sum;
    // Every mark carries the current colour.
    markColourHookSet(markColourFromState);
    // A display list holds the screens and transfer tables its marks paint
    // through until the band is rendered or the page discarded: a restore,
    // a grestore or the job's end lets go of them only then.
    DlReferenceHooks hooks = dlReferenceHooks();
    // Only these four entries of the current hooks are replaced; the others are passed back as
    // they were.
    hooks.screenHold = screenSetHold;
    hooks.screenUnhold = screenSetUnhold;
    hooks.transferRetain = [](const SampledTransfer* t) { sampledTransferRetain(const_cast<SampledTransfer*>(t)); };
    hooks.transferRelease = [](const SampledTransfer* t) { sampledTransferRelease(const_cast<SampledTransfer*>(t)); };
    dlReferenceHooksSet(&hooks);
}

// ---- Operators ----

void setgrayOp()
{
    // Where colour is ignored, the operand is still popped, so the stack ends up the same either
    // way.
    if (patternColourIgnored()) {
        popUnitComponent();
        return;
    }
    gsRequireNotCacheDevice();
    setGrayColour(popUnitComponent());
}

void setrgbcolorOp()
{
    float b = popUnitComponent();
    float g = popUnitComponent();
    float r = popUnitComponent();
    if (patternColourIgnored())
        return;
    setRgbColour(r, g, b);
}

void setcmykcolorOp()
{
    // Checked before the pops, so an error leaves the four operands on the stack.
    if (!patternColourIgnored())
        gsRequireNotCacheDevice();
    float k = popUnitComponent();
    float y = popUnitComponent();
    float m = popUnitComponent();
    float c = popUnitComponent();
    if (patternColourIgnored())
        return;
    setCmykColour(c, m, y, k);
}

void sethsbcolorOp()
{
    float v = popUnitComponent();
    float s = popUnitComponent();
    float h = popUnitComponent();
    if (patternColourIgnored())
        return;
    // The hue circle has six sectors: i picks one and f is the position inside it. Hue 0.5 with
    // full saturation and brightness gives h6 = 3, i = 3, f = 0, so p = 0, q = 1 and the row {p,
    // q, v} is 0 1 1, cyan.
    float h6 = h * 6.0f;
    // Hue 1 is the same as hue 0; without this the sector would be 6, beyond the table.
    if (h6 >= 6.0f)
        h6 = 0.0f;
    int i = int(h6);
    float f = h6 - float(i);
    float p = v * (1.0f - s);
    float q = v * (1.0f - s * f);
    float t = v * (1.0f - s * (1.0f - f));
    float rgb[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    if (i < 0 || i > 5)
        i = 0;
    setRgbColour(rgb[i][0], rgb[i][1], rgb[i][2]);
}

void currentgrayOp()
{
    const ColourRecord* c = currentColour();
    float gray = 0.0f;
    switch (currentFamily()) {
    case kSpaceDeviceCMYK: {
        float sum = c->components[0] * grayWeights[0];
        sum = sum + c->components[1] * grayWeights[1];
        sum = sum + c->components[2] * grayWeights[2];
        sum = sum + c->components[3];
        // The inks are weighted by brightness and black counts in full: CMYK 0.5 0 0 0.25 gives 1
        // - (0.15 + 0.25) = 0.6. Heavy ink could go below 0, hence the clamp.
        gray = clampUnit(1.0f - sum);
        break;
    }
    case kSpaceDeviceRGB: {
        float sum = c->components[0] * grayWeights[0];
        sum = sum + c->components[1] * grayWeights[1];
        gray = sum + c->components[2] * grayWeights[2];
        break;
    }
    case kSpaceDeviceGray:
        gray = c ? c->components[0] : 0.0f;
        break;
    default:
        break;
    }
    opStackPushReal(gray);
}

void currentrgbcolorOp()
{
    float rgb[3];
    currentRgbComponents(rgb);
    opStackPushReal(rgb[0]);
    opStackPushReal(rgb[1]);
    opStackPushReal(rgb[2]);
}

void currentcmykcolorOp()
{
    const ColourRecord* c = currentColour();
    float out[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    switch (currentFamily()) {
    case kSpaceDeviceCMYK:
        std::memcpy(out, c->components, sizeof out);
        break;
    case kSpaceDeviceRGB: {
        float cyan = 1.0f - c->components[0];
        float magenta = 1.0f - c->components[1];
        float yellow = 1.0f - c->components[2];
        // k0 is the ink common to all three. RGB 0.2 0.5 0.7 has complements 0.8 0.5 0.3, so k0 is
        // 0.3 and, without procedures, the result is 0.5 0.2 0 0.3.
        float k0 = cyan < magenta ? cyan : magenta;
        if (yellow < k0)
            k0 = yellow;
        // Without a procedure, or with an empty one, all the common ink is removed and replaced by
        // black.
        float u = k0, black = k0;
        if (const TransferRecord* t = transferAt(gstate->transferSet)) {
            // Both objects are copied out first, so the record is not read again once a procedure
            // has run.
            PSObject ucr = t->ucr, bg = t->bg;
            if (objectLength(ucr) != 0)
                u = clampRange(runColourProc(ucr, k0), -1.0f, 1.0f);
            if (objectLength(bg) != 0)
                black = clampUnit(runColourProc(bg, k0));
        }
        out[0] = clampUnit(cyan - u);
        out[1] = clampUnit(magenta - u);
        out[2] = clampUnit(yellow - u);
        out[3] = black;
        break;
    }
    case kSpaceDeviceGray:
        out[3] = 1.0f - c->components[0];
        break;
    default:
        break;
    }
    for (float v : out)
        opStackPushReal(v);
}

// The inverse of sethsbcolor: brightness is the largest component and saturation the spread
// divided by it. For RGB 0 1 1 green is the maximum and red the minimum, so h = 3 and the hue is
// 0.5.
void currenthsbcolorOp()
{
    float rgb[3];
    currentRgbComponents(rgb);
    float r = rgb[0], g = rgb[1], b = rgb[2];
    float max = r, min = r;
    if (g > max)
        max = g;
    if (b > max)
        max = b;
    if (g < min)
        min = g;
    if (b < min)
        min = b;
    float hue = 0.0f, sat = 0.0f;
    // Black and grays have no hue. They report 0 for hue and saturation, which also avoids
    // dividing by zero.
    if (max != 0.0f && max != min) {
        float d = max - min;
        sat = d / max;
        float h;
        if (r == max)
            h = g == min ? 5.0f + (max - b) / d : 1.0f - (max - g) / d;
        else if (g == max)
            h = b == min ? 1.0f + (max - r) / d : 3.0f - (max - b) / d;
        else
            h = r == min ? 3.0f + (max - g) / d : 5.0f - (max - r) / d;
        hue = h / 6.0f;
        // Pure red arrives here as h = 6, hue 1, and wraps to 0.
        if (hue >= 1.0f || hue < 0.0f)
            hue = 0.0f;
    }
    opStackPushReal(hue);
    opStackPushReal(sat);
    opStackPushReal(max);
}
