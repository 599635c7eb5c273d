// The contexts package's start.
#include "interp/top/contextsPackage.h"

#include "interp/exec/execContext.h"
#include "interp/exec/operatorProcs.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/vmImage.h"
#include "interp/fonts/fontTypes.h"
#include "interp/streams/resource.h"

namespace {

constexpr int kContextsPackage = 4;

// The package's internal array, once stage 1 has fetched it.
const PSObject* internalEntries = nullptr;

void contextsOwnStage(int stage)
{
    switch (stage) {
    case 0:
        internalEntries = nullptr;
        // The resource bracket: the one resource lock, taken only by a
        // running context.
        resourceLoadHooksSet([](std::intptr_t) { if (contextCurrent()) resourceLockAcquire(); },
                             [](std::intptr_t) { if (contextCurrent()) resourceLockRelease(); }, 0);
        break;
    case 1:
        internalEntries = internalArrayGet(kInternalContexts, kInternalContextsLength);
        operatorPackageRegister<kContextsPackage>();
        break;
    default:
        // A PostScript run for a glyph has the interpreter to itself.
        fontExecHookSet([](int phase, std::int32_t) { glyphExecutionAdd(phase > 0 ? 1 : -1); });
        break;
    }
}

} // namespace

void contextsPackageInit(int stage)
{
    contextsOwnStage(stage);
    contextsModuleInit(stage);
    handlePoolInit(stage);
}

const PSObject& contextsErrorProcedure()
{
    return internalEntries ? internalEntries[kContextsErrorProcedure] : NullObject;
}
