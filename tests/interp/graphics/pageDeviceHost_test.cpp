// Page-device values as the host receives them: key chains built from the
// values, the dictionary-valued features, the host's verdicts, the
// separation check and the values kept once the host accepted them.
#include <cstring>
#include <string>
#include <vector>

#include "pageDeviceFixture.h"

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/top/operatorSupport.h"
#include "interp/graphics/pageDeviceHost.h"
#include "interp/graphics/pageDeviceValues.h"

namespace pageDeviceHostTest {
namespace {

// A chain as text: name:type=value, arrays and dictionaries in brackets.
std::string chainText(const HostKeyRecord* chain)
{
    std::string s;
    // Walks the chain record by record and calls itself for nested chains, so one string shows the
    // structure, order and values at once.
    for (const HostKeyRecord* r = chain; r; r = keyRecordNext(r)) {
        if (!s.empty())
            s += ' ';
        // Array elements come without a name and print as bare values, which is why a box reads
        // ImagingBBox:[0 0 612 792].
        if (r->head.name)
            s += std::string(r->head.name) + ":";
        char buffer[64];
        switch (r->head.kind) {
        case kHostKeyBoolean: s += r->head.value.integer ? "true" : "false"; break;
        case kHostKeyInteger: s += std::to_string(r->head.value.integer); break;
        case kHostKeyReal:
            std::snprintf(buffer, sizeof buffer, "%g", double(r->head.value.real));
            s += buffer;
            break;
        case kHostKeyString: s += r->head.value.text ? "(" + std::string(r->head.value.text) + ")" : "null"; break;
        case kHostKeyPair: {
            float p[2];
            keyRecordPair(r, p);
            std::snprintf(buffer, sizeof buffer, "<%g %g>", double(p[0]), double(p[1]));
            s += buffer;
            break;
        }
        case kHostKeyArray: s += "[" + chainText(keyRecordChain(r)) + "]"; break;
        // An empty nested chain yields an empty string, so a dictionary with no entries prints as
        // {}.
        case kHostKeyDictionary: s += "{" + chainText(keyRecordChain(r)) + "}"; break;
        }
    }
    return s;
}

class PageDeviceHostTest : public PageDeviceValuesTest {
protected:
    // Builds the chain, turns it into text and frees it before returning, so a test compares plain
    // strings and has no chain to release. Null indices cover all the values that are set;
    // otherwise the list of feature indices must end in -1.
    std::string chainOf(const std::int32_t* indices = nullptr)
    {
        HostKeyRecord* chain = featureChainBuild(values, indices);
        std::string s = chainText(chain);
        keyChainFree(chain, true);
        return s;
    }
};

TEST_F(PageDeviceHostTest, EachFeatureBecomesTheRecordOfItsHostType)
{
    EXPECT_EQ(chainOf(), ""); // nothing set: an empty chain
    set(kFeaturePageSize, "[false 3 false [612 1008] [612 792]]");
    set(kFeatureImagingBBox, "[0 0 612 792]");
    set(kFeatureNumCopies, "null"); // null values are not handed over
    set(kFeatureDuplex, "true");
    set(kFeatureHWResolution, "[600 300]");
    set(kFeatureMediaType, "(Plain)");
    set(kFeatureMediaWeight, "75");
    set(kFeatureSeparationOrder, "[/Cyan /Black]");
    set(kFeatureInputAttributes, "[[2] [1] [2 (Plain) [612 1008] null 80 false true]]");
    set(kFeatureStapleDetails, "<< /Type 1 >>");
    // The records follow the builder's own order, not the order of the set calls: Duplex precedes
    // HWResolution either way, and StapleDetails, set last, comes before it. PageSize hands over
    // the last pair of its value, 612 by 792, not the requested 612 by 1008. In InputAttributes
    // the leading [2] becomes Priority, the tray [1] with nothing but its number becomes 1:{}, and
    // a null inside a fuller tray is still handed over, as MediaColor:null.
    EXPECT_EQ(chainOf(),
              "PageSize:<612 792> ImagingBBox:[0 0 612 792] Duplex:true StapleDetails:{Type:1} "
              "HWResolution:<600 300> MediaType:(Plain) MediaWeight:75 "
              "InputAttributes:{1:{} 2:{PageSize:<612 1008> MediaType:(Plain) MediaColor:null MediaWeight:80 "
              "InsertSheet:false MatchAll:true} Priority:[2]} SeparationOrder:[(Cyan) (Black)]");
    // Tumble is listed but was never set, so it adds no record; -1 ends the list.
    static const std::int32_t Listed[] = {kFeatureDuplex, kFeatureMediaType, kFeatureTumble, -1};
    EXPECT_EQ(chainOf(Listed), "Duplex:true MediaType:(Plain)");
}

TEST_F(PageDeviceHostTest, DictionaryFeaturesRoundTripThroughKeyChains)
{
    // The back text holds Type and then Position as read from the rebuilt dictionary. A name does
    // not survive as a name: /left comes back as the string (left).
    struct Case {
        const char* value;
        const char* back;
    } cases[] = {
        {"<< /Type 1 /Position (top) >>", "1 (top)"},
        {"<< /Type 2.5 /Position /left >>", "2.5 (left)"},
        {"<< /Type [1 [true (x)]] /Position << /Inner 3 >> >>", "[1 [true (x)]] 3"},
    };
    for (const Case& c : cases) {
        set(kFeatureStapleDetails, c.value);
        // Leftovers from the previous case are cleared so that the object popped below is the one
        // featureValuePush left.
        stackClear(operandStack);
        featureValuePush(kFeatureStapleDetails, featureValueGet(values, kFeatureStapleDetails));
        PSObject d;
        opStackPop(&d);
        // The dictionary is stored in userdict under d so that the PostScript text run next can
        // reach it by name.
        dictPut(valueOf("userdict"), literal("d"), d);
        // A Position that is itself a dictionary is replaced by its Inner entry, which gives the
        // run a simple value to print.
        GraphicsRun r = run("d /Type get d /Position get dup type /dicttype eq { /Inner get } if");
        EXPECT_EQ(r, ok(c.back)) << c.value;
    }
    // The rejected shapes are a number, an array, a dictionary holding an operator and a
    // dictionary whose key is not a name.
    for (const char* bad : {"5", "[1]", "<< /Type /add load >>", "<< 1 2 >>"}) {
        // The text is evaluated outside the protected call, so only featureValueSet can raise the
        // error that is expected.
        PSObject o = valueOf(bad);
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { featureValueSet(values, kFeatureFoldDetails, o); })) << bad;
    }
    // A rejected value must leave the feature as it was, here still unset.
    EXPECT_EQ(featureValueGet(values, kFeatureFoldDetails), kValueUnset);
}

