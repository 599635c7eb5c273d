// The resource operators' compiled layer.
#include "interp/streams/resource.h"

#include "interp/core/dict.h"
#include "interp/core/engine.h"
#include "interp/core/error.h"
#include "interp/core/name.h"
#include "interp/core/nameConstants.h"
#include "interp/core/objectStack.h"
#include "interp/core/package.h"
#include "interp/core/vm.h"
#include "interp/core/vmImage.h"

namespace {

// The operand n places below the top (0 is the top), after the depth check.
PSObject* operand(std::int32_t n) { return stackIndex(operandStack, n); }

// A category operand must be a name.
void checkCategory(std::int32_t n)
{
    if (objectType(*operand(n)) != kTypeName)
        raiseTypeCheck();
}

// A string key becomes a name; any other key is kept as it is.
void keyToName(std::int32_t n)
{
    PSObject* key = operand(n);
    if (objectType(*key) != kTypeString)
        return;
    PSObject name;
    nameFromString(*key, &name);
    name.attr &= ~kAttrExecutable;
    *operand(n) = name;
}

// Runs the resource machinery's procedure held under the system name of
// the entry; a missing one means the image carries no resource machinery.
void runMachinery(int entry)
{
    const PSObject& key = internalArrayGet(kInternalSystemNames, kSystemNameCount)[entry];
    PSObject procedure;
    if (!dictGetNoCheck(indexedDictObject(true, kGlobalRootInternaldict), key, &procedure))
        raiseUndefined();
    execPushChecked(procedure);
}

} // namespace

void findresourceOp()
{
    opStackNeed(2);
    checkCategory(0);
    keyToName(1);
    runMachinery(kSysNameFindResource);
}

void defineresourceOp()
{
    opStackNeed(3);
    checkCategory(0);
    keyToName(2);
    runMachinery(kSysNameDefineResource);
}

void undefineresourceOp()
{
    opStackNeed(2);
    checkCategory(0);
    keyToName(1);
    runMachinery(kSysNameUndefineResource);
}

void resourcestatusOp()
{
    opStackNeed(2);
    checkCategory(0);
    keyToName(1);
    runMachinery(kSysNameResourceStatus);
}
