// makepattern: the dictionary checks, the pattern's own graphics state and
// the handle that names its instance.
#include "graphicsFixture.h"

#include <cmath>
#include <cstring>
#include <string>

#include "interp/memory/vm.h"
#include "interp/device/device.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pattern.h"

namespace patternTest {
namespace {

// Each test here runs PostScript source through run() and, where it needs the C++ side, pops the
// resulting dictionary and looks up its PatternInstance with patternInstanceFromDict.
class PatternTest : public GraphicsTest {
protected:
    // The given entries go in front of a full set of valid defaults, so a case names just the key
    // it changes. The program leaves the pattern on the operand stack, and the caller has to pop
    // it or define it.
    static std::string pattern(const char* entries)
    {
        // The first of two equal keys is the one << >> keeps.
        return std::string("<< ") + entries +
               " /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 /PaintProc {pop} >> "
               "matrix makepattern";
    }
    static PSObject popped()
    {
        PSObject o;
        opStackPop(&o);
        return o;
    }
};

TEST_F(PatternTest, TheDictionaryIsChecked)
{
    struct Case {
        const char* entries;
        // An empty string means makepattern accepts the dictionary.
        const char* error;
    } cases[] = {
        {"", ""},
        {"/TilingType 2", ""},
        {"/TilingType 3", ""},
        {"/TilingType 0", "rangecheck"},
        {"/TilingType 4", "rangecheck"},
        {"/PaintType 3", "rangecheck"},
        {"/PatternType 2", "rangecheck"},
        {"/PatternType (1)", "typecheck"},
        {"/BBox [0 0 10]", "rangecheck"},
        {"/BBox [0 0 10 10 10]", "rangecheck"},
        {"/BBox [5 0 5 10]", "rangecheck"},
        {"/BBox [0 10 10 0]", "rangecheck"},
        {"/BBox 4", "typecheck"},
        {"/XStep 0", "rangecheck"},
        {"/YStep 0.0", "rangecheck"},
        {"/XStep -10", ""},
        {"/PaintProc 5", "typecheck"},
        {"/XUID [1 2 3]", ""},
        {"/XUID [1 2.5]", "typecheck"},
        {"/XUID 7", "typecheck"},
    };
    for (const Case& c : cases) {
        // The trailing pop clears the pattern off the stack when makepattern succeeds; when it
        // fails, the error is already recorded.
        GraphicsRun r = run((pattern(c.entries) + " pop").c_str());
        EXPECT_EQ(r.error, c.error) << c.entries;
    }
    // Written out by hand, because pattern() would supply the missing keys from its defaults.
    EXPECT_EQ(run("<< /PaintType 1 >> matrix makepattern").error, "undefined");
    EXPECT_EQ(run("null matrix makepattern"), ok("null"));
    EXPECT_EQ(run("5 matrix makepattern").error, "typecheck");
}

TEST_F(PatternTest, TilingTypeThreeActsAsOne)
{
    // A rotation that keeps lengths (0.64 + 0.36 = 1) but puts the steps between pixels: an XStep
    // of 7.3 maps to about (5.84, 4.38), so whole-pixel steps can only come from an adjustment.
    const Matrix rotated = {0.8f, 0.6f, -0.6f, 0.8f, 0.3f, 0.7f};
    PatternInstance* made[2];
    const char* types[2] = {"/TilingType 1 /XStep 7.3 /YStep 5.1", "/TilingType 3 /XStep 7.3 /YStep 5.1"};
    for (int i = 0; i < 2; ++i) {
        // Set afresh for each pattern, so that both instances start from the same matrix and can
        // be compared byte for byte below.
        gstate->ctm = rotated;
        ASSERT_EQ(run(pattern(types[i]).c_str()).error, "");
        made[i] = patternInstanceFromDict(popped());
    }
    EXPECT_EQ(made[0]->tilingType, 1);
    EXPECT_EQ(made[1]->tilingType, 1);
    EXPECT_EQ(std::memcmp(&made[0]->patternCTM, &made[1]->patternCTM, sizeof(Matrix)), 0);
    EXPECT_EQ(std::memcmp(made[0]->xStepDevice, made[1]->xStepDevice, 2 * sizeof(float)), 0);
    // Tiling type 1: whole-pixel steps, the origin within a step of the device origin.
    for (float v : {made[0]->xStepDevice[0], made[0]->xStepDevice[1], made[0]->yStepDevice[0], made[0]->yStepDevice[1]})
        EXPECT_EQ(v, std::floor(v));
    // The two steps can have opposite signs in x (about 5.84 and -3.06 before adjustment), so the
    // bound adds their absolute values.
    EXPECT_LE(std::fabs(made[0]->patternCTM.tx), std::fabs(made[0]->xStepDevice[0]) + std::fabs(made[0]->yStepDevice[0]));
}

TEST_F(PatternTest, ThePatternKeepsAStateOfItsOwnOnTheNullDevice)
{
    // Gives the current state a path, a line width and a scale, to tell apart what the pattern's
    // state inherits and what it starts without. The point is the origin, which the scale leaves
    // in place, so currentpoint still reads 0 0 afterwards.
    ASSERT_EQ(run("0 0 moveto 2 setlinewidth 3 3 scale").error, "");
    Matrix before = gstate->ctm;
    ASSERT_EQ(run(pattern("").c_str()).error, "");
    PSObject p = popped();
    GraphicsState* own = patternGstateOf(p);
    EXPECT_EQ(arenaAt<Device>(own->device), nullDevice);
    // The moveto above gave the current state a path, so a zero holder shows that the path did not
    // come along, while the line width and the matrix did.
    EXPECT_EQ(own->path.holder, 0u);
    EXPECT_EQ(own->lineWidth, 2.0f);
    EXPECT_EQ(own->ctm.a, 3.0f);
    // The current state is as it was.
    EXPECT_EQ(std::memcmp(&gstate->ctm, &before, sizeof(Matrix)), 0);
    EXPECT_EQ(run("currentpoint"), ok("0.0 0.0"));
    // The copy carries Implementation; the operand does not.
    opStackPush(p);
    EXPECT_EQ(run("").error, "");
}

TEST_F(PatternTest, ImplementationNamesItsInstanceByAHandleTheJobCannotForge)
{
    ASSERT_EQ(run((pattern("") + " /p exch def").c_str()).error, "");
    run("p");
    PatternInstance* first = patternInstanceFromDict(popped());
    // makepattern of a pattern makes a new instance; the old one stays.
    ASSERT_EQ(run("p matrix makepattern /q exch def p /Implementation get 0 get q /Implementation get 0 get eq"),
              ok("false"));
    run("p");
    EXPECT_EQ(patternInstanceFromDict(popped()), first);
    // An altered element 0 names no instance.
    struct Case {
        // PostScript source for the value put into element 0. Adding 32768 leaves the low fifteen
        // bits of a real handle unchanged, so a match on those bits alone is not enough. The name
        // gone is defined after the restore, since a definition made before it would be undone;
        // the handle is a plain integer and can stay on the stack across the restore.
        const char* change;
    } cases[] = {{"0"}, {"-1"}, {"16#7fffffff"}, {"(x)"}, {"p /Implementation get 0 get 32768 add"},
                 {"gone"}};
    // The handle of an instance a restore freed.
    ASSERT_EQ(run((std::string("save ") + pattern("") + " /Implementation get 0 get exch restore /gone exch def").c_str())
                  .error,
              "");
    for (const Case& c : cases) {
        // Copying a dictionary is shallow, so the Implementation array is copied as well;
        // otherwise the put would change p itself and spoil the later cases.
        std::string program = std::string("p dup length dict copy /r exch def /r load /Implementation get dup length "
                                          "array copy dup 0 ") +
                              c.change + " put r exch /Implementation exch put r";
        // Building the altered dictionary must succeed by itself, so that the error expected below
        // comes from the lookup.
        ASSERT_EQ(run(program.c_str()).error, "") << c.change;
        PSObject r = popped();
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { patternInstanceFromDict(r); })) << c.change;
    }
    ErrorFrame frame;
    // An operand that is no dictionary at all must raise an error too.
    EXPECT_TRUE(frame.protect([&] { patternInstanceFromDict(makeInteger(3)); }));
}

