/*
 * Reads the extension records that a host chains to its own records, and defines the PostScript
 * operators and variables of the /RODA ProcSet, serverdict and internaldict at boot. Settings and
 * device source are file-level state filled through the two setters. The settings must be in place
 * before rodaProcSetDefine, which copies most of them into the ProcSet's variables once, while the
 * device record is looked up anew whenever an operator or engineOrientation needs it. Fixed
 * start-up text goes through run, where a failure is fatal; text that depends on the host or a job
 * raises the pending PostScript error instead.
 */
#include "interp/top/rodaExtensions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "interp/colour/halftone.h"
#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/arena.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectStack.h"
#include "interp/roda.h"

namespace {

constexpr std::uint32_t kFatalProcSetText = 0x24001241u;  // a fixed start-up text failed
constexpr int kOemSlots = 32;
// The host's external command wrote past the reply string.
constexpr std::uint32_t kFatalExternalCommandOverrun = 0x24001242u;
// The halftone converters' table had no room for the Type 9 converter.
constexpr std::uint32_t kFatalType9Provider = 0x24001243u;
constexpr std::int32_t kType9HalftoneType = 9;

// The host's Type 9 halftone: the PostScript text that makes the halftone
// dictionary, and the dictionary its last run made, held by a handle.
std::string type9Text;
Handle type9Result = nullptr;
// A copy of what the handle held when it was made. type9Convert compares the two to tell whether
// the handle still holds its dictionary or its slot has been given up since.
PSObject type9ResultObject{};

// The converter of Type 9 halftone dictionaries: runs the host's text and
// answers the dictionary it leaves.  The previous result is let go first,
// unless its VM group ended and took the handle with it.
std::intptr_t type9Convert(const PSObject*, void (**freeProc)(std::intptr_t), PSObject* converted)
{
    if (type9Result && type9Result->attr == type9ResultObject.attr && type9Result->value == type9ResultObject.value)
        operandHandleRelease(type9Result);
    // Cleared before the text runs: if the run raises an error, the next call must not release the
    // same handle again.
    type9Result = nullptr;
    if (executeCString(type9Text.c_str()) != 0)
        raisePendingError();
    // The text must leave a dictionary on top of the operand stack. The handle stays with this
    // file until the next conversion, which is why the caller gets no free procedure.
    type9Result = operandPopHandle(kOperandDictionary);
    type9ResultObject = *type9Result;
    *converted = *type9Result;
    *freeProc = nullptr;
    return reinterpret_cast<std::intptr_t>(type9Result);
}

// Keeps the text for the converter; the converter is registered once.
void type9Install(const RODAType9HalftoneExtension& extension)
{
    // The text is copied by length, so the host's buffer needs no terminating zero and may go away
    // after the call.
    type9Text.assign(extension.text, std::size_t(extension.length));
    // With the converter already in place, the new text alone is enough: the next conversion runs
    // it.
    if (spotFunctionProviderFind(kType9HalftoneType) == type9Convert)
        return;
    if (!spotFunctionProviderAdd(kType9HalftoneType, type9Convert))
        CantHappenForExport(kFatalType9Provider);
}

RODADeviceRecord* (*deviceSource)() = nullptr;

// Makes a name usable as a dictionary key by clearing the executable attribute.
PSObject literalName(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

RODADeviceRecord* currentDevice() { return deviceSource ? deviceSource() : nullptr; }

// engineOrientation: computed from the current instance's description on
// every lookup; jobs may not assign it.
void orientationGet(const PSObject&, const PSObject&, PSObject* result, std::uint32_t)
{
    // Two flags packed into 0 to 3: longEdgeScan counts 2 and originLeadingEdge counts 1, so long
    // edge alone gives 2 and both give 3. Without a device the answer is 0.
    const RODADeviceRecord* d = currentDevice();
    *result = makeInteger(d ? 2 * (d->description.longEdgeScan != 0) + (d->description.originLeadingEdge != 0) : 0);
}

void orientationPut(const PSObject&, const PSObject&, const PSObject&, std::uint32_t) { raiseInvalidAccessAlways(); }

// Registers the get and put pair on the first call and answers the same index from then on, so a
// repeated rodaProcSetDefine adds no second entry.
std::uint32_t orientationProcs()
{
    static const std::uint32_t index = [] {
        ComputedValueProcs procs;
        procs.get = orientationGet;
        procs.put = orientationPut;
        return computedProcsRegister(procs);
    }();
    return index;
}

RodaProcSetInstance instance;
std::int32_t traceLevel = 0;

const std::string& internalDictText()
{
    static const std::string text = std::to_string(kInternalDictPassword) + " internaldict";
    return text;
}

// For the fixed start-up text only. A failure here means the boot cannot go on, so it ends in the
// fatal report and not in a PostScript error.
void run(const std::string& text)
{
    if (executeCString(text.c_str()) != 0)
        CantHappenForExport(kFatalProcSetText);
}

// An operator procedure takes no arguments, so each slot needs a function of its own with its
// number compiled in.
template <int N>
void oemSlot()
{
    oemOperatorRun(N);
}

template <int... I>
constexpr auto oemSlotTable(std::integer_sequence<int, I...>)
{
    return std::array<OperatorProc, sizeof...(I)>{oemSlot<I>...};
}

} // namespace

// Walks the chain in order and stops at the first record it refuses. What earlier records did
// stays done, such as a frame-buffer start already stored. Each cast relies on the common head
// being the first member of the record.
std::int32_t extensionsRead(const void* list, int stage, std::uintptr_t* frameBufferStart)
{
    for (auto* e = static_cast<const RODAExtension*>(list); e; e = e->next) {
        switch (e->type) {
        case kRODAExtensionType9Halftone: {
            auto* h = reinterpret_cast<const RODAType9HalftoneExtension*>(e);
            if (stage != 1 || !h->text || h->length <= 0)
                return RODAReportError("Invalid RODAType9HalftoneExtension.\n", kRODABadArgument);
            // The converter stays installed, but this system does not
            // accept the extension itself.
            type9Install(*h);
            return RODAReportError("Unsupported RODAExtension type.\n", kRODABadArgument);
        }
        case kRODAExtensionFrameBufferStart: {
            auto* f = reinterpret_cast<const RODAFBStartExtension*>(e);
            // Accepted only with the device record, stage 1, and on a 4-byte boundary: 0x1004
            // passes, 0x1002 leaves a remainder of 2 and is refused.
            if (stage != 1 || f->start % 4 != 0)
                return RODAReportError("Invalid RODAFBStartExtension.\n", kRODABadArgument);
            // A caller that does not want the address may pass null; the record is still checked.
            if (frameBufferStart)
                *frameBufferStart = f->start;
            break;
        }
        case kRODAExtensionReserved:
            return RODAReportError("Unsupported RODAExtension type.\n", kRODABadArgument);
        default:
            return RODAReportError("Unknown RODAExtension type.\n", kRODABadArgument);
        }
    }
    return kRODAOk;
}

void rodaProcSetInstanceSet(const RodaProcSetInstance& i) { instance = i; }

void rodaProcSetDeviceSourceSet(RODADeviceRecord* (*source)()) { deviceSource = source; }

// The reply is on top, so it is popped and checked for write access before the command. The
// callback gets the reply's capacity in length and puts the number of bytes written there: with an
// 80-byte reply and 12 written, the job gets back a 12-byte string. Without a device or callback
// the reply comes back with length 0, and false.
void externalcommandOp()
{
    opStackNeed(2);
    PSObject reply, command;
    opStackPopString(&reply);
    if (!objectWritable(reply))
        raiseInvalidAccessAlways();
    opStackPopReadableString(&command);
    const auto capacity = std::int32_t(objectLength(reply));
    std::int32_t length = 0;
    int handled = 0;
    RODADeviceRecord* d = currentDevice();
    if (d && d->externalCommand) {
        length = capacity;
        // An empty string may have no storage, shown by a zero value, so no arena address is
        // formed for it.
        auto* bytes = command.value ? static_cast<const char*>(arenaPtr(command.value)) : "";
        auto* buffer = reply.value ? static_cast<char*>(arenaPtr(reply.value)) : nullptr;
        handled = d->externalCommand(&d->description, bytes, std::int32_t(objectLength(command)), buffer, &length,
                                     reinterpret_cast<void*>(d->userData));
        // Compared before the length is used: a larger count means that bytes behind the string
        // have already been overwritten, so the interpreter stops instead of raising an error a
        // job could catch.
        if (length > capacity) {
            RODAReportError("RODAExternalCommand callback has probably overwritten PostScript VM!\n", kRODARange);
            CantHappenForExport(kFatalExternalCommandOverrun);
        }
        // A negative count from the callback is taken as an empty reply.
        length = std::max<std::int32_t>(length, 0);
    }
    objectSetLength(reply, std::uint32_t(length));
    opStackPush(reply);
    opStackPushBool(handled != 0);
}

// Writes the description as PostScript text and executes it, which leaves the finished dictionary
// on the operand stack. The arguments must keep the order of the format's conversions.
void engineconfigurationOp()
{
    // Starts zeroed, so without a device the dictionary still has all its keys, with zeros and
    // false.
    RODADeviceDescription e{};
    if (const RODADeviceRecord* d = currentDevice())
        e = d->description;
    auto flag = [](std::int32_t w) { return w != 0 ? "true" : "false"; };
    char text[1024];
    std::snprintf(text, sizeof text,
                  "<< /type %d /pixel << /colorModel %d /bitsPerColor %d /packing %d /writeWhite %d /invert %s "
                  "/rgbColorMapParameters << /nReds %d /nGreens %d /nBlues %d /nGrays %d >> >> "
                  "/rasterImage << /resolution [%f %f] /media [%f %f] /pixelWidth %d /pixelHeight %d /byteWidth %d "
                  "/orientation << /longEdgeScan %s /originLeadingEdge %s /mirrored %s >> /margin [%d %d] "
                  "/bandHeight %d /encoding %d >> /inputTrays %d /outputBins %d /variableSizeMedia %s >>",
                  e.type, e.colorModel, e.bitsPerColor, e.packing, e.writeWhite, flag(e.invert), e.reserved9[0],
                  e.reserved9[1], e.reserved9[2], e.reserved9[3], double(e.resolutionX), double(e.resolutionY),
                  double(e.mediaWidth), double(e.mediaHeight), e.pixelWidth, e.pixelHeight, e.byteWidth,
                  flag(e.longEdgeScan), flag(e.originLeadingEdge), flag(e.mirrored), e.marginLeft, e.marginTop,
                  e.bandHeight, e.encoding, e.inputTrays, e.outputBins, flag(e.variableSizeMedia));
    if (executeCString(text) != 0)
        raisePendingError();
}

// Takes the boolean operand off the stack and does nothing else with it.
void endjobOp() { opStackPopBool(); }

// Leaves the modem's name and true, or false alone, so the caller must test the boolean before it
// pops a name.
void faxmodemoptionOp()
{
    if (instance.faxModem) {
        operandPushString("USModem");
        opStackPushBool(true);
    } else {
        opStackPushBool(false);
    }
}

// No page-device keys of the product's are set outside the start.
void productsetpagedevicekeysOp() { opStackPush(makeMark()); }

// This system reports no hardware options.
void producthwoptionsOp() { opStackPush(makeMark()); }

void traceLevelOp() { traceLevel = opStackPopInt(); }

// Takes 0, 1 and 2; -1 or 3 raises a range check.
void setzavarovivoditherOp()
{
    std::int32_t mode = opStackPopInt();
    if (mode < 0 || mode > 2)
        raiseRangeCheck();
    // Without raster memory there is no rendering memory manager to tell.
}

// Works on the stack as follows for slot 3: 3, then 3 and the oemProcedure array, exchanged to
// array and 3, fetched as the procedure and executed. The slot's own operands lie below and are
// untouched.
void oemOperatorRun(std::int32_t index)
{
    opStackPushInt(index);
    if (executeCString((internalDictText() + " /oemProcedure get exch get exec").c_str()) != 0)
        raisePendingError();
}

// Each begin makes the dictionary current in which the operators registered before its end are
// defined, so the pairs must stay balanced and the registrations inside them.
void rodaProcSetDefine()
{
    tickLimitSet(0x7fffffffu);
    run("/RODA /ProcSet findresource begin");
    registerOperator("externalcommand", externalcommandOp);
    registerOperator("engineconfiguration", engineconfigurationOp);
    run("end");
    run(internalDictText() + " begin");
    registerOperator("faxmodemoption", faxmodemoptionOp);
    registerOperator("productsetpagedevicekeys", productsetpagedevicekeysOp);
    registerOperator("producthwoptions", producthwoptionsOp);
    registerOperator("$trace", traceLevelOp);
    registerOperator("setzavarovivodither", setzavarovivoditherOp);
    run("end");
    run("serverdict begin");
    registerOperator("endjob", endjobOp);
    run("end");
    // The ProcSet's variables.
    run("/RODA /ProcSet findresource /variables get");
    PSObject variables;
    opStackPop(&variables);
    dictDefineComputed(variables, literalName("engineOrientation"), 0, orientationProcs());
    run("/RODA /ProcSet findresource /variables get begin");
    // Pushes key and value pairs, which the loop text below defines in the variables dictionary.
    operandPushString("scratchFilePath");
    operandPushString(instance.scratchFilePath.c_str());
    for (const auto& [key, value] :
         {std::pair{"emulatePSFileSystem", makeBoolean(instance.emulatePSFileSystem)},
          std::pair{"pageOverlap", makeBoolean(instance.pageOverlap)},
          std::pair{"memoryInitialSize", makeInteger(instance.memoryInitialSize)},
          std::pair{"memoryIncrementalSize", makeInteger(instance.memoryIncrementalSize)}}) {
        operandPushString(key);
        opStackPush(value);
    }
    // The count is scratchFilePath plus the four pairs of the list and must change with them. Each
    // turn makes the key string a name and defines it, starting with the last pair pushed.
    run("5 { exch cvn exch def } repeat end");
    // The halftone phase operators again, as a ProcSet of their own in
    // global VM (where the language level has them).
    VMSpace* previous = vm.currentSpace;
    vmSelectSpace(true);
    // The frame catches an error raised while global VM is selected, so that the previous space is
    // restored before the error travels on.
    ErrorFrame global;
    bool failed = global.protect([] {
        run("systemdict /sethalftonephase known { /RODAHalftonePhase 2 dict dup begin "
            "/currenthalftonephase systemdict /currenthalftonephase get def "
            "/sethalftonephase systemdict /sethalftonephase get def end /ProcSet defineresource pop } if");
    });
    vm.currentSpace = previous;
    if (failed)
        global.reraise();
    // The OEM slots "0" to "31", reachable as internaldict's array
    // oemOperator.
    run(internalDictText() + " begin 1 dict dup begin");
    static const auto slots = oemSlotTable(std::make_integer_sequence<int, kOemSlots>{});
    for (int i = 0; i < kOemSlots; ++i)
        registerOperator(std::to_string(i).c_str(), slots[std::size_t(i)]);
    // Makes an array as long as the temporary dictionary, here 32, and for each index i from 0 to
    // 31 looks up the name made from its digits and stores the operator at i. The temporary
    // dictionary is popped at the end.
    run("end dup length dup array /oemOperator exch def 0 1 3 -1 roll 1 sub "
        "{dup 10 string cvs 2 index exch get oemOperator 3 1 roll put} for pop end");
}
