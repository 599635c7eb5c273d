// The EtherTalk device parameters: the three sets as the interpreter's
// parameter registry reads and writes them, and the pending changes put
// into effect at the end of a job through the status dictionary's setters
// (which refuse in this build).
#include <cstring>
#include <string>

#include "host/interp/orvdevparam.h"
#include "host/system/usrNetwork.h"
#include "interp/params/param.h"
#include "host/interp/statusdict.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

namespace orvdevparamTest {
namespace {

// The three sets are registered as the interpreter would do it, so most tests read and write
// through the parameter registry and reach the callbacks that way. OrvEtherTalkTextsGet() shows
// the texts behind them: the shown, the pending and the current ones.
class DevParams : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        interpMemoryFresh(4 << 20);
        paramRegistryReset();
        hostParamDescriptionSourceSet(nullptr);
        // The boot parameters are global; they are copied before the address is overwritten and
        // put back in TearDown().
        saved = sysBootParams;
        // These twelve hex digits are what the sets show as EthernetAddress, in lower case and
        // with colons: 08:00:f1:a2:b3:c4.
        std::strcpy(sysBootParams.other, "0800F1A2B3C4");
        sets = OrvParameterSets();
        ASSERT_NE(sets, nullptr);
        // As the interpreter takes them at its initialisation.
        for (RODAKeyValue* entry = sets; entry; entry = entry->next)
            ASSERT_EQ(hostParamSetRegister(static_cast<RODAKeyValue*>(entry->value.pointer)), 0);
    }
    void TearDown() override
    {
        // The registry is emptied before the lists it was given are returned, the reverse of the
        // order in SetUp().
        paramRegistryReset();
        ReturnKeyValues(sets);
        sysBootParams = saved;
        KernelTest::TearDown();
    }

    // The text is copied into a string, so a later write cannot change a value already read. A
    // parameter without text reads as "(null)" instead of crashing the comparison.
    static std::string text(const char* set, const char* name)
    {
        ParamValue v{};
        EXPECT_EQ(paramGet(set, name, &v), 1) << set << " " << name;
        return v.text ? v.text : "(null)";
    }
    static int integer(const char* set, const char* name)
    {
        // A failed read leaves 0, the same as a false value; the check on the next line is what
        // tells them apart.
        ParamValue v{};
        EXPECT_EQ(paramGet(set, name, &v), 1) << set << " " << name;
        return v.integer;
    }
    // The result of the write is not looked at: the tests read the parameter back, since some
    // writes are meant to be ignored.
    static void write(const char* set, const char* name, const char* value)
    {
        ParamItem item{name, {}};
        item.value.text = value;
        paramSetOne(set, &item, 1, 0);
    }

    RODAKeyValue* sets = nullptr;
    BootParams saved{};
};

TEST_F(DevParams, ThreeDevicesEachWithItsSet)
{
    const char* names[] = {"EtherTalk", "EtherTalk_NV", "EtherTalk_Pending"};
    const char* keys[] = {"Type", "Enabled", "EthernetAddress", "EtherTalkType", "EtherTalkZone", "HasNames",
                          "Interpreter", "On"};
    // Kind 3 marks the parameters read as text, kind 0 those read as an integer or a flag.
    const std::int16_t kinds[] = {3, 0, 3, 3, 3, 0, 3, 0};
    OrvEtherTalkTexts t = OrvEtherTalkTextsGet();
    int i = 0;
    for (RODAKeyValue* entry = sets; entry; entry = entry->next, ++i) {
        ASSERT_LT(i, 3);
        EXPECT_STREQ(entry->name, "Device");
        EXPECT_EQ(entry->kind, kKeyValueDevice);
        auto* set = static_cast<RODAKeyValue*>(entry->value.pointer);
        EXPECT_STREQ(set->name, names[i]);
        EXPECT_EQ(set->kind, kKeyValueSet);
        // The first two sets share a callback, so a write to either changes what both show.
        EXPECT_EQ(set->value.proc, i == 2 ? OrvEtherTalkPendingCallBack : OrvEtherTalkCallBack);
        int k = 0;
        // The head of the list is the set itself; its parameters begin at the next entry.
        for (RODAKeyValue* p = set->next; p; p = p->next, ++k) {
            ASSERT_LT(k, 8);
            EXPECT_STREQ(p->name, keys[k]);
            EXPECT_EQ(p->kind, kinds[k]) << keys[k];
        }
        EXPECT_EQ(k, 8);
        // Four steps from the head lead past Type, Enabled and EthernetAddress to EtherTalkType.
        // The pointers are compared, not the characters: the entry must refer to the shared buffer
        // itself.
        const char* type = set->next->next->next->next->value.text;
        EXPECT_EQ(type, i == 2 ? t.pendingType : t.shownType);
    }
    EXPECT_EQ(i, 3);
}

