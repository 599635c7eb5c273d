// PostScript over the small VM with the fonts package started: its name
// table, caches and FontType registry, the font operators, the font
// directories and the Font category's define and undefine procedures.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "interp/exec/psHarness.h"
#include "interp/exec/scanner.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/polymorphic.h"
#include "interp/objects/typeOps.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/fontsPackage.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/makeFont.h"
#include "tools/vmimage/fontNames.h"

// Builds a small PostScript system for font tests and offers helpers to run program text in it.
// SetUp works in order: font names, the package, the operators, then the directories and
// procedures, some of which are themselves made by running text. After that, runText hands back
// one object from a program that must succeed, while result turns the final stack or the error
// name into a string to compare. Derived fixtures call this SetUp before their own and this
// TearDown after it.
class FontsTest : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        // Entry i must be the name of text i, since the package is handed the bare array without
        // any keys.
        for (std::uint32_t i = 0; i < kFontNameCount; ++i)
            fontNameObjects[i] = name(FontNameTexts[i]);
        fontNamesInstall(fontNameObjects);
        fontScalerEnginesSet(nullptr, nullptr);
        fontsPackageStart(0);
        fontPackage()->started = 1;
        // The null name ends the list and stops the loop below. Both opening brackets push the
        // same mark, which their closing operators look for.
        static const OperatorListEntry kList[] = {
            {"definefont", definefontOp},   {"undefinefont", undefinefontOp}, {"@definefont", fontDefineOp},
            {"@undefinefont", fontUndefineOp}, {"makefont", makefontOp},      {"scalefont", scalefontOp},
            {"[", opStackPushMark},           {"]", arrayFromMarkOp},         {"<<", opStackPushMark},
            {">>", dictMarkToDictOp},         {"get", getOp},                 {"put", putOp},
            {"known", knownOp},               {"length", lengthOp},           {"readonly", readonlyOp},
            {"type", typeOp},                 {"undef", undefOp},             {"save", saveOp},
            {"restore", restoreOp},           {"index", indexOp},             {"array", arrayOp},
            {"maxlength", maxlengthOp},       {nullptr, nullptr},
        };
        for (const OperatorListEntry* e = kList; e->name; ++e)
            defineOperator(e->name, e->proc);
        dictPutNoCheck(systemdict, name("null"), NullObject);
        // False selects local VM and true global VM. The local directory goes into userdict,
        // because in PostScript a global dictionary such as systemdict may not hold local
        // composite objects.
        vmSelectSpace(false);
        PSObject local;
        dictCreate(20, &local);
        dictPutNoCheck(userdict, name("FontDirectory"), local);
        vmSelectSpace(true);
        PSObject global;
        dictCreate(20, &global);
        dictPutNoCheck(systemdict, name("GlobalFontDirectory"), global);
        // Global VM is still selected here, so this dictionary and the two procedures below may be
        // stored in systemdict.
        dictCreate(10, &errorInfo);
        dictPutNoCheck(systemdict, name("$error"), errorInfo);
        dictPutNoCheck(systemdict, name("definefontresource"), runText("{pop @definefont}"));
        dictPutNoCheck(systemdict, name("undefinefontresource"), runText("{pop @undefinefont}"));
        // Tests start in local VM, so the fonts they define are subject to save and restore.
        vmSelectSpace(false);
        clearRecent();
    }

    void TearDown() override
    {
        // The installed array is a member of this object, so it is taken out before the object
        // goes.
        fontNamesInstall(nullptr);
        PSHarness::TearDown();
    }

    // The object a text leaves on the operand stack.
    PSObject runText(const char* text)
    {
        PSRun r = run(text);
        // Not fatal: after an error the pop still runs and the test goes on.
        EXPECT_EQ(r.error, "") << text;
        PSObject o;
        opStackPop(&o);
        return o;
    }

    // The result of the program text, or its error.
    std::string result(const std::string& text)
    {
        // Leftovers of an earlier run would otherwise appear in the returned text; composite
        // objects newer than a save would also make a restore fail.
        stackClear(operandStack);
        PSRun r = run(text.c_str());
        return r.error.empty() ? r.stack : "error " + r.error;
    }

    // The command recorded in $error.
    std::string command()
    {
        PSObject c;
        return dictGetNoCheck(errorInfo, name("command"), &c) ? textOf(c) : "";
    }

    PSObject fontNameObjects[kFontNameCount];
    PSObject errorInfo = NullObject;
};
