// A small VM for interpreter tests: the global space with its shared root
// and name table, one local space with its VM context and root arrays,
// systemdict, globaldict and userdict on the dictionary stack, and one
// context block.  It grows into the builder of the VM image.
#pragma once

#include <cstring>
#include <string>

#include "interp/exec/contextData.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectFixture.h"
#include "interp/objects/packedArray.h"
#include "interp/objects/stringOps.h"

// Gives each test a VM of its own, built in SetUp and torn down in TearDown. The helpers are
// static and public so that free functions and lambdas without captures can call them too.
class VMTest : public ObjectStackTest {
protected:
    static constexpr std::uint32_t kNameBuckets = 1024;
    // Both root arrays must be longer than the index handed to indexedDict, which is 1 in each.
    static constexpr std::uint32_t kLocalRootLength = 8;
    static constexpr std::uint32_t kGlobalRootLength = 4;

    void SetUp() override
    {
        ObjectStackTest::SetUp();
        buildVM();
    }

    void TearDown() override
    {
        // The VM side is taken down before the object stacks of the base class, the reverse of
        // SetUp.
        vmReset();
        nameReset();
        dictReset();
        contextDataRegistryReset();
        ObjectStackTest::TearDown();
    }

    void buildVM()
    {
        // Starts from empty state even if something was left behind; the packages and object hooks
        // must then be in place before the first space is made.
        vmReset();
        nameReset();
        dictReset();
        contextDataRegistryReset();
        vmPackageInit(0);
        namePackageInit(0);
        dictPackageInit(0);
        saveObjectHooksInstall();
        nameObjectHooksInstall();
        arrayObjectHooksInstall();

        // The global space comes first because the shared root and the name table are allocated in
        // it.
        vm.globalSpace = vmSpaceCreate(true, true);
        vmSelectSpace(true);
        ArenaOffset root = vmAllocBytes(sizeof(VMSharedRoot));
        std::memset(arenaPtr(root), 0, sizeof(VMSharedRoot));
        vm.sharedRoot = arenaAt<VMSharedRoot>(root);
        vm.sharedRoot->version = 'e';
        nameTableCreate(kNameBuckets);

        localSpace = vmSpaceCreate(false, true);
        // The global space is still current here, so the local one is named explicitly.
        ArenaOffset ctx = vmAllocIn(localSpace, sizeof(VMContext), 8);
        std::memset(arenaPtr(ctx), 0, sizeof(VMContext));
        VMContextSelect(localSpace);
        vm.context->version = 'e';

        // vmAllocArray draws on the current space, so the selection decides where each root array
        // lands.
        vmSelectSpace(true);
        vmAllocArray(kGlobalRootLength, &vm.context->globalRoot);
        vmSelectSpace(false);
        vmAllocArray(kLocalRootLength, &vm.context->localRoot);
        // Without this the root arrays would still count as recent temporaries, which a reclaim
        // could give back.
        clearRecent();

        vmSelectSpace(true);
        dictCreate(300, &systemdict);
        objectSetAccess(systemdict, kAccessReadOnly);
        vm.sharedRoot->systemdict = systemdict;
        // indexedDict creates the body in the current space, so global must match the space
        // selected just before.
        globaldict = indexedDict(true, 1, 50);
        vmSelectSpace(false);
        userdict = indexedDict(false, 1, 200);
        clearRecent();

        // Begun from the bottom up: userdict ends on top and is searched first.
        dictStackBegin(systemdict);
        dictStackBegin(globaldict);
        dictStackBegin(userdict);
        dictStackPermanentRecord();
        contextDataBlockCreate();
    }

    // A dictionary reached through element index of a root array.
    PSObject indexedDict(bool global, std::uint32_t index, std::uint32_t maxlength)
    {
        PSObject body;
        dictCreate(maxlength, &body);
        DictBody* b = dictBodyOf(body);
        // The body remembers its own slot in one byte, so an index must stay below 256.
        b->index = std::uint8_t(index);
        if (global)
            b->flagsA |= kDictGlobalRoot;
        const PSObject& root = global ? vm.context->globalRoot : vm.context->localRoot;
        // The root array holds the real dictionary; callers get d, whose value is the index and
        // not an arena offset.
        arrayPutChecked(root.attr, root.value, index, body);
        PSObject d = ObjectTemplates[kTemplateDictionary];
        if (global)
            d.attr |= kAttrGlobal;
        objectSetLength(d, 1);
        d.value = index;
        return d;
    }

public:
    // Helpers that free functions of the tests use as well.
    static void clearRecent()
    {
        // Empties the recent ranges of both spaces: the storage stays allocated but can no longer
        // be reclaimed or moved as temporary.
        vmRangeAbandon(&recentAllocRanges[0]);
        vmRangeAbandon(&recentAllocRanges[1]);
    }

    static PSObject name(const char* text, bool executable = false)
    {
        PSObject n;
        nameFromCString(text, &n);
        // Names come back executable, so a literal one needs the bit cleared.
        if (!executable)
            n.attr &= ~kAttrExecutable;
        return n;
    }

    static PSObject string(const char* text)
    {
        PSObject s;
        stringFromCString(0, text, &s);
        return s;
    }

    static std::string text(const PSObject& s)
    {
        const std::uint8_t* b = nullptr;
        std::uint32_t n = 0;
        objectText(s, &b, &n);
        // Built from the length, not up to a zero byte, since the text need not be terminated.
        return std::string(reinterpret_cast<const char*>(b), n);
    }

    static PSObject pop()
    {
        PSObject o;
        opStackPop(&o);
        return o;
    }

    static std::int32_t popInt() { return objectInt(pop()); }

    // A save object made now, and a restore to it.
    static PSObject saveNow()
    {
        // The save object is taken off the stack at once, so tests decide what lies there when
        // they restore.
        saveOp();
        return pop();
    }

    static void restoreTo(const PSObject& save)
    {
        // Goes through the real operator, so a composite on the stack that is newer than the save
        // makes it fail.
        opStackPush(save);
        restoreOp();
    }

    // Pushes the arguments in order.
    template <typename... T>
    static void push(const T&... objects)
    {
        (opStackPush(objects), ...);
    }

    static PSObject integer(std::int32_t v) { return makeInteger(v); }

    // An operator object for tests: index and name.
    static PSObject op(std::uint16_t index, const char* nameText)
    {
        PSObject o = ObjectTemplates[kTemplateOperator];
        objectSetLength(o, index);
        // An operator object keeps its index in the length field and the offset of its name in the
        // value.
        o.value = name(nameText).value;
        return o;
    }

protected:
    VMSpace* localSpace = nullptr;
    PSObject systemdict = NullObject;
    PSObject globaldict = NullObject;
    PSObject userdict = NullObject;
};
