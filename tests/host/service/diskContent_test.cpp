// The authored disk content: the dictionary defaults and the string tables
// load as the controller loads them at start.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "diskFixture.h"
#include "host/service/dictLib.h"
#include "host/service/misc.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"

namespace diskContentTest {
namespace {

std::filesystem::path repoDisk()
{
    // tests/host/service/ of the repository -> disk/
    return std::filesystem::path(VZT_SOURCE_DIR) / "disk";
}

class DiskContentTest : public SystemDictTest {
protected:
    void prepareDisk() override
    {
        std::filesystem::copy(repoDisk(), root_ + "/disk", std::filesystem::copy_options::recursive);
    }
};

TEST_F(DiskContentTest, DefaultsHoldEveryKeyTheStartReads)
{
    const char* keys[] = {"FIRST_TIME", "LANGUAGE", "LOCAL_PSMSG", "SERVERNAME", "ENABLE_ATALK", "ENABLE_TCPIP",
                          "ENABLE_NOVELL", "ENABLE_PARALLEL", "ENABLEDIRECT", "ENABLEQUEUES", "ENABLEHOLD",
                          "CENTQUEUE", "NUM_Q_CONNECTIONS", "MINDISKSPACE", "BAND_SIZE", "INITIAL_VM",
                          "INITIAL_VM_16", "MAX_RODA_VM", "MAX_RODA_VM_16", "JOBLOG", "PPD_FILE", "FONTDIR",
                          "PQMREC", "PQMQSTAT", "PQMPASSWD", "CTIMEOUT", "IGNOREEOF", "0SERVERNAME",
                          "0RTCPQNAME"};
    for (const char* key : keys) {
        char v[kDictValueSize];
        EXPECT_EQ(dictRead(SYSDICT, key, v), 0) << key;
        EXPECT_NE(v[0], '\0') << key;
    }
    int vm = 0, vm16 = 0;
    ASSERT_EQ(dictReadInt(SYSDICT, "INITIAL_VM", &vm), 0);
    ASSERT_EQ(dictReadInt(SYSDICT, "INITIAL_VM_16", &vm16), 0);
    EXPECT_GE(vm16, 524288);
    EXPECT_GE(vm, vm16);

    // Every line is one well-formed record: a key, "=" and a value.
    char k[kDictKeySize], v[kDictValueSize];
    for (int n = 0; dictReadIndex(SYSDICT, n, k, v) == 0; ++n) {
        EXPECT_NE(k[0], '\0') << n;
        std::string again(kDictValueSize, '\0');
        EXPECT_EQ(dictRead(SYSDICT, k, again.data()), 0) << k;
        EXPECT_STREQ(again.c_str(), v) << k << " appears twice";
    }
}

TEST_F(DiskContentTest, StringTablesLoadWithTheirFormats)
{
    ASSERT_EQ(initString(), 0);
    EXPECT_STREQ(GetStringforIndex(3), "Starting up...");
    EXPECT_STRNE(GetRegularStringforIndex(4), "");
    EXPECT_TRUE(strFormatMatches(GetStringforIndex(247), "ddd"));
    for (int i = 136; i <= 140; ++i)
        EXPECT_TRUE(strFormatMatches(GetStringforIndex(i), "s")) << i;
    char out[16];
    EXPECT_STREQ(S_DateToString(0, 7, 1997, 0, out), "01/07/97");
    EXPECT_STREQ(S_DateToString(0, 7, 1997, 1, out), "Jan 07 97");

    // Every language of the setup menus finds its table.
    for (const char* language : {"FRENCH", "GERMAN", "ITALIAN", "SPANISH"}) {
        ASSERT_EQ(dictWrite(SYSDICT, "LANGUAGE", language), 0);
        EXPECT_EQ(strResetStringTable(), 0) << language;
    }
    ASSERT_EQ(dictWrite(SYSDICT, "LOCAL_PSMSG", "No"), 0);
    EXPECT_EQ(strResetStringTable(), 0);
}

// The function menu's seven pages in the order of its entries: the menu
// entries (status 49 to 55), the "printing" messages (status 56 to 62) and
// the page titles (regular 49 to 55) name the same page at each place.
TEST_F(DiskContentTest, FunctionMenuStringsFollowThePageOrder)
{
    ASSERT_EQ(initString(), 0);
    const char* pages[] = {"test", "job log", "config", "help", "color", "demo", "demo"};
    auto names = [](const char* text, const char* word) {
        std::string t = text;
        for (char& c : t)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t.find(word) != std::string::npos;
    };
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(names(GetStringforIndex(49 + i), pages[i])) << 49 + i;
        EXPECT_TRUE(names(GetStringforIndex(56 + i), pages[i])) << 56 + i;
        EXPECT_TRUE(names(GetRegularStringforIndex(49 + i), pages[i])) << 49 + i;
        EXPECT_LE(std::strlen(GetStringforIndex(49 + i)), 16u) << "menu entry " << 49 + i;
        EXPECT_LE(std::strlen(GetStringforIndex(56 + i)), 33u) << "message " << 56 + i;
    }
    EXPECT_STRNE(GetStringforIndex(54), GetStringforIndex(55));
    EXPECT_STRNE(GetRegularStringforIndex(54), GetRegularStringforIndex(55));
}

// Every string the code asks for by name is the line the name says: a line
// added to or taken from a table shows here, not as a wrong text on the
// panel or a page.
TEST_F(DiskContentTest, NamedStringsAreTheTextsOfTheirNames)
{
    ASSERT_EQ(initString(), 0);
    struct Named {
        const char* name;
        int index;
        const char* text;
    };
#define VZT_NAMED(name, index, text) {#name, index, text},
    const Named status[] = {VZT_STATUS_STRINGS(VZT_NAMED)};
    const Named regular[] = {VZT_REGULAR_STRINGS(VZT_NAMED)};
#undef VZT_NAMED
    for (const Named& n : status)
        EXPECT_STREQ(GetStringforIndex(n.index), n.text) << n.name;
    for (const Named& n : regular)
        EXPECT_STREQ(GetRegularStringforIndex(n.index), n.text) << n.name;
}

// Every key the code names is a key of the disk's defaults, or is named as
// one they leave out; and every key of the defaults is named: a key added
// to, taken from or misspelt in either shows here, not as a setting that
// the controller quietly reads as missing.
TEST(SystemKeysTest, NamedKeysAreTheKeysOfTheDefaults)
{
    std::set<std::string> defaults;
    std::ifstream initdict(repoDisk() / "initdict");
    ASSERT_TRUE(initdict.is_open());
    for (std::string line; std::getline(initdict, line);)
        if (std::size_t equals = line.find('='); equals != std::string::npos)
            defaults.insert(line.substr(0, equals));
    ASSERT_FALSE(defaults.empty());

    struct Named {
        const char* name;
        const char* key;
        SysKeyOrigin origin;
    };
#define VZT_NAMED(name, key, origin) {#name, key, SysKeyOrigin::origin},
    const Named plain[] = {VZT_SYS_KEYS(VZT_NAMED)};
    const Named numbered[] = {VZT_SYS_NUMBERED_KEYS(VZT_NAMED)};
    const Named queue[] = {VZT_SYS_QUEUE_KEYS(VZT_NAMED)};
#undef VZT_NAMED
    // The defaults' keys a named key covers: its own, or for a base the
    // base after a number (and alone too for a queue's base).
    auto covers = [](const Named& n, const std::string& key, bool numberedBase, bool bare) {
        std::size_t digits = key.find_first_not_of("0123456789");
        if (!numberedBase)
            return key == n.key;
        return key.substr(digits) == n.key && (digits > 0 || bare);
    };
    auto check = [&](const Named* names, std::size_t count, bool numberedBase, bool bare) {
        for (std::size_t i = 0; i < count; ++i) {
            const Named& n = names[i];
            bool found = false;
            for (const std::string& key : defaults)
                found = found || covers(n, key, numberedBase, bare);
            EXPECT_EQ(found, n.origin == SysKeyOrigin::kDisk) << n.name << " (" << n.key << ")";
        }
    };
    check(plain, std::size(plain), false, false);
    check(numbered, std::size(numbered), true, false);
    check(queue, std::size(queue), true, true);
    for (const std::string& key : defaults) {
        bool named = false;
        for (const Named& n : plain)
            named = named || covers(n, key, false, false);
        for (const Named& n : numbered)
            named = named || covers(n, key, true, false);
        for (const Named& n : queue)
            named = named || covers(n, key, true, true);
        EXPECT_TRUE(named) << key << " of disk/initdict has no name in host/service/sysKeys.h";
    }

    EXPECT_STREQ(sysNumberedKey(0, kSysKeyQueueName), "0SERVERNAME");
    EXPECT_STREQ(sysNumberedKey(12, kSysKeyNetWarePrintServer), "12NOVPSERVER0");
    EXPECT_STREQ(sysQueueKey(0, kSysKeyQueueType), "QUEUETYPE");
    EXPECT_STREQ(sysQueueKey(3, kSysKeyQueueDir), "3PSQUEUEDIR");
}

} // namespace
} // namespace diskContentTest
