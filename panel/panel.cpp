#include "panel/panel.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/service/dictLib.h"
#include "host/service/strRes.h"
#include "net/appletalk/atalk.h"
#include "platform/eeprom.h"

namespace {

constexpr int kKeyQueueDepth = 32;
constexpr char kStatusFileName[] = "panel.txt";

struct LedName {
    unsigned mask;
    const char* name;
};
constexpr LedName kLeds[] = {{kLedRed, "red"},   {kLedGreen, "green"}, {kLedOnline, "online"},
                             {kLedStd, "std"},   {kLedOpt, "opt"},     {kLedMf, "mf"}};

// Host-side guard of the panel's state: tasks and the console may both
// reach it.  No kernel call is made while it is held.
std::mutex stateMutex;
std::string line1(kLcdWidth, ' ');
std::string line2(kLcdWidth, ' ');
unsigned ledsOn = 0;
unsigned ledsFlashing = 0;
unsigned ledsBeforeFlash = 0; // the state each flashing LED had before
int waitMode = 2;
std::string statusPath;
// What was last printed and written.
std::string shownLines;
std::string shownLeds;

SemId lcdSem = 0;
MsgQId keyQueue = 0;

int englishCached = -1;
std::atomic<int> keyReaders{0}; // tasks waiting in PMGetKey

std::string fit(const char* text)
{
    std::string s = text ? std::string(text, strnlen(text, kLcdWidth)) : std::string();
    s.resize(kLcdWidth, ' ');
    return s;
}

std::string ledWord(unsigned mask)
{
    if (ledsFlashing & mask)
        return "flashing";
    return (ledsOn & mask) ? "on" : "off";
}

void writeStatusFile()
{
    if (statusPath.empty())
        return;
    std::string tmp = statusPath + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return;
        f << "line1=" << line1 << "\nline2=" << line2 << "\n";
        for (const LedName& l : kLeds)
            f << l.name << "=" << ledWord(l.mask) << "\n";
        if (!f.flush())
            return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, statusPath, ec);
}

// Prints what changed and rewrites the status file; stateMutex held.
void publish()
{
    std::string lines = line1 + "|" + line2;
    std::string leds;
    for (const LedName& l : kLeds)
        leds += std::string(leds.empty() ? "" : " ") + l.name + "=" + ledWord(l.mask);
    bool changed = false;
    if (lines != shownLines) {
        std::printf("LCD |%s|%s|\n", line1.c_str(), line2.c_str());
        shownLines = lines;
        changed = true;
    }
    if (leds != shownLeds) {
        std::printf("LED %s\n", leds.c_str());
        shownLeds = leds;
        changed = true;
    }
    if (changed) {
        std::fflush(stdout);
        writeStatusFile();
    }
}

void show(const char* text1, const char* text2)
{
    std::lock_guard<std::mutex> lk(stateMutex);
    line1 = fit(text1);
    line2 = fit(text2);
    publish();
}

} // namespace

void PMInit()
{
    {
        std::lock_guard<std::mutex> lk(stateMutex);
        line1 = line2 = std::string(kLcdWidth, ' ');
        ledsOn = ledsFlashing = ledsBeforeFlash = 0;
        waitMode = 2;
        shownLines.clear();
        shownLeds.clear();
        const std::string& eeprom = eepromFile();
        statusPath = eeprom.empty() ? std::string()
                                    : (std::filesystem::path(eeprom).parent_path() / kStatusFileName).string();
        publish();
    }
    englishCached = -1;
    keyReaders = 0;
    lcdSem = semMCreate(SEM_Q_FIFO);
    keyQueue = msgQCreate(kKeyQueueDepth, sizeof(int), MSG_Q_FIFO);
    if (lcdSem == 0 || keyQueue == 0)
        kernelFatal("PMInit: cannot create the panel lock");
}

int PMGetLCDSem(int timeout)
{
    return semTake(lcdSem, timeout);
}

int PMGiveLCDSem()
{
    return semGive(lcdSem);
}

void PMDisplayScreenNoWait(const char* text)
{
    const char* rest = text && std::strlen(text) > static_cast<std::size_t>(kLcdWidth) ? text + kLcdWidth : "";
    show(text, rest);
}

void PMDisplayStatusScreen(const char* text1, const char* text2)
{
    show(text1, text2);
}

