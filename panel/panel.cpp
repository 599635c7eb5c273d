/*
 * Draws the panel's two-line screens and turns key presses into codes for the menus, the editor
 * and the message screens. PMGetKey merges two sources, the remote keys queued in a ring and the
 * key lines scanned through the driver, and the interactive screens loop over it. The drawing
 * functions here take no lock themselves, so tasks that share the LCD must hold it with
 * PMGetLCDSem and PMGiveLCDSem around a whole screen. PMInit has to run first, since it creates
 * that lock and starts the driver.
 */
#include "panel/panel.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/service/strIndex.h"
#include "host/service/strRes.h"

namespace {

constexpr int kKeyPollTicks = 10;
constexpr int kKeyNextAndPrevious = 9;

SemId lcdSem = 0;
int pm_button_nextnprev = 0;
int curValueMark = 0;

// Key reader state.
std::uint32_t lastTick = 0;
// The key lines seen at the last scan, 0 when none was down; a scan that differs from it counts as
// a new press.
unsigned prevKey = 0;
int elapsedTime = 0;
// 0 waits for the first repeat, 1 repeats slowly, 2 reports at each scan; elapsedTime counts scans
// within the state.
int repeatState = 0;

std::atomic<int> keyReaders{0}; // tasks waiting in PMGetKey
std::atomic<TaskId> keyOwner{0}; // the one task that reads the keys, 0 for any

// Keys pressed elsewhere than on the panel (the remote panel), by key code,
// oldest first; more than the ring holds are dropped.
constexpr int kRemoteKeysMax = 16;
int remoteKeys[kRemoteKeysMax] = {};
int remoteKeyFirst = 0;
int remoteKeyCount = 0;

// The key lines as a key code: 9 for keys 1 and 2 together, else the first
// of the lines 0, 1, 3, 2, 4, 5, 6, 7 that is down.
int keyCode(unsigned keys)
{
    if ((keys & 0x03) == 0x03)
        return kKeyNextAndPrevious;
    // The order decides when several lines are down: 0x0C has both 0x08 and 0x04 set and gives 3.
    // Note that 0x04 carries code 4 and 0x08 code 3, so for these two the code is not the line
    // number plus one.
    static const struct {
        unsigned bit;
        int code;
    } kOrder[] = {{0x01, 1}, {0x02, 2}, {0x08, 3}, {0x04, 4}, {0x10, 5}, {0x20, 6}, {0x40, 7}, {0x80, 8}};
    for (const auto& k : kOrder)
        if (keys & k.bit)
            return k.code;
    return 0;
}

// At most 16 characters of text, terminated.
void cut16(char* out, const char* text)
{
    std::snprintf(out, kLcdWidth + 1, "%.16s", text ? text : "");
}

// A clear screen with the cursor at the start of line 1.
void clearPanel()
{
    TLCDClearDisplay();
    TLCDLocate(0, 0);
}

void showLine(int line, const char* text)
{
    TLCDLocate(0, line);
    OverWriteStr(text);
}

void showTitle(const char* title)
{
    clearPanel();
    showLine(0, title);
}

// The oldest key pressed elsewhere, taken off the ring; 0 for none.
int takeRemoteKey()
{
    // Interrupts stay locked while the first index and the count change, so PMRemoteKey cannot add
    // a key halfway through.
    int lock = intLock();
    int code = 0;
    if (remoteKeyCount > 0) {
        code = remoteKeys[remoteKeyFirst];
        remoteKeyFirst = (remoteKeyFirst + 1) % kRemoteKeysMax;
        --remoteKeyCount;
    }
    intUnlock(lock);
    return code;
}

// The key-event procedure: a key event (numbered as the key watcher numbers
// the key lines, line n as event n + 1) from the remote panel is read as
// that key pressed on the panel.  The key watcher's own events are keys on
// the panel's lines, which the key reader reads there already.
void keyEvent(int event)
{
    if (TLCDOnKeyWatcher())
        return;
    PMRemoteKey(event);
}

} // namespace

