/*
 * Checks how display texts get from string files on the disk into the status and regular tables. A
 * "%CL:" line maps the language named in the system dictionary to a four-character code; lines
 * with that code, and "%UN:" lines, are counted for number and storage, then loaded into one
 * block. Changing the dictionary has no effect on the texts until strResetStringTable runs, so the
 * tests write the entry first and reload afterwards. Both tables are shared globals that a failed
 * load can leave empty, and the lookups must then still give a text.
 */
#include <cstring>
#include <string>

#include "diskFixture.h"
#include "host/service/dictLib.h"
#include "host/service/strRes.h"

namespace strResTest {
namespace {

// A string file: declarations, then for each language `count` strings whose
// index i text is "<prefix> i"; every index in `common` is a "%UN:" line.
std::string stringFile(int englishCount, int frenchCount = kStringTableSize, const char* tag = "")
{
    // A "%UN:" line takes the place of both language lines at indices 7 and 100, so it counts once
    // for each language and the later indices stay aligned.
    std::string s = "% strings of the controller\n%CL: ENGLISH language =ENG:\n%CL: FRENCH language =FRA:\n";
    for (int i = 0; i < englishCount; ++i) {
        if (i == 7 || i == 100)
            s += "%UN:common " + std::to_string(i) + "\n";
        else
            s += "ENG:" + std::string(tag) + "english " + std::to_string(i) + "\n";
        if (i < frenchCount && i != 7 && i != 100)
            s += "FRA:" + std::string(tag) + "french " + std::to_string(i) + "\n";
    }
    // Runs only when French has more strings than English, which lets a test make one language
    // short while the other stays complete.
    for (int i = englishCount; i < frenchCount; ++i)
        s += "FRA:french " + std::to_string(i) + "\n";
    return s;
}

class StrResTest : public SystemDictTest {
protected:
    // The three files have the same indices and differ only in the tag, so a text tells which file
    // it was loaded from.
    void SetUp() override
    {
        SystemDictTest::SetUp();
        put("lcdstr/sysstatus", stringFile(kStringTableSize));
        put("lcdstr/regularstrs", stringFile(kStringTableSize, kStringTableSize, "regular "));
        put("lcdstr/regularstrs.eng", stringFile(kStringTableSize, kStringTableSize, "plain "));
    }
    static bool empty(const char** table)
    {
        for (int i = 0; i < kStringTableSize; ++i) {
            if (table[i])
                return false;
        }
        return true;
    }
};

TEST_F(StrResTest, TablesLoadForTheLanguageWithCommonStringsInPlace)
{
    // Loads both tables; the checks below cover index 0, both common lines and the last index,
    // 332.
    ASSERT_EQ(initString(), 0);
    EXPECT_STREQ(GetStringforIndex(0), "english 0");
    EXPECT_STREQ(GetStringforIndex(7), "common 7");
    EXPECT_STREQ(GetStringforIndex(100), "common 100");
    EXPECT_STREQ(GetStringforIndex(332), "english 332");
    EXPECT_STREQ(GetRegularStringforIndex(4), "regular english 4");
    // Entry 0 starts the one block; strings sit on 4-byte boundaries.
    for (int i = 0; i < kStringTableSize; ++i) {
        ASSERT_NE(sysLCDStrs[i], nullptr);
        // The differences are meaningful only because all the strings lie in one block. "english
        // 0" needs 10 bytes with its terminator and so takes 12.
        EXPECT_EQ((sysLCDStrs[i] - sysLCDStrs[0]) % 4, 0);
    }
}

TEST_F(StrResTest, LookupsOutsideTheTableGiveAnEmptyText)
{
    // The index is valid but its entry is still null; the lookup must turn that into an empty text
    // and not hand out the null pointer.
    EXPECT_STREQ(GetStringforIndex(5), ""); // nothing loaded yet
    ASSERT_EQ(initString(), 0);
    EXPECT_STREQ(GetStringforIndex(-1), "");
    // The table has 333 entries, so 332 is the last index and 333 the first one outside.
    EXPECT_STREQ(GetStringforIndex(333), "");
    EXPECT_STREQ(GetRegularStringforIndex(1000), "");
}

TEST_F(StrResTest, LanguageAndMessageChoiceSelectTheTexts)
{
    ASSERT_EQ(dictWrite(SYSDICT, "LANGUAGE", "FRENCH"), 0);
    ASSERT_EQ(strResetStringTable(), 0);
    EXPECT_STREQ(GetStringforIndex(3), "french 3");
    EXPECT_STREQ(GetStringforIndex(7), "common 7");

    ASSERT_EQ(dictWrite(SYSDICT, "LANGUAGE", "ENGLISH"), 0);
    ASSERT_EQ(dictWrite(SYSDICT, "LOCAL_PSMSG", "No"), 0);
    // LOCAL_PSMSG set to "No" takes the regular texts from regularstrs.eng, while the status texts
    // still come from sysstatus.
    ASSERT_EQ(strResetStringTable(), 0);
    EXPECT_STREQ(GetStringforIndex(3), "english 3");
    EXPECT_STREQ(GetRegularStringforIndex(3), "plain english 3");

    ASSERT_EQ(dictWrite(SYSDICT, "LOCAL_PSMSG", "Yes"), 0);
    ASSERT_EQ(strResetStringTable(), 0);
    EXPECT_STREQ(GetRegularStringforIndex(3), "regular english 3");
}

TEST_F(StrResTest, WrongStringCountsAreRefused)
{
    // One string too few and one too many around the required 333: the count must match exactly,
    // as a shifted index would show the wrong message.
    for (int count : {332, 334}) {
        put("lcdstr/sysstatus", stringFile(count, count));
        testing::internal::CaptureStdout();
        EXPECT_EQ(strResetStringTable(), -1) << count;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "File does not have required number of strings.\n");
        EXPECT_TRUE(empty(sysLCDStrs));
        // The regular file on the disk is good here, yet its table is empty too once the status
        // file has been refused.
        EXPECT_TRUE(empty(sysRegularStrs));
    }

