/*
 * Ties the interpreter to its host product: it checks the extension records handed over at
 * start-up and installs product operators, ProcSet variables and 32 numbered OEM slots. Host
 * settings sit in one file-wide record that rodaProcSetInstanceSet must fill before
 * rodaProcSetDefine runs, because the latter copies values from it into the ProcSet's variables.
 * Set-up alternates C++ registration with short PostScript texts, whose begin and end choose the
 * dictionary that receives the names. A call to an OEM slot goes through oemOperatorRun to a
 * procedure held in internaldict.
 */
#include "interp/core/rodaExtensions.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "interp/core/dict.h"
#include "interp/core/engine.h"
#include "interp/core/error.h"
#include "interp/core/nameConstants.h"
#include "interp/core/objectStack.h"
#include "interp/core/opRegister.h"
#include "interp/core/operatorSupport.h"
#include "interp/core/vm.h"
#include "interp/roda.h"

namespace {

constexpr std::uint32_t kFatalProcSetText = 0x24001241u;  // a fixed start-up text failed
constexpr int kOemSlots = 32;

RodaProcSetInstance instance;
std::int32_t traceLevel = 0;

const std::string& internalDictText()
{
    static const std::string text = std::to_string(kInternalDictPassword) + " internaldict";
    return text;
}

// For set-up texts only, where any failure is fatal; oemOperatorRun runs program-supplied
// procedures and raises a PostScript error instead.
void run(const std::string& text)
{
    if (executeCString(text.c_str()) != 0)
        CantHappenForExport(kFatalProcSetText);
}

// An operator procedure takes no arguments, so the slot number is compiled in: oemSlot<5> calls
// oemOperatorRun(5).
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

// Stops at the first bad record; an empty list is accepted. A frame buffer start stored before a
// later record fails stays stored.
std::int32_t extensionsRead(const void* list, int stage, std::uintptr_t* frameBufferStart)
{
    for (auto* e = static_cast<const RODAExtension*>(list); e; e = e->next) {
        switch (e->type) {
        case kRODAExtensionType9Halftone: {
            auto* h = reinterpret_cast<const RODAType9HalftoneExtension*>(e);
            if (stage != 1 || !h->text || h->length <= 0)
                return RODAReportError("Invalid RODAType9HalftoneExtension.\n", kRODABadArgument);
            // This system has no Type 9 halftones to install it into.
            return RODAReportError("Unsupported RODAExtension type.\n", kRODABadArgument);
        }
        case kRODAExtensionFrameBufferStart: {
            auto* f = reinterpret_cast<const RODAFBStartExtension*>(e);
            // The start must be a multiple of 4: 4096 passes, 4098 leaves 2 and is refused.
            if (stage != 1 || f->start % 4 != 0)
                return RODAReportError("Invalid RODAFBStartExtension.\n", kRODABadArgument);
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

void endjobOp() { opStackPopBool(); }

void faxmodemoptionOp()
{
    // The string is pushed only beneath true, so a caller must test the boolean before taking a
    // second result.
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

void setzavarovivoditherOp()
{
    std::int32_t mode = opStackPopInt();
    if (mode < 0 || mode > 2)
        raiseRangeCheck();
    // Without raster memory there is no rendering memory manager to tell.
}

// For index 5 the stack goes from 5 and internaldict to 5 and oemProcedure's value; exch and get
// then fetch element 5, and exec runs it.
void oemOperatorRun(std::int32_t index)
{
    opStackPushInt(index);
    if (executeCString((internalDictText() + " /oemProcedure get exch get exec").c_str()) != 0)
        raisePendingError();
}

void rodaProcSetDefine()
{
    tickLimitSet(0x7fffffffu);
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
    run("/RODA /ProcSet findresource /variables get begin");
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
    // The count 5 is scratchFilePath plus the four pairs of the loop and must change with them.
    // Each pass takes the top key and value, turns the key string into a name and defines it.
    run("5 { exch cvn exch def } repeat end");
    // The halftone phase operators again, as a ProcSet of their own in
    // global VM (where the language level has them).
    VMSpace* previous = vm.currentSpace;
    vmSelectSpace(true);
    ErrorFrame global;
    // Errors are caught here so that the previous VM space is put back on both paths before the
    // error is raised again.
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
    // The temporary dictionary is still on the operand stack after end. Its length, 32, sizes the
    // array, and the loop runs from 0 to 31: index 7 becomes the string "7", which looks up the
    // operator that is put into element 7.
    run("end dup length dup array /oemOperator exch def 0 1 3 -1 roll 1 sub "
        "{dup 10 string cvs 2 index exch get oemOperator 3 1 roll put} for pop end");
}
