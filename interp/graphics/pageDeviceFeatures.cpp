/*
 * Builds a page device from a set of feature values and tracks the device while it is in use.
 * begindevice opens the set, setfeature fills it, verifyfeatures and confirmfeatures check it
 * against an output device, and newdevice turns it into a device with a PgDeviceRecord. The record
 * hooks the device's client callbacks, which move the per-context state to the newly installed
 * device and free the record when its device is destroyed. The page hook counts pages and asks
 * pgHookInfo for a copy count and an answer. Stage 0 of the start-up empties the output device
 * list, so back ends must register after it.
 */
#include "interp/graphics/pageDeviceFeatures.h"

#include <cstring>
#include <string>

#include "interp/colour/colour.h"
#include "interp/exec/contextData.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/heap.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pageDevice.h"
#include "interp/graphics/pageDeviceHost.h"

namespace {

// A list link allocated by outputDeviceRegister; the OutputDevice it points to stays the back
// end's and must outlive the registration.
struct OutputNode {
    OutputNode* next;
    OutputDevice* output;
};

// New entries go to the head, which is how selectedOutput finds the newest one.
OutputNode* outputs = nullptr;
constexpr PageDeviceState FreshState{nullptr, nullptr, kValueUnset, 0, nullptr, nullptr, 0};
// Each context has its own state in its per-context block; without a
// block (the image builder, before the first context) the fallback serves.
PageDeviceState* statePiece = nullptr;
PageDeviceState fallback = FreshState;
// Handle to the pgHookInfo value fetched from $pgdevicedict; while it is null, pageDevicePageHook
// counts pages but runs no procedure.
Handle pgHookInfo = nullptr;
HostPageSwitchWait switchWait = nullptr;
bool debugFlag = false;

// Evaluated afresh at each use, so the same code serves whichever context is current.
// pageDeviceModuleInit registers the address of statePiece with the context data code.
PageDeviceState& st() { return contextDataCurrent() && statePiece ? *statePiece : fallback; }

// A fresh context starts with no page device; a context that ends frees
// the values it was building for a device it never made.
void stateEvent(int event)
{
    if (event == kCtxEventCreated) {
        *statePiece = FreshState;
    } else if (event == kCtxEventFreeing) {
        PageDeviceState& s = *statePiece;
        // Values held by a record are freed along with its device, so building is freed here only
        // when it is not the current record's set. Without the test that set would be freed twice.
        if (s.building && (!s.current || s.building != s.current->values))
            featureValuesFree(s.building);
        s = FreshState;
    }
}

// The selected output device; without a selection, the newest registered.
OutputDevice* selectedOutput()
{
    // A choice made by setoutputdevice wins and stays in this context's state until another call
    // replaces it.
    if (st().output)
        return st().output;
    return outputs ? outputs->output : nullptr;
}

OutputDevice* requireOutput()
{
    OutputDevice* o = selectedOutput();
    if (!o)
        raiseConfigurationError();
    return o;
}

// Points the feature converters at the set being built, at this context's input slot and at the
// first input tray of the selected output (kValueUnset without trays). All three can change
// between two setfeature calls, so setfeatureOp calls this before each conversion.
void convertContextRefresh()
{
    OutputDevice* o = selectedOutput();
    featureConvertContextSet(FeatureConvertContext{
        st().building, &st().inputSlot,
        o && o->inputTrayCount > 0 ? o->inputTrays[0] : kValueUnset});
}

// Pops a feature index and lets through 0 to featureCount() - 1; anything else is a rangecheck.
std::int32_t popIndex()
{
    std::int32_t index = opStackPopInt();
    if (index < 0 || index >= featureCount())
        raiseRangeCheck();
    return index;
}

// Raises the error of the name with the message as its information, the
// command being setpagedevice.
[[noreturn]] void raiseWithMessage(const char* name, const char* message)
{
    PSObject key, value;
    nameFromCString("setpagedevice", &key);
    // The command is reported as a literal name, so the execute attribute has to go.
    key.attr &= ~kAttrExecutable;
    stringFromCString(kAttrAccessRead | kAttrAccessExecute, message, &value);
    raiseErrorByText(name, &key, &value);
}

// The error a failed device creation becomes: invalidaccess, limitcheck,
// rangecheck and undefined as they are, anything else configurationerror.
const char* creationErrorName(std::int32_t code)
{
    // Goes from code to name and compares the text: a typecheck, for example, comes out as
    // configurationerror. If the code gives no name object, the text stays empty and also ends as
    // configurationerror. The results are string literals, so the caller may keep the pointer.
    PSObject name;
    codeToErrorName(code, &name);
    const std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    if (objectType(name) == kTypeName)
        nameText(name, &bytes, &length);
    std::string text(reinterpret_cast<const char*>(bytes), bytes ? length : 0);
    for (const char* kept : {"invalidaccess", "limitcheck", "rangecheck", "undefined"})
        if (text == kept)
            return kept;
    return "configurationerror";
}

// Does nothing without a device or when the device has no erasePage procedure.
void eraseWhite(Device* device)
{
    static const std::uint8_t White[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (device && device->procs->erasePage)
        device->procs->erasePage(device, White);
}

// ---- Failure lists -----------------------------------------------------------------------------

struct FailureList {
    // Number of distinct indices recorded so far; it stays at or below room.
    std::int32_t count;
    std::int32_t room;
    // Allocated and freed by verifyfeaturesOp, with one entry for each known feature.
    std::int32_t* indices;
};

// Passed to a back end's verify as its fail callback, with the FailureList as data. A back end may
// report only features that the request has set, and neither of the two slot features; any other
// index counts as an internal error.
void failureRecord(void* data, std::int32_t index)
{
    auto* list = static_cast<FailureList*>(data);
    if (index < 0 || index >= featureCount() || index == kFeatureInSlot || index == kFeatureOutSlot ||
        featureValueGet(st().building, index) == kValueUnset)
        CantHappenForExport(0x25001A10u);
    // A feature may be reported both by the tray check and by the back end; it is listed once. As
    // room equals featureCount(), a list without duplicates cannot outgrow it.
    for (std::int32_t i = 0; i < list->count; ++i)
        if (list->indices[i] == index)
            return;
    if (list->count < list->room)
        list->indices[list->count++] = index;
}

// Adapts the back end's optional trayAttributes to the callback that a TrayDescription carries;
// without that procedure no tray has attributes to offer.
int trayAttributesOf(void* data, TrayEntry* entry)
{
    auto* o = static_cast<OutputDevice*>(data);
    return o->procs->trayAttributes ? o->procs->trayAttributes(o, entry) : 0;
}

// ---- Device callbacks of a page-device record ---------------------------------------------------

void pageDeviceDestroyed(void* arg, Device* device);
void pageDeviceReleased(void* arg);
void pageDeviceInstalled(void* arg);

// The order is destroy, release, install. isPageDeviceObject recognises a page device by the first
// of them.
const DeviceCallbacks PageDeviceCallbacks{pageDeviceDestroyed, pageDeviceReleased, pageDeviceInstalled};

// Ends a record together with its device. The state lets go of the record first, then the callback
// that was there before runs, and the memory goes last, because prevArgument is read from the
// record.
void pageDeviceDestroyed(void* arg, Device* device)
{
    auto* r = static_cast<PgDeviceRecord*>(arg);
    if (st().current == r) {
        st().current = nullptr;
        st().currentValues = nullptr;
    }
    if (r->prevCallbacks.destroy)
        r->prevCallbacks.destroy(r->prevArgument, device);
    // The set is about to be freed, so building must not go on pointing at it.
    if (st().building == r->values)
        st().building = nullptr;
    featureValuesFree(r->values);
    memFree(r);
}

void pageDeviceReleased(void* arg)
{
    auto* r = static_cast<PgDeviceRecord*>(arg);
    if (r->prevCallbacks.release)
        r->prevCallbacks.release(r->prevArgument);
}

// Makes r the current page device. On a real switch it erases and releases the device being left,
// restarts the page count, runs the saved install callback and then the back end's installDevice.
// Errors are held back until the state has moved and the monitor is left. When r is already
// current, only the wait and the saved callback run.
void pageDeviceInstalled(void* arg)
{
    auto* r = static_cast<PgDeviceRecord*>(arg);
    if (!r)
        CantHappenForExport(0x25001A11u);
    if (switchWait)
        switchWait(r->prevArgument);
    FGEnterMonitor();
    ErrorFrame remembered;
    bool failed = false;
    PgDeviceRecord* current = st().current;
    // A record that has begun was current before, so this is a return to an older device. The
    // nested call gets the record that is still current, so it skips the erase and the state
    // change and just repeats that device's saved install callback.
    if (current && current != r && r->begun) {
        failed = remembered.protect([&] { pageDeviceInstalled(current); });
    }
    if (current && current != r) {
        // Has to come before st().current changes, since pageDeviceErase works on the current
        // record.
        pageDeviceErase();
        pageDeviceReleased(current);
    }
    // Numbering starts again at 0 for the new device, which also makes its first page a front side
    // for firstside.
    if (st().current != r)
        st().pageCount = 0;
    ErrorFrame frame;
    bool raised = frame.protect([&] {
        if (r->prevCallbacks.install)
            r->prevCallbacks.install(r->prevArgument);
        // A reinstall of the current device skips the back end. On a record's first switch
        // installDevice gets the flag given to newdevice; the flag is cleared below, so later
        // switches pass 0.
        if (st().current != r) {
            if (r->output && r->output->procs->installDevice)
                r->output->procs->installDevice(r->output, r->values, r->newdeviceFlag);
        }
    });
    // Done even when the install raised: r is then current and the error is reported afterwards.
    if (st().current != r) {
        st().current = r;
        st().currentValues = r->values;
        r->begun = 1;
        r->newdeviceFlag = 0;
    }
    // Raising leaves this function, so the monitor must be released first. If both installs
    // failed, the error of r is the one reported.
    FGExitMonitor();
    if (raised)
        raisePSError(frame.code());
    if (failed)
        raisePSError(remembered.code());
}

// ---- Page hook -------------------------------------------------------------------------------

std::int32_t pageHookEntry(Device* device, std::int32_t* a, std::int32_t* b, std::int32_t* c, std::int32_t* d)
{
    return pageDevicePageHook(device, a, b, c, d);
}

// Pops a flag and then the value beneath it. The value is popped even when the flag is false, to
// keep the stack in step. A true flag over a value of the wrong type is turned into 0. An integer
// goes to *value, a boolean to *answer.
void popBoolAnd(std::int32_t* flag, int wanted, std::int32_t* value, bool* answer)
{
    *flag = opStackPopBool();
    PSObject next;
    opStackPop(&next);
    if (*flag && objectType(next) == wanted) {
        if (wanted == kTypeInteger)
            *value = objectInt(next);
        else
            *answer = objectBool(next);
    } else {
        *flag = 0;
    }
}

} // namespace

PageDeviceState& pageDeviceState() { return st(); }

void outputDeviceRegister(OutputDevice* output)
{
    auto* node = static_cast<OutputNode*>(memAllocOrReport(sizeof(OutputNode)));
    *node = OutputNode{outputs, output};
    outputs = node;
}

// Names must match exactly, case included. Of two devices with the same name, the one registered
// last is found.
OutputDevice* outputDeviceFind(const char* name)
{
    for (OutputNode* n = outputs; n; n = n->next)
        if (std::strcmp(n->output->name, name) == 0)
            return n->output;
    return nullptr;
}

void hostPageSwitchWaitSet(HostPageSwitchWait wait) { switchWait = wait; }
void pageDeviceDebugSet(bool on) { debugFlag = on; }

bool isPageDeviceObject(Device* device)
{
    if (!device || !device->procs->clientCallbacks)
        return false;
    // With null arguments this asks for the callbacks in place instead of setting new ones.
    DeviceCallbacks* now = device->procs->clientCallbacks(device, nullptr, nullptr, nullptr, nullptr);
    return now && now->destroy == pageDeviceDestroyed;
}

void pageDeviceErase()
{
    FGEnterMonitor();
    // A record that has not been installed yet has begun at 0 and is left alone. Callers such as
    // pageDeviceInstalled already hold the monitor, so it must allow nested entry.
    if (st().current && st().current->begun)
        eraseWhite(st().current->device);
    FGExitMonitor();
}

void pageDeviceEraseCurrent()
{
    FGEnterMonitor();
    if (st().current)
        pageDeviceErase();
    FGExitMonitor();
}

std::int32_t pageDevicePageHook(Device* device, std::int32_t* hasResult, std::int32_t* hasCount,
                                std::int32_t* count, std::int32_t* pageNumber)
{
    bool ours = isPageDeviceObject(device);
    // Gives the number before counting up: the first page after a switch gets 0, the next 1. A
    // caller that passes no pageNumber does not advance the count.
    if (pageNumber)
        *pageNumber = ours ? st().pageCount++ : 0;
    *hasResult = *hasCount = *count = 0;
    if (!ours || !pgHookInfo)
        return 0;
    if (interpExecute(*pgHookInfo) != 0) {
        // A failing procedure must not stop page output, so its error is cleared and the caller
        // gets no count and no answer.
        interpSetError(0);
        return 0;
    }
    bool answer = false;
    ErrorFrame frame;
    if (frame.protect([&] {
            // The procedure leaves, from the bottom up, answer, hasResult, count and hasCount.
            // With true true 3 true on the stack, count becomes 3, both flags are set and the hook
            // returns 1.
            popBoolAnd(hasCount, kTypeInteger, count, &answer);
            popBoolAnd(hasResult, kTypeBoolean, count, &answer);
        }))
        return 0;
    return *hasResult ? std::int32_t(answer) : 0;
}

// ---- Operators ---------------------------------------------------------------------------------

void begindeviceOp()
{
    // Allocated before the old set is dropped, so a limitcheck here leaves the earlier request as
    // it was.
    FeatureValues* fresh = featureValuesCreateOrLimit();
    // A request that never reached newdevice leaves its array behind.
    if (st().building && (!st().current || st().building != st().current->values))
        featureValuesFree(st().building);
    st().building = fresh;
}

void canceldeviceOp()
{
    // With nothing being built this is a no-op, so canceldevice may follow a request that was
    // already finished or cancelled.
    if (st().building && (!st().current || st().building != st().current->values))
        featureValuesFree(st().building);
    st().building = nullptr;
}

// Takes index and value, with the value on top.
void setfeatureOp()
{
    PSObject value;
    opStackPop(&value);
    std::int32_t index = popIndex();
    if (!st().building)
        raiseUndefined();
    convertContextRefresh();
    featureValueSet(st().building, index, value);
}

// Leaves true when every check passes, else an array of the failed feature indices with false on
// top. The flag operand goes to the back end's verify unchanged.
void verifyfeaturesOp()
{
    std::int32_t flag = opStackPopBool();
    if (!st().building)
        raiseUndefined();
    FailureList list{0, featureCount(), static_cast<std::int32_t*>(memAlloc(std::uint32_t(featureCount()) * 4))};
    if (!list.indices)
        raiseLimitCheck();
    // The index list is plain heap memory, so errors are caught here and raised again after it is
    // freed.
    ErrorFrame frame;
    bool raised = frame.protect([&] {
        OutputDevice* o = selectedOutput();
        std::int32_t named = featureValueGet(st().building, kFeatureOutputDevice);
        if (named != kValueUnset && !outputDeviceFind(featureRecord<char>(named)))
            failureRecord(&list, kFeatureOutputDevice);
        if (o) {
            // Input trays are matched with the back end's attributes; output bins have no
            // attribute callback.
            TrayDescription in{o->inputTrayCount, o->inputTrays, trayAttributesOf, o};
            TrayDescription out{o->outputBinCount, o->outputBins, nullptr, o};
            std::int32_t input = featureValueGet(st().building, kFeatureInputAttributes);
            if (input != kValueUnset && !trayListCheck(kFeatureInputAttributes, input, in))
                failureRecord(&list, kFeatureInputAttributes);
            std::int32_t output = featureValueGet(st().building, kFeatureOutputAttributes);
            if (output != kValueUnset && !trayListCheck(kFeatureOutputAttributes, output, out))
                failureRecord(&list, kFeatureOutputAttributes);
            if (o->procs->verify)
                o->procs->verify(o, st().building, flag, failureRecord, &list);
        }
        if (list.count > 0) {
            PSObject a;
            vmAllocArray(std::uint32_t(list.count), &a);
            for (std::int32_t i = 0; i < list.count; ++i)
                arrayPutInt(a, i, list.indices[i]);
            opStackPush(a);
        }
        opStackPushBool(list.count == 0);
    });
    memFree(list.indices);
    if (raised)
        raisePSError(frame.code());
}

// Takes an array of feature indices. On success it leaves a mark, value and index pairs, and true;
// on refusal the refused index and false.
void confirmfeaturesOp()
{
    PSObject array;
    opStackPop(&array);
    objectCheckArray(array, -1);
    std::int32_t n = std::int32_t(objectLength(array));
    if (n == 0)
        raiseRangeCheck();
    if (!st().building)
        raiseUndefined();
    OutputDevice* o = requireOutput();
    // One entry more than the array holds, for the -1 that ends the list: three indices take 16
    // bytes.
    auto* indices = static_cast<std::int32_t*>(memAlloc(std::uint32_t(n + 1) * 4));
    if (!indices)
        raiseLimitCheck();
    FeatureValues* result = nullptr;
    ErrorFrame frame;
    bool raised = frame.protect([&] {
        for (std::int32_t i = 0; i < n; ++i) {
            std::int32_t index = arrayGetCardinal(array, i);
            if (index >= featureCount())
                raiseRangeCheck();
            indices[i] = index;
        }
        indices[n] = -1;
        result = featureValuesCreateOrLimit();
        // A back end without confirm refuses the first feature listed. An empty array was turned
        // away above, so indices[0] exists.
        std::int32_t answer = o->procs->confirm ? o->procs->confirm(o, st().building, result, indices) : indices[0];
        if (answer == -1) {
            opStackPushMark();
            for (std::int32_t i = 0; i < result->count; ++i) {
                if (result->words[i] == kValueUnset)
                    continue;
                featureValuePush(i, result->words[i]);
                opStackPushInt(i);
            }
            opStackPushBool(1);
        } else {
            if (answer < 0 || answer >= featureCount())
                CantHappenForExport(0x25001A12u);
            opStackPushInt(answer);
            opStackPushBool(0);
        }
    });
    featureValuesFree(result);
    memFree(indices);
    if (raised)
        frame.reraise();
}

void newdeviceOp()
{
    std::int32_t flag = opStackPopBool();
    FeatureValues* values = st().building;
    // Both are needed to make a device, and the page size record is read again below for its
    // scale.
    if (!values || featureValueGet(values, kFeaturePageSize) == kValueUnset ||
        featureValueGet(values, kFeatureHWResolution) == kValueUnset)
        raiseWithMessage("configurationerror", "page size and resolution are needed to create a device");
    OutputDevice* o = requireOutput();
    auto* r = static_cast<PgDeviceRecord*>(memCalloc(1, sizeof(PgDeviceRecord)));
    if (!r) {
        featureValuesFree(values);
        st().building = nullptr;
        raiseWithMessage("limitcheck", "insufficient storage in creating device");
    }
    *r = PgDeviceRecord{values, o, nullptr, 0, flag, {}, nullptr};
    // With page reports asked for, OutputPage carries bit 1 while the device
    // is made.
    bool report = st().reportPageInfo != 0;
    std::int32_t outputPageWas = featureValueGet(values, kFeatureOutputPage);
    // Sets or restores the OutputPage word directly in the set. With reports on, a value of 1
    // becomes 3 during creation and an unset one becomes 2; afterwards the old word is put back,
    // so the record keeps what was requested.
    auto outputPage = [&](bool on) {
        if (report && kFeatureOutputPage < values->count)
            values->words[kFeatureOutputPage] =
                on ? (outputPageWas == kValueUnset ? 0 : outputPageWas) | 2 : outputPageWas;
    };
    outputPage(true);
    pageDeviceErase();
    Device* device = nullptr;
    ErrorFrame frame;
    // Until a device exists the set and the record belong to this operator. Both failure paths
    // free them and clear building before raising, so that nothing frees the set again.
    if (frame.protect([&] { device = o->procs->createDevice(o, values); })) {
        featureValuesFree(values);
        st().building = nullptr;
        memFree(r);
        raiseWithMessage(creationErrorName(frame.code()), "failure in creating device");
    }
    outputPage(false);
    if (!device) {
        featureValuesFree(values);
        st().building = nullptr;
        memFree(r);
        raiseWithMessage("limitcheck", "insufficient storage for creating device");
    }
    r->device = device;
    // The values are the record's from now on, freed when its device goes:
    // no longer the ones being built (which a context's end, the next
    // begindevice or canceldevice free while the device may live on in a
    // gstate object).
    st().building = nullptr;
    if (!device->procs->clientCallbacks)
        CantHappenForExport(0x25001A13u);
    // Puts the record's callbacks on the device and saves the earlier ones in it, so that each
    // page device callback can pass the call on.
    device->procs->clientCallbacks(device, &PageDeviceCallbacks, &r->prevCallbacks, r, &r->prevArgument);
    gsSetDevice(device);
    eraseWhite(device);
    Matrix m{};
    device->procs->getDefaultMatrix(device, &m);
    // Fits the default matrix to the page: with a scale of 0.5, an a of 2 becomes 1. The
    // translation is left as the device gave it.
    float scale = featureRecord<PageFit>(featureValueGet(values, kFeaturePageSize))->scale;
    m.a *= scale;
    m.b *= scale;
    m.c *= scale;
    m.d *= scale;
    defaultMatrixSet(m);
}

// Leaves a mark with status and index pairs, then a second mark with value and index pairs; unset
// entries are skipped. A mode outside 0 to 4 is taken as 0.
void getpdpparamsOp()
{
    std::int32_t mode = opStackPopInt();
    if (mode < 0 || mode > 4)
        mode = 0;
    OutputDevice* o = requireOutput();
    FeatureValues* values = featureValuesCreateOrLimit();
    FeatureValues* statuses = featureValuesCreate();
    if (!statuses) {
        featureValuesFree(values);
        raiseLimitCheck();
    }
    ErrorFrame frame;
    bool raised = frame.protect([&] {
        if (o->procs->getParams)
            o->procs->getParams(o, values, statuses, mode);
        opStackPushMark();
        for (std::int32_t i = 0; i < statuses->count; ++i) {
            std::int32_t s = statuses->words[i];
            if (s == kValueUnset)
                continue;
            // PageSize has status codes 0 to 7, other features 0 to 2; a back end that goes beyond
            // them is an internal error.
            if (s < 0 || s > (i == kFeaturePageSize ? 7 : 2))
                CantHappenForExport(0x25001A14u);
            opStackPushInt(s);
            opStackPushInt(i);
        }
        opStackPushMark();
        for (std::int32_t i = 0; i < values->count; ++i) {
            if (values->words[i] == kValueUnset)
                continue;
            featureValuePush(i, values->words[i]);
            opStackPushInt(i);
        }
        FGEnterMonitor();
        const PageFit* now = featureRecord<PageFit>(featureValueGet(st().currentValues, kFeaturePageSize));
        const PageFit* got = featureRecord<PageFit>(featureValueGet(values, kFeaturePageSize));
        // When the reported page size differs from the current device's and no ImagingBBox was
        // reported, one more pair is added to the values: null with index 1.
        bool changed = now && got && featureValueGet(values, kFeatureImagingBBox) == kValueUnset &&
                       (got->width != now->width || got->height != now->height);
        FGExitMonitor();
        if (changed) {
            opStackPush(NullObject);
            opStackPushInt(1);
        }
    });
    // Status words are plain codes: no kind frees them.
    memFree(statuses);
    featureValuesFree(values);
    if (raised)
        frame.reraise();
}

// Takes true for input trays or false for output bins and leaves their numbers in a new array,
// which is empty when there are none.
void slotnumbersOp()
{
    bool input = opStackPopBool();
    OutputDevice* o = requireOutput();
    std::int32_t n = input ? o->inputTrayCount : o->outputBinCount;
    const std::int32_t* numbers = input ? o->inputTrays : o->outputBins;
    PSObject a;
    vmAllocArray(std::uint32_t(n), &a);
    for (std::int32_t i = 0; i < n; ++i)
        arrayPutInt(a, i, numbers[i]);
    opStackPush(a);
}

void setoutputdeviceOp()
{
    PSObject s;
    opStackPopReadableString(&s);
    char* name = stringObjectDupC(s);
    OutputDevice* found = outputDeviceFind(name);
    // Freed before the check, because raiseUndefined does not come back here.
    memFree(name);
    if (!found)
        raiseUndefined();
    st().output = found;
}

void newfeatureindexOp() { opStackPushInt(featureIndexAdd()); }

void pgdevdebugOp() { opStackPushInt(debugFlag ? 1 : 0); }

void firstsideOp()
{
    FGEnterMonitor();
    bool first = true;
    if (st().current) {
        std::int32_t duplex = featureValueGet(st().current->values, kFeatureDuplex);
        // Without duplex each page is a front side. With it, even page counts are fronts and odd
        // ones backs: after three pages the count is 3 and the answer is false.
        first = duplex < 1 || st().pageCount % 2 == 0;
    }
    FGExitMonitor();
    opStackPushBool(first);
}

void errordeviceOp()
{
    // The device's callback does nothing but raise configurationerror, so an operation that
    // reaches it fails with that error.
    Device* d = clientCallbackDeviceCreate([](Device*, std::intptr_t, std::intptr_t, std::intptr_t) {
        raiseConfigurationError();
    });
    if (!d)
        CantHappenForExport(0x25001A15u);
    gsSetDevice(d);
}

// newdevice reads this while it creates a device, so a change has no effect on devices that
// already exist.
void reportpageinfoOp() { st().reportPageInfo = opStackPopBool(); }

void pageDeviceNamesInit()
{
    // The feature table comes from stage 0, so this cannot run before it.
    if (featureCount() == 0)
        CantHappenForExport(0x25001A16u);
    tickLimitSet(0x7FFFFFFFu);
    auto run = [](const std::string& text) {
        if (executeCString(text.c_str()) != 0)
            raisePendingError();
    };
    // Operators go into the dictionary on top of the stack, so each begin must come before its
    // registrations. The internal dictionary is opened before $pgdevicedict, which is found
    // through it; the final end end closes both.
    run("statusdict begin");
    registerOperator("firstside", firstsideOp);
    run("end");
    run(std::to_string(kInternalDictPassword) + " internaldict begin");
    registerOperator("errordevice", errordeviceOp);
    registerOperator("reportpageinfo", reportpageinfoOp);
    run("$pgdevicedict begin");
    static const RegisterEntry Operators[] = {
        {"setfeature", setfeatureOp},         {"verifyfeatures", verifyfeaturesOp},
        {"confirmfeatures", confirmfeaturesOp}, {"begindevice", begindeviceOp},
        {"newdevice", newdeviceOp},           {"canceldevice", canceldeviceOp},
        {"getpdpparams", getpdpparamsOp},     {"slotnumbers", slotnumbersOp},
        {"setoutputdevice", setoutputdeviceOp}, {"newfeatureindex", newfeatureindexOp},
        {"pgdevdebug", pgdevdebugOp},         {nullptr, nullptr},
    };
    registerOperators(Operators);
    // Starts as null, so operandPopHandle has an object to take even if the lookup fails.
    PSObject hook = NullObject;
    if (executeCString("currentdict /pgHookInfo known { /pgHookInfo load } { null } ifelse") == 0)
        opStackPop(&hook);
    opStackPush(hook);
    pgHookInfo = operandPopHandle(19);
    run("end end");
}

void pageDeviceModuleInit(int stage)
{
    if (stage == 0) {
        // The reset comes first, since it would otherwise wipe the feature table set up below.
        pageDeviceModuleReset();
        contextDataRegister(reinterpret_cast<void**>(&statePiece), sizeof(PageDeviceState), stateEvent,
                            (1u << kCtxEventCreated) | (1u << kCtxEventFreeing));
        pageDeviceFeaturesInit();
        hostValueKindsInit();
        pageHookSet(pageHookEntry);
    } else if (stage == 2) {
        // The image builder runs the stages before the image holds
        // $pgdevicedict: there is nothing to register then.
        PSObject key, found;
        nameFromCString("$pgdevicedict", &key);
        key.attr &= ~kAttrExecutable;
        if (dictTryGet(indexedDictObject(true, kGlobalRootInternaldict), key, &found))
            pageDeviceNamesInit();
    }
}

// Clears the fallback state but not a context's own block, which stateEvent sets up. The host's
// wait and debug settings stay as they are.
void pageDeviceModuleReset()
{
    outputs = nullptr;
    fallback = FreshState;
    pgHookInfo = nullptr;
    pageDeviceFeaturesReset();
}
