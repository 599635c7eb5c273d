// A fresh interpreter memory (MemoryTest) and a fresh set of object stacks
// for each test, with stand-in error names so that raised errors can be told
// apart.
#pragma once

#include <cstdint>
#include <vector>

#include "interp/error/error.h"
#include "interp/memory/memoryFixture.h"
#include "interp/objects/objectHooks.h"
#include "interp/objects/objectStack.h"
#include "interp/params/param.h"

class ObjectStackTest : public MemoryTest {
protected:
    static constexpr std::int32_t kMemoryPages = 1024; // 8 MB: room for 100000 objects
    static constexpr std::uint32_t kNameBase = 1000;

    void SetUp() override
    {
        MemoryTest::SetUp();
        resetMemory(kMemoryPages);
        PSObject names[kErrorNameCount];
        for (int i = 0; i < kErrorNameCount; ++i)
            names[i] = errorName(i);
        errorNameTableSet(names, kErrorNameCount);
        objectHooksSet(ObjectHooks{});
        recentAllocRanges[0] = RecentAllocRange{};
        recentAllocRanges[1] = RecentAllocRange{};
        recentAllocOwner = 0;
        paramRegistryReset();
        objectStackPackageInit(0);
        objectStacksInit();
    }

    void TearDown() override
    {
        stackDestroy(operandStack);
        stackDestroy(executionStack);
        stackDestroy(dictionaryStack);
        stackDestroy(temporariesStack);
        operandStack = executionStack = dictionaryStack = temporariesStack = nullptr;
        objectHooksSet(ObjectHooks{});
        errorNameTableSet(nullptr, 0);
        paramRegistryReset();
        MemoryTest::TearDown();
    }

    static PSObject errorName(int index)
    {
        PSObject o = ObjectTemplates[kTemplateLiteralName];
        o.value = kNameBase + std::uint32_t(index);
        return o;
    }

    // What body raised: the error-name index for a raise by name, -1000 - code
    // for a raise by code, or -1 when it did not raise.
    template <typename F>
    static int raised(F&& body)
    {
        ErrorFrame frame;
        if (!frame.protect(body))
            return -1;
        if (frame.code() == kErrCodeRecorded)
            return int(recordedErrorName().value - kNameBase);
        return -1000 - frame.code();
    }

    static constexpr int kOverflow = -1000 - kErrCodeStackOverflow;

    // The operand stack's objects, bottom first.
    static std::vector<std::int32_t> operandInts()
    {
        std::vector<std::int32_t> out;
        std::int32_t depth = stackDepth(operandStack);
        for (std::int32_t i = depth - 1; i >= 0; --i)
            out.push_back(objectInt(*stackIndex(operandStack, i)));
        return out;
    }

    static void pushInts(std::int32_t from, std::int32_t count)
    {
        for (std::int32_t i = 0; i < count; ++i)
            opStackPushInt(from + i);
    }

    // An array of n elements in arena memory.
    static PSObject makeArray(std::uint32_t n, bool executable = false)
    {
        void* body = memAlloc(n ? n * 8 : 8);
        PSObject a = ObjectTemplates[executable ? kTemplateExecutableArray : kTemplateLiteralArray];
        a.value = arenaOff(body);
        objectSetLength(a, n);
        for (std::uint32_t i = 0; i < n; ++i)
            static_cast<PSObject*>(body)[i] = NullObject;
        return a;
    }

    static PSObject makeString(const char* text)
    {
        std::uint32_t n = std::uint32_t(std::char_traits<char>::length(text));
        void* body = memAlloc(n ? n : 1);
        std::char_traits<char>::copy(static_cast<char*>(body), text, n);
        PSObject s = ObjectTemplates[kTemplateLiteralString];
        s.value = arenaOff(body);
        objectSetLength(s, n);
        return s;
    }
};
