/*
 * Runs the front panel's setup dialogue and, at its end, brings the queue names and the
 * configuration listing up to date. doSetupStuff leads through doRunSetupStuff to the areas, whose
 * screens write straight into SYSDICT or the clock. tempDict keeps the settings from before, so
 * that refusing to save can copy them back. A setting screen gives 0 to go on and nonzero for
 * back, and the callers chain the screens by that. Changes that need a restart raise setupLib's
 * flag, which doSetupStuff reads after doUpdateBeforeExit. The engine error log's page and viewer
 * stand apart from this path.
 */
#include "panel/systemSetup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/interp/videoLib.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/identity.h"
#include "host/service/misc.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "output/q415Engine.h"
#include "panel/networkSetup.h"
#include "panel/novellSetup.h"
#include "panel/panel.h"
#include "panel/printerSetup.h"
#include "panel/setupLib.h"
#include "platform/board.h"
#include "platform/eeprom.h"
#include "platform/memPart.h"
#include "platform/rtc.h"
#include "server/jobLog.h"
#include "server/lpd.h"

// Columns of the month and the year in the date being edited. FormatDate sets them from the
// layout; dateEditFuncPtr and doSystemDate take the remaining one of 0, 3 and 6 as the day.
int gl_date_monthpos = 0;
int gl_date_yearpos = 6;

namespace {

constexpr char kTempDict[] = "tempDict";
constexpr char kListing[] = "/scsi0/pspages/configlist.ps";
constexpr char kListingHeader[] = "/scsi0/pspages/configheader.ps";
constexpr char kErrorLogPage[] = "/scsi0/pspages/errorlog.ps";
constexpr unsigned kSixteenMB = 16777216u;
constexpr int kMessageMax = 33;
constexpr int kEditSize = kLcdWidth + 1;

// -1 means not read yet; isCurLangEnglish then replaces it by 0 or 1.
int curLang = -1;
// The menus' last choices, for one pass of the dialogue.
int topChoice = 0;
int setupChoice = 0;

// Both tables are indexed by the language screen's choice, 0 to 5. The leading digit lets atoi
// find the index again, and skipping three characters leaves the bare name: "3__GERMAN" gives 3
// and "GERMAN".
const char* const langDictStrs[] = {"0__ENGLISH", "1__ENGLISH", "2__FRENCH", "3__GERMAN", "4__ITALIAN", "5__SPANISH"};
const char* const serverLangStrs[] = {"English", "English", "French", "German", "Italian", "Spanish"};

// A title, menu entry or question: status string n cut to 16.
// A message: status string n cut to 33 (or to max).
void message(int n, bool wait, int max = kMessageMax)
{
    char text[kMessageMax + 1];
    // The precision cuts to max and the buffer size cuts again, so a max above 33 still shows 33
    // characters.
    std::snprintf(text, sizeof text, "%.*s", max, GetStringforIndex(n));
    if (wait)
        PMDisplayScreen(text);
    else
        PMDisplayScreenNoWait(text);
}

// Unlike message, this hands back the display call's result, which doChangePassword returns as its
// own.
int showMessage(int n)
{
    char text[kMessageMax + 1];
    std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(n));
    return PMDisplayScreen(text);
}

// A yes/no question on status string title: the choice (0 yes, 1 no), -1
// for back.
int askYesNo(int title, int preselect)
{
    SetupTitle t(title);
    int choice = preselect;
    if (PMSelectScreenYN(t.text, &choice) != 0)
        return -1;
    return choice;
}

// A menu of status strings: the entry chosen, -1 for back.
int menu(int title, const int* strings, int count, int* last)
{
    // There is room for 8 entries, so count must not be larger. The rows lie one behind the other,
    // which is why the menu gets the first row and the row width.
    char items[8][kLcdWidth + 1];
    for (int i = 0; i < count; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(strings[i]));
    SetupTitle t(title);
    // The menu opens on the entry chosen last; *last moves only on a real choice, so back and key
    // 9 leave it alone.
    int choice = *last;
    int r = PMMenuScreen(t.text, items[0], kLcdWidth + 1, count, &choice);
    // doSetupStuff answers this value by showing the top menu again, while doRunSetupStuff treats
    // it like back.
    if (r == 1)
        return -2; // key 9
    if (choice >= 0)
        *last = choice;
    return choice;
}

// A yes/no setting: preselected no when noPreselect says so; back gives -1
// and writes nothing; otherwise writes the answer and gives the choice.
// *changed: the answer differs from the one preselected.
int yesNoSetting(int title, const char* key, int preselect, bool* changed)
{
    int choice = askYesNo(title, preselect);
    if (choice < 0)
        return -1;
    // The answer is written even when it equals the preselected one, so a missing key gets a
    // definite value. That case does not count as changed: a missing key shown as yes and answered
    // yes asks for no restart.
    dictWrite(SYSDICT, key, choice == 0 ? "Yes" : "No");
    *changed = choice != preselect;
    return choice;
}

// This and noUnlessYes differ on a missing or odd value: here it preselects yes, there no.
int yesUnlessNo(const char* key) { return setupNoWhenNo(key); }

