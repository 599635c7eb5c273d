#include "interp/graphics/pageDevice.h"

#include "interp/colour/colour.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/heap.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/ctm.h"
#include "interp/device/rasterDevices.h"
#include "interp/graphics/graphicsNames.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"

namespace {

PageHook pageHook = nullptr;

GraphicsContextRecord& ctx() { return *graphicsContext; }

// Runs a page procedure with pageProcBusy set; answers whether it completed.
// It may change the current state (BeginPage sets the page up) but reaches
// no state below it.
bool runPageProc(const PSObject& proc)
{
    ctx().pageProcBusy = 1;
    bool failed = true;
    ErrorFrame frame;
    if (frame.protect([&] { withGsFrame(0, [&] { failed = interpExecute(proc) != 0; }); }))
        interpSetError(frame.code());
    ctx().pageProcBusy = 0;
    return !failed;
}

// Erases the device's page to white, overprint off (as erasepage does
// inside its own gsave).
void erasePageWhite(Device* device)
{
    std::uint32_t overprint = gstate->flags & kGsOverprint;
    setGrayColour(1.0f);
    gstate->flags &= ~kGsOverprint;
    if (device && device->procs->erasePage)
        device->procs->erasePage(device, colourRecordAt(gstate->colour)->deviceValue);
    gstate->flags |= overprint;
}

// Emits the page through the device's slot 23: answers the slot's answer.
int emitPage(Device* device, int erase, std::int32_t copies)
{
    if (!device || !device->procs->emitPage)
        return 0;
    // Until the page code installs its hook a page carries no page data
    // (the null device, or a device that ignores it).
    std::int32_t a = 0, b = 0, c = 0, d = 0;
    std::int32_t data = pageHook ? pageHook(device, &a, &b, &c, &d) : 0;
    return device->procs->emitPage(device, erase, d, copies, data, a, b, c);
}

} // namespace

void pageHookSet(PageHook hook) { pageHook = hook; }

bool endPageCall(Device* device, std::int32_t reason, bool byDefault, std::int32_t* failure)
{
    *failure = 0;
    PageDeviceRecord* r = pageDeviceRecordOf(device);
    if (!r)
        return byDefault;
    if (ctx().pageProcBusy)
        raiseLimitCheck();
    opStackPushInt(ctx().pageCount);
    opStackPushInt(reason);
    if (!runPageProc(r->endPage)) {
        // The stop waits until the page operator is done: pending now, it
        // would end BeginPage before it began.
        *failure = interpGetError();
        interpSetError(0);
        return byDefault;
    }
    bool answer = byDefault;
    ErrorFrame frame;
    if (frame.protect([&] {
            PSObject b;
            opStackPop(&b);
            if (objectType(b) != kTypeBoolean)
                raiseTypeCheck();
            answer = objectBool(b);
        })) {
        interpSetError(frame.code());
        return byDefault;
    }
    return answer;
}

void endPageFailureRaise(std::int32_t failure)
{
    if (failure != 0 && interpGetError() == 0)
        interpSetError(failure);
}

void beginPageCall()
{
    PageDeviceRecord* r = pageDeviceRecordOf(gsDevice());
    if (!r)
        return;
    opStackPushInt(ctx().pageCount);
    runPageProc(r->beginPage);
}

void pageDeviceSync()
{
    Device* d = gsDevice();
    if (!pageDeviceRecordOf(d) || arenaAt<Device>(ctx().lastPageDevice) == d)
        return;
    if (ctx().pageProcBusy)
        raiseLimitCheck();
    ctx().pageCount = 0;
    ctx().lastPageDevice = arenaOff(d);
    beginPageCall();
}

std::int32_t pageCopyCount()
{
    PageDeviceRecord* r = pageDeviceRecordOf(gsDevice());
    if (r && r->numCopies >= 0)
        return r->numCopies;
    PSObject n;
    if (dictStackLoad(graphicsName(kGraphicsNameCopies), &n) && objectType(n) == kTypeInteger &&
        std::int32_t(n.value) >= 0)
        return std::int32_t(n.value);
    return 1;
}

