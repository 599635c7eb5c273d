// The built VM image booted in this process, with the boot's own context
// and its graphics state, and PostScript run over it: what a program left
// on the operand stack as text, and the name of the error that stopped it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/psHarness.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/top/package.h"
#include "interp/device/markOps.h"
#include "interp/device/polygon.h"
#include "interp/device/rasterDevices.h"
#include "interp/device/region.h"
#include "interp/graphics/gstate.h"
#include "interp/streams/stream.h"
#include "support/kernelFixture.h"
#include "tools/vmimage/vmWorld.h"

struct GraphicsRun {
    std::string stack;
    std::string error;
};

inline bool operator==(const GraphicsRun& a, const GraphicsRun& b)
{
    return a.stack == b.stack && a.error == b.error;
}

inline std::ostream& operator<<(std::ostream& os, const GraphicsRun& r)
{
    return os << "[" << r.stack << "]" << (r.error.empty() ? "" : " error " + r.error);
}

class GraphicsTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        freshInterpreter();
        ASSERT_NE(gstate, nullptr);
    }

    // A new interpreter memory with the image booted in it.  What the
    // marking code made in the memory it replaces is forgotten first: the
    // region and polygon pools, the mark tables and the raster device
    // tables (a later marking start-up would take them as made), and the
    // streams left open (the collector would mark what they hold).
    static void freshInterpreter()
    {
        regionModuleReset();
        polyModuleReset();
        markModuleReset();
        rasterDevicesReset();
        listInit(&streamList);
        vmCoreFresh(std::int64_t(16) << 20, 0);
        ASSERT_EQ(interpreterBootImageFile(VZT_VM_IMAGE_FILE), 1) << "no image at " VZT_VM_IMAGE_FILE;
    }

    void TearDown() override
    {
        vmCoreRelease();
        KernelTest::TearDown();
    }

    static PSObject literal(const char* text)
    {
        PSObject n;
        nameFromCString(text, &n);
        n.attr &= ~kAttrExecutable;
        return n;
    }

    static std::string errorName()
    {
        PSObject err, flag, name;
        if (!dictGetNoCheck(vm.sharedRoot->systemdict, literal("$error"), &err))
            return "?";
        if (!dictGetNoCheck(err, literal("newerror"), &flag) || !objectBool(flag))
            return "";
        dictGetNoCheck(err, literal("errorname"), &name);
        dictPutNoCheck(err, literal("newerror"), makeBoolean(false));
        return PSHarness::textOf(name);
    }

    // Runs the text with an empty operand stack.
    static GraphicsRun run(const char* text)
    {
        stackClear(operandStack);
        errorName();
        PSObject s;
        stringFromCString(0, text, &s);
        s.attr |= kAttrExecutable;
        GraphicsRun r;
        bool failed = interpExecute(s) != 0;
        if (failed)
            interpSetError(0);
        // An error caught inside the program (stopped) is no error of the run.
        r.error = errorName();
        if (!failed)
            r.error.clear();
        // The error path leaves the offending command on top.
        if (!r.error.empty() && stackDepth(operandStack) > 0)
            opStackDrop();
        r.stack = PSHarness::stackText();
        return r;
    }

    // One program of a table: what it leaves on the stack, or (stack null)
    // the error it raises.  Each runs after initgraphics.
    struct Case {
        const char* program;
        const char* stack;
        const char* error;
    };
    template <std::size_t N>
    static void expectCases(const Case (&cases)[N])
    {
        for (const Case& c : cases) {
            run("initgraphics");
            GraphicsRun r = run(c.program);
            if (c.stack)
                EXPECT_EQ(r, ok(c.stack)) << c.program;
            else
                EXPECT_EQ(r.error, c.error) << c.program;
        }
    }

    // The current path as pathforall tells it, after initgraphics and the
    // program: (m) x y, (l) x y, (c) x1 y1 x2 y2 x3 y3, (h).
    static std::string pathOf(const char* program)
    {
        std::string text = std::string("initgraphics ") + program +
                           " mark { (m) 3 1 roll } { (l) 3 1 roll } { (c) 7 1 roll } { (h) } pathforall";
        return run(text.c_str()).stack;
    }

    static GraphicsRun ok(const char* stack) { return GraphicsRun{stack, ""}; }
    static GraphicsRun fails(const char* error) { return GraphicsRun{"", error}; }
};