TEST_F(DevParams, ReadingEtherTalkRightAfterTheStart)
{
    for (const char* set : {"EtherTalk", "EtherTalk_NV", "EtherTalk_Pending"}) {
        SCOPED_TRACE(set);
        EXPECT_EQ(paramType(set, "Type"), kParamName);
        EXPECT_EQ(text(set, "Type"), "Communications");
        EXPECT_EQ(integer(set, "Enabled"), 1);
        EXPECT_EQ(text(set, "EthernetAddress"), "08:00:f1:a2:b3:c4");
        EXPECT_EQ(text(set, "EtherTalkType"), "LaserWriter");
        EXPECT_EQ(integer(set, "HasNames"), 0);
        EXPECT_EQ(paramType(set, "Interpreter"), kParamName);
        EXPECT_EQ(text(set, "Interpreter"), "PostScript");
        EXPECT_EQ(integer(set, "On"), 1);
        EXPECT_EQ(text(set, "EtherTalkZone"), OrvEtherTalkTextsGet().currentZone);
    }
    // The result is 1 when there were pending changes to put into effect, and reading the
    // parameters creates none.
    EXPECT_EQ(OrvParameterEOF(), 0) << "nothing pending";
}

TEST_F(DevParams, AWrittenZoneKeepsThirtyTwoCharactersAndStaysWhenTheSetterRefuses)
{
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    write("EtherTalk", "EtherTalkZone", forty.c_str());
    OrvEtherTalkTexts t = OrvEtherTalkTextsGet();
    // A write reaches the shown and the pending text at once, both cut to
    // "0123456789abcdefghijklmnopqrstuv"; the current text follows at the end of the job.
    EXPECT_EQ(std::string(t.shownZone), forty.substr(0, 32));
    EXPECT_EQ(std::string(t.pendingZone), forty.substr(0, 32));
    EXPECT_EQ(text("EtherTalk_Pending", "EtherTalkZone"), forty.substr(0, 32));
    // Writes to the pending set itself are ignored.
    write("EtherTalk_Pending", "EtherTalkZone", "elsewhere");
    EXPECT_EQ(text("EtherTalk_Pending", "EtherTalkZone"), forty.substr(0, 32));

    // The zone setter refuses and its getter leaves the text: it stays.
    EXPECT_EQ(OrvParameterEOF(), 1);
    t = OrvEtherTalkTextsGet();
    EXPECT_EQ(std::string(t.currentZone), forty.substr(0, 32));
    EXPECT_EQ(std::string(t.shownZone), forty.substr(0, 32));
    EXPECT_EQ(text("EtherTalk", "EtherTalkZone"), forty.substr(0, 32));
    // The first call used up the pending change, even though the setter refused it.
    EXPECT_EQ(OrvParameterEOF(), 0);
}

// Unlike the zone's getter, the type's getter does supply a value. As the setter refuses,
// "LaserWriter" comes back and replaces the written text in all three sets.
TEST_F(DevParams, AWrittenTypeComesBackAsTheGettersAfterTheJob)
{
    write("EtherTalk_NV", "EtherTalkType", "ImageWriter");
    EXPECT_EQ(text("EtherTalk", "EtherTalkType"), "ImageWriter");
    EXPECT_EQ(text("EtherTalk_Pending", "EtherTalkType"), "ImageWriter");
    EXPECT_EQ(std::string(OrvEtherTalkTextsGet().currentType), "LaserWriter");
    EXPECT_EQ(OrvParameterEOF(), 1);
    OrvEtherTalkTexts t = OrvEtherTalkTextsGet();
    EXPECT_STREQ(t.shownType, "LaserWriter");
    EXPECT_STREQ(t.pendingType, "LaserWriter");
    EXPECT_STREQ(t.currentType, "LaserWriter");
    for (const char* set : {"EtherTalk", "EtherTalk_NV", "EtherTalk_Pending"})
        EXPECT_EQ(text(set, "EtherTalkType"), "LaserWriter") << set;
}

TEST_F(DevParams, KeysTheSetDoesNotKnowReadAsZero)
{
    RODAKeyValue odd{};
    odd.name = "Speed";
    odd.kind = kKeyValueText;
    odd.value.text = "x";
    RODAKeyValue on{};
    on.name = "On";
    odd.next = &on;
    // Mode 0 reads: the callback fills in the values along the list. The unknown key gets a null
    // value, and On is given as -1, which the registry reports as 1.
    EXPECT_EQ(OrvEtherTalkCallBack(nullptr, &odd, 0, nullptr), 0);
    EXPECT_EQ(odd.value.pointer, nullptr);
    EXPECT_EQ(on.value.integer, -1) << "the walk goes on along the list";
    // Other modes do nothing.
    odd.value.text = "x";
    EXPECT_EQ(OrvEtherTalkCallBack(nullptr, &odd, 2, nullptr), 0);
    EXPECT_STREQ(odd.value.text, "x");
    // For the pending set mode 1 changes nothing, in line with its ignored writes above.
    EXPECT_EQ(OrvEtherTalkPendingCallBack(nullptr, &odd, 1, nullptr), 0);
    EXPECT_STREQ(odd.value.text, "x");
}

} // namespace
} // namespace orvdevparamTest
