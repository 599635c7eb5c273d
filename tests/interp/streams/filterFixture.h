// The file harness with the filter package started: the parameter names as
// internal array 5, an internal dictionary holding FilterDict, the filter
// operator, and helpers that run a filter over bytes and collect what it
// reads or writes.
#pragma once

#include <string>
#include <vector>

#include "fileFixture.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/streams/filter.h"
#include "interp/streams/filterNames.h"

class FilterHarness : public FileHarness {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        collected().clear();
        calls().clear();
        vmSelectSpace(true);
        PSObject arrays, internal;
        vmAllocArray(kInternalArrayCount, &arrays);
        for (int i = 0; i < kInternalArrayCount; ++i) {
            PSObject element;
            if (i == kInternalFilters)
                filterParamNamesArrayMake(&element);
            else
                vmAllocArray(0, &element);
            arrayPutChecked(arrays.attr | kAttrAccessWrite, arrays.value, std::uint32_t(i), element);
        }
        vm.sharedRoot->internalArrays = arrays;
        dictCreate(20, &internal);
        internalDictSet(internal);
        vmSelectSpace(false);
        clearRecent();
        filterPackageInit(0);
        filterPackageInit(1);
        filterPackageInit(2);
        defineOperator("collect", collectOp);
        defineOperator("internaldict", internaldictOp);
        defineOperator("readall", readAllOp);
    }

    void TearDown() override
    {
        internalDictSet(NullObject);
        FileHarness::TearDown();
    }

public:
    // Target procedure {collect}: keeps the bytes and the flag of each
    // call, answers a fresh string of 100 bytes.
    static void collectOp()
    {
        bool more = opStackPopBool();
        PSObject s;
        opStackPopString(&s);
        std::string text = textOf(s);
        collected() += text;
        calls().push_back(text + (more ? "|true" : "|false"));
        PSObject next;
        vmAllocString(100, &next);
        opStackPush(next);
    }
    static std::string& collected()
    {
        static std::string kept;
        return kept;
    }
    static std::vector<std::string>& calls()
    {
        static std::vector<std::string> kept;
        return kept;
    }

    // file -> string: every byte the file gives (a string of up to 65535).
    static void readAllOp()
    {
        PSObject f;
        opStackPopFile(&f);
        StreamRecord* s = fileObjectStream(f);
        std::string out;
        for (int c; (c = streamGetc(s)) != -1 && out.size() < 65535;)
            out += char(c);
        PSObject r;
        vmAllocString(std::uint32_t(out.size()), &r);
        if (!out.empty())
            std::memcpy(arenaAt<std::uint8_t>(r.value), out.data(), out.size());
        opStackPush(r);
    }

    PSObject bytesObject(const std::string& b)
    {
        PSObject s;
        vmAllocString(std::uint32_t(b.size()), &s);
        if (!b.empty())
            std::memcpy(arenaAt<std::uint8_t>(s.value), b.data(), b.size());
        clearRecent();
        return s;
    }

    struct Decoded {
        std::string bytes;
        bool error = false;
        std::string raised;   // an error the construction raised
    };

    // Reads everything a decoding filter made by `program` over the bytes
    // gives; the program finds the bytes as "src".
    Decoded decode(const std::string& input, const std::string& program)
    {
        def("src", bytesObject(input));
        PSRun r = run(("src " + program).c_str());
        Decoded d;
        if (!r.error.empty()) {
            d.raised = r.error;
            stackClear(operandStack);
            return d;
        }
        PSObject f;
        opStackPop(&f);
        StreamRecord* s = fileObjectStream(f);
        for (int c; (c = streamGetc(s)) != -1 && d.bytes.size() < (1u << 22);)
            d.bytes += char(c);
        d.error = (s->flags & kStreamHasError) != 0;
        ErrorFrame frame;
        frame.protect([&] { fileObjectClose(f, false); });
        stackClear(operandStack);
        return d;
    }

    // What an encoding filter made by `program` over a {collect} target
    // writes for the bytes, closed at the end.
    std::string encode(const std::string& input, const std::string& program)
    {
        collected().clear();
        calls().clear();
        def("src", bytesObject(input));
        PSRun r = run(("{collect} " + program + " dup src writestring closefile").c_str());
        EXPECT_EQ(r.error, "") << program;
        stackClear(operandStack);
        return collected();
    }

    static std::string bytes(std::initializer_list<int> list)
    {
        std::string s;
        for (int b : list)
            s += char(b);
        return s;
    }
};