void pageOutput()
{
    Device* d = gsDevice();
    std::int32_t failure;
    if (endPageCall(d, 2, false, &failure)) {
        std::int32_t copies = pageCopyCount();
        if (copies != 0)
            emitPage(d, 1, copies);
    }
    endPageFailureRaise(failure);
}

void pageDeviceRecordCreate(const PSObject& dictionary)
{
    Device* d = gsDevice();
    auto* r = static_cast<PageDeviceRecord*>(memCalloc(1, sizeof(PageDeviceRecord)));
    if (!r)
        raiseLimitCheck();
    ErrorFrame frame;
    if (frame.protect([&] {
            r->dictionary = dictionary;
            dictGet(dictionary, graphicsName(kGraphicsNameBeginPage), &r->beginPage);
            dictGet(dictionary, graphicsName(kGraphicsNameEndPage), &r->endPage);
            PSObject n;
            r->numCopies = dictTryGet(dictionary, graphicsName(kGraphicsNameNumCopies), &n) &&
                                   objectType(n) == kTypeInteger
                               ? std::int32_t(n.value)
                               : -1;
        })) {
        memFree(r);
        frame.reraise();
    }
    if (d->pageState)
        memFree(d->pageState);
    d->pageState = r;
}

void gsDeviceFree(Device* device)
{
    if (!device)
        return;
    if (device->useCount == 1) {
        if (device->pageState) {
            memFree(device->pageState);
            device->pageState = nullptr;
        }
        if (graphicsContext && graphicsContext->lastPageDevice == arenaOff(device))
            graphicsContext->lastPageDevice = 0;
    }
    deviceRelease(device);
}

// ---- Operators ------------------------------------------------------------------------------

// A glyph or a pattern cell being drawn into its cache has no page: the page
// operators there are undefined.

namespace {

// The page operators' checks: none inside a cache device, a page procedure
// or a procedure that paints for the interpreter (one page device change
// there would end the page once for every tile of a pattern).
void pageOperatorCheck()
{
    gsRequireNotCacheDevice();
    if (ctx().pageProcBusy)
        raiseUndefined();
    gsRequirePageOperators();
}

// Runs body holding the current device: EndPage may drop it from the
// current state while its page is still to go out.
template <typename Body>
void holdingDevice(Body&& body)
{
    Device* d = gsDevice();
    deviceRetain(d);
    ErrorFrame frame;
    bool raised = frame.protect([&] { body(d); });
    gsDeviceFree(d);
    if (raised)
        frame.reraise();
}

} // namespace

void showpageOp()
{
    pageOperatorCheck();
    holdingDevice([](Device* d) {
        std::int32_t failure;
        if (endPageCall(d, 0, true, &failure)) {
            std::int32_t copies = pageCopyCount();
            if (copies != 0 && emitPage(d, 1, copies) != 0)
                return endPageFailureRaise(failure);
            erasePageWhite(d);
        }
        ctx().pageCount += 1;
        initGraphics();
        beginPageCall();
        endPageFailureRaise(failure);
    });
}

void copypageOp()
{
    pageOperatorCheck();
    holdingDevice([](Device* d) {
        std::int32_t failure;
        if (endPageCall(d, 1, true, &failure)) {
            std::int32_t copies = pageCopyCount();
            if (copies != 0 && emitPage(d, 0, copies) != 0)
                return endPageFailureRaise(failure);
        }
        beginPageCall();
        endPageFailureRaise(failure);
    });
}

void nullDeviceInstall()
{
    Device* current = gsDevice();
    Device* variant = current && current->procs->nullVariant ? current->procs->nullVariant(current) : nullDevice;
    gsSetDevice(variant ? variant : nullDevice);
}