void PMInit()
{
    keyReaders = 0;
    keyOwner = 0;
    remoteKeyFirst = remoteKeyCount = 0;
    lastTick = tickGet();
    prevKey = 0;
    elapsedTime = repeatState = 0;
    pm_button_nextnprev = 0;
    curValueMark = 0;
    lcdSem = semMCreate(SEM_Q_FIFO);
    if (lcdSem == 0) {
        std::printf("PMInit: cannot create the panel lock\n");
        taskSuspend(0);
    }
    TLCDInit();
    // Registered last, when the ring is empty and the driver has been started.
    TLCDRegisterKeyEventHandler(keyEvent);
}

void PMRemoteKey(int event)
{
    if (event < 1 || event > 8)
        return;
    // One bit is set, so the code is 1 to 8, never 0 or 9: event 3 gives bit 0x04 and code 4.
    // takeRemoteKey can therefore use 0 for an empty ring.
    int code = keyCode(1u << (event - 1));
    int lock = intLock();
    if (remoteKeyCount < kRemoteKeysMax) {
        // The free slot follows the waiting keys and wraps: first 14 with 3 waiting gives 17 % 16
        // = 1.
        remoteKeys[(remoteKeyFirst + remoteKeyCount) % kRemoteKeysMax] = code;
        ++remoteKeyCount;
    }
    intUnlock(lock);
}

bool panelRemoteKeyPending()
{
    int lock = intLock();
    bool pending = remoteKeyCount > 0;
    intUnlock(lock);
    return pending;
}

int PMGetLCDSem(int timeout)
{
    return semTake(lcdSem, timeout);
}

int PMGiveLCDSem()
{
    return semGive(lcdSem);
}

int PMKeyCode(unsigned lines) { return keyCode(lines); }

// A call with 0 lifts the restriction whichever task makes it, and a second take moves it to the
// new caller.
void PMTakeKeys(int take) { keyOwner = take ? taskIdSelf() : 0; }

void PMSetNPFlag(int flag) { pm_button_nextnprev = flag; }
void PMSetCurValueMark() { curValueMark = 1; }
void PMResetCurValueMark() { curValueMark = 0; }

int PMGetKey()
{
    // Counts the task as a reader for the whole call; the destructor undoes that at whichever
    // return is taken.
    struct Reader {
        Reader() { ++keyReaders; }
        ~Reader() { --keyReaders; }
    } reader;
    // Keeps scans 10 ticks apart across calls as well, because the repeat timing counts scans. The
    // unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFFE to 3 is 5 ticks,
    // which leaves 5 to wait.
    std::uint32_t since = tickGet() - lastTick;
    if (since < static_cast<std::uint32_t>(kKeyPollTicks))
        taskDelay(kKeyPollTicks - static_cast<int>(since));
    for (;;) {
        TaskId owner = keyOwner.load();
        // Tested before either key source is touched, so a task held back leaves the keys to the
        // owner.
        if (owner != 0 && owner != taskIdSelf()) {
            taskDelay(kKeyPollTicks);
            continue;
        }
        // Remote keys go first and leave prevKey and the repeat state alone, so a key held on the
        // panel keeps its place in the repeat sequence.
        if (int code = takeRemoteKey()) {
            lastTick = tickGet();
            return code;
        }
        unsigned keys = TLCDScanKey();
        bool report = false;
        if (keys == 0) {
            prevKey = 0;
        } else if (keys != prevKey) {
            elapsedTime = 0;
            repeatState = 0;
            report = true;
        } else if (repeatState == 0) {
            // Eight further scans of the same lines, 80 ticks, bring the first repeat.
            if (++elapsedTime == 8) {
                report = true;
                repeatState = 1;
                elapsedTime = 0;
            }
        } else if (repeatState == 1) {
            ++elapsedTime;
            // Reports at counts 4, 8 and 12. Count 15 moves to state 2 without a report, so the
            // next one comes a scan later, again 40 ticks after the last.
            report = elapsedTime % 4 == 0;
            if (elapsedTime == 15) {
                repeatState = 2;
                elapsedTime = 0;
            }
        } else {
            report = true;
        }
        prevKey = keys;
        if (report) {
            lastTick = tickGet();
            return keyCode(keys);
        }
        taskDelay(kKeyPollTicks);
    }
}