int noUnlessYes(const char* key)
{
    return setupDictIs(key, "Yes") ? 0 : 1;
}

bool dictIsYes(const char* key)
{
    return setupDictIs(key, "Yes");
}

// ---- Password --------------------------------------------------------------

bool setupPasswordExists()
{
    char v[kDictValueSize] = {};
    // An empty value, or one that starts with a blank, counts as no password, and setup then opens
    // without asking.
    return dictRead(SYSDICT, kSysKeyPassword, v) == 0 && v[0] != '\0' && v[0] != ' ';
}

int doSetupPassword()
{
    // A key that cannot be read leaves this empty. The loop below ends with an exact match, or
    // when the retry question gets anything but yes.
    char stored[kDictValueSize] = {};
    dictRead(SYSDICT, kSysKeyPassword, stored);
    SetupTitle title(kStatusEnterPassword);
    for (;;) {
        char entry[kEditSize] = {};
        int length = 0;
        PMEditScreen(title.text, entry, &length, 1, 0, nullptr);
        if (std::strcmp(entry, stored) == 0)
            return 0;
        message(kStatusWrongPassword, true);
        if (askYesNo(kStatusTryAgain, 0) != 0)
            return -1;
    }
}

// ---- Date and time ---------------------------------------------------------

// The two-digit field at position of the edit line.
int fieldAt(const char* line, int position)
{
    // Only meaningful for two digits, so callers test isDigitPair first.
    return (line[position] - '0') * 10 + (line[position + 1] - '0');
}

void putField(char* line, int position, int value)
{
    // Two characters are written for any value from 0 up, keeping its last two digits: 7 gives 07
    // and 124 gives 24.
    line[position] = static_cast<char>('0' + value / 10 % 10);
    line[position + 1] = static_cast<char>('0' + value % 10);
}

bool isDigitPair(const char* line, int position)
{
    return line[position] >= '0' && line[position] <= '9' && line[position + 1] >= '0' && line[position + 1] <= '9';
}

int daysIn(int month, int year)
{
    switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
    case 4: case 6: case 9: case 11: return 30;
    case 2: return year != 0 && year % 4 == 0 ? 29 : 28;
    // Month 0, which dateEditFuncPtr passes when the month field holds no digits, ends here and
    // lets the day run to 30.
    default: return 30;
    }
}

// Steps value within [low, high] with wrap-around.
int stepWrapped(int value, int key, int low, int high)
{
    // Key 4 steps up, any other key down. Within 1 to 12, 12 goes up to 1 and 1 goes down to 12.
    value += key == 4 ? 1 : -1;
    if (value > high)
        return low;
    if (value < low)
        return high;
    return value;
}

// Sets the clock from tm and the system's time from the clock.
void setClock(std::tm* tm)
{
    // The clock must hold the new time first, because the second call takes the system's time from
    // it.
    rtClockSetTime(tm);
    setTimePosix();
}

// ---- Yes/no setting screens --------------------------------------------------

int doDirectQueueStuff()
{
    bool changed = false;
    if (yesNoSetting(kStatusDirectPrint, kSysKeyEnableDirect, yesUnlessNo(kSysKeyEnableDirect), &changed) < 0)
        return -1;
    // The yes/no screens only ever raise the flag. Answering the old value again later does not
    // lower it; doSaveSettingsStuff does when the changes are refused.
    if (changed)
        setupSetResetFlag(1);
    return 0;
}

int doPrintedQNumJobs();

int doPrintedQueueStuff()
{
    bool changed = false;
    int choice = yesNoSetting(kStatusPrintedQueue, kSysKeyEnablePrinted, yesUnlessNo(kSysKeyEnablePrinted), &changed);
    if (choice < 0)
        return -1;
    if (changed)
        setupSetResetFlag(1);
    // The job limit matters only for a printed queue that is on; back on that screen becomes this
    // one's result.
    return choice == 0 ? doPrintedQNumJobs() : 0;
}

int doHoldQueueStuff()
{
    bool changed = false;
    if (yesNoSetting(kStatusHoldQueue, kSysKeyEnableHold, yesUnlessNo(kSysKeyEnableHold), &changed) < 0)
        return -1;
    if (changed)
        setupSetResetFlag(1);
    return 0;
}

int doSpoolQueueStuff()
{
    bool changed = false;
    int choice = yesNoSetting(kStatusPrintQueues, kSysKeyEnableQueues, yesUnlessNo(kSysKeyEnableQueues), &changed);
    if (choice < 0)
        return -1;
    if (changed)
        setupSetResetFlag(1);
    // With the print queues off, the hold and printed queues are not asked for and their keys keep
    // their values.
    if (choice != 0)
        return 0;
    int r = doHoldQueueStuff();
    // Back on the hold screen skips the printed queue and is passed up as back.
    return r != 0 ? r : doPrintedQueueStuff();
}