int PMMenuScreen(const char* title, const char* items, int itemSize, int count, int* selection)
{
    if (!selection)
        return -1;
    if (count < 1 || !items || itemSize < 1) {
        *selection = -1;
        return -1;
    }
    int i = (*selection >= 0 && *selection < count) ? *selection : 0;
    for (;;) {
        show(title, items + static_cast<std::size_t>(i) * static_cast<std::size_t>(itemSize));
        switch (PMGetKey()) {
        case kPanelKeyPrevious:
            i = i == 0 ? count - 1 : i - 1;
            break;
        case kPanelKeyNext:
            i = i == count - 1 ? 0 : i + 1;
            break;
        case kPanelKeyChoose:
            *selection = i;
            return 0;
        case kPanelKeyBack:
            *selection = -1;
            return 0;
        default:
            break;
        }
    }
}

int PMSelectScreenYN(const char* title, int* selection)
{
    char items[2][kLcdWidth + 1] = {};
    std::snprintf(items[0], sizeof items[0], "%s", GetStringforIndex(6));
    std::snprintf(items[1], sizeof items[1], "%s", GetStringforIndex(7));
    return PMMenuScreen(title, items[0], kLcdWidth + 1, 2, selection);
}

int PMGetKey()
{
    for (;;) {
        int code = 0;
        ++keyReaders;
        int n = msgQReceive(keyQueue, &code, sizeof code, WAIT_FOREVER);
        --keyReaders;
        if (n == static_cast<int>(sizeof code))
            return code;
        kernelFatal("PMGetKey: the key queue failed");
    }
}

void TLCDSetWaitMode(int mode)
{
    std::lock_guard<std::mutex> lk(stateMutex);
    waitMode = mode;
}

int TLCDGetWaitMode()
{
    std::lock_guard<std::mutex> lk(stateMutex);
    return waitMode;
}

void TLCDTurnOnLED(unsigned mask)
{
    std::lock_guard<std::mutex> lk(stateMutex);
    ledsOn |= mask;
    publish();
}

void TLCDTurnOffLED(unsigned mask)
{
    std::lock_guard<std::mutex> lk(stateMutex);
    ledsOn &= ~mask;
    publish();
}

void TLCDFlashOnLED(unsigned mask)
{
    std::lock_guard<std::mutex> lk(stateMutex);
    unsigned added = mask & ~ledsFlashing;
    ledsBeforeFlash = (ledsBeforeFlash & ~added) | (ledsOn & added);
    ledsFlashing |= mask;
    publish();
}

void TLCDFlashOffLED(unsigned mask)
{
    std::lock_guard<std::mutex> lk(stateMutex);
    unsigned stopped = mask & ledsFlashing;
    ledsOn = (ledsOn & ~stopped) | (ledsBeforeFlash & stopped);
    ledsFlashing &= ~mask;
    publish();
}

void doSetupStuff()
{
    dictWrite(SYSDICT, "FIRST_TIME", "No");
}

int isCurLangEnglish(int reload)
{
    if (reload || englishCached < 0) {
        int language = 0;
        englishCached = (dictReadInt(SYSDICT, "SLANGUAGE", &language) != 0 || language == 0) ? 1 : 0;
    }
    return englishCached;
}

int SetAtalkZone(const char* zone)
{
    // Up to 98 characters as a Pascal string: the stack refuses a name
    // longer than a zone can hold.
    unsigned char name[99];
    std::size_t n = zone ? std::strlen(zone) : 0;
    if (n > 98)
        n = 98;
    name[0] = static_cast<unsigned char>(n);
    std::memcpy(name + 1, zone, n);
    AtalkRequest block;
    block.data = name;
    return AtalkSyncReq(&block, kAtSetMyZone);
}

int panelInjectKey(int code)
{
    if (code < 1 || code > 9 || keyQueue == 0)
        return ERROR;
    return msgQSend(keyQueue, &code, sizeof code, NO_WAIT, MSG_PRI_NORMAL);
}

bool panelAwaitingKey()
{
    return keyReaders.load() > 0 && msgQNumMsgs(keyQueue) == 0;
}

PanelView panelView()
{
    std::lock_guard<std::mutex> lk(stateMutex);
    PanelView v;
    v.line1 = line1;
    v.line2 = line2;
    v.ledsOn = ledsOn & ~ledsFlashing;
    v.ledsFlashing = ledsFlashing;
    return v;
}

std::string panelStatusFile()
{
    std::lock_guard<std::mutex> lk(stateMutex);
    return statusPath;
}