    // A bad regular file leaves the status table loaded.
    put("lcdstr/sysstatus", stringFile(kStringTableSize));
    // Only English is short, at 332 strings; French keeps its 333. The count that matters is that
    // of the selected language.
    put("lcdstr/regularstrs", stringFile(332));
    testing::internal::CaptureStdout();
    EXPECT_EQ(strResetStringTable(), -1);
    // The text is dropped, but the call is needed to end the capture.
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(GetStringforIndex(1), "english 1");
    EXPECT_TRUE(empty(sysRegularStrs));
}

TEST_F(StrResTest, MissingFileOrLanguageFails)
{
    ASSERT_EQ(dictWrite(SYSDICT, "LANGUAGE", "KLINGON"), 0);
    EXPECT_EQ(strResetStringTable(), -1);
    EXPECT_TRUE(empty(sysLCDStrs));
    // A valid language again, so that the removed file is the only reason left for the failure.
    ASSERT_EQ(dictWrite(SYSDICT, "LANGUAGE", "ENGLISH"), 0);
    std::filesystem::remove(host("lcdstr/sysstatus"));
    EXPECT_EQ(strResetStringTable(), -1);
}

TEST_F(StrResTest, LanguageCodeComesFromTheFirstMatchingDeclaration)
{
    // The first declaration has no "=" and the second only two characters after it, so both are
    // passed over. The third gives the code, and the fourth is never used.
    put("f", "%CL: ENGLISH without an equals sign\n%CL: ENGLISH short =AB\n%CL: ENGLISH =US1:\n%CL: ENGLISH =US2:\n");
    // The code is four characters without a terminator, which is why the string below is built
    // with an explicit length.
    char code[4];
    ASSERT_EQ(strGetLMask("/scsi0/f", "ENGLISH", code), 0);
    EXPECT_EQ(std::string(code, 4), "US1:");
    EXPECT_EQ(strGetLMask("/scsi0/f", "GERMAN", code), -1);
    EXPECT_EQ(strGetLMask("/scsi0/nothere", "ENGLISH", code), -1);
}

TEST_F(StrResTest, EmptyStringsTakeFourBytes)
{
    put("f", "%CL: ENGLISH =ENG:\nENG:\nENG:abc\nENG:abcd\r\nXXX:ignored\nENG:last");
    int count = 0;
    long size = strGetTotalCount("/scsi0/f", "ENG:", &count);
    EXPECT_EQ(count, 4);
    // Each string takes its length plus a terminator, rounded up to 4: "" and "abc" take 4 each,
    // "abcd" and "last" 8 each. The CR LF is not part of the text, and the XXX line is not
    // counted.
    EXPECT_EQ(size, 4 + 4 + 8 + 8);
    const char* table[4] = {};
    // The size and count must come from the same file and code as the load, since they set the
    // storage and the number of entries.
    ASSERT_EQ(strLoadStringTable("/scsi0/f", "ENG:", size, count, table), 0);
    EXPECT_STREQ(table[0], "");
    EXPECT_STREQ(table[1], "abc");
    EXPECT_EQ(table[1] - table[0], 4);
    EXPECT_STREQ(table[2], "abcd");
    EXPECT_STREQ(table[3], "last");
    strFreeStringTable(table, 4);
    EXPECT_EQ(table[0], nullptr);
}

TEST_F(StrResTest, TooLittleStorageStopsTheLoadSafely)
{
    put("f", "%CL: ENGLISH =ENG:\nENG:one\nENG:a much longer string\nENG:three\n");
    const char* table[3] = {};
    testing::internal::CaptureStdout();
    // "one" takes 4 of the 12 bytes. The next string needs 21, rounded to 24, and does not fit in
    // the 8 left. "three" would fit, but the load has stopped by then, and it still returns 0.
    ASSERT_EQ(strLoadStringTable("/scsi0/f", "ENG:", 12, 3, table), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad Things are happening.\n");
    EXPECT_STREQ(table[0], "one");
    EXPECT_EQ(table[1], nullptr);
    EXPECT_EQ(table[2], nullptr);
    strFreeStringTable(table, 3);
}

TEST_F(StrResTest, AStringTakenBeforeAReloadStaysReadable)
{
    ASSERT_EQ(initString(), 0);
    // Callers keep bare pointers into the table, so a reload must not release the old block at
    // once. Only a single reload is covered here.
    const char* before = GetStringforIndex(9);
    ASSERT_EQ(dictWrite(SYSDICT, "LANGUAGE", "FRENCH"), 0);
    ASSERT_EQ(strResetStringTable(), 0);
    EXPECT_STREQ(before, "english 9");
    EXPECT_STREQ(GetStringforIndex(9), "french 9");
}

TEST_F(StrResTest, FormatsAreCheckedBeforeUse)
{
    // The conversions must agree in number, order and letter; "%%" uses no argument. A "*" is
    // refused because it would take an argument of its own, and so are "%n", a length modifier and
    // a huge width.
    struct Case {
        const char* format;
        const char* conversions;
        bool ok;
    } cases[] = {
        {"%02d/%02d/%02d", "ddd", true},   {"%d.%d.%d", "ddd", true},      {"%02d/%02d", "ddd", false},
        {"%02d/%s/%02d", "ddd", false},    {"%d %d %d %d", "ddd", false},  {"100%% %d", "d", true},
        {"%n%d%d", "ddd", false},          {"%*d", "d", false},            {"%ld", "d", false},
        {"%-5.2s and %x", "sx", true},     {"%99999d", "d", false},        {"trailing %", "", false},
        {"plain text", "", true},          {"%s", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strFormatMatches(c.format, c.conversions), c.ok) << c.format;

    std::string f = "%CL: ENGLISH =ENG:\n";
    for (int i = 0; i < kStringTableSize; ++i)
        f += i == 247 ? "ENG:%s/%s/%s\n" : i == 248 ? "ENG:%02d-%02d-%02d\n" : "ENG:x\n";
    put("lcdstr/sysstatus", f);
    ASSERT_EQ(initString(), 0);
    // Entry 247 holds "%s" conversions; used with three integers it would read them as pointers,
    // so the caller's fallback is returned.
    EXPECT_STREQ(GetStringFormat(247, "ddd", "fallback"), "fallback");
    EXPECT_STREQ(GetStringFormat(248, "ddd", "fallback"), "%02d-%02d-%02d");
}

} // namespace
} // namespace strResTest