int doPrintedQNumJobs()
{
    char text[kEditSize] = {};
    // A missing limit is shown as 10, the top of the range that pqNumJobsEditFuncPtr steps
    // through.
    if (dictRead(SYSDICT, kSysKeyMaxPrinted, text) != 0)
        std::snprintf(text, sizeof text, "10");
    text[kLcdWidth] = '\0';
    char old[kEditSize];
    std::memcpy(old, text, sizeof old);
    SetupTitle title(kStatusPrintedJobs);
    int length = static_cast<int>(std::strlen(text));
    int r = PMEditScreen(title.text, text, &length, 2, 10, pqNumJobsEditFuncPtr);
    // Back writes nothing, and the restart flag goes up only when the text really differs from the
    // one first shown.
    if (r == 0) {
        dictWrite(SYSDICT, kSysKeyMaxPrinted, text);
        if (std::strcmp(text, old) != 0)
            setupSetResetFlag(1);
    }
    return r;
}

int doJLAutoClearSetup()
{
    bool changed = false;
    if (yesNoSetting(kStatusAutoClearLog, kSysKeyJobLogAutoClear, noUnlessYes(kSysKeyJobLogAutoClear), &changed) < 0)
        return -1;
    JobLogCheckAutoClearFlag();
    return 0;
}

int doJLAutoPrintSetup()
{
    bool changed = false;
    if (yesNoSetting(kStatusAutoPrintLog, kSysKeyJobLogAutoPrint, noUnlessYes(kSysKeyJobLogAutoPrint), &changed) < 0)
        return -1;
    JobLogCheckAutoPrintFlag();
    // Clearing is asked for after either answer, though the listing shows it only when automatic
    // printing is on.
    return doJLAutoClearSetup();
}

// ---- Listing -----------------------------------------------------------------

void writeConfigSystemSetup(FileStream* f)
{
    // One buffer serves all the lines: each value is printed before the next read overwrites it,
    // so a single line must not use two values from it.
    char v[kDictValueSize];
    cfgPrintf(f, "\n%s\n", GetCfgStringforIndex(kRegularSystem));
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularPrinterName), dictGetValue(kSysKeyServerName, v));
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularStartPage), toNative(dictGetValue(kSysKeyStartPage, v)));
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularPsErrorPage),
              toNative(dictGetValue(kSysKeyPsErrorPage, v)));
    cfgPrintf(f, "\t%s\t", GetCfgStringforIndex(kRegularCoverPage));
    cfgPrintf(f, "%s", toNative(dictGetValue(kSysKeyCoverPage, v)));
    cfgPrintf(f, "\n");
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularTonerLowPrint),
              toNative(dictGetValue(kSysKeyTonerLowPrint, v)));
    int minutes = 30; // the screen's own default when the key is missing
    // Only a key that was read and holds 0 is listed as off; 15 is listed as the number 15.
    if (dictReadInt(SYSDICT, kSysKeySleepTimer, &minutes) == 0 && minutes == 0)
        cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularPowerSaver), GetCfgStringforIndex(kRegularOff));
    else
        cfgPrintf(f, "\t%s\t%d\n", GetCfgStringforIndex(kRegularPowerSaver), minutes);
    // A missing key leaves this line out; a value other than Yes is listed as messages in English.
    if (dictRead(SYSDICT, kSysKeyLocalMessages, v) == 0)
        cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularLocalPsMessages),
                  GetCfgStringforIndex(std::strcmp(v, "Yes") == 0 ? kRegularYes : kRegularMessagesInEnglish));
}

void writeConfigJoblogSetup(FileStream* f)
{
    char v[kDictValueSize];
    cfgPrintf(f, "\n%s\n", GetCfgStringforIndex(kRegularJobLog));
    cfgPrintf(f, "\t%s\t%s\n", GetCfgStringforIndex(kRegularAutoPrintLog),
              toNative(dictGetValue(kSysKeyJobLogAutoPrint, v)));
    if (dictIsYes(kSysKeyJobLogAutoPrint))
        cfgPrintf(f, "\t\t%s\t%s\n", GetCfgStringforIndex(kRegularAutoClearLog),
                  toNative(dictGetValue(kSysKeyJobLogAutoClear, v)));
}

// The date text of a calendar time in the language's layout.
void dateText(std::time_t t, char* out)
{
    S_DateToString(S_TimeMonth(t), S_TimeDay(t), S_TimeYear(t), 0, out);
}

} // namespace

// ---- Language ------------------------------------------------------------------

int isCurLangEnglish(int reload)
{
    // The answer is kept in curLang, so a newly written language is seen only after a call with
    // reload set, as doLanguageSetupStuff makes. A key that cannot be read counts as choice 0.
    if (reload || curLang < 0) {
        int language = 0;
        curLang = (dictReadInt(SYSDICT, kSysKeyLanguageChoice, &language) != 0 || language == 0) ? 1 : 0;
    }
    return curLang;
}

int isCurLangIntlEnglish()
{
    char v[kDictValueSize] = {};
    // Compares the whole stored text and reads it afresh on each call, so no reload is needed
    // here.
    return dictRead(SYSDICT, kSysKeyLanguageChoice, v) == 0 && std::strcmp(v, "1__ENGLISH") == 0 ? 1 : 0;
}

int isKanjiSystem() { return 0; }
int isCurLangJapanese(int) { return 0; }

