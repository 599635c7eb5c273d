// Page-device values and setpagedevice over a fake output device with three
// trays (Letter, Legal and a glossy A4 that matches only when asked for):
// the value kinds, page fit, tray lists and their check, the internal
// operators of $pgdevicedict and the whole request from setpagedevice to
// the page the device is asked to emit.
#include <cmath>
#include <cstring>

#include "pageDeviceFixture.h"

#include "interp/exec/contextData.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/top/operatorSupport.h"
#include "interp/device/device.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pageDevice.h"
#include "interp/graphics/pageDeviceFeatures.h"
#include "interp/graphics/pageDeviceValues.h"

namespace pageDeviceFeaturesTest {
namespace {

// Tests the page-device code from single feature values up to whole setpagedevice requests, using
// a fake output device that needs no hardware. The device's callbacks write what they are given
// into one global log, and the tests read that log to see which size, tray and copy count arrived.
// Lower tests convert values directly through the feature functions, middle ones run the operators
// of $pgdevicedict through pd, and the later ones run ordinary PostScript programs. The fixture
// clears the log and registers the devices before a test, and installs the null device afterwards.
struct FakeLog {
    int created = 0;
    int destroyed = 0;
    int installs = 0;
    int emits = 0;
    // Stays -1 until a page is emitted, so a missing emit cannot pass for a copy count.
    int lastCopies = -1;
    std::int32_t width = 0, height = 0;
    // The starting value -3 is no tray number, so a slot of 1 to 3 shows that fakeCreate has run
    // since the reset.
    std::int32_t inSlot = -3;
    std::int32_t outputPage = -3;
    std::int32_t refuse = -1;     // a feature verify refuses
    bool createRaises = false;
};
FakeLog fake;

// Tray numbers start at 1; fakeTray subtracts 1 to index its size table, so a new tray needs a row
// there as well.
const std::int32_t FakeTrays[] = {1, 2, 3};
const std::int32_t FakeBins[] = {0};

// Makes a raster device as large as the medium at the requested resolution, and logs what it was
// asked for. Points become pixels by resolution / 72: 612 x 792 at 300 gives 2550 x 3300. The
// matrix flips y, so that the page's bottom edge falls on the device's last row.
Device* fakeCreate(OutputDevice*, FeatureValues* values)
{
    // Raised before anything is logged, so a creation that fails leaves the counts and sizes of
    // the previous device in place.
    if (fake.createRaises)
        raiseRangeCheck();
    // The fit's width and height are the device page, that is the medium after turning and
    // scaling, and not the page size the program asked for.
    const auto* fit = featureRecord<PageFit>(featureValueGet(values, kFeaturePageSize));
    const auto* res = featureRecord<NumberPair>(featureValueGet(values, kFeatureHWResolution));
    fake.width = std::int32_t(std::lround(fit->width * res->a / 72));
    fake.height = std::int32_t(std::lround(fit->height * res->b / 72));
    fake.inSlot = featureValueGet(values, kFeatureInSlot);
    fake.outputPage = featureValueGet(values, kFeatureOutputPage);
    ++fake.created;
    Matrix m{res->a / 72, 0, 0, -res->b / 72, 0, float(fake.height)};
    // Static, so that the address handed to the device stays valid after this function returns.
    // The lambdas capture nothing and reach the log as a global, which lets them convert to plain
    // function pointers.
    static const DeviceCallbacks Mine{[](void*, Device*) { ++fake.destroyed; }, nullptr,
                                      [](void*) { ++fake.installs; }};
    return rasterDeviceCreate(&m, fake.width, fake.height, 0,
                              [](int, std::int32_t, std::int32_t copies, void*) {
                                  // Counts emitted pages and not copies: a showpage with NumCopies
                                  // 3 adds one here and puts 3 into lastCopies.
                                  ++fake.emits;
                                  fake.lastCopies = copies;
                              },
                              &Mine, nullptr);
}

// Supplies the defaults a first request starts from: Letter on Letter at 300 by 300, the three
// trays, no copy count and simplex.
void fakeParams(OutputDevice*, FeatureValues* values, FeatureValues* statuses, std::int32_t)
{
    // The internal form of a page size has five parts: whether scaling is off, the policy, whether
    // the device page is the scaled page, the requested size and the medium.
    featureValueSet(values, kFeaturePageSize, valueOf("[true 0 false [612 792] [612 792]]"));
    featureValueSet(values, kFeatureHWResolution, valueOf("[300 300]"));
    featureValueSet(values, kFeatureInputAttributes,
                    valueOf("[null [1 null [612 792] null null null] [2 null [612 1008] null null null] "
                            "[3 (Glossy) [595 842] null null true]]"));
    featureValueSet(values, kFeatureNumCopies, NullObject);
    featureValueSet(values, kFeatureDuplex, makeBoolean(false));
    // Only these two features get a status here; getpdpparams later reports them as the pairs 3 0
    // and 1 8, status first and feature index second.
    statuses->words[kFeaturePageSize] = 3;
    statuses->words[kFeatureDuplex] = 1;
}

// Reports a tray's medium by returning 1 and filling in the entry; an unknown tray gives 0 and
// leaves the entry untouched.
int fakeTray(OutputDevice*, TrayEntry* entry)
{
    // These sizes repeat the ones in the tray list of fakeParams. The tray check compares a listed
    // size with the one reported here, so the two must be changed together.
    static const float Sizes[3][2] = {{612, 792}, {612, 1008}, {595, 842}};
    if (entry->tray < 1 || entry->tray > 3)
        return 0;
    entry->pageWidth = Sizes[entry->tray - 1][0];
    entry->pageHeight = Sizes[entry->tray - 1][1];
    return 1;
}

// Refusals go back through the fail callback and not through a return value; list is only passed
// on to it.
void fakeVerify(OutputDevice*, FeatureValues* values, std::int32_t, void (*fail)(void*, std::int32_t), void* list)
{
    // The test for a negative index comes first because -1 is no feature to look up. A feature is
    // refused only while its value is above zero, so Duplex false passes even when Duplex is the
    // refused feature.
    if (fake.refuse >= 0 && featureValueGet(values, fake.refuse) > 0)
        fail(list, fake.refuse);
}

// Walks a list of feature indices that ends at the first negative one. The return value is the
// index of the feature refused, or -1 when the list is accepted; Jog is accepted with its value
// replaced by 2.
std::int32_t fakeConfirm(OutputDevice*, FeatureValues*, FeatureValues* result, const std::int32_t* indices)
{
    for (; *indices >= 0; ++indices) {
        if (*indices == kFeatureStaple)
            return kFeatureStaple;
        if (*indices == kFeatureJog)
            result->words[kFeatureJog] = 2;
    }
    return -1;
}

const OutputDeviceProcs FakeProcs{fakeCreate, nullptr, fakeParams, fakeTray, fakeVerify, fakeConfirm};
OutputDevice FakeOutput{3, FakeTrays, 1, FakeBins, "fake", &FakeProcs};
// A device with nothing but a create callback, no trays and no bins. Requests that name no output
// device are expected to find the trays of the fake one, not this.
const OutputDeviceProcs BareProcs{fakeCreate, nullptr, nullptr, nullptr, nullptr, nullptr};
OutputDevice BareOutput{0, nullptr, 0, nullptr, "bare", &BareProcs};

// Offers two ways in: roundTrip converts one value without running an operator, and pd runs
// program text with $pgdevicedict on the dictionary stack.
class PageDeviceFeaturesTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        // The log is global and keeps its counts, refused feature and raise flag from one test to
        // the next unless it is replaced here.
        fake = FakeLog{};
        outputDeviceRegister(&BareOutput);
        outputDeviceRegister(&FakeOutput);
        // The operators used through pd live in this dictionary, so a missing one stops the test
        // here with a plain message.
        ASSERT_EQ(run("1183615869 internaldict /$pgdevicedict get /newdevice known"), ok("true"));
    }

