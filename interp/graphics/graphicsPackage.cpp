/*
 * Starts the graphics modules in stages and registers the graphics operators. graphicsModuleInit
 * passes its stage to each module in a fixed order, and graphicsOpsRegister is one of these steps,
 * with work of its own at stages 0 and 1 only.
 */
#include "interp/graphics/graphicsPackage.h"

#include "interp/colour/colour.h"
#include "interp/exec/operatorProcs.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/device/device.h"
#include "interp/graphics/graphicsNames.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/forms.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathStore.h"
#include "interp/graphics/pattern.h"
#include "interp/graphics/stroke.h"
#include "interp/graphics/transfer.h"
#include "interp/graphics/upathCache.h"

namespace {

// The graphics package's number in the operator set keys.
constexpr int kGraphicsPackage = 2;

} // namespace

void graphicsOpsRegister(int stage)
{
    if (stage == 0) {
        pathModuleInit(0);
        return;
    }
    // The name lookup below drops its result: the call is there for the check alone, and is left
    // out while the VM has no internal arrays.
    if (stage != 1)
        return;
    // The image must carry the graphics names.
    if (vm.sharedRoot && objectType(vm.sharedRoot->internalArrays) == kTypeArray)
        internalArrayGet(kInternalGraphics, kGraphicsNameCount);
    operatorPackageRegister<kGraphicsPackage>();
    // With no context selected there is no state to colour.
    if (gstate)
        setGrayColour(0.0f);
}

void graphicsModuleInit(int stage)
{
    nullDeviceProcsInit(stage);
    pathOpsInit(stage);
    graphicsOpsRegister(stage);
    transferModuleInit(stage);
    gstatePackageInit(stage);
    paintModuleInit(stage);
    strokeModuleInit(stage);
    pathRegionModuleInit(stage);
    clipModuleInit(stage);
    colourPackageInit(stage);
    patternModuleInit(stage);
    formModuleInit(stage);
    upCachePackageInit(stage);
}

// The user-path cache hint outside a user path: nothing to do.
void ucacheOp() {}