int doLanguageSetupStuff()
{
    int current = 0;
    char v[kDictValueSize] = {};
    // A missing choice is filled with the first entry before the screen opens, so these three
    // values stay even when the user goes back.
    if (dictRead(SYSDICT, kSysKeyLanguageChoice, v) != 0) {
        dictWrite(SYSDICT, kSysKeyLanguageChoice, langDictStrs[0]);
        dictWrite(SYSDICT, kSysKeyLanguage, langDictStrs[0] + 3);
        dictWrite(SYSDICT, kSysKeyServerLanguage, serverLangStrs[0]);
    } else {
        current = std::atoi(v);
        // A number outside the tables falls back to entry 0, so that the preselected entry exists.
        if (current < 0 || current > 5)
            current = 0;
    }
    char items[6][kLcdWidth + 1];
    // The six names must be consecutive status strings from kStatusEnglish on, in the same order
    // as langDictStrs.
    for (int i = 0; i < 6; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(kStatusEnglish + i));
    SetupTitle title(kStatusLanguage);
    int choice = current;
    if (PMSelectScreen(title.text, items[0], kLcdWidth + 1, 6, &choice) != 0 || choice < 0)
        return -1;
    if (choice == current)
        return 0;
    // The dictionary has to be written before the calls below, since isCurLangEnglish(1) reads the
    // choice back from it.
    dictWrite(SYSDICT, kSysKeyLanguageChoice, langDictStrs[choice]);
    dictWrite(SYSDICT, kSysKeyLanguage, langDictStrs[choice] + 3);
    dictWrite(SYSDICT, kSysKeyServerLanguage, serverLangStrs[choice]);
    isCurLangEnglish(1);
    isCurLangJapanese(1);
    initString();
    video_Language();
    q415ForceResendSleepMsg();
    return 0;
}

// ---- Top level -------------------------------------------------------------------

int setupQueuesAllowed()
{
    int size = 0;
    // The size must be above 16 MB: exactly 16777216 gives 0, as does a missing key. The cast
    // makes a size that reads as a negative int count as a large one.
    return dictReadInt(SYSDICT, kSysKeyMemorySize, &size) == 0 && std::uint32_t(size) > kSixteenMB ? 1 : 0;
}

void sysUpdateDict(int queuesAllowed)
{
    if (queuesAllowed)
        return;
    // The stored answers are overwritten, not just ignored, so code that reads these keys finds
    // the queues off.
    for (const char* key : {kSysKeyEnableQueues, kSysKeyEnableHold, kSysKeyEnablePrinted})
        dictWrite(SYSDICT, key, "No");
}

void doSetupStuff()
{
    // Decided once and handed down, so that the screens and the closing steps agree for the whole
    // dialogue.
    int queuesAllowed = setupQueuesAllowed();
    sysUpdateDict(queuesAllowed);
    TLCDSetWaitMode(1);
    setupSetResetFlag(0);
    topChoice = setupChoice = 0;
    static const int kTop[] = {kStatusRunSetup, kStatusRunSetup + 1};
    for (;;) {
        PMSetNPFlag(1);
        int choice = menu(kStatusLanguage, kTop, 2, &topChoice);
        PMSetNPFlag(0);
        if (choice == -2)
            continue;
        if (choice < 0)
            break;
        if (choice == 0) {
            // Setup leaves the top menu whatever its result, so a password given up also ends the
            // dialogue. The language screen comes back to the menu.
            doRunSetupStuff(queuesAllowed);
            break;
        }
        doLanguageSetupStuff();
    }
    // Runs on back as well, and before the flag is looked at: the queue names and the listing must
    // be written before the restart.
    doUpdateBeforeExit(queuesAllowed);
    if (setupGetResetFlag()) {
        message(kStatusRestarting, false);
        reboot(0);
    }
}

int doRunSetupStuff(int queuesAllowed)
{
    if (setupPasswordExists() && doSetupPassword() != 0)
        return -1;
    // Taken after the password and before a setup screen can write. A language chosen earlier from
    // the top menu is already in the copy, so refusing the changes later does not undo it.
    dictCopy(SYSDICT, kTempDict);
    const int entries[] = {kStatusSystem, kStatusPrinter, kStatusNetwork,
                           kStatusJobLog, kStatusPassword, queuesAllowed ? kStatusClearQueues : kStatusAskClearJobs};
    for (;;) {
        int choice = menu(kStatusSetup, entries, 6, &setupChoice);
        // Back and key 9 both lead to the exit question; if the user stays, the menu opens again
        // on its last entry.
        if (choice < 0) {
            if (doExitSetupStuff() == 1)
                break;
            continue;
        }
        switch (choice) {
        case 0: doSystemSetupStuff(); break;
        case 1: doQBXPrinterSetupStuff(queuesAllowed); break;
        case 2: doNetworkSetupStuff(queuesAllowed); break;
        case 3: doJobLogSetupStuff(); break;
        case 4: doChangePassword(); break;
        case 5:
            // Cleared queues restart the controller: the menu does not
            // come back (the working copy is gone).
            if (doClearQueuesStuff(queuesAllowed) == 1)
                return 0;
            break;
        default: break;
        }
    }
    dictDelete(kTempDict);
    return 0;
}