void nulldeviceOp() { nullDeviceInstall(); }

void erasepageOp()
{
    gsRequireNotCacheDevice();
    gsRequirePageOperators();
    gsSave();
    ErrorFrame frame;
    bool raised = frame.protect([] { erasePageWhite(gsDevice()); });
    gsRestore();
    if (raised)
        frame.reraise();
}

namespace {

// Runs a procedure of the page-device machinery with its dictionary on top
// of the dictionary stack; false when it failed (its error pending).
bool machineryRun(const char* key)
{
    if (executeCString("1183615869 internaldict /$pgdevicedict get") != 0)
        return false;
    PSObject machinery, name, proc;
    opStackPop(&machinery);
    nameFromCString(key, &name);
    name.attr &= ~kAttrExecutable;
    if (!dictTryGet(machinery, name, &proc))
        raiseUndefined();
    dictStackBegin(machinery);
    bool failed = interpExecute(proc) != 0;
    dictStackEnd();
    return !failed;
}

} // namespace

void setpagedeviceOp()
{
    pageOperatorCheck();
    PSObject request;
    opStackTop(&request);
    if (objectType(request) != kTypeDictionary)
        raiseTypeCheck();
    if (!machineryRun("@pgmerge")) {
        opStackPush(request);
        return;
    }
    PSObject merged;
    opStackPop(&merged);
    if (objectType(merged) != kTypeDictionary)
        raiseTypeCheck();
    pageOutput();
    opStackPush(merged);
    if (!machineryRun("@pginstall")) {
        opStackPush(request);
        return;
    }
    pageDeviceRecordCreate(merged);
    PSObject install;
    if (dictTryGet(merged, graphicsName(kGraphicsNameInstall), &install)) {
        initGraphics();
        // Install sets the page's state up: it reaches no state below it.
        bool failed = true;
        withGsFrame(0, [&] { failed = interpExecute(install) != 0; });
        if (failed)
            return;
        Matrix m{};
        ctmGet(&m);
        defaultMatrixSet(m);
    }
    erasePageWhite(gsDevice());
    initGraphics();
    pageDeviceSync();
    machineryRun("@pgdone");
}

void currentpagedeviceOp()
{
    if (PageDeviceRecord* r = pageDeviceRecordOf(gsDevice())) {
        opStackPush(r->dictionary);
        return;
    }
    PSObject d;
    dictCreate(0, &d);
    opStackPush(d);
}

void wtranslationOp()
{
    std::int32_t t[2] = {0, 0};
    Device* d = gsDevice();
    if (d && d->procs->windowTranslation)
        d->procs->windowTranslation(d, t);
    opStackPushInt(t[0]);
    opStackPushInt(t[1]);
}

namespace {

// The entries a device's describe slot gives, collected into a dictionary.
struct InfoCollector {
    DeviceDescriber describer;
    PSObject dictionary;
};

void infoAdd(const char* key, std::int32_t value, DeviceDescriber* describer)
{
    auto* c = reinterpret_cast<InfoCollector*>(describer);
    if (objectType(c->dictionary) != kTypeDictionary)
        dictCreate(16, &c->dictionary);
    PSObject name;
    nameFromCString(key, &name);
    name.attr &= ~kAttrExecutable;
    dictPut(c->dictionary, name, makeInteger(value));
}

} // namespace

void deviceinfoOp()
{
    gsRequireNotCacheDevice();
    InfoCollector c{};
    c.describer.add = infoAdd;
    c.dictionary = NullObject;
    Device* d = gsDevice();
    if (d && d->procs->describe)
        d->procs->describe(d, &c.describer);
    if (objectType(c.dictionary) != kTypeDictionary)
        dictCreate(0, &c.dictionary);
    dictSetAccess(c.dictionary, kDictAccessRead | kDictAccessExecute);
    opStackPush(c.dictionary);
}
