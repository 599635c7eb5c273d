// The snippet harness with the type, access, conversion and polymorphic
// operators registered under their own names, and the type names in place
// of the system name table's entries 24 to 46.
#pragma once

#include "interp/exec/psHarness.h"
#include "interp/objects/convert.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/packedArray.h"
#include "interp/objects/polymorphic.h"
#include "interp/objects/stringOps.h"
#include "interp/objects/typeOps.h"

class TypeOpsTest : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        static const OperatorListEntry kList[] = {
            {"type", typeOp},
            {"cvlit", cvlitOp},
            {"cvx", ::cvxOp},
            {"xcheck", xcheckOp},
            {"gcheck", gcheckOp},
            {"scheck", gcheckOp},
            {"rcheck", rcheckOp},
            {"wcheck", wcheckOp},
            {"executeonly", executeonlyOp},
            {"readonly", readonlyOp},
            {"noaccess", noaccessOp},
            {"cvi", cviOp},
            {"cvr", cvrOp},
            {"cvs", cvsOp},
            {"cvrs", cvrsOp},
            {"cvn", cvnOp},
            {"length", lengthOp},
            {"get", getOp},
            {"put", putOp},
            {"copy", copyOp},
            {"getinterval", getintervalOp},
            {"putinterval", putintervalOp},
            {"forall", ::forallOp},
            {"string", stringOp},
            {"array", arrayOp},
            {"packedarray", packedarrayOp},
            {"[", opStackPushMark},
            {"]", arrayFromMarkOp},
            {"<<", opStackPushMark},
            {">>", dictMarkToDictOp},
            {nullptr, nullptr},
        };
        // (The harness has stand-ins of its own named cvx and forall.)
        for (const OperatorListEntry* e = kList; e->name; ++e)
            defineOperator(e->name, e->proc);
        dictPutNoCheck(systemdict, name("null"), NullObject);
        polymorphicObjectHooksInstall();

        static const char* const kTypeNames[kSysNameLastType - kSysNameFirstType + 1] = {
            "nulltype", "integertype", "realtype", "nametype", "booleantype", "stringtype",
            "filetype", "operatortype", "dicttype", "arraytype", "fonttype", "type11",
            "type12", "packedarraytype", "type14", "extendedtype", "marktype", "savetype",
            "gstatetype", "conditiontype", "locktype", "namearraytype", "computedtype",
        };
        for (int i = 0; i <= kSysNameLastType - kSysNameFirstType; ++i)
            typeNames()[i] = name(kTypeNames[i]);
        typeNamesSourceSet([](int index) -> const PSObject* { return &typeNames()[index - kSysNameFirstType]; });
    }

    void TearDown() override
    {
        typeNamesSourceSet(nullptr);
        ObjectHooks hooks = objectHooks();
        hooks.copyComposite = nullptr;
        objectHooksSet(hooks);
        PSHarness::TearDown();
    }

    static PSObject* typeNames()
    {
        static PSObject names[kSysNameLastType - kSysNameFirstType + 1];
        return names;
    }

    // A snippet and what it should leave: the operand stack and the error.
    // A failing snippet also leaves the offending operator, its last word,
    // on top; the stack given here is what lies below it.
    struct Case {
        const char* program;
        const char* stack;
        const char* error;
    };

    // superexec: run each snippet as if under superexec (an error ends it).
    void runCases(std::initializer_list<Case> cases, bool superexec = false)
    {
        for (const Case& c : cases) {
            clearOp();
            jobState->superexecDepth = superexec ? 1 : 0;
            PSRun r = run(c.program);
            std::string expected = c.stack;
            if (*c.error) {
                std::string program = c.program;
                std::string op = program.substr(program.find_last_of(' ') + 1);
                expected += (expected.empty() ? "--" : " --") + op + "--";
            }
            EXPECT_EQ(r.stack, expected) << c.program;
            EXPECT_EQ(r.error, c.error) << c.program;
        }
    }
};