int doExitSetupStuff()
{
    // Only a plain no stays in setup; back gives -1 and leaves just as yes does.
    if (askYesNo(kStatusExitSetup, 1) == 1)
        return 0;
    doSaveSettingsStuff(0);
    return 1;
}

int doSaveSettingsStuff(int force)
{
    // The screens have already written to SYSDICT, so yes has nothing left to store and no has to
    // undo. With force, back counts as no, because doClearQueuesStuff goes on to restart and has
    // no menu to return to.
    int choice = askYesNo(kStatusSaveChanges, 0);
    if (choice == 0) {
        message(kStatusChangesSaved, false);
        return 0;
    }
    if (choice < 0 && !force)
        return -1;
    dictCopy(kTempDict, SYSDICT);
    // With the old values back, nothing is left that needs a restart.
    setupSetResetFlag(0);
    // The name screen told the status display the new name: it shows the
    // one given back.
    char name[kDictValueSize] = {};
    if (dictRead(SYSDICT, kSysKeyServerName, name) == 0)
        setPrinterName(name);
    return 0;
}

// ---- System area ---------------------------------------------------------------------

int doSystemSetupStuff()
{
    // The four screens form a ring: after the last the name comes again, until one of them returns
    // nonzero.
    for (;;)
        for (auto screen : {doSystemName, doSystemDate, doSystemTime, doQBXSystemSetupStuff})
            if (screen() != 0)
                return 0;
}

int doSystemName()
{
    char old[kDictValueSize] = {};
    if (dictRead(SYSDICT, kSysKeyServerName, old) != 0)
        std::snprintf(old, sizeof old, "ZTE");
    SetupTitle title(kStatusPrinterName);
    char name[kEditSize];
    std::snprintf(name, sizeof name, "%.16s", old);
    for (;;) {
        int length = static_cast<int>(std::strlen(name));
        if (PMEditScreen(title.text, name, &length, 1, 0, nullptr) != 0)
            return -1;
        // An empty name, or one starting with a blank, shows the screen again; the name also
        // begins the queue names that setupUpdateQueueList builds.
        if (name[0] != '\0' && name[0] != ' ')
            break;
    }
    setPrinterName(name);
    if (std::strcmp(name, old) != 0)
        setupSetResetFlag(1);
    dictWrite(SYSDICT, kSysKeyServerName, name);
    return 0;
}

int FormatDate(char* text, int month, int day, int year)
{
    // The layout's letters at columns 0, 3 and 6 set the order of the values and the two column
    // variables. With DD/MM/YY, 7 March 2024 gives 7, 3 and 24, the month at column 3 and the year
    // at 6; the default format makes it 07/03/24.
    const char* layout = isCurLangIntlEnglish() ? "DD/MM/YY" : GetStringforIndex(kStatusDateLayout);
    int values[3] = {month, day, year};
    int v[3];
    for (int i = 0; i < 3; ++i) {
        // A layout too short for this field takes the letter from MDY instead of reading past the
        // string's end.
        char c = std::strlen(layout) > std::size_t(i * 3) ? layout[i * 3] : "MDY"[i];
        switch (c) {
        case 'D': case 'd': v[i] = day; break;
        case 'M': case 'm': v[i] = month; gl_date_monthpos = i * 3; break;
        case 'Y': case 'y': v[i] = year; gl_date_yearpos = i * 3; break;
        default: v[i] = values[i]; break;
        }
    }
    const char* format = GetStringFormat(kStatusDateFormat, "ddd", "%02d/%02d/%02d");
    return std::snprintf(text, kEditSize, format, v[0], v[1], v[2]);
}

int dateEditFuncPtr(char* line, int* key, int* position, int*)
{
    switch (*key) {
    // Keys 1 and 2 move by whole fields and wrap round: from 6 on to 0, and from 0 back to 6.
    case 1:
        *position = *position + 3 > 6 ? 0 : *position + 3;
        break;
    case 2:
        *position = *position - 3 < 0 ? 6 : *position - 3;
        break;
    case 3:
    case 4: {
        int p = *position;
        // Off the first digit of a field nothing is changed, but the key is still used up below.
        if (p != 0 && p != 3 && p != 6)
            break;
        // A field without two digits counts as 0: key 4 then makes it 1, and key 3 wraps it to its
        // highest value.
        int value = isDigitPair(line, p) ? fieldAt(line, p) : 0;
        if (p == gl_date_monthpos) {
            value = stepWrapped(value, *key, 1, 12);
        } else if (p == gl_date_yearpos) {
            value = stepWrapped(value, *key, 0, 99);
        } else {
            int month = isDigitPair(line, gl_date_monthpos) ? fieldAt(line, gl_date_monthpos) : 0;
            int year = isDigitPair(line, gl_date_yearpos) ? fieldAt(line, gl_date_yearpos) : 0;
            // The day's limit follows the month and year now on the line: in February 23 it is 28,
            // so 28 steps up to 1.
            value = stepWrapped(value, *key, 1, daysIn(month, year));
        }
        putField(line, p, value);
        break;
    }
    default:
        // Other keys keep their value, while a handled key becomes -1 to mark it as used up.
        return 0;
    }
    *key = -1;
    return 0;
}