TEST_F(PageDeviceHostTest, ATrayListOverFifteenEntriesIsAConfigurationError)
{
    // The first element is the priority, here null; the loop then appends trays 0 to 15, sixteen
    // entries and so one over the limit.
    std::string many = "[null";
    for (int i = 0; i < 16; ++i)
        many += " [" + std::to_string(i) + "]";
    set(kFeatureInputAttributes, (many + "]").c_str());
    ErrorFrame frame;
    HostKeyRecord* chain = nullptr;
    // Storing the long list succeeds above; the error is raised only when the chain is built.
    ASSERT_TRUE(frame.protect([&] { chain = featureChainBuild(values, nullptr); }));
    PSObject name;
    codeToErrorName(frame.code(), &name);
    EXPECT_EQ(PSHarness::textOf(name), "configurationerror");
}

TEST_F(PageDeviceHostTest, SeparationOrderMustNameTheModelsColorants)
{
    // A null order leaves the feature unset, and null letters mark a case that must raise
    // configurationerror. The letters come in the model's order, not the list's: Yellow, Cyan,
    // Magenta gives CMY.
    struct Case {
        std::int32_t model;
        const char* order;
        const char* letters;
    } cases[] = {
        {3, "[/Black /Cyan /Magenta /Yellow]", "CMYK"},
        {3, nullptr, "CMYK"},
        {2, "[/Red /Green /Blue]", "RGB"},
        {4, "[/Yellow /Cyan /Magenta]", "CMY"},
        {0, "[/Gray]", "G"},
        {3, "[/Cyan /Magenta /Yellow]", nullptr},
        {2, "[/Red /Green /Black]", nullptr},
    };
    for (const Case& c : cases) {
        // Each case gets fresh values, so the one without an order cannot inherit the order of the
        // case before it.
        FeatureValues* v = featureValuesCreate();
        if (c.order)
            featureValueSet(v, kFeatureSeparationOrder, valueOf(c.order));
        RODADeviceDescription d{};
        d.colorModel = c.model;
        // Five characters hold CMYK and its terminator; the initial ? matches no expected result,
        // so an unwritten buffer shows up.
        char letters[5] = "?";
        ErrorFrame frame;
        bool raised = frame.protect([&] { separationCheck(&d, v, letters); });
        if (c.letters) {
            EXPECT_FALSE(raised) << c.order;
            EXPECT_STREQ(letters, c.letters);
        } else {
            ASSERT_TRUE(raised) << c.order;
            PSObject name;
            codeToErrorName(frame.code(), &name);
            EXPECT_EQ(PSHarness::textOf(name), "configurationerror");
        }
        featureValuesFree(v);
    }
}

