#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "diskFixture.h"
#include "host/service/dictLib.h"
#include "host/service/sysKeys.h"

namespace dictLibTest {
namespace {

class DictTest : public SystemDictTest {
protected:

    // A record as dictWrite lays it out: text, NUL, blanks, newline.
    static std::string written(const std::string& text)
    {
        std::string r(60, ' ');
        r.replace(0, text.size(), text);
        if (text.size() < 59)
            r[text.size()] = '\0';
        r[59] = '\n';
        return r;
    }
    // A record as dictLoad lays it out: text, NUL padding, newline.
    static std::string loaded(const std::string& text)
    {
        std::string r(60, '\0');
        r.replace(0, text.size() < 59 ? text.size() : 59, text.substr(0, 59));
        r[59] = '\n';
        return r;
    }
    std::string read(const char* key, int* result = nullptr)
    {
        char v[kDictValueSize] = "junk";
        int r = dictRead("d", key, v);
        if (result)
            *result = r;
        return v;
    }
};

TEST_F(DictTest, MissingSystemDictionaryIsBuiltFromInitdict)
{
    put("initdict", "PHYS_MEMSIZE=16777216\nLANGUAGE=ENGLISH\n\nNOEQUALS\nLAST=x");
    std::filesystem::remove(host("DA_Zuraru"));
    ASSERT_EQ(dictInit(), 0);
    EXPECT_EQ(get("DA_Zuraru"), loaded("PHYS_MEMSIZE=16777216") + loaded("LANGUAGE=ENGLISH") + loaded("") +
                                    loaded("NOEQUALS") + loaded("LAST=x"));
    char v[kDictValueSize];
    EXPECT_EQ(dictRead(SYSDICT, "LAST", v), 0);
    EXPECT_STREQ(v, "x");
    int mem = 0;
    EXPECT_EQ(dictReadInt(SYSDICT, "PHYS_MEMSIZE", &mem), 0);
    EXPECT_EQ(mem, 16777216);

    // An existing dictionary is left alone.
    put("initdict", "OTHER=1\n");
    ASSERT_EQ(dictInit(), 0);
    EXPECT_EQ(dictRead(SYSDICT, "OTHER", v), -1);
}

TEST_F(DictTest, SettingsUnderTheirOlderNamesAreCarriedOver)
{
    const struct {
        const char* what;
        const char* text;
        const char* startPage; // null: missing
        const char* coverPage;
    } cases[] = {
        {"older names only", "QWSTARTPAGE=Yes\nQWCOVPGATEND=yes\n", "Yes", "yes"},
        {"the key wins over the older name", "ORVSTARTPAGE=No\nQWSTARTPAGE=Yes\nQWCOVPGATEND=No\nORVCOVPGATEND=Yes\n",
         "No", "Yes"},
        {"neither", "OTHER=1\n", nullptr, nullptr},
    };
    auto value = [](const char* key) {
        char v[kDictValueSize];
        return dictRead(SYSDICT, key, v) == 0 ? std::string(v) : std::string("<missing>");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded from its source (as a new disk or a changed memory size
        // has it) and found as an older release left it.
        put("initdict", c.text);
        std::filesystem::remove(host("DA_Zuraru"));
        ASSERT_EQ(dictInit(), 0);
        EXPECT_EQ(value(kSysKeyStartPage), c.startPage ? c.startPage : "<missing>");
        EXPECT_EQ(value(kSysKeyCoverPage), c.coverPage ? c.coverPage : "<missing>");

        std::string file;
        for (std::string text = c.text; !text.empty();) {
            std::size_t end = text.find('\n');
            file += loaded(text.substr(0, end));
            text.erase(0, end + 1);
        }
        put("DA_Zuraru", file);
        ASSERT_EQ(dictInit(), 0);
        EXPECT_EQ(value(kSysKeyStartPage), c.startPage ? c.startPage : "<missing>");
        EXPECT_EQ(value(kSysKeyCoverPage), c.coverPage ? c.coverPage : "<missing>");
    }
}

TEST_F(DictTest, SystemDictionaryNameIsSetByTheProgram)
{
    put("initdict", "K=v\n");
    dictSetSystemName("sysdict");
    ASSERT_EQ(dictInit(), 0);
    EXPECT_STREQ(SYSDICT, "sysdict");
    EXPECT_TRUE(exists("sysdict"));
    dictSetSystemName(nullptr);
    EXPECT_STREQ(SYSDICT, "DA_Zuraru");
}

TEST_F(DictTest, MissingInitdictFailsWithItsMessage)
{
    std::filesystem::remove(host("initdict"));
    std::filesystem::remove(host("DA_Zuraru"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(dictInit(), -1);
    // Both files are named: the dictionary missing, then what it is made from.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "startup: the system dictionary /scsi0/DA_Zuraru is missing: made anew from /scsi0/initdict\n"
              "Couldnot open file /scsi0/initdict\n");
}

TEST_F(DictTest, WritesAndReadsRoundTripThroughTheRecords)
{
    ASSERT_EQ(dictWrite("d", "NAME", "ZTE"), 0);
    EXPECT_EQ(get("d"), written("NAME=ZTE"));
    ASSERT_EQ(dictWriteInt("d", "COUNT", -42), 0);
    EXPECT_EQ(get("d"), written("NAME=ZTE") + written("COUNT=-42"));
    EXPECT_EQ(read("NAME"), "ZTE");
    int n = 7;
    EXPECT_EQ(dictReadInt("d", "COUNT", &n), 0);
    EXPECT_EQ(n, -42);

    // Changing a value rewrites only its record.
    ASSERT_EQ(dictWrite("d", "NAME", "Printer One"), 0);
    EXPECT_EQ(get("d"), written("NAME=Printer One") + written("COUNT=-42"));
    EXPECT_EQ(read("NAME"), "Printer One");
}

TEST_F(DictTest, ReadIntConvertsLikeTheSettingsExpect)
{
    struct Case {
        const char* stored;
        int want;
    } cases[] = {{"  42abc", 42}, {"+7", 7}, {"-0012", -12}, {"abc", 0}, {"", 0}, {"99999999999", 2147483647}};
    for (const Case& c : cases) {
        ASSERT_EQ(dictWrite("d", "N", c.stored), 0) << c.stored;
        int v = 5;
        EXPECT_EQ(dictReadInt("d", "N", &v), 0) << c.stored;
        EXPECT_EQ(v, c.want) << c.stored;
    }
    int untouched = 5;
    EXPECT_EQ(dictReadInt("d", "MISSING", &untouched), -1);
    EXPECT_EQ(untouched, 5);
}

TEST_F(DictTest, KeysMatchWholeNeverAsPrefix)
{
    put("d", loaded("INITIAL_VM_16=4000000") + loaded("ENABLEPRINTED=No") + loaded("INITIAL_VM=2000000"));
    EXPECT_EQ(read("INITIAL_VM"), "2000000");
    EXPECT_EQ(read("INITIAL_VM_16"), "4000000");
    int r = 0;
    EXPECT_EQ(read("ENABLEPRINT", &r), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(read("INITIAL", &r), "");
    EXPECT_EQ(r, -1);

    // Writing the shorter key adds its own record and leaves the longer one.
    ASSERT_EQ(dictWrite("d", "ENABLEPRINT", "Yes"), 0);
    EXPECT_EQ(read("ENABLEPRINTED"), "No");
    EXPECT_EQ(read("ENABLEPRINT"), "Yes");
    EXPECT_EQ(get("d").size(), 4u * 60);
}

TEST_F(DictTest, ValuesReadBackTrimmedAndCut)
{
    put("d", loaded("A=value   ") + written("B=value \r") + loaded("C=" + std::string(45, 'x')) +
                 loaded("NOEQUALS") + loaded(""));
    EXPECT_EQ(read("A"), "value");
    EXPECT_EQ(read("B"), "value");
    EXPECT_EQ(read("C"), std::string(39, 'x'));
    int r = 0;
    EXPECT_EQ(read("NOEQUALS", &r), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(read("", &r), "");
    EXPECT_EQ(r, -1);

    // A text longer than 59 characters keeps its first 59 and the newline.
    ASSERT_EQ(dictWrite("e", "LONGKEY", std::string(60, 'v').c_str()), 0);
    EXPECT_EQ(get("e"), std::string("LONGKEY=") + std::string(51, 'v') + "\n");
}

TEST_F(DictTest, UnchangedWriteLeavesTheFileUntouched)
{
    ASSERT_EQ(dictWrite("d", "K", "same"), 0);
    auto before = std::filesystem::last_write_time(host("d"));
    std::string bytes = get("d");
    ASSERT_EQ(dictWrite("d", "K", "same"), 0);
    EXPECT_EQ(std::filesystem::last_write_time(host("d")), before);
    EXPECT_EQ(get("d"), bytes);
}

TEST_F(DictTest, KeysThatWouldCorruptOtherRecordsAreRefused)
{
    EXPECT_EQ(dictWrite("d", "A=B", "C"), -1);
    EXPECT_EQ(dictWrite("d", "", "C"), -1);
    EXPECT_EQ(dictWrite("d", std::string(59, 'K').c_str(), ""), -1);
    EXPECT_FALSE(exists("d"));
    EXPECT_EQ(dictWrite(std::string(57, 'n').c_str(), "K", "v"), -1);

    // The longest key that still fits with its "=".
    std::string longest(58, 'K');
    ASSERT_EQ(dictWrite("d", longest.c_str(), "value"), 0);
    ASSERT_EQ(dictWrite("d", longest.c_str(), "value"), 0);
    EXPECT_EQ(get("d"), longest + "=\n");
    EXPECT_EQ(read(longest.c_str()), "");
}

TEST_F(DictTest, ReadIndexEnumeratesRecords)
{
    put("d", loaded("A=1") + written("B=two") + loaded("NOEQUALS") + std::string("SHORT=1\n"));
    char k[kDictKeySize], v[kDictValueSize];
    ASSERT_EQ(dictReadIndex("d", 1, k, v), 0);
    EXPECT_STREQ(k, "B");
    EXPECT_STREQ(v, "two");
    ASSERT_EQ(dictReadIndex("d", 2, k, v), 0);
    EXPECT_STREQ(k, "NOEQUALS");
    EXPECT_STREQ(v, "");
    // The short last record is not a record.
    std::strcpy(k, "x");
    std::strcpy(v, "y");
    EXPECT_EQ(dictReadIndex("d", 3, k, v), -1);
    EXPECT_STREQ(k, "");
    EXPECT_STREQ(v, "");
    EXPECT_EQ(dictReadIndex("d", -1, k, v), -1);
}

TEST_F(DictTest, MissingDictionaryReadsFailAndWritesCreateIt)
{
    testing::internal::CaptureStdout();
    int r = 0;
    EXPECT_EQ(read("K", &r), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dr:could not open dict file /scsi0/d\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dictWrite("d", "K", "v"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get("d"), written("K=v"));
}

// A file cut inside a record (a torn write): readers stop at the short
// record, so a new key goes over it on the record boundary and can be read.
TEST_F(DictTest, NewKeyInATornFileGoesOverTheShortRecord)
{
    put("d", written("A=1") + written("B=2").substr(0, 17));
    ASSERT_EQ(dictWrite("d", "NEW", "v"), 0);
    EXPECT_EQ(get("d"), written("A=1") + written("NEW=v"));
    EXPECT_EQ(read("NEW"), "v");
    EXPECT_EQ(read("A"), "1");
    ASSERT_EQ(dictWrite("d", "MORE", "w"), 0);
    EXPECT_EQ(read("MORE"), "w");
}

TEST_F(DictTest, LoadKeepsLinesAsRecords)
{
    std::string longLine(120, 'L');
    put("text", "A=1\r\n" + longLine + "\nZ=last");
    ASSERT_EQ(dictLoad("d", "/scsi0/text"), 0);
    // 99 characters per read: the long line gives two records and the rest.
    EXPECT_EQ(get("d"), loaded("A=1\r") + loaded(longLine.substr(0, 99)) + loaded(longLine.substr(99)) + loaded("Z=last"));
    EXPECT_EQ(read("A"), "1");
    EXPECT_EQ(read("Z"), "last");

    testing::internal::CaptureStdout();
    EXPECT_EQ(dictLoad("d", "/scsi0/nothere"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldnot open file /scsi0/nothere\n");
}

// Every write of a dictionary file puts a whole new file in the old one's
// place and never touches the old one: a link kept to the old file (as a
// crash in the middle would find the disk) still holds it whole, and no
// temporary is left beside it.
TEST_F(DictTest, EveryWriteReplacesTheFileWholeAndLeavesTheOldOneAsItWas)
{
    put("initdict", "A=1\nB=2\n");
    put("text", "C=3\n");
    const struct {
        const char* what;
        const char* file;
        std::function<int()> write;
    } writes[] = {
        {"a changed value", "d", [] { return dictWrite("d", "A", "changed"); }},
        {"a new key", "d", [] { return dictWrite("d", "NEW", "x"); }},
        {"a load", "d", [] { return dictLoad("d", "/scsi0/text"); }},
        {"the backup copied back", "d", [] { return dictCopy("tempDict", "d"); }},
        {"a copy made", "tempDict", [] { return dictCopy("d", "tempDict"); }},
        {"a dictionary saved", "saved", [] { return dictSave("d", "/scsi0/saved"); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(dictLoad("d", "/scsi0/initdict"), 0);
        ASSERT_EQ(dictLoad("tempDict", "/scsi0/initdict"), 0);
        ASSERT_EQ(dictWrite("tempDict", "B", "backup"), 0);
        put("saved", "older");
        const std::string before = get(w.file);
        std::filesystem::remove(host("old"));
        std::filesystem::create_hard_link(host(w.file), host("old"));
        ASSERT_EQ(w.write(), 0);
        EXPECT_EQ(get("old"), before) << "the old file was changed in place";
        EXPECT_NE(get(w.file), before);
        EXPECT_EQ(get(w.file).size() % 60, 0u);
        for (const auto& e : std::filesystem::directory_iterator(root_ + "/disk"))
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
    std::filesystem::remove(host("old"));
    // The copy back is the backup, byte for byte.
    ASSERT_EQ(dictCopy("tempDict", "d"), 0);
    EXPECT_EQ(get("d"), get("tempDict"));
}

// A dictionary file that cannot be replaced keeps what it held.
TEST_F(DictTest, AWriteThatCannotBeMadeWholeLeavesTheFileAsItWas)
{
    ASSERT_EQ(dictWrite("d", "K", "v"), 0);
    const std::string before = get("d");
    // Nothing can be written beside it.
    std::filesystem::create_directory(host(".d.part"));
    std::filesystem::create_directory(host(".d.part/in-the-way"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(dictWrite("d", "K", "other"), -1);
    EXPECT_EQ(dictWrite("d", "L", "new"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dw:Could not open file /scsi0/d\n"
                                                      "dw:Could not open file /scsi0/d\n");
    EXPECT_EQ(get("d"), before);
    std::filesystem::remove_all(host(".d.part"));
}

// An empty system dictionary is made anew as a missing one is; one whose
// records are not whole (cut, shifted) is named on the console.
TEST_F(DictTest, AnEmptyOrDamagedSystemDictionaryIsNamedAtTheStart)
{
    put("initdict", "ENABLE_ATALK=No\nPAPERSIZE=A4\n");
    const std::string good = loaded("ENABLE_ATALK=No") + loaded("PAPERSIZE=A4");
    put("DA_Zuraru", "");
    testing::internal::CaptureStdout();
    ASSERT_EQ(dictInit(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "startup: the system dictionary /scsi0/DA_Zuraru is empty: made anew from /scsi0/initdict\n");
    EXPECT_EQ(get("DA_Zuraru"), good);

    const struct {
        const char* what;
        std::string bytes;
        const char* message;
        std::string after;
    } damaged[] = {
        // Cut short: mended from initdict (see
        // ACutSystemDictionaryKeepsItsRecordsAndTakesWhatItLostFromInitdict).
        {"cut in its second record", good.substr(0, 90),
         "startup: the system dictionary /scsi0/DA_Zuraru is damaged from byte 60 on (90 bytes): settings stored "
         "from there on are not read\n"
         "startup: the system dictionary /scsi0/DA_Zuraru keeps its 1 whole records; 1 settings it lost are taken "
         "from /scsi0/initdict\n",
         good},
        // Damaged before its end: left as it is, to be mended by hand.
        {"shifted by a byte", "x" + good,
         "startup: the system dictionary /scsi0/DA_Zuraru is damaged from byte 0 on (121 bytes): settings stored "
         "from there on are not read\n",
         "x" + good},
        {"whole", good, "", good},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        put("DA_Zuraru", d.bytes);
        testing::internal::CaptureStdout();
        ASSERT_EQ(dictInit(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), d.message);
        EXPECT_EQ(get("DA_Zuraru"), d.after);
    }
}

// A system dictionary cut short (a crash of an old writer, a disk that lost
// its end) keeps every whole record it holds, changed settings included:
// the start only takes the keys it lost from initdict, puts the file in
// place whole, and a later write keeps them all.
TEST_F(DictTest, ACutSystemDictionaryKeepsItsRecordsAndTakesWhatItLostFromInitdict)
{
    put("initdict", "FIRST_TIME=Yes\nENABLE_ATALK=Yes\nSERVERNAME=ZTE\nJOBLOG=/scsi0/spool/joblogfile\n"
                    "MAXPRINTED=10\n");
    const std::string whole = written("FIRST_TIME=No") + written("ENABLE_ATALK=No") + written("SERVERNAME=Mine") +
                              written("MAXPRINTED=3") + written("PHYS_MEMSIZE=33554432");
    // Cut inside its fourth record: three whole ones are left.
    put("DA_Zuraru", whole.substr(0, 3 * 60 + 20));
    testing::internal::CaptureStdout();
    ASSERT_EQ(dictInit(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "startup: the system dictionary /scsi0/DA_Zuraru is damaged from byte 180 on (200 bytes): settings "
              "stored from there on are not read\n"
              "startup: the system dictionary /scsi0/DA_Zuraru keeps its 3 whole records; 2 settings it lost are "
              "taken from /scsi0/initdict\n");
    EXPECT_EQ(get("DA_Zuraru"),
              whole.substr(0, 180) + loaded("JOBLOG=/scsi0/spool/joblogfile") + loaded("MAXPRINTED=10"));

    char v[kDictValueSize] = {};
    const struct {
        const char* key;
        const char* value;
    } expected[] = {{"FIRST_TIME", "No"},  {"ENABLE_ATALK", "No"}, {"SERVERNAME", "Mine"},
                    {"MAXPRINTED", "10"}, {"JOBLOG", "/scsi0/spool/joblogfile"}};
    auto expectKept = [&] {
        for (const auto& e : expected) {
            SCOPED_TRACE(e.key);
            ASSERT_EQ(dictRead(SYSDICT, e.key, v), 0);
            EXPECT_STREQ(v, e.value);
        }
    };
    expectKept();
    // A later write changes its record and keeps the others; the next
    // start finds the file whole and leaves it.
    ASSERT_EQ(dictWrite(SYSDICT, "PHYS_MEMSIZE", "33554432"), 0);
    expectKept();
    const std::string mended = get("DA_Zuraru");
    testing::internal::CaptureStdout();
    ASSERT_EQ(dictInit(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(get("DA_Zuraru"), mended);
    expectKept();
}

TEST_F(DictTest, CopySaveAndDelete)
{
    ASSERT_EQ(dictWrite("d", "K", "v"), 0);
    EXPECT_EQ(dictCopy("d", "tempDict"), 0);
    EXPECT_EQ(get("tempDict"), get("d"));
    EXPECT_EQ(dictCopy("d", "d"), 0);
    EXPECT_EQ(get("d"), written("K=v")); // copying onto itself loses nothing

    put("saved", "keep");
    EXPECT_EQ(dictSave("nothere", "/scsi0/saved"), -1);
    EXPECT_EQ(get("saved"), "keep");
    EXPECT_EQ(dictSave("d", "/scsi0/saved"), 0);
    EXPECT_EQ(get("saved"), get("d"));

    EXPECT_EQ(dictDelete("tempDict"), 0);
    EXPECT_FALSE(exists("tempDict"));
    EXPECT_EQ(dictDelete("tempDict"), 0);
}

TEST_F(DictTest, WritesFromSeveralTasksAtOnceLoseNothing)
{
    // The tasks add their own keys and race to add the same new keys: every
    // key must end up in exactly one record.
    constexpr int kKeys = 30;
    constexpr int kTasks = 4;
    taskPrioritySet(0, 200);
    SemId done = semCCreate(SEM_Q_FIFO, 0);
    SemId go = semCCreate(SEM_Q_FIFO, 0);
    auto writer = [done, go](int id) {
        semTake(go, WAIT_FOREVER);
        for (int i = 0; i < kKeys; ++i) {
            char key[32], value[32];
            std::snprintf(key, sizeof key, "T%d_K%d", id, i);
            std::snprintf(value, sizeof value, "%d", i * 10 + id);
            dictWrite("d", key, value);
            std::snprintf(key, sizeof key, "S%d", i);
            std::snprintf(value, sizeof value, "from %d", id);
            dictWrite("d", key, value);
        }
        semGive(done);
    };
    for (int id = 1; id <= kTasks; ++id)
        taskSpawn(("tW" + std::to_string(id)).c_str(), 100, 0, 8192, writer, id);
    for (int id = 1; id <= kTasks; ++id)
        semGive(go);
    for (int id = 1; id <= kTasks; ++id)
        ASSERT_EQ(semTake(done, WAIT_FOREVER), OK);
    taskPrioritySet(0, 100);

    for (int i = 0; i < kKeys; ++i) {
        for (int id = 1; id <= kTasks; ++id) {
            std::string key = "T" + std::to_string(id) + "_K" + std::to_string(i);
            EXPECT_EQ(read(key.c_str()), std::to_string(i * 10 + id)) << key;
        }
        std::string shared = read(("S" + std::to_string(i)).c_str());
        EXPECT_EQ(shared.rfind("from ", 0), 0u) << shared;
    }
    EXPECT_EQ(get("d").size(), (kTasks + 1u) * kKeys * 60);
}

} // namespace
} // namespace dictLibTest