int doSystemDate()
{
    std::tm tm{};
    rtClockGetTime(&tm);
    std::printf("\t** SYSTEM DATE: month = %d, day = %d, yr = %d\n", tm.tm_mon + 1, tm.tm_mday, tm.tm_year);
    // The clock counts years from 1900: the field shows the year of the
    // century.
    int year = tm.tm_year % 100;
    // The remainder keeps the sign, so a clock year before 1900 comes out negative: -1 becomes 99.
    // The usual case needs nothing: 2024 is held as 124 and gives 24.
    if (year < 0)
        year += 100;
    char text[kEditSize] = {};
    FormatDate(text, tm.tm_mon + 1, tm.tm_mday, year);
    char old[kEditSize];
    std::memcpy(old, text, sizeof old);
    char title[kLcdWidth + 1];
    std::snprintf(title, sizeof title, "%.16s",
                  isCurLangIntlEnglish() ? "DATE (DD/MM/YY)" : GetStringforIndex(kStatusDate));
    int length = static_cast<int>(std::strlen(text));
    int r = PMEditScreen(title, text, &length, 1, 0, dateEditFuncPtr);
    // Unchanged text returns before the clock is touched, so merely passing through this screen
    // does not set the time.
    if (r != 0 || std::strcmp(text, old) == 0)
        return r;
    int n[3] = {};
    // Text that does not give three numbers leaves the clock as it is, and the 0 moves on to the
    // next screen.
    if (std::sscanf(text, GetStringFormat(kStatusDateScan, "ddd", "%d/%d/%d"), &n[0], &n[1], &n[2]) != 3)
        return 0;
    int day = 1, month = 1, yy = 0;
    // The columns set by FormatDate tell which number is which. With DD/MM/YY, 07/03/24 scans as
    // 7, 3 and 24: index 1 is at column 3 and is the month, index 2 the year, and index 0 is left
    // as the day.
    for (int i = 0; i < 3; ++i) {
        if (i * 3 == gl_date_monthpos)
            month = n[i];
        else if (i * 3 == gl_date_yearpos)
            yy = n[i];
        else
            day = n[i];
    }
    // Read again because time passed during the editing: only the date is replaced, and the time
    // of day stays current.
    rtClockGetTime(&tm);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Two digits name a year from 1970 to 2069.
    tm.tm_year = yy < 70 ? 100 + yy : yy;
    setClock(&tm);
    return 0;
}

int timeEditFuncPtr(char* line, int* key, int* position, int*)
{
    switch (*key) {
    case 1:
        *position = *position == 3 ? 0 : 3;
        break;
    case 2:
        *position = *position == 0 ? 3 : 0;
        break;
    case 3:
    case 4: {
        // Every column but 3 is taken as the hour's, so p is the start of a field.
        int p = *position == 3 ? 3 : 0;
        int value = isDigitPair(line, p) ? fieldAt(line, p) : 0;
        // The fields wrap on their own without a carry: 59 minutes step up to 0 and the hour
        // stays.
        putField(line, p, stepWrapped(value, *key, 0, p == 0 ? 23 : 59));
        break;
    }
    default:
        return 0;
    }
    *key = -1;
    return 0;
}

int doSystemTime()
{
    std::tm tm{};
    rtClockGetTime(&tm);
    char text[kEditSize] = {};
    std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour, tm.tm_min);
    char old[kEditSize];
    std::memcpy(old, text, sizeof old);
    SetupTitle title(kStatusTime);
    int length = static_cast<int>(std::strlen(text));
    int r = PMEditScreen(title.text, text, &length, 1, 0, timeEditFuncPtr);
    // As on the date screen, unchanged text must not set the clock, which would lose the minutes
    // that passed meanwhile.
    if (r != 0 || std::strcmp(text, old) == 0)
        return r;
    int hour = 0, minute = 0;
    if (std::sscanf(text, "%d:%d", &hour, &minute) != 2)
        return 0;
    // A fresh reading supplies the date and the seconds; only the hour and minute come from the
    // screen.
    rtClockGetTime(&tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    setClock(&tm);
    return 0;
}

// ---- Queues, job log, password, clear queues --------------------------------------

int doQBXQueueSetupStuff()
{
    int r = doDirectQueueStuff();
    // Back on the direct queue's screen leaves out the spool questions.
    return r != 0 ? r : doSpoolQueueStuff();
}

int pqNumJobsEditFuncPtr(char* line, int* key, int* position, int* length)
{
    // The limit runs from 0 to 10 and wraps: 10 steps up to 0, and 0 down to 10.
    return setupStepNumber(line, key, *position, length, 0, 10);
}

int doJobLogSetupStuff()
{
    // Answering both questions starts them over; back on either one ends the loop.
    while (doJLAutoPrintSetup() == 0) {
    }
    return 0;
}