// A host that accepts only the listed keys.
std::vector<std::string> accepted;
std::vector<std::int32_t> modes;
// Stands in for the host: it records the mode and flags the requests whose names are in accepted.
// The callback has no context argument, so both lists live at namespace scope and the test resets
// them before use.
int acceptListed(RODADeviceDescription*, RODAKeyValueList* requests, std::int32_t mode)
{
    modes.push_back(mode);
    for (RODAKeyValueList* r = requests; r; r = r->next)
        for (const std::string& k : accepted)
            if (k == r->name)
                r->flags = 1;
    // The return value is 0 even when keys are left out, so refusals show only in the flags.
    return 0;
}

TEST_F(PageDeviceHostTest, TheHostsVerdictsNameWhatItLeftUnhandled)
{
    set(kFeatureDuplex, "true");
    set(kFeatureMediaType, "(Plain)");
    set(kFeatureInSlot, "2");
    set(kFeatureTumble, "false");
    RODADeviceRecord device{};
    device.setPageDevice = acceptListed;
    accepted = {"Duplex"};
    modes.clear();
    std::vector<std::int32_t> failed;
    // The list travels as an untyped pointer and the callback casts it back to push each failed
    // index.
    hostVerify(&device, values,
               [](void* list, std::int32_t index) { static_cast<std::vector<std::int32_t>*>(list)->push_back(index); },
               &failed);
    // Tumble is reported before MediaType although it was set after it.
    EXPECT_EQ(failed, (std::vector<std::int32_t>{kFeatureTumble, kFeatureMediaType})); // _inSlot is never failed
    EXPECT_EQ(modes, std::vector<std::int32_t>{0});
    static const std::int32_t Listed[] = {kFeatureDuplex, kFeatureTumble, -1};
    EXPECT_EQ(hostConfirm(&device, values, Listed), kFeatureDuplex); // no confirmation callback: the first
    device.getConfirmation = [](RODADeviceDescription*, RODAKeyValueList* requests) {
        for (RODAKeyValueList* r = requests; r; r = r->next)
            r->flags = std::strcmp(r->name, "Duplex") == 0;
        return 0;
    };
    // Duplex is now confirmed, so the result moves on to the next listed feature, Tumble.
    EXPECT_EQ(hostConfirm(&device, values, Listed), kFeatureTumble);
    static const std::int32_t DuplexOnly[] = {kFeatureDuplex, -1};
    // With each listed feature confirmed, the result is -1.
    EXPECT_EQ(hostConfirm(&device, values, DuplexOnly), -1);
}

TEST_F(PageDeviceHostTest, SavedValuesKeepCopiesButNotSlotsOrProductData)
{
    set(kFeatureDuplex, "true");
    set(kFeatureInSlot, "2");
    set(kFeatureProductData, "<< /Id 1 >>");
    set(kFeatureNumCopies, "null");
    set(kFeatureInputAttributes, "[null [1 null [612 792] null null null] [2 null [612 1008] null null true]]");
    set(kFeatureSeparationColorNames, "[/Spot]");
    FeatureValues* saved = savedValuesNew();
    savedValuesCopy(values, saved);
    EXPECT_EQ(featureValueGet(saved, kFeatureDuplex), 1);
    EXPECT_EQ(featureValueGet(saved, kFeatureInSlot), kValueUnset);
    EXPECT_EQ(featureValueGet(saved, kFeatureProductData), kValueUnset);
    // A null value is not carried over; it reads as unset in the copy.
    EXPECT_EQ(featureValueGet(saved, kFeatureNumCopies), kValueUnset);
    const auto* trays = featureRecord<TrayList>(featureValueGet(saved, kFeatureInputAttributes));
    ASSERT_NE(trays, nullptr);
    // The tray list must be a record of its own, so that freeing one set of values leaves the
    // other's trays intact.
    EXPECT_NE(trays, featureRecord<TrayList>(featureValueGet(values, kFeatureInputAttributes)));
    // Entry 0 is tray 1, since the leading null is the priority and not a tray. Its null last
    // field is stored as unset, while true in tray 2 is stored as 1.
    EXPECT_EQ(trays->entries[0].matchAll, kValueUnset);
    EXPECT_EQ(trays->entries[1].matchAll, 1);
    // The name list is shared, not copied.
    EXPECT_EQ(featureValueGet(saved, kFeatureSeparationColorNames),
              featureValueGet(values, kFeatureSeparationColorNames));
    // Frees the copy and clears the caller's pointer. The original values are freed later in
    // TearDown, followed by a heap check, so the shared name list has to survive this call.
    savedValuesFree(&saved);
    EXPECT_EQ(saved, nullptr);
}

} // namespace
} // namespace pageDeviceHostTest
