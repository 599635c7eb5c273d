/*
 * Lets the panel user change printer settings held in the system dictionary and turns them into a
 * PostScript setup file and a listing. Each screen is a constant table that runScreen plays: it
 * reads the stored value, maps it to a choice, shows the choices and writes a changed choice back,
 * followed by the table's side effect. psetupUpdateValues reads the same dictionary and has
 * writeFsetupFile gather the PPD code for the current values. writeConfigPrinterSetup prints the
 * settings and ends with that same update, so a listing also rewrites the setup file.
 */
#include "panel/printerSetup.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/interp/rodaDebug.h"
#include "host/interp/rodaMain.h"
#include "host/interp/videoLib.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "output/q415Engine.h"
#include "panel/panel.h"
#include "panel/setupLib.h"
#include "panel/systemSetup.h"

namespace {

constexpr char kDefaultPpd[] = "/scsi0/q415/q415.ppd";
constexpr int kPpdLine = 100; // lines of at most 99 characters

// One choice screen: a title, the choices' texts and the values they write.
struct Screen {
    int title;
    const char* key;
    // Slots in use of the five; runScreen formats and shows just these, so the rest may stay
    // empty.
    int count;
    int texts[5];          // status strings; -1: the fixed text below
    const char* fixed[5];  // texts that are not strings of the table
    const char* values[5];
    // Turns the stored value into the choice to mark. With found false the value is no setting,
    // and the function gives its own default.
    int (*current)(const char* value, bool found);
    const char* missing;   // written when the key is missing (null: none)
    // Called with the new choice, after the dictionary has been written and only when the choice
    // changed; null when nothing more is to be done.
    void (*followUp)(int choice);
};

// Choice 0 is Yes. Anything but an exact "No", a missing key included, counts as Yes.
int yesUnlessNo(const char* v, bool found) { return found && std::strcmp(v, "No") == 0 ? 1 : 0; }
// The mirror of yesUnlessNo: anything but an exact "Yes" marks choice 1, No.
int noUnlessYes(const char* v, bool found) { return found && std::strcmp(v, "Yes") == 0 ? 0 : 1; }

// Minutes to choice: a missing key counts as 30 and marks choice 2. Minutes outside the list share
// the last choice with 60, so a stored 20 is shown as "60".
int powerSaverChoice(const char* v, bool found)
{
    int minutes = 30;
    if (found)
        minutes = std::atoi(v);
    switch (minutes) {
    case 0: return 0;
    case 15: return 1;
    case 30: return 2;
    case 45: return 3;
    default: return 4;
    }
}

int grayIsOne(const char* v, bool found) { return found && std::strcmp(v, "Gray") == 0 ? 1 : 0; }

// With two choices, whatever is stored besides "Letter" marks A4, even "Legal".
int letterIsZero(const char* v, bool found) { return !found || std::strcmp(v, "Letter") == 0 ? 0 : 1; }

// Index in the order of kPaperSource's values. A missing key gives 0, an unlisted name 3, the
// AutoSelect slot. The listing adds this index to a string number, so the order matters there too.
int sourceChoice(const char* v, bool found)
{
    static const char* kSlots[] = {"Tray1", "Tray2", kInputSlotManualFeed};
    for (int i = 0; found && i < 3; ++i)
        if (std::strcmp(v, kSlots[i]) == 0)
            return i;
    return found ? 3 : 0;
}

// Same scheme as sourceChoice, in the order of kRendering's values: "Monitor" gives 2, an unlisted
// name 3, a missing key 0.
int renderChoice(const char* v, bool found)
{
    static const char* kDicts[] = {"Preferred", "Business", "Monitor"};
    for (int i = 0; found && i < 3; ++i)
        if (std::strcmp(v, kDicts[i]) == 0)
            return i;
    return found ? 3 : 0;
}

// Runs a screen: -1 back (nothing written), 0 otherwise.
int runScreen(const Screen& s)
{
    char value[kDictValueSize] = {};
    bool found = dictRead(SYSDICT, s.key, value) == 0;
    // A table with a default writes it before the screen is shown, so the key exists even if the
    // user then goes back.
    if (!found && s.missing) {
        dictWrite(SYSDICT, s.key, s.missing);
        std::snprintf(value, sizeof value, "%s", s.missing);
        found = true;
    }
    int current = s.current(value, found);
    char items[5][kLcdWidth + 1];
    // A negative string number selects the fixed text. Texts are cut to 16 characters.
    for (int i = 0; i < s.count; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", s.texts[i] >= 0 ? GetStringforIndex(s.texts[i]) : s.fixed[i]);
    char title[kLcdWidth + 1];
    std::snprintf(title, sizeof title, "%.16s", GetStringforIndex(s.title));
    int choice = current;
    // The rows of items lie one after another, so the first row and the row size are enough to
    // reach each text. choice goes in as the marked row and comes back as the selected one.
    if (PMSelectScreen(title, items[0], kLcdWidth + 1, s.count, &choice) != 0 || choice < 0)
        return -1;
    // Confirming the marked choice writes nothing: a sleep time of 20, shown as "60", stays 20,
    // and a missing key without a default stays missing.
    if (choice == current)
        return 0;
    dictWrite(SYSDICT, s.key, s.values[choice]);
    // The dictionary is written first, so a follow-up that reads it finds the new value.
    if (s.followUp)
        s.followUp(choice);
    return 0;
}

// Fills three members of Screen at once: texts, fixed and values. Choice 0 is Yes, which the
// current functions and follow-ups rely on.
#define YES_NO {kStatusYes, kStatusNo}, {nullptr, nullptr}, {"Yes", "No"}

// The default "No" is stored before yesUnlessNo is asked, so a missing key marks No here, although
// that function alone would answer Yes.
const Screen kStartPage{kStatusStartPageSetting, kSysKeyStartPage, 2, YES_NO, yesUnlessNo, "No", nullptr};
const Screen kPsError{kStatusPsErrorPageSetting, kSysKeyPsErrorPage, 2, YES_NO, noUnlessYes, "No",
                      [](int) { setupSetResetFlag(1); }};
const Screen kCoverPage{kStatusCoverPageSetting, kSysKeyCoverPage, 2, YES_NO, noUnlessYes, "No",
                        [](int) { RODA_CheckCoverPageFlag(); }};
// Has no default: a missing key is shown as No and is created only once Yes is chosen. The flag
// then follows the choice, 1 for Yes.
const Screen kTonerLow{kStatusTonerLowPrint, kSysKeyTonerLowPrint, 2, YES_NO, noUnlessYes, nullptr,
                       [](int choice) { qbxFlagTonerLowError = choice == 0 ? 1 : 0; }};
// The follow-up computes the minutes as choice times 15, so choice 3 gives 45, the same as
// values[3]. The values must therefore stay in steps of 15 from 0.
const Screen kPowerSaver{kStatusPowerSaver,
                         kSysKeySleepTimer,
                         5,
                         {kStatusOff, -1, -1, -1, -1},
                         {nullptr, "15", "30", "45", "60"},
                         {"0", "15", "30", "45", "60"},
                         powerSaverChoice,
                         nullptr,
                         [](int choice) { video_SetSleepTimer(choice * 15); }};
// Choice 0 keeps "Yes", and other stored values mark the English choice. The string table is reset
// after a change in either direction.
const Screen kLocalMessages{kStatusLocalPsMessages,
                            kSysKeyLocalMessages,
                            2,
                            {kStatusYes, kStatusMessagesInEnglish},
                            {nullptr, nullptr},
                            {"Yes", "No"},
                            [](const char* v, bool found) { return found && std::strcmp(v, "Yes") == 0 ? 0 : 1; },
                            "Yes",
                            [](int) { strResetStringTable(); }};
const Screen kColorMode{kStatusColorMode, kSysKeyColorModel, 2, {kStatusCmyk, kStatusGrayscale}, {nullptr, nullptr},
                        {"CMYK", "Gray"}, grayIsOne, "CMYK", nullptr};
// The texts are four consecutive status strings from kStatusTray1, in the same order as the values
// and as kSlots in sourceChoice.
const Screen kPaperSource{kStatusPaperSource,
                          kSysKeyInputSlot,
                          4,
                          {kStatusTray1, kStatusTray1 + 1, kStatusTray1 + 2, kStatusTray1 + 3},
                          {},
                          {"Tray1", "Tray2", kInputSlotManualFeed, "AutoSelect"},
                          sourceChoice,
                          "Tray1",
                          nullptr};
// No default is written: with the key missing Preferred is marked, and confirming it leaves the
// key missing.
const Screen kRendering{kStatusColorRendering,
                        kSysKeyColorRendering,
                        4,
                        {kStatusPreferred, kStatusPreferred + 1, kStatusPreferred + 2, kStatusPreferred + 3},
                        {},
                        {"Preferred", "Business", "Monitor", "Colorimetric"},
                        renderChoice,
                        nullptr,
                        nullptr};

// The page size a language starts with: A4 but for language 0.
const char* languagePageSize(bool* known)
{
    // Stays 0 for a language that can't be read; known is then false and the callers store no page
    // size.
    int language = 0;
    *known = dictReadInt(SYSDICT, kSysKeyLanguageChoice, &language) == 0;
    return language != 0 ? "A4" : "Letter";
}

// Copies the quoted value of an option entry to out: from the first double
// quote after the ':' to the closing quote, over as many lines as it takes.
void copyQuoted(FileStream* ppd, std::string& out, const char* line)
{
    // The search starts at the colon so that a quote in the option's own text before it is not
    // taken for the value.
    const char* colon = std::strchr(line, ':');
    const char* quote = colon ? std::strchr(colon, '"') : nullptr;
    // An entry without a quoted value adds nothing.
    if (!quote)
        return;
    const char* p = quote + 1;
    char next[kPpdLine];
    for (;;) {
        // The closing quote ends the copy, even on a later line; without one the whole rest of the
        // line belongs to the value.
        const char* end = std::strchr(p, '"');
        if (end) {
            out.append(p, std::size_t(end - p));
            return;
        }
        out.append(p);
        // If the file ends before the closing quote, what was gathered so far is kept.
        if (!ppd->gets(next, sizeof next))
            return;
        p = next;
    }
}

// The option keyword of an entry of keyword: the run of letters and digits
// after it, when it ends at '/' or ':'.  A line shorter than the keyword has
// none (what lies past its end is an earlier line's).
bool optionOf(const char* line, std::size_t keywordLength, std::string* option)
{
    if (std::strlen(line) < keywordLength)
        return false;
    // For "*PageSize A4/A4: ..." and a keyword length of 9, the scan skips the blank, takes "A4"
    // and stops at the '/'.
    const char* p = line + keywordLength;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* start = p;
    // The cast keeps characters above 127 from reaching isalnum as negative numbers, which it does
    // not allow.
    while (std::isalnum(static_cast<unsigned char>(*p)))
        ++p;
    // An option with another character in it, such as '.', is refused here. With the ':' directly
    // after the keyword the option is empty but accepted.
    if (*p != '/' && *p != ':')
        return false;
    option->assign(start, std::size_t(p - start));
    return true;
}

} // namespace

int doPrinterStartPage() { return runScreen(kStartPage); }
int doPrinterPSError() { return runScreen(kPsError); }
int doPrinterCoverPage() { return runScreen(kCoverPage); }
int doPrinterTonerLowMode() { return runScreen(kTonerLow); }
int doPowerSaverConfig() { return runScreen(kPowerSaver); }
int doLocalPSMessage() { return runScreen(kLocalMessages); }
int doPrinterColorMode() { return runScreen(kColorMode); }
int doPrinterPaperSource() { return runScreen(kPaperSource); }
int doPrinterCRDMode() { return runScreen(kRendering); }

int doPrinterPaperSize()
{
    char value[kDictValueSize] = {};
    // The default depends on the language, so it is stored here and not through the table's
    // missing value. If the language is unknown too, the key stays missing and the screen marks
    // Letter.
    if (dictRead(SYSDICT, kSysKeyPageSize, value) != 0) {
        bool known = false;
        const char* size = languagePageSize(&known);
        if (known)
            dictWrite(SYSDICT, kSysKeyPageSize, size);
    }
    Screen s{kStatusPaperSize, kSysKeyPageSize, 2, {kStatusLetter, kStatusA4}, {nullptr, nullptr}, {"Letter", "A4"},
             letterIsZero, nullptr, nullptr};
    return runScreen(s);
}

int doQBXSystemSetupStuff()
{
    int (*const screens[])() = {doPrinterStartPage,  doPrinterPSError,   doPrinterCoverPage,
                                doPrinterTonerLowMode, doPowerSaverConfig, doLocalPSMessage};
    // Going back ends the series, but what earlier screens wrote stays in force.
    for (auto screen : screens)
        if (screen() == -1)
            return -1;
    return 0;
}

int doQBXPrinterSetupStuff(int withQueues)
{
    // After the last screen the round starts again with the first; going back is the only way out.
    for (;;) {
        if (withQueues && doQBXQueueSetupStuff() == -1)
            return -1;
        for (auto screen : {doPrinterColorMode, doPrinterPaperSize, doPrinterPaperSource, doPrinterCRDMode})
            if (screen() == -1)
                return -1;
    }
}

void writeFsetupFile(const char* dictionary, const char* ppdPath, const char* setupPath)
{
    FileStream* ppd = FileStream::open(ppdPath, "r");
    if (!ppd) {
        std::printf("Could not open file %s\n", ppdPath);
        // Without the PPD the existing setup file is left as it was.
        return;
    }
    // Made in memory and put in place whole.
    std::string out;
    char line[kPpdLine];
    while (ppd->gets(line, sizeof line)) {
        // The marking line begins with these 10 characters and names "Setup" somewhere after them;
        // other lines are skipped.
        if (std::strncmp(line, "*%ORVFlags", 10) != 0 || !std::strstr(line + 10, "Setup"))
            continue;
        // The next star starts the keyword: "*%ORVFlags Setup *PageSize" gives "*PageSize", which
        // is looked up in the dictionary as "PageSize".
        const char* star = std::strchr(line + 10, '*');
        if (!star)
            continue;
        std::size_t n = std::strcspn(star, " \t\r\n");
        std::string keyword(star, n);
        rodaDebugf(2, "Looking for key %s\n", keyword.c_str());
        char value[kDictValueSize] = {};
        // A lone star and a setting the dictionary does not hold are passed over.
        if (keyword.size() < 2 || dictRead(dictionary, keyword.c_str() + 1, value) != 0)
            continue;
        rodaDebugf(2, "Looking for Value %s for key %s\n", value, keyword.c_str() + 1);
        // The entries of the keyword, until the one of the value.  A value
        // with no entry of its own is passed over: the scan goes on after
        // the marking line, so the later settings are still written.
        long mark = ppd->tell();
        bool found = false;
        char entry[kPpdLine];
        // Searches onward from the marking line, so the entries must come after it in the PPD.
        while (ppd->gets(entry, sizeof entry)) {
            std::string option;
            if (std::strncmp(entry, keyword.c_str(), keyword.size() - 1) != 0 ||
                !optionOf(entry, keyword.size(), &option) || option != value)
                continue;
            rodaDebugf(2, "*********found value****************\n");
            // Reads further lines from the same stream when the value spans them, so the outer
            // loop resumes after the copied value.
            copyQuoted(ppd, out, entry);
            out += '\n';
            found = true;
            break;
        }
        // The search has then run to the end of the file; without going back the outer loop would
        // stop here.
        if (!found)
            ppd->seek(mark, 0);
    }
    FileStream::close(ppd);
    // Written even when nothing matched, which leaves an empty setup file. A failure is printed
    // but not returned to the caller.
    if (S_FileReplaceWhole(setupPath, out.data(), out.size()) != 0)
        std::printf("could not open file fsetup.ps\n");
}

int psetupUpdateValues()
{
    char value[kDictValueSize] = {};
    // The page size is settled before the setup file is made, so its PPD code can be included even
    // if the paper screen was never opened.
    if (dictRead(SYSDICT, kSysKeyPageSize, value) != 0) {
        bool known = false;
        const char* size = languagePageSize(&known);
        if (known)
            dictWrite(SYSDICT, kSysKeyPageSize, size);
    }
    char ppd[kDictValueSize] = {};
    // The default path is used for this run only and is not stored.
    if (dictRead(SYSDICT, kSysKeyPpdFile, ppd) != 0)
        std::snprintf(ppd, sizeof ppd, "%s", kDefaultPpd);
    char setup[kDictValueSize] = {};
    // The setup file has no default path; without one nothing is generated, though the page size
    // above may already have been stored.
    if (dictRead(SYSDICT, kSysKeySetupFile, setup) != 0)
        return -1;
    writeFsetupFile(SYSDICT, ppd, setup);
    return 0;
}

int writeConfigPrinterSetup(FileStream* file, int withQueues)
{
    char v[kDictValueSize];
    cfgPrintf(file, "\n%s\n", GetCfgStringforIndex(kRegularPrinter));
    if (withQueues) {
        cfgPrintf(file, "\t%s\t%s\n", GetCfgStringforIndex(kRegularDirectPrint),
                  toNative(dictGetValue(kSysKeyEnableDirect, v)));
        dictGetValue(kSysKeyEnableQueues, v);
        // Anything but an exact "No" counts as on. The hold and printed queue lines appear only
        // below enabled print queues.
        bool queues = std::strcmp(v, "No") != 0;
        cfgPrintf(file, "\t%s\t%s\n", GetCfgStringforIndex(kRegularPrintQueues), toNative(v));
        if (queues) {
            cfgPrintf(file, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularHoldQueue),
                      toNative(dictGetValue(kSysKeyEnableHold, v)));
            dictGetValue(kSysKeyEnablePrinted, v);
            bool printed = std::strcmp(v, "No") != 0;
            cfgPrintf(file, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularPrintedQueue), toNative(v));
            if (printed) {
                // Printed as 0 if the number can't be read.
                int max = 0;
                dictReadInt(SYSDICT, kSysKeyMaxPrinted, &max);
                cfgPrintf(file, "\t\t\t%s\t%d\n", GetCfgStringforIndex(kRegularPrintedJobs), max);
            }
        }
    }
    // From here on, a setting missing from the dictionary simply gets no line.
    if (dictRead(SYSDICT, kSysKeyColorModel, v) == 0)
        cfgPrintf(file, "\t%s\t%s\n", GetCfgStringforIndex(kRegularColorMode),
                  GetCfgStringforIndex(std::strcmp(v, "CMYK") == 0 ? kRegularCmyk : kRegularGrayscale));
    if (dictRead(SYSDICT, kSysKeyPageSize, v) == 0) {
        // Letter and Legal have texts of their own; other sizes, such as "A4", are printed as
        // stored.
        const char* text = std::strcmp(v, "Letter") == 0  ? GetCfgStringforIndex(kRegularLetter)
                           : std::strcmp(v, "Legal") == 0 ? GetCfgStringforIndex(kRegularLegal)
                                                          : v;
        cfgPrintf(file, "\t%s\t%s\n", GetCfgStringforIndex(kRegularPaperSize), text);
    }
    // The index is added to the first tray's string number: "Tray2" gives kRegularTray1 + 1. The
    // four strings must stay consecutive and in the order of sourceChoice.
    if (dictRead(SYSDICT, kSysKeyInputSlot, v) == 0)
        cfgPrintf(file, "\t%s\t%s\n", GetCfgStringforIndex(kRegularPaperSource),
                  GetCfgStringforIndex(kRegularTray1 + sourceChoice(v, true)));
    if (dictRead(SYSDICT, kSysKeyColorRendering, v) == 0)
        cfgPrintf(file, "\t%s\t%s\n", GetCfgStringforIndex(kRegularColorRendering),
                  GetCfgStringforIndex(kRegularPreferred + renderChoice(v, true)));
    // The listing is already written by now; a -1 here tells that no setup file path is stored.
    return psetupUpdateValues();
}