    void TearDown() override
    {
        // Takes the test's page device out of the graphics state before the base fixture takes
        // down what that device depends on.
        gsSetDevice(nullDevice);
        GraphicsTest::TearDown();
    }

    // The value of a feature after conversion, pushed back; or the error.
    static std::string roundTrip(std::int32_t index, const char* text)
    {
        PSObject o = valueOf(text);
        FeatureValues* v = featureValuesCreate();
        std::string out;
        ErrorFrame frame;
        // The protected call returns true when something inside it raised. Conversion and push are
        // both inside, so an error from either one becomes the result text.
        if (frame.protect([&] {
                featureValueSet(v, index, o);
                // Leaves the pushed value alone on the stack, since stackText prints whatever is
                // there.
                stackClear(operandStack);
                featureValuePush(index, featureValueGet(v, index));
                out = PSHarness::stackText();
            })) {
            PSObject name;
            codeToErrorName(frame.code(), &name);
            out = "error " + PSHarness::textOf(name);
        }
        // Placed after the protected call so that the array is freed whether the conversion
        // succeeded or raised.
        featureValuesFree(v);
        stackClear(operandStack);
        return out;
    }

    // Runs the text between begin and end. A request opened by begindevice outlives the call, so
    // several calls can build on it until canceldevice.
    static GraphicsRun pd(const char* text)
    {
        std::string t = std::string("1183615869 internaldict /$pgdevicedict get begin ") + text + " end";
        GraphicsRun r = run(t.c_str());
        // An error skips the closing end and leaves $pgdevicedict open. It is popped only if it is
        // still the current dictionary, so that an error raised outside it does not pop another
        // one.
        if (!r.error.empty())
            run("1183615869 internaldict /$pgdevicedict get currentdict eq { end } if");
        return r;
    }
};