void OverWriteStr(const char* text)
{
    char line[kLcdWidth + 1];
    // Padding to the full width wipes what the line showed before: AB goes out as AB and 14
    // blanks. The 16s in the format have to match kLcdWidth.
    std::snprintf(line, sizeof line, "%-16.16s", text ? text : "");
    TLCDWriteStr(line);
}

// On entry selection names the item to start at; an index out of range starts at 0. A null
// selection fails before anything is drawn, and a return of 1 leaves selection as it was.
int PMMenuScreen(const char* title, const char* items, int itemSize, int count, int* selection)
{
    if (!selection)
        return -1;
    showTitle(title);
    TLCDCursorOff();
    if (count < 1 || !items || itemSize < 1) {
        *selection = -1;
        return -1;
    }
    if (count == 1) {
        *selection = 0;
        return 0;
    }
    int i = (*selection >= 0 && *selection < count) ? *selection : 0;
    for (;;) {
        showLine(1, items + static_cast<std::size_t>(i) * static_cast<std::size_t>(itemSize));
        switch (PMGetKey()) {
        case 3:
            i = i == 0 ? count - 1 : i - 1;
            break;
        case 4:
            i = i == count - 1 ? 0 : i + 1;
            break;
        case 5:
            *selection = i;
            return 0;
        case 6:
            *selection = -1;
            return 0;
        case kKeyNextAndPrevious:
            if (pm_button_nextnprev)
                return 1;
            [[fallthrough]];
        default:
            PMDisplayInvalidKey();
            // The message has overwritten both lines: the title is drawn again here, the current
            // item at the top of the loop.
            showTitle(title);
            break;
        }
    }
}

int PMSelectScreen(const char* title, const char* items, int itemSize, int count, int* selection)
{
    PMSetCurValueMark();
    int err = PMMenuScreen(title, items, itemSize, count, selection);
    PMResetCurValueMark();
    std::printf("\t** PMSelect: err = %d, index = %d\n", err, selection ? *selection : -1);
    return err;
}

int PMSelectScreenYN(const char* title, int* selection)
{
    char items[2][kLcdWidth + 1];
    cut16(items[0], GetStringforIndex(kStatusYes));
    cut16(items[1], GetStringforIndex(kStatusNo));
    return PMMenuScreen(title, items[0], kLcdWidth + 1, 2, selection);
}

// Mode 1 cycles through blank, A to Z, a to z, 0 to 9 and back to blank; a character outside that
// set moves to the neighbouring code. Keys other than 3 and 4, and modes other than 1 and 2, leave
// the character unchanged.
int incDecChar(int c, int key, int mode, int base)
{
    bool up = key == 4;
    if (key != 3 && key != 4)
        return c;
    if (mode == 1) {
        if (up) {
            switch (c) {
            case 'Z': return 'a';
            case 'z': return '0';
            case '9': return ' ';
            case ' ': return 'A';
            default: return c + 1;
            }
        }
        switch (c) {
        case 'A': return ' ';
        case 'a': return 'Z';
        case '0': return 'z';
        case ' ': return '9';
        default: return c - 1;
        }
    }
    if (mode != 2)
        return c;
    // A blank counts as 0 in a number, so in base 10 key 4 turns it into 1 and key 3 into 9.
    if (c == ' ')
        c = '0';
    int last;
    switch (base) {
    case 8: last = '7'; break;
    case 10: last = '9'; break;
    case 16: last = 'F'; break;
    default: return c;
    }
    if (up) {
        if (c == last)
            return '0';
        // Skips the codes between 9 and A; the hexadecimal cycle uses capital letters.
        if (base == 16 && c == '9')
            return 'A';
        return c + 1;
    }
    if (c == '0')
        return last;
    if (base == 16 && c == 'A')
        return '9';
    return c - 1;
}