TEST_F(PatternTest, RestoreFreesTheInstancesItDiscards)
{
    ASSERT_EQ(run((pattern("") + " /kept exch def").c_str()).error, "");
    // The newest instance heads the list, so this is the one just made for kept.
    PatternInstance* kept = patternInstances();
    // Both patterns are popped before restore, which refuses to run while the stack holds
    // composite objects newer than the save.
    ASSERT_EQ(run((std::string("save ") + pattern("/XUID [4 5]") + " pop " + pattern("") + " pop restore").c_str()).error,
              "");
    // With the two later instances unlinked, the head is the older one again.
    EXPECT_EQ(patternInstances(), kept);
    EXPECT_EQ(kept->next == nullptr || kept->next != kept, true);
    run("kept");
    EXPECT_EQ(patternInstanceFromDict(popped()), kept);
}

TEST_F(PatternTest, SetpatternSetsAPatternSpaceOnlyWhenThereIsNone)
{
    // p is coloured and takes no components; u is uncoloured and takes those of the underlying
    // space from below it on the stack, one for DeviceGray and three for DeviceRGB.
    ASSERT_EQ(run(("/p " + pattern("") + " def /u " + pattern("/PaintType 2") + " def").c_str()).error, "");
    expectCases({
        // Over DeviceGray: [/Pattern [/DeviceGray]] and the pattern.
        {"p setpattern currentcolorspace dup 0 get exch 1 get currentcolor p eq", "/Pattern /DeviceGray true",
         nullptr},
        {"0.5 u setpattern currentcolor u eq", "0.5 true", nullptr},
        {"1 0 0 setrgbcolor 0.25 0.5 0.75 u setpattern currentcolorspace 1 get currentcolor pop", "/DeviceRGB 0.25 0.5 0.75",
         nullptr},
        // A pattern space stays as it is.
        {"[/Pattern] setcolorspace p setpattern currentcolorspace length", "1", nullptr},
        {"[/Pattern /DeviceCMYK] setcolorspace 0 0 0 1 u setpattern currentcolorspace 1 get", "/DeviceCMYK",
         nullptr},
        // An uncoloured pattern needs its components.
        {"[/Pattern] setcolorspace u setpattern", nullptr, "rangecheck"},
        {"5 setpattern", nullptr, "typecheck"},
        {"setpattern", nullptr, "stackunderflow"},
        {"null setpattern currentcolor", "null", nullptr},
    });
}

TEST_F(PatternTest, DroppedPatternsLoseTheirInstancesAndAreNoPatterns)
{
    // p is left as the current colour on purpose, for the rectfill below.
    ASSERT_EQ(run(("/p " + pattern("") + " def p setpattern").c_str()).error, "");
    ASSERT_NE(vmHooks().patternInstancesDrop, nullptr);
    vmHooks().patternInstancesDrop();
    EXPECT_EQ(patternInstances(), nullptr);
    // The drop also removes Implementation from the dictionary the job still holds, which is why
    // setpattern then rejects p with a typecheck.
    EXPECT_EQ(run("p /Implementation known"), ok("false"));
    EXPECT_EQ(run("p setpattern").error, "typecheck");
    // The current colour still names the dropped pattern: painting with it
    // is an error, not an impossible state.
    EXPECT_EQ(run("0 0 10 10 rectfill").error, "typecheck");
    // Dropping again finds nothing to do; a new pattern works.
    vmHooks().patternInstancesDrop();
    EXPECT_EQ(run((pattern("") + " setpattern currentcolor type").c_str()), ok("dicttype"));
}

} // namespace
} // namespace patternTest