int doChangePassword()
{
    int preselect = 1;
    SetupTitle newTitle(kStatusNewPassword);
    SetupTitle confirmTitle(kStatusConfirmPassword);
    for (;;) {
        int choice = askYesNo(kStatusChangePassword, preselect);
        if (choice < 0)
            return -1;
        if (choice == 1)
            return 0;
        // No is preselected at first. After a yes, coming back to the question preselects yes.
        preselect = choice;
        char password[kEditSize] = {};
        int length = 0;
        if (PMEditScreen(newTitle.text, password, &length, 1, 0, nullptr) != 0)
            continue;
        // A mismatch repeats only the confirmation, against the same new password. Giving up the
        // retry, or back, returns to the first question with nothing written.
        for (;;) {
            char confirm[kEditSize] = {};
            int n = 0;
            if (PMEditScreen(confirmTitle.text, confirm, &n, 1, 0, nullptr) != 0)
                break;
            if (std::strcmp(password, confirm) == 0) {
                int r = showMessage(kStatusPasswordChanged);
                // Reached only after a match. An empty password confirmed by an empty one is
                // stored too, and setupPasswordExists then finds none to ask for.
                dictWrite(SYSDICT, kSysKeyPassword, password);
                return r;
            }
            message(kStatusWrongPassword, true);
            if (askYesNo(kStatusTryAgain, 0) != 0)
                break;
        }
    }
}

int doClearQueuesStuff(int queuesAllowed)
{
    int choice = askYesNo(queuesAllowed ? kStatusAskClearQueues : kStatusAskClearJobs, 1);
    // Both questions preselect no and both need a yes; until then nothing has been touched.
    if (choice != 0)
        return choice < 0 ? -1 : 0;
    choice = askYesNo(kStatusAreYouSure, 1);
    if (choice != 0)
        return choice < 0 ? -1 : 0;
    // The changes are settled first, while the working copy still exists, since refusing them
    // copies it back. With force the result is always 0, so it need not be checked.
    doSaveSettingsStuff(1);
    dictDelete(kTempDict);
    // The closing steps of doSetupStuff would come only after this function returns, so they are
    // done here ahead of the restart.
    doUpdateBeforeExit(queuesAllowed);
    message(kStatusClearingQueues, false, kLcdWidth);
    // Every job the controller has accepted goes, however far it has got:
    // those received and not yet in their queue too, which the start after
    // the restart would otherwise put into it.
    lpdRemoveEveryJob();
    S_ClearQueues();
    message(kStatusRestarting, false);
    reboot(0);
    return 1;
}

// ---- End of setup -------------------------------------------------------------------------

void setupUpdateQueueList(int queuesAllowed)
{
    char server[kDictValueSize] = {};
    if (dictRead(SYSDICT, kSysKeyServerName, server) != 0)
        std::snprintf(server, sizeof server, "%s", GetStringforIndex(kStatusUnknown));
    auto named = [&](const char* key, int suffix) {
        char v[kDictValueSize * 2];
        std::snprintf(v, sizeof v, "%s_%s", server, GetStringforIndex(suffix));
        // The server name and suffix together can be longer than a dictionary value may be, so the
        // text is cut to kDictValueMax characters.
        v[kDictValueMax] = '\0';
        dictWrite(SYSDICT, key, v);
    };
    // Queue numbers 0, 1 and 2 are direct, print and hold. A queue that is not enabled keeps the
    // names it has. When queues are not allowed, the direct queue gets the bare server name
    // without a suffix.
    if (dictIsYes(kSysKeyEnableDirect)) {
        if (queuesAllowed) {
            named(sysNumberedKey(0, kSysKeyQueueName), kStatusNameDirect);
            named(sysNumberedKey(0, kSysKeyQueueAppName), kStatusAppNameDirect);
        } else {
            dictWrite(SYSDICT, sysNumberedKey(0, kSysKeyQueueName), server);
        }
    }
    if (queuesAllowed) {
        if (dictIsYes(kSysKeyEnableQueues)) {
            named(sysNumberedKey(1, kSysKeyQueueName), kStatusNamePrint);
            named(sysNumberedKey(1, kSysKeyQueueAppName), kStatusAppNamePrint);
        }
        if (dictIsYes(kSysKeyEnableHold)) {
            named(sysNumberedKey(2, kSysKeyQueueName), kStatusNameHold);
            named(sysNumberedKey(2, kSysKeyQueueAppName), kStatusAppNameHold);
        }
        dictWrite(SYSDICT, kSysKeyAppleTalkQueue, server);
    } else {
        sysUpdateDict(0);
    }
}