// Works on a blank-padded copy and writes text only on key 5, so cancelling leaves it unchanged.
// The buffer needs room for 17 bytes whatever length says on entry, as the user can fill the whole
// line.
int PMEditScreen(const char* title, char* text, int* length, int mode, int base, PMEditCheck check)
{
    if (!text || !length)
        return -1;
    showTitle(title);
    TLCDCursorOn();
    char line[kLcdWidth + 1];
    std::memset(line, ' ', kLcdWidth);
    line[kLcdWidth] = '\0';
    // The edit line holds 16 characters: longer texts are edited in their
    // first 16.
    int n = *length < 0 ? 0 : *length > kLcdWidth ? kLcdWidth : *length;
    // A terminator inside the given length ends the text early, so it never gets onto the edit
    // line.
    n = static_cast<int>(strnlen(text, static_cast<std::size_t>(n)));
    std::memcpy(line, text, static_cast<std::size_t>(n));
    int position = 0;
    int result = -1;
    for (bool done = false; !done;) {
        showLine(1, line);
        // Writing the line moves the cursor, so it is put back on the character being edited.
        TLCDLocate(position, 1);
        int key = PMGetKey();
        if (check)
            check(line, &key, &position, length);
        // check may have moved the position off the line, and the cases below use it as an index.
        if (position < 0 || position >= kLcdWidth)
            position = 0;
        switch (key) {
        case 1:
            position = position == kLcdWidth - 1 ? 0 : position + 1;
            break;
        case 2:
            position = position == 0 ? kLcdWidth - 1 : position - 1;
            line[position] = ' ';
            break;
        case 3:
        case 4:
            line[position] = static_cast<char>(incDecChar(static_cast<unsigned char>(line[position]), key, mode, base));
            break;
        case 5: {
            int end = kLcdWidth;
            // Only trailing blanks go: A B followed by 13 blanks gives length 3, and a blank line
            // gives length 0 and an empty text.
            while (end > 0 && line[end - 1] == ' ')
                --end;
            std::memcpy(text, line, static_cast<std::size_t>(end));
            text[end] = '\0';
            *length = end;
            result = 0;
            done = true;
            break;
        }
        case 6:
            done = true;
            break;
        case 7:
        case 8:
            PMDisplayInvalidKey();
            // The message replaced the screen; the edited characters are still in line and
            // reappear at the top of the loop.
            showTitle(title);
            TLCDCursorOn();
            break;
        default:
            break;
        }
    }
    TLCDCursorOff();
    return result;
}

void PMDisplayScreenNoWait(const char* text)
{
    char line1[kLcdWidth + 1];
    cut16(line1, text);
    std::size_t n = text ? std::strlen(text) : 0;
    clearPanel();
    showLine(0, line1);
    if (n > static_cast<std::size_t>(kLcdWidth))
        showLine(1, text + kLcdWidth);
}

int PMDisplayScreen(const char* text)
{
    PMDisplayScreenNoWait(text);
    for (;;) {
        int key = PMGetKey();
        if (key == 5)
            return 0;
        if (key == 6)
            return -1;
    }
}

int PMDisplayInvalidKey()
{
    return PMDisplayScreen(GetStringforIndex(kStatusInvalidKeyPressKey));
}

void PMDisplayInvalidKeyNoWait()
{
    PMDisplayScreenNoWait(GetStringforIndex(kStatusInvalidKey));
}

void PMDisplayStatusScreen(const char* text1, const char* text2)
{
    char line1[kLcdWidth + 1];
    char line2[kLcdWidth + 1];
    cut16(line1, text1);
    cut16(line2, text2);
    clearPanel();
    showLine(0, line1);
    showLine(1, line2);
}

int panelInjectKey(int code)
{
    return sim::panelPortPress(code) ? OK : ERROR;
}

bool panelReadingKeys()
{
    return keyReaders.load() > 0;
}

// A task held back by PMTakeKeys counts as waiting too, since keyReaders covers the whole of
// PMGetKey.
bool panelAwaitingKey()
{
    return keyReaders.load() > 0 && !sim::panelPortKeyPending() && !panelRemoteKeyPending();
}

PanelView panelView()
{
    sim::PanelPortView p = sim::panelPortView();
    PanelView v;
    v.line1 = p.line1;
    v.line2 = p.line2;
    v.ledsOn = p.ledsOn;
    v.ledsFlashing = p.ledsFlashing;
    return v;
}

std::string panelStatusFile()
{
    return sim::panelPortStatusFile();
}
