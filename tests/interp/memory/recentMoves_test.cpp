// Just-made objects and the store that moves the recent range into a hole.
//
// Each case boots the built VM image, leaves a hole in local VM (storage
// made, dropped and collected below live storage), makes an object and puts
// a reference to it somewhere other than the operand stack, then stores a
// second just-made object into an older dictionary, which may move the whole
// range into the hole and give its old place back to allocation.  Fresh
// storage is then written over that old place, and the first object is read
// back through where it was put, before and after a collection of both
// spaces.  A reference the move did not update reads the overwritten bytes.
#include <gtest/gtest.h>

#include <string>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/scanner.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/graphicsFixture.h"

namespace recentMovesTest {
namespace {

// vmtop: the allocation pointer of the current space, as an integer.
void vmtopOp() { opStackPush(makeInteger(std::int32_t(vm.currentSpace->allocPtr))); }

// The program every case starts with:
// - olddict, an older dictionary to store into; F, a small font; rd, a
//   read-only dictionary; tryput, put under stopped;
// - a hole: an array of strings made, kept below a live dictionary, dropped
//   and collected;
// - move: stores the object on top of the operand stack into olddict and
//   sets `moved` when that gave storage back at the top (the range moved);
// - clobber: writes z bytes over a kilobyte at the top;
// - keep: puts what the operand stack holds into `got`.
const char* const kPrelude =
    "/olddict 40 dict def "
    "/F << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding 256 array /BuildChar { pop pop 1000 0 setcharwidth } >> definefont pop "
    "/rd 3 dict readonly def /tryput { {put} stopped } bind def "
    "/junk [ 30 { 120 string } repeat ] def /keeper 60 dict def /junk null def "
    "1 vmreclaim "
    "/moved false def "
    "/move { vmtop exch olddict /y 3 -1 roll put vmtop gt userdict /moved 3 -1 roll put } bind def "
    "/clobber { 1024 string 0 1 1023 { 1 index exch 122 put } for pop } bind def "
    "/keep { count array astore userdict /got 3 -1 roll put } bind def ";

// A program's own text is made in VM, in the recent range, and pinned there
// by the execution stack until a store leaves the range behind: each
// program starts with one.
const char* const kLeaveText = "olddict /z [0] put ";

class RecentMovesTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        if (HasFatalFailure())
            return;
        define("vmtop", vmtopOp);
        define("keeptwo", keepTwoOp);
        ASSERT_EQ(run(kPrelude), ok(""));
    }

    void TearDown() override
    {
        // Later tests of this program raise errors without an interpreter:
        // nothing may point into the one released here.
        errorRecordHooksSet(ErrorRecordHooks{});
        scannerHooksSet(ScannerHooks{});
        engineReset();
        jobState = nullptr;
        GraphicsTest::TearDown();
    }

    static void define(const char* text, OperatorProc proc)
    {
        PSObject op;
        operatorDynamicNew(literal(text), proc, &op);
        dictPutNoCheck(vm.sharedRoot->systemdict, literal(text), op);
    }

    // keeptwo: an operator that stores two operands one after the other, as
    // olddict's /a and /b; the second waits in its own variable while the
    // first is stored.
    static void keepTwoOp()
    {
        PSObject a, b, userdict, olddict;
        opStackPop(&b);
        opStackPop(&a);
        dictGetNoCheck(vm.sharedRoot->systemdict, literal("userdict"), &userdict);
        dictGetNoCheck(userdict, literal("olddict"), &olddict);
        dictPut(olddict, literal("a"), a);
        dictPut(olddict, literal("b"), b);
    }

    static GraphicsRun runProgram(const std::string& text) { return run((kLeaveText + text).c_str()); }

    static bool moved() { return runProgram("moved").stack == "true"; }

    static void expectHeapSound()
    {
        const char* why = nullptr;
        EXPECT_TRUE(heapCheck(&why)) << why;
    }
};

struct Place {
    const char* place;    // where the first object's reference goes
    const char* setup;    // makes it and puts it there
    const char* readBack; // reads it back from there
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const Place& c) { return os << c.place; }