TEST_F(PageDeviceFeaturesTest, EachKindConvertsChecksAndPushesItsValue)
{
    // Pairs of rows mark the limits: Orientation takes 3 but not 4, Staple 4 but not 5. A value
    // may come back in another form than it went in: weight 75 as the real 75.0, a string device
    // name as a name, a page device name as a string. For a page size the device page comes back:
    // Legal scaled onto Letter is 612 * 792 / 1008 = 480.857 wide.
    struct Case {
        std::int32_t index;
        const char* value;
        const char* pushed;
    } cases[] = {
        {kFeatureOrientation, "3", "3"},
        {kFeatureOrientation, "4", "error rangecheck"},
        {kFeatureStaple, "4", "4"},
        {kFeatureStaple, "5", "error rangecheck"},
        {kFeatureNumCopies, "null", "null"},
        {kFeatureNumCopies, "-1", "error rangecheck"},
        {kFeatureNumCopies, "2.0", "error typecheck"},
        {kFeatureAdvanceDistance, "null", "error typecheck"},
        {kFeatureDuplex, "true", "true"},
        {kFeatureDuplex, "1", "error typecheck"},
        {kFeatureMediaWeight, "75", "75.0"},
        {kFeatureMediaWeight, "-1", "error rangecheck"},
        {kFeatureMediaWeight, "null", "null"},
        {kFeatureMediaType, "(Plain)", "(Plain)"},
        {kFeatureMediaType, "/Plain", "error typecheck"},
        {kFeatureHWResolution, "[300 600.5]", "[300 600.5]"},
        {kFeatureHWResolution, "[300]", "error rangecheck"},
        {kFeatureImagingBBox, "null", "null"},
        {kFeatureImagingBBox, "[0 0 612 792]", "[0 0 612 792]"},
        {kFeatureProcessColorModel, "/DeviceCMYK", "/DeviceCMYK"},
        {kFeatureProcessColorModel, "(DeviceRGB)", "/DeviceRGB"},
        {kFeatureProcessColorModel, "/DeviceN", "error rangecheck"},
        {kFeatureProcessColorModel, "5", "error typecheck"},
        {kFeatureOutputDevice, "(fake)", "/fake"},
        {kFeaturePageDeviceName, "null", "null"},
        {kFeaturePageDeviceName, "/Letter", "(Letter)"},
        {kFeatureSeparationOrder, "[/Cyan (Black)]", "[/Cyan /Black]"},
        {kFeatureSeparationOrder, "[/Cyan 3]", "error typecheck"},
        {kFeaturePageSize, "[false 3 false [612 1008] [612 792]]", "[612 792]"},
        {kFeaturePageSize, "[false 3 true [612 1008] [612 792]]", "[480.857 792]"},
        {kFeaturePageSize, "[false 3 false [612 0] [612 792]]", "error rangecheck"},
        {kFeaturePageSize, "[612 792]", "error rangecheck"},
        {kFeatureStapleDetails, "5", "error typecheck"},
        {kFeatureReserve, "0", "error undefined"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(roundTrip(c.index, c.value), c.pushed) << c.index << " " << c.value;
}

TEST_F(PageDeviceFeaturesTest, PageFitOrientsTheMediumCentresSmallPagesAndScalesLargeOnes)
{
    // The wanted fit lists the device page, the requested page, scale, offsets, policy and the
    // scaled flag. In the first row the 842 x 595 medium is turned to 595 x 842, and 500 x 700 is
    // centred with offsets (595 - 500) / 2 = 47.5 and (842 - 700) / 2 = 71. In the second the
    // scale is 792 / 1008, which makes the page 480.857 wide and leaves (612 - 480.857) / 2 =
    // 65.571 on either side.
    struct Case {
        bool noScale;
        std::int32_t policy;
        bool useScaled;
        float w, h, m1, m2;
        PageFit want;
    } cases[] = {
        // A smaller page is centred at scale 1 on the medium turned like it.
        {false, 3, false, 500, 700, 842, 595, {595, 842, 500, 700, 1, 47.5f, 71, 3, 0}},
        // Legal on Letter: scaled to fit, centred across.
        {false, 3, false, 612, 1008, 612, 792, {612, 792, 612, 1008, 792.0f / 1008, 65.571f, 0, 3, 0}},
        // ... or the device page is the scaled request.
        {false, 3, true, 612, 1008, 612, 792, {480.857f, 792, 612, 1008, 792.0f / 1008, 0, 0, 3, 1}},
        // No scaling asked for, or policies 5 and 6.
        {true, 3, false, 612, 1008, 612, 792, {612, 792, 612, 1008, 1, 0, 0, 3, 0}},
        {false, 5, false, 612, 1008, 612, 792, {612, 792, 612, 1008, 1, 0, 0, 5, 0}},
        // Landscape request: the medium's long side goes across.
        {false, 3, false, 792, 612, 612, 792, {792, 612, 792, 612, 1, 0, 0, 3, 0}},
    };
    for (const Case& c : cases) {
        PageFit f{};
        pageFitCompute(c.noScale, c.policy, c.useScaled, c.w, c.h, c.m1, c.m2, &f);
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        // The wanted sizes and offsets are written with three decimals, hence the loose tolerance;
        // the scale is given as a quotient and can be held closer.
        EXPECT_NEAR(f.width, c.want.width, 0.01);
        EXPECT_NEAR(f.height, c.want.height, 0.01);
        EXPECT_NEAR(f.scale, c.want.scale, 1e-5);
        EXPECT_NEAR(f.offsetX, c.want.offsetX, 0.01);
        EXPECT_NEAR(f.offsetY, c.want.offsetY, 0.01);
        EXPECT_EQ(f.policy, c.want.policy);
        EXPECT_EQ(f.useScaled, c.want.useScaled);
    }
    // A page that fits cannot ask for the scaled size.
    ErrorFrame frame;
    PageFit f{};
    // 500 x 700 fits on 595 x 842 without scaling, so there is no scaled size to use for the
    // device page.
    EXPECT_TRUE(frame.protect([&] { pageFitCompute(false, 3, true, 500, 700, 595, 842, &f); }));
    PSObject name;
    codeToErrorName(frame.code(), &name);
    EXPECT_EQ(PSHarness::textOf(name), "rangecheck");
}

TEST_F(PageDeviceFeaturesTest, SidesNoPageCanBeLaidOutWithAreRangecheckBeforeAnyArithmetic)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The first two numbers are the page, the last two the medium. Some rows would pass a test of
    // the ratio alone: -612 and -792 against each other look like a normal shape, and two
    // infinities compare equal. Every side therefore has to be checked by itself.
    const float sides[][4] = {
        {0, 792, 612, 792},   {612, 792, 0, 792},  {-612, -792, 612, 792}, {nan, 792, 612, 792},
        {612, 792, nan, nan}, {inf, inf, 612, 792}, {612, 792, inf, 792},  {1e9f, 1e9f, 612, 792},
        {612, 792, 1e38f, 1e38f}, {kPageSideMost * 2, 792, 612, 792},
    };
    for (const auto& s : sides) {
        SCOPED_TRACE(std::to_string(s[0]) + " " + std::to_string(s[1]) + " on " + std::to_string(s[2]) + " " +
                     std::to_string(s[3]));
        ErrorFrame frame;
        PageFit f{};
        ASSERT_TRUE(frame.protect([&] { pageFitCompute(false, 3, false, s[0], s[1], s[2], s[3], &f); }));
        PSObject name;
        codeToErrorName(frame.code(), &name);
        EXPECT_EQ(PSHarness::textOf(name), "rangecheck");
    }
    // The largest side there is still fits.
    PageFit f{};
    // The limit itself is allowed. With page and medium equal, the scale must come out as exactly
    // 1, without rounding.
    pageFitCompute(false, 3, false, kPageSideMost, kPageSideMost, kPageSideMost, kPageSideMost, &f);
    EXPECT_EQ(f.scale, 1);
    for (const char* pair : {"[0 0]", "[-600 -600]", "[600 0]", "[1e38 1e38]", "[600 1e6]"})
        EXPECT_EQ(roundTrip(kFeatureHWResolution, pair), "error rangecheck") << pair;
    // 100000 is still accepted where 1e6 was refused just above, and the two sides need not be
    // equal.
    EXPECT_EQ(roundTrip(kFeatureHWResolution, "[100000 72]"), "[100000 72]");
}

TEST_F(PageDeviceFeaturesTest, APairKeepsItsDeviceSideWhileTheSameValueIsSetAgain)
{
    FeatureValues* v = featureValuesCreate();
    // Conversion looks up the old value of a feature in the array named here. Without it there
    // would be nothing to compare the second [600 600] with.
    featureConvertContextSet(FeatureConvertContext{v, nullptr, kValueUnset});
    featureValueSet(v, kFeatureHWResolution, valueOf("[600 600]"));
    auto* first = featureRecord<NumberPair>(featureValueGet(v, kFeatureHWResolution));
    first->c = 601; // what a device put there
    // Setting the value again may replace the record, so the test fetches it afresh from here on
    // and does not use first again.
    featureValueSet(v, kFeatureHWResolution, valueOf("[600 600]"));
    EXPECT_EQ(featureRecord<NumberPair>(featureValueGet(v, kFeatureHWResolution))->c, 601);
    // A different value drops what the device stored: the third number follows the new first one
    // and becomes 300.
    featureValueSet(v, kFeatureHWResolution, valueOf("[300 300]"));
    EXPECT_EQ(featureRecord<NumberPair>(featureValueGet(v, kFeatureHWResolution))->c, 300);
    // PageOffset always starts afresh.
    featureValueSet(v, kFeaturePageOffset, valueOf("[10 10]"));
    featureRecord<NumberPair>(featureValueGet(v, kFeaturePageOffset))->c = 11;
    featureValueSet(v, kFeaturePageOffset, valueOf("[10 10]"));
    EXPECT_EQ(featureRecord<NumberPair>(featureValueGet(v, kFeaturePageOffset))->c, 10);
    // The context holds a pointer to v and is global, so it has to be cleared before v is freed.
    featureConvertContextSet(FeatureConvertContext{});
    featureValuesFree(v);
}

TEST_F(PageDeviceFeaturesTest, InputSlotTakesTheCurrentSlotOrTheFirstTray)
{
    // 20000 takes the current slot, or the first tray when there is none, and records it as
    // current; with neither it stays unset. 10000 leaves the value unset and the current slot
    // alone. A plain number such as 3 is stored and becomes the current slot.
    struct Case {
        std::int32_t current;
        std::int32_t firstTray;
        const char* value;
        std::int32_t word;
        std::int32_t currentAfter;
    } cases[] = {
        {kValueUnset, kValueUnset, "20000", kValueUnset, kValueUnset}, // nothing to take
        {kValueUnset, 4, "20000", 4, 4},
        {2, 4, "20000", 2, 2},
        {2, 4, "10000", kValueUnset, 2},
        {2, 4, "3", 3, 3},
    };
    for (const Case& c : cases) {
        FeatureValues* v = featureValuesCreate();
        // A copy, because the conversion writes the chosen slot back through the pointer in the
        // context.
        std::int32_t current = c.current;
        featureConvertContextSet(FeatureConvertContext{v, &current, c.firstTray});
        featureValueSet(v, kFeatureInSlot, valueOf(c.value));
        EXPECT_EQ(featureValueGet(v, kFeatureInSlot), c.word) << c.value;
        EXPECT_EQ(current, c.currentAfter) << c.value;
        featureValuesFree(v);
    }
    // The context still points at the last row's freed array and at a local variable, so it must
    // be cleared before anything else converts a value.
    featureConvertContextSet(FeatureConvertContext{});
}

TEST_F(PageDeviceFeaturesTest, NameListsAreSharedByUseCount)
{
    FeatureValues* a = featureValuesCreate();
    featureValueSet(a, kFeatureSeparationColorNames, valueOf("[/Spot1 /Spot2]"));
    std::int32_t word = featureValueGet(a, kFeatureSeparationColorNames);
    std::int32_t copy = kValueUnset;
    // Copying a name list hands back the same word and adds a use, where a tray list would be
    // duplicated.
    featureTypeOf(kFeatureSeparationColorNames)->copy(kFeatureSeparationColorNames, word, &copy);
    EXPECT_EQ(copy, word);
    featureValuesFree(a);
    // The other array's use keeps the list.
    stackClear(operandStack);
    featureValuePush(kFeatureSeparationColorNames, copy);
    EXPECT_EQ(PSHarness::stackText(), "[/Spot1 /Spot2]");
    // This was the last use, so the list itself goes here; the heap check afterwards covers both
    // releases.
    featureValueFree(kFeatureSeparationColorNames, copy);
    const char* why = nullptr;
    EXPECT_TRUE(heapCheck(&why)) << why;
}

TEST_F(PageDeviceFeaturesTest, TrayListsRoundTripAndCopyDeeply)
{
    EXPECT_EQ(roundTrip(kFeatureInputAttributes, "null"), "null");
    // The first element is the priority list. The entries after it start with a tray number and
    // may stop there, or go on with media type, page size, colour, weight, insert sheet and match
    // all.
    PSObject o = valueOf("[[2 1] [1] [2 (Plain) [612 1008] null 80 false true]]");
    FeatureValues* v = featureValuesCreate();
    featureValueSet(v, kFeatureInputAttributes, o);
    std::int32_t word = featureValueGet(v, kFeatureInputAttributes);
    std::int32_t copy = kValueUnset;
    trayListCopy(kFeatureInputAttributes, word, &copy);
    // The original is freed before the copy is pushed, and the copy before the dictionary is read.
    // A string or list shared between any of them would show up in the values below.
    featureValuesFree(v);
    stackClear(operandStack);
    trayListPush(kFeatureInputAttributes, copy);
    trayListFree(kFeatureInputAttributes, copy);
    PSObject attributes;
    opStackPop(&attributes);
    // Stored under a name so that the following program can look it up.
    dictPut(valueOf("userdict"), literal("t"), attributes);
    // The dictionary is keyed by tray number: tray 1, listed by number alone, has null, while tray
    // 2 has a dictionary. The weight 80 comes back as a real.
    EXPECT_EQ(run("t dup /Priority get exch dup 1 get exch 2 get dup /MediaType get exch dup /PageSize get "
                  "exch dup /MediaColor get exch dup /MediaWeight get exch dup /InsertSheet get exch /MatchAll get"),
              ok("[2 1] null (Plain) [612 1008] null 80.0 false true"))
        << "after copy and free of the original";
    // One row is no error: the three-element entry is the right form for an output bin and yields
    // a dictionary. The same entry is refused for an input tray, and the bare [1] that an input
    // tray may use is refused for a bin.
    struct Bad {
        std::int32_t index;
        const char* value;
        const char* error;
    } bad[] = {
        {kFeatureInputAttributes, "[null]", "error rangecheck"},                 // no tray
        {kFeatureInputAttributes, "[null [1 (x) true]]", "error rangecheck"},    // an output bin's form
        {kFeatureOutputAttributes, "[null [1]]", "error rangecheck"},
        {kFeatureOutputAttributes, "[null [1 (x) true]]", "-dict-"},
        {kFeatureInputAttributes, "[null [1 (x) [1 2] null null]]", "error rangecheck"},
        {kFeatureInputAttributes, "[null [-1]]", "error rangecheck"},
        {kFeatureInputAttributes, "[[(a)] [1]]", "error typecheck"},
        {kFeatureOutputAttributes, "null", "error typecheck"},
        {kFeatureInputAttributes, "[null [1 (x) [612] null null true]]", "error rangecheck"},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(roundTrip(b.index, b.value), b.error) << b.value;
    const char* why = nullptr;
    EXPECT_TRUE(heapCheck(&why)) << why;
}

TEST_F(PageDeviceFeaturesTest, TrayCheckAgainstTheDevicesTrays)
{
    const std::int32_t trays[] = {1, 2, 3};
    // The lambda only adapts fakeTray to the callback's signature. numbersOnly below has the same
    // trays but no callback, so sizes cannot be looked up.
    TrayDescription withTrays{3, trays, [](void*, TrayEntry* e) { return fakeTray(nullptr, e); }, nullptr};
    TrayDescription noTrays{0, nullptr, nullptr, nullptr};
    TrayDescription numbersOnly{3, trays, nullptr, nullptr};
    // A null list passes only for a device without trays. A list may leave trays out, as [1] [3]
    // does, but may not name one the device lacks. A page size in the list must equal the tray's
    // own, and fails when there is no callback to ask.
    struct Case {
        const char* value;
        const TrayDescription* trays;
        bool passes;
    } cases[] = {
        {"null", &noTrays, true},
        {"null", &withTrays, false},
        {"[null [1]]", &noTrays, false},
        {"[null [1] [3]]", &numbersOnly, true},
        {"[null [4]]", &withTrays, false},
        {"[null [2 null [612 1008] null null null]]", &withTrays, true},
        {"[null [2 null [612 792] null null null]]", &withTrays, false},
        {"[null [2 null [612 1008] null null null]]", &numbersOnly, false},
    };
    for (const Case& c : cases) {
        FeatureValues* v = featureValuesCreate();
        featureValueSet(v, kFeatureInputAttributes, valueOf(c.value));
        EXPECT_EQ(trayListCheck(kFeatureInputAttributes, featureValueGet(v, kFeatureInputAttributes), *c.trays),
                  c.passes)
            << c.value;
        featureValuesFree(v);
    }
}

TEST_F(PageDeviceFeaturesTest, ImpossibleOperandsOfTheInternalOperatorsAreErrors)
{
    // Operands of setfeature are the feature index and then the value. Index 0 is the page size,
    // which wants the five-part form here, so a bare [612 792] is a rangecheck. Setting the
    // resolution alone is not enough for newdevice.
    struct Case {
        const char* program;
        const char* error;
    } cases[] = {
        {"begindevice 9999 0 setfeature", "rangecheck"},
        {"begindevice -1 0 setfeature", "rangecheck"},
        {"begindevice 12 5 setfeature", "typecheck"},
        {"begindevice 59 0 setfeature", "undefined"},
        {"(nosuch) setoutputdevice", "undefined"},
        {"begindevice [] confirmfeatures", "rangecheck"},
        {"begindevice (x) confirmfeatures", "typecheck"},
        {"begindevice [9999] confirmfeatures", "rangecheck"},
        {"begindevice 0 [612 792] setfeature", "rangecheck"},
        {"begindevice 30 [null [1 2 3 4 5]] setfeature", "rangecheck"},
        {"begindevice true newdevice", "configurationerror"},
        {"begindevice 16 [300 300] setfeature true newdevice", "configurationerror"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pd(c.program).error, c.error) << c.program;
    // The rows leave a request open, since their errors come after begindevice; this drops the
    // last one.
    pd("canceldevice");
}

TEST_F(PageDeviceFeaturesTest, VerifyConfirmAndParametersComeFromTheOutputDevice)
{
    EXPECT_EQ(pd("(fake) setoutputdevice begindevice 8 true setfeature false verifyfeatures"), ok("true"));
    // The request from the line above is still open with Duplex true, so the next verifyfeatures
    // meets a refusal without setting anything again.
    fake.refuse = kFeatureDuplex;
    EXPECT_EQ(pd("false verifyfeatures"), ok("[8] false"));
    // An unknown device and trays the device lacks fail too.
    EXPECT_EQ(pd("25 (other) setfeature 30 [null [7]] setfeature false verifyfeatures"), ok("[25 30 8] false"));
    // Index 6 is Jog, which fakeConfirm answers with 2, so the value and its index come back above
    // a mark. Index 11 is Staple, which it refuses, so only that index and false come back.
    EXPECT_EQ(pd("[6 4] confirmfeatures"), ok("-mark- 2 6 true"));
    EXPECT_EQ(pd("[4 11] confirmfeatures"), ok("11 false"));
    pd("canceldevice");
    // Mode 5 is read as mode 0; statuses then values.
    GraphicsRun five = pd("5 getpdpparams");
    EXPECT_EQ(five, pd("0 getpdpparams"));
    // Two marked groups are on the stack, values above statuses. cleartomark drops the values, the
    // rest is gathered into an array, and exch pop removes the remaining mark.
    EXPECT_EQ(pd("0 getpdpparams cleartomark counttomark array astore exch pop"),
              ok("[3 0 1 8]"));
    // true asks for the input trays and false for the output bins.
    EXPECT_EQ(pd("true slotnumbers false slotnumbers"), ok("[1 2 3] [0]"));
    EXPECT_EQ(pd("newfeatureindex newfeatureindex"), ok("60 61"));
    EXPECT_EQ(pd("pgdevdebug"), ok("0"));
}

TEST_F(PageDeviceFeaturesTest, SetpagedeviceMakesTheDeviceForTheMediumOfATray)
{
    ASSERT_EQ(run("<< /PageSize [612 792] >> setpagedevice"), ok(""));
    EXPECT_EQ(fake.created, 1);
    EXPECT_EQ(fake.width, 2550);
    EXPECT_EQ(fake.height, 3300);
    EXPECT_EQ(fake.inSlot, 1);
    EXPECT_EQ(run("currentpagedevice dup /PageSize get exch /HWResolution get"), ok("[612 792] [300 300]"));
    // Device space has its origin at the middle of the page, so the offsets 0 and 3300 from
    // fakeCreate become 0 - 2550 / 2 = -1275 and 3300 - 3300 / 2 = 1650.
    EXPECT_EQ(run("matrix defaultmatrix"), ok("[4.16667 0.0 0.0 -4.16667 -1275.0 1650.0]"));
    // Legal is in tray 2; a later request keeps what the first set.
    ASSERT_EQ(run("<< /PageSize [612 1008] /Duplex true >> setpagedevice"), ok(""));
    EXPECT_EQ(fake.inSlot, 2);
    EXPECT_EQ(fake.height, 4200);
    // With Duplex on, the sides alternate: page 0 is a first side, the page after one showpage is
    // not, and the one after two is again.
    EXPECT_EQ(run("currentpagedevice /Duplex get statusdict /firstside get exec showpage "
                  "statusdict /firstside get exec showpage statusdict /firstside get exec"),
              ok("true true false true"));
    // The glossy A4 tray wants its media type.
    EXPECT_EQ(run("<< /PageSize [595 842] >> setpagedevice").error, "configurationerror");
    // The error names the key and value that could not be met, so a program can tell which part of
    // its request failed.
    EXPECT_EQ(run("$error /errorinfo get"), ok("[/PageSize [595 842]]"));
    ASSERT_EQ(run("<< /PageSize [595 842] /MediaType (Glossy) >> setpagedevice"), ok(""));
    EXPECT_EQ(fake.inSlot, 3);
}

// A device a gstate object keeps after the graphics state went back to an
// older one keeps its values: the next request (begindevice) and the
// context's end free only what is being built, and the device's values go
// once, with the device, when the gstate object goes.
TEST_F(PageDeviceFeaturesTest, ADeviceKeptInAGstateObjectKeepsItsValuesUntilItGoes)
{
    ASSERT_EQ(run("<< /PageSize [612 792] >> setpagedevice"), ok(""));
    // g2 is made after the save, while the Legal device is current. grestore then returns to the
    // Letter device and leaves g2 as the holder of the Legal one.
    ASSERT_EQ(run("/s save def gsave << /PageSize [612 1008] >> setpagedevice /g2 gstate def grestore"), ok(""));
    EXPECT_EQ(run("currentpagedevice /PageSize get"), ok("[612 792]"));
    // Starts a new request while g2 still holds the older device; freeing too much here would
    // spoil the values read through g2 next.
    ASSERT_EQ(run("<< /PageSize [612 792] >> setpagedevice"), ok(""));
    EXPECT_EQ(run("g2 setgstate currentpagedevice /PageSize get"), ok("[612 1008]"));
    // restore undoes the definition of g2, which came after the save, and so releases the device
    // it held.
    ASSERT_EQ(run("<< /PageSize [612 792] >> setpagedevice s restore"), ok(""));
    ASSERT_EQ(run("<< /PageSize [612 1008] >> setpagedevice currentpagedevice /PageSize get"), ok("[612 1008]"));
    // 1008 * 300 / 72 = 4200, so the last request really reached fakeCreate with the Legal medium.
    EXPECT_EQ(fake.height, 4200);
}

TEST_F(PageDeviceFeaturesTest, PoliciesScaleAPageNoTrayHoldsOrRefuseIt)
{
    ASSERT_EQ(run("<< /PageSize [612 792] >> setpagedevice"), ok(""));
    // Policy 0 (the default for PageSize): configurationerror; nothing
    // changes.
    EXPECT_EQ(run("<< /PageSize [612 2000] >> setpagedevice").error, "configurationerror");
    // The failed request must end before a device is made, so the count is still the one from the
    // first request.
    EXPECT_EQ(fake.created, 1);
    // Policy 3: the first tray's medium, the page scaled down to it.
    ASSERT_EQ(run("<< /Policies << /PageSize 3 >> /PageSize [1224 1584] >> setpagedevice"), ok(""));
    EXPECT_EQ(fake.inSlot, 1);
    // 1224 x 1584 is twice Letter, so it is scaled by 0.5 and 300 / 72 = 4.16667 becomes 2.08333.
    EXPECT_EQ(run("matrix defaultmatrix 0 get"), ok("2.08333"));
    // A feature the device refuses is left out under policy 1 and refused
    // under 0.
    fake.refuse = kFeatureDuplex;
    // The request succeeds although Duplex is refused; the value read back is the default false
    // from fakeParams.
    ASSERT_EQ(run("<< /Duplex true >> setpagedevice currentpagedevice /Duplex get"), ok("false"));
    EXPECT_EQ(run("<< /Duplex true /Policies << /Duplex 0 >> >> setpagedevice").error, "configurationerror");
    EXPECT_EQ(run("$error /errorinfo get"), ok("[/Duplex true]"));
}

// Policy 1 keeps the page size the device has: its tray, unscaled, or, when
// no tray holds that size either, fitted to the first tray.
TEST_F(PageDeviceFeaturesTest, PageSizePolicyOneKeepsTheSizeTheDeviceHas)
{
    struct Case {
        const char* before;   // the request before, or none (a first request)
        const char* size;     // the page size then kept
        std::int32_t slot;
        const char* scale;    // of the default matrix
    };
    // The first row has to stay first, because it needs an interpreter that has had no page device
    // yet; its size is the default from fakeParams. The last row keeps a size no tray holds, so it
    // is fitted to tray 1 again at half scale.
    const Case cases[] = {
        {nullptr, "[612 792]", 1, "4.16667"},
        {"<< /PageSize [612 1008] >>", "[612 1008]", 2, "4.16667"},
        {"<< /Policies << /PageSize 3 >> /PageSize [1224 1584] >>", "[1224 1584]", 1, "2.08333"},
    };
    for (const Case& c : cases) {
        if (c.before) {
            ASSERT_EQ(run((std::string(c.before) + " setpagedevice").c_str()), ok("")) << c.before;
        }
        // Cleared so that the slot checked below must come from this request and not from the one
        // before.
        fake.inSlot = -3;
        ASSERT_EQ(run("<< /Policies << /PageSize 1 >> /PageSize [612 2000] >> setpagedevice"), ok(""))
            << (c.before ? c.before : "first");
        EXPECT_EQ(run("currentpagedevice /PageSize get"), ok(c.size)) << c.size;
        EXPECT_EQ(fake.inSlot, c.slot) << c.size;
        EXPECT_EQ(run("matrix defaultmatrix 0 get"), ok(c.scale)) << c.size;
    }
}

// Each page asks the page device it is output on for its manual feed and
// the feed's time-out; a device that has neither answers nothing.
TEST_F(PageDeviceFeaturesTest, ThePageHookAnswersTheManualFeedAndItsTimeout)
{
    struct Case {
        const char* request;
        std::int32_t answer, hasResult, hasCount, count;
    };
    // Requests build on each other: the third sets only ManualFeed and still reports the time-out
    // of 30 from the second. The answer is the feed's value, while hasResult and hasCount tell
    // whether the features are set at all, so a time-out of 0 differs from none.
    const Case cases[] = {
        {"<< /PageSize [612 792] >>", 0, 0, 0, 0},
        {"<< /ManualFeed true /ManualFeedTimeout 30 >>", 1, 1, 1, 30},
        {"<< /ManualFeed false >>", 0, 1, 1, 30},
        {"<< /ManualFeedTimeout 0 >>", 0, 1, 1, 0},
    };
    std::int32_t page = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(run((std::string(c.request) + " setpagedevice").c_str()), ok("")) << c.request;
        // Preset to -1 so that an output the hook fails to write is noticed.
        std::int32_t hasResult = -1, hasCount = -1, count = -1, number = -1;
        std::int32_t answer = pageDevicePageHook(gsDevice(), &hasResult, &hasCount, &count, &number);
        EXPECT_EQ(answer, c.answer) << c.request;
        EXPECT_EQ(hasResult, c.hasResult) << c.request;
        EXPECT_EQ(hasCount, c.hasCount) << c.request;
        EXPECT_EQ(count, c.count) << c.request;
        EXPECT_EQ(number, page) << "a new device numbers its pages from 0";
        EXPECT_EQ(run("count"), ok("0")) << "the hook leaves the stack as it was";
    }
    // Pages of one device are numbered on; a device setpagedevice did not
    // make gets no answer and no number.
    std::int32_t a, b, c, d;
    // The loop already asked this device once and got 0, so the next two calls give 1 and 2.
    // Asking is what moves the number on.
    pageDevicePageHook(gsDevice(), &a, &b, &c, &d);
    EXPECT_EQ(d, 1);
    pageDevicePageHook(gsDevice(), &a, &b, &c, &d);
    EXPECT_EQ(d, 2);
    run("nulldevice");
    EXPECT_EQ(pageDevicePageHook(gsDevice(), &a, &b, &c, &d), 0);
    // The call before left 2 in d, so a sum of 0 shows that the outputs are reset even when there
    // is no answer.
    EXPECT_EQ(a + b + c + d, 0);
}

// The page-device state belongs to the context: another context has no
// page device, slot or page count of the first's.
TEST_F(PageDeviceFeaturesTest, EachContextHasItsOwnPageDeviceState)
{
    ASSERT_EQ(run("<< /PageSize [612 1008] /Duplex true >> setpagedevice showpage"), ok(""));
    // Kept in order to come back to this context after the second one has been used.
    void* first = contextDataCurrent();
    ASSERT_NE(first, nullptr);
    // One showpage has gone out in duplex, so the next page is the back of the sheet.
    EXPECT_EQ(run("statusdict /firstside get exec"), ok("false"));
    EXPECT_EQ(pageDeviceState().inputSlot, 2);

    // Creating the block also makes it current: the state read next is already the new context's
    // empty one.
    void* second = contextDataBlockCreate();
    EXPECT_EQ(pageDeviceState().current, nullptr);
    EXPECT_EQ(pageDeviceState().inputSlot, kValueUnset);
    EXPECT_EQ(run("statusdict /firstside get exec"), ok("true"));
    ASSERT_EQ(run("<< /PageSize [612 792] >> setpagedevice"), ok(""));
    EXPECT_EQ(pageDeviceState().inputSlot, 1);
    PgDeviceRecord* secondsDevice = pageDeviceState().current;

    contextDataBlockSelect(first);
    EXPECT_EQ(pageDeviceState().inputSlot, 2);
    EXPECT_NE(pageDeviceState().current, secondsDevice);
    EXPECT_EQ(run("statusdict /firstside get exec"), ok("false"));
    contextDataBlockSelect(second);
    EXPECT_EQ(pageDeviceState().current, secondsDevice);
    // The fixture was set up in the first context, so that one has to be current again before
    // TearDown runs.
    contextDataBlockSelect(first);
}

TEST_F(PageDeviceFeaturesTest, PagesGoToTheDeviceWithTheirCopiesAndProcedures)
{
    ASSERT_EQ(run("<< /PageSize [612 792] /NumCopies 3 >> setpagedevice"), ok(""));
    EXPECT_EQ(run("showpage"), ok(""));
    EXPECT_EQ(fake.emits, 1);
    EXPECT_EQ(fake.lastCopies, 3);
    // Install doubles the scale, so the default matrix becomes 2 * 4.16667 = 8.33333. BeginPage
    // stores the page number it is given in bp.
    ASSERT_EQ(run("<< /NumCopies null /BeginPage { /bp exch def } /Install { 2 2 scale } >> setpagedevice"), ok(""));
    // bp is 0 before any page of the new device and 1 at the end, although two pages went out: the
    // copypage is not counted in it.
    EXPECT_EQ(run("bp matrix defaultmatrix 0 get copypage showpage bp"), ok("0 8.33333 1"));
    EXPECT_EQ(fake.emits, 3);
    // With NumCopies null the device gets a single copy; the 3 from the earlier request must not
    // linger.
    EXPECT_EQ(fake.lastCopies, 1);
    // Not a dictionary; the device creation failing.
    EXPECT_EQ(run("5 setpagedevice").error, "typecheck");
    // An error raised while the device is made keeps its own name and does not turn into
    // configurationerror.
    fake.createRaises = true;
    EXPECT_EQ(run("<< /PageSize [612 1008] >> setpagedevice").error, "rangecheck");
}

TEST_F(PageDeviceFeaturesTest, ReportPageInfoMarksOutputPageWhileTheDeviceIsMade)
{
    ASSERT_EQ(run("1183615869 internaldict /reportpageinfo get true exch exec "
                  "<< /PageSize [612 792] >> setpagedevice"),
              ok(""));
    // Only the bit with value 2 is tested, since the feature word may carry other bits too.
    EXPECT_EQ(fake.outputPage & 2, 2);
    EXPECT_EQ(run("currentpagedevice /OutputPage known"), ok("false"));
    // Switches the report off again so that the setting does not stay on after the test.
    run("1183615869 internaldict /reportpageinfo get false exch exec");
}

TEST_F(PageDeviceFeaturesTest, ErrordeviceRaisesConfigurationErrorWhenUsed)
{
    // The error device is put in place anew for each use, so one failing operator does not affect
    // the next.
    for (const char* use : {"showpage", "0 0 10 10 rectfill", "copypage"}) {
        std::string program = std::string("1183615869 internaldict /errordevice get exec ") + use;
        EXPECT_EQ(run(program.c_str()).error, "configurationerror") << use;
        run("initgraphics");
    }
}

} // namespace
} // namespace pageDeviceFeaturesTest