int writeSetupConfig(int queuesAllowed)
{
    // S_FileExists gives 0 for a file that is there. The old listing has to go, because mode "a"
    // would put the new one behind it.
    if (S_FileExists(kListing) == 0)
        S_FileDelete(kListing);
    FileStream* f = FileStream::open(kListing, "a");
    if (!f)
        return -1;
    FileStream* header = FileStream::open(kListingHeader, "r");
    if (!header) {
        FileStream::close(f);
        return -1;
    }
    // c must be an int: a negative value marks the end, and a byte of 255 held in a signed char
    // would look the same.
    for (int c; (c = header->getc()) >= 0;) {
        char b = static_cast<char>(c);
        f->write(&b, 1, 1);
    }
    FileStream::close(header);

    // These first lines carry bare values without labels, so only their order tells them apart.
    // 33554432 bytes are listed as 32.
    cfgPrintf(f, "%d\n", int(getMemSize() / 1024 / 1024));
    cfgPrintf(f, "%s\n", "ORV");
    cfgPrintf(f, "%s\n", releaseVersion);
    char revision[kDictValueSize] = {};
    // A revision stored in the dictionary goes before the one the board reports.
    if (dictRead(SYSDICT, kSysKeyHardwareRevision, revision) == 0)
        cfgPrintf(f, "%s\n", revision);
    else
        cfgPrintf(f, "%d\n", getBoardRevision());
    long total = 0, free = 0;
    S_DiskSize(&total, &free);
    cfgPrintf(f, "%d\n", int(total / 1024));
    cfgPrintf(f, "%d\n", int(free / 1024));

    writeConfigSystemSetup(f);
    writeConfigPrinterSetup(f, queuesAllowed);
    writeConfigNetworkSetup(f, queuesAllowed);
    writeConfigJoblogSetup(f);
    return FileStream::close(f) == 0 ? 0 : -1;
}

void setupListingWhenMissing()
{
    // Nonzero means that there is no listing; one that exists is not rewritten here.
    if (S_FileExists(kListing) != 0)
        writeSetupConfig(setupQueuesAllowed());
}

void doUpdateBeforeExit(int queuesAllowed)
{
    dictWrite(SYSDICT, kSysKeyFirstTime, "No");
    psetupUpdateValues();
    setupUpdateQueueList(queuesAllowed);
    tcpipUpdateValues();
    doUpdateCentQueue();
    novellUpdateFileServers();
    // The listing comes last because it prints dictionary values that the steps before may still
    // change, such as the queue keys that setupUpdateQueueList can set to No.
    writeSetupConfig(queuesAllowed);
}

// ---- Engine error log -----------------------------------------------------------------------

int writeErrorLogSummary(const char* path)
{
    S_FileCopy(path, kErrorLogPage);
    FileStream* f = FileStream::open(path, "a+");
    if (!f)
        return -1; // the page was not written: a failure, not a success
    int count = video_GetErrorLogNumErrors();
    std::time_t now = std::time(nullptr);
    char today[32] = {};
    dateText(now, today);
    cfgPrintf(f, "%d\n%s %d:%02d:%02d\n", count, today, S_TimeHour(now), S_TimeMinute(now), S_TimeSecond(now));
    for (int n = 0; n < count; ++n) {
        char text[128] = {};
        int when = 0, pages = 0;
        int r = video_GetErrorLog(n, text, &when, &pages);
        // A record that cannot be read ends the summary with that call's result; the lines written
        // before it stay in the file.
        if (r != 0) {
            FileStream::close(f);
            return r;
        }
        std::time_t t = when;
        char date[32] = {};
        dateText(t, date);
        cfgPrintf(f, "%d:%02d:%02d\t%s\t%d\t%s\n", S_TimeHour(t), S_TimeMinute(t), S_TimeSecond(t), date, pages, text);
    }
    FileStream::close(f);
    return 0;
}

void showErrorLog()
{
    int count = video_GetErrorLogNumErrors();
    if (count <= 0)
        return;
    // The viewer's state is the record and whether its text or its detail is shown. The count is
    // read once, so the stepping stays within the records there were at the start.
    int record = 0;
    bool detail = false;
    int loaded = -1;
    char text[128] = {};
    int when = 0, pages = 0;
    for (;;) {
        // A record is read only when the number changes, so switching between text and detail does
        // not read it again. The -1 in loaded forces the first read.
        if (record != loaded) {
            if (video_GetErrorLog(record, text, &when, &pages) != 0)
                return;
            loaded = record;
        }
        char screen[kMessageMax + 1];
        if (!detail) {
            std::snprintf(screen, sizeof screen, "%.33s", text);
        } else {
            std::time_t t = when;
            char date[32] = {};
            dateText(t, date);
            char first[64];
            std::snprintf(first, sizeof first, "%d:%02d:%02d %s", S_TimeHour(t), S_TimeMinute(t), S_TimeSecond(t), date);
            // Time and date are padded or cut to exactly 16 characters, so the page count starts
            // at the 17th: "9:05:07 01/02/24" just fills them.
            std::snprintf(screen, sizeof screen, "%-16.16s%d", first, pages);
        }
        PMDisplayScreenNoWait(screen);
        switch (PMGetKey()) {
        // Key 3 goes forward through text and detail in turn. With two records the order is text
        // 0, detail 0, text 1, detail 1 and then text 0 again.
        case 3:
            if (detail) {
                record = record + 1 >= count ? 0 : record + 1;
                detail = false;
            } else {
                detail = true;
            }
            break;
        // Key 4 walks the same order backwards: from a detail to its own text, and from a text to
        // the detail of the record before, with record 0 wrapping to the last.
        case 4:
            if (detail) {
                detail = false;
            } else {
                record = record == 0 ? count - 1 : record - 1;
                detail = true;
            }
            break;
        case 5:
            return;
        default:
            break;
        }
    }
}