// Each case makes an object, puts a reference to it somewhere, stores a
// second object into olddict (which moves the range), overwrites the old
// place and reads the first object back, before and after a collection.
class RecentMovesPlaces : public RecentMovesTest, public ::testing::WithParamInterface<Place> {};

TEST_P(RecentMovesPlaces, AStoreThatMovesTheRangeLeavesTheObjectIntact)
{
    const Place& c = GetParam();
    ASSERT_EQ(runProgram(std::string(c.setup) + " [11 12 13] move clobber keep"), ok(""));
    EXPECT_TRUE(moved()) << "the store did not move the range: the case shows nothing";
    EXPECT_EQ(runProgram("olddict /y get"), ok("[11 12 13]"));
    EXPECT_EQ(runProgram(c.readBack), ok(c.expected));
    ASSERT_EQ(runProgram("2 vmreclaim clobber"), ok(""));
    EXPECT_EQ(runProgram(c.readBack), ok(c.expected)) << "after a collection";
    expectHeapSound();
}

const Place kPlaces[] = {
    {"dictionary stack", "5 dict begin /a [1 2] def", "currentdict /a get", "[1 2]"},
    {"dictionary stack, built with <<", "<< /a [3 4] >> begin", "/a load", "[3 4]"},
    {"dash array", "[7 3] 1 setdash", "currentdash", "[7 3] 1.0"},
    {"dash array under gsave", "[5 4] 2 setdash gsave [] 0 setdash", "grestore currentdash gsave [] 0 setdash",
     "[5 4] 2.0"},
    {"transfer procedure", "{1 exch sub} settransfer", "currenttransfer", "{1 exch sub}"},
    {"screen procedure", "60 45 {dup mul exch dup mul add 1 exch sub} setscreen", "currentscreen",
     "60.0 45.0 {dup mul exch dup mul add 1 exch sub}"},
    {"colour screen procedures",
     "60 45 {pop 0} 50 0 {add 0.5 mul} 40 0 {sub 0.5 mul} 30 0 {dup mul exch dup mul add 1 exch sub} "
     "setcolorscreen",
     "currentcolorscreen",
     "60.0 45.0 {pop 0} 50.0 0.0 {add 0.5 mul} 40.0 0.0 {sub 0.5 mul} 30.0 0.0 {dup mul exch dup mul add 1 exch sub}"},
    {"colour space", "[/Indexed /DeviceGray 1 (\\000\\377)] setcolorspace", "currentcolorspace dup length exch 2 get",
     "4 1"},
    {"scaled font", "/F findfont 10 scalefont setfont", "currentfont /FontMatrix get",
     "[0.01 0.0 0.0 0.01 0.0 0.0]"},
    {"made font", "/F findfont [10 0 0 12 0 0] makefont setfont", "currentfont /FontMatrix get",
     "[0.01 0.0 0.0 0.012 0.0 0.0]"},
    {"user object", "5 [1 2 3] defineuserobject", "5 execuserobject", "[1 2 3]"},
    // The operand stack itself (keep reads it after the move).
    {"operands given back by an error", "{ [1 2 3] [4 5] (x) put } stopped pop", "got aload pop",
     "[1 2 3] [4 5] (x)"},
    // The store moves the range and then finds the dictionary read-only.
    {"operands given back by an error after a move", "rd /k [1 2 3] tryput pop", "got aload pop",
     "-dict- /k [1 2 3]"},
};

INSTANTIATE_TEST_SUITE_P(Places, RecentMovesPlaces, ::testing::ValuesIn(kPlaces));

using RecentMoves = RecentMovesTest;

TEST_F(RecentMoves, AnOperandHeldByTheRunningOperatorKeepsTheRangeInPlace)
{
    EXPECT_EQ(runProgram("[1 2] [3 4 5] keeptwo clobber olddict /a get olddict /b get"), ok("[1 2] [3 4 5]"));
    // The range was not abandoned for good: a later store still moves.
    EXPECT_EQ(runProgram("[6 7] move clobber olddict /y get moved"), ok("[6 7] true"));
    EXPECT_EQ(runProgram("2 vmreclaim clobber olddict /a get olddict /b get"), ok("[1 2] [3 4 5]"));
    expectHeapSound();
}

} // namespace
} // namespace recentMovesTest
