/*
 * Drives the panel's LCD, LEDs and key lines through one port. Text calls place the cursor in a
 * write window, LCD instructions go out as two strobed nibbles, and shadows track the display
 * memory, address and window. The LED bits travel in the same port word, so LCD writes carry the
 * LED shadow along. Two tasks run beside the callers: the flasher, under semFlashLED, and the key
 * watcher, which calls the registered procedures under semKeyWatch. TLCDInit must run first, since
 * it installs the port and starts the flasher; TLCDStartKeyWatcher is a separate call.
 */
#include "panel/tlcd.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "panel/fontCache.h"
#include "platform/kernel.h"
#include "platform/panelPort.h"
#include "platform/sim.h"

unsigned LEDstatus = 0xFF00;
int LCDdispctlstatus = 0;
// One of LCDcurDDaddr and LCDcurCGaddr is an address and the other is -1; the sign tells which
// memory the next data byte goes to.
int LCDcurDDaddr = 0;
int LCDcurCGaddr = -1;
int LCDdispmode = 2;
int LCDwindowpos = 0;
int _waitmode = 2;
int WriteWindowX = 0;
int WriteWindowWidth = 16;
int curxx = 0;
int curyy = 0;
unsigned char LCDcurDDRAM[128];
int tlcdinitialized = 0;
int charSetInUse = 1;

namespace {

constexpr unsigned kStrobe = 0x40;
constexpr unsigned kDataRegister = 0x80;
constexpr long kInstructionWait = 370;   // 37 microseconds
constexpr long kClearWait = 15200;       // 1.52 milliseconds
constexpr int kFlashTicks = 50;
constexpr int kWatchTicks = 10;

// The character sets 2 to 4 replace bytes 0x80-0xFF; set 1 replaces none.
unsigned char CharacterMappingTable[384];

unsigned LEDFlashMask = 0;
unsigned LEDOrigStatus = 0; // the flashing LEDs that were lit before
SemId semFlashLED = 0;
// Given when the first LED of the flash mask is set: the flasher waits on
// it while no LED flashes.  The flasher is never suspended, so it cannot be
// left owning the flash lock while suspended (a suspend that meets it
// pended on the lock would hand it the lock as the holder gives it).
SemId semFlashWake = 0;
SemId semKeyWatch = 0;
TaskId tidLEDFlasher = 0;
TaskId tidKeyWatcher = 0;
KeyEventProc KeyEventHandler = nullptr;
KeyAcceleratorProc KeyAccelerator = nullptr;

std::atomic<int> drawing{0};

void initMappingTable()
{
    // 0xFF marks a byte without a replacement, so the memset makes all three sets pass bytes
    // through before the first eight entries of set 2 are filled in.
    static const unsigned char kTable0[] = {0x82, 0x9F, 0x8E, 0x89, 0x8A, 0x88, 0x8C, 0x8D};
    std::memset(CharacterMappingTable, 0xFF, sizeof CharacterMappingTable);
    std::memcpy(CharacterMappingTable, kTable0, sizeof kTable0);
}

unsigned char mapCharacter(unsigned char c)
{
    if (c < 0x80 || charSetInUse < 2 || charSetInUse > 4)
        return c;
    unsigned char r = CharacterMappingTable[(charSetInUse - 2) * 128 + (c - 0x80)];
    return r == 0xFF ? c : r;
}

// The port word: the LED shadow with its output bits and the LCD bits of
// value inverted.
unsigned portWord(unsigned value)
{
    // With LEDstatus 0xFF20 and value 0x4D (strobe and nibble 0xD), the OR gives 0xFF6D and the
    // inversion of bits 4 to 7 gives 0xFF9D.
    return ((LEDstatus & 0xFF30) | (value & 0x00CF)) ^ 0x00F0;
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        sim::regRead(sim::kPanelPort);
}

void writeLeds()
{
    sim::regWrite(sim::kPanelPort, portWord(0));
}

void waitAfter(bool longOne)
{
    switch (_waitmode) {
    case 1:
        _TLCDBusyWait(longOne ? kClearWait : kInstructionWait);
        break;
    case 2:
        // Mode 2 sleeps, which needs a task; called from elsewhere, it does not wait at all. The
        // count is raised only around the sleep, which is what tlcdDrawing reports.
        if (kernelInTask()) {
            ++drawing;
            taskDelay(longOne ? 2 : 1);
            --drawing;
        }
        break;
    default:
        break;
    }
}

void instruction(unsigned code, bool longWait = false)
{
    _TLCDRegWriteByte(code & 0xFF);
    waitAfter(longWait);
}

int advanceDisplayAddress(int a, bool up)
{
    // The two lines are not contiguous: counting up goes from 39 to 64 and from 103 to 0, counting
    // down the other way round.
    if (up)
        return a == 39 ? 64 : a >= 103 ? 0 : a + 1;
    return a == 64 ? 39 : a <= 0 ? 103 : a - 1;
}

void moveShadowAddress(bool up)
{
    if (LCDcurCGaddr >= 0)
        LCDcurCGaddr = (LCDcurCGaddr + (up ? 1 : 63)) & 0x3F;
    else if (LCDcurDDaddr >= 0)
        LCDcurDDaddr = advanceDisplayAddress(LCDcurDDaddr, up);
}

void clearShadow()
{
    std::memset(LCDcurDDRAM, ' ', sizeof LCDcurDDRAM);
    LCDcurDDaddr = 0;
    LCDcurCGaddr = -1;
    LCDwindowpos = 0;
    // Every cell is blank now: no user character is shown any more.
    liveFontClear();
}

void flasherMain()
{
    for (;;) {
        // It waits while no LED flashes; one may already when it first runs.
        semTake(semFlashLED, WAIT_FOREVER);
        if (LEDFlashMask == 0) {
            // The lock is given back before the wait, or TLCDFlashOnLED could not take it to set a
            // mask. A wake given in between stays in the binary semaphore, and a stale one only
            // costs another look at the mask.
            semGive(semFlashLED);
            semTake(semFlashWake, WAIT_FOREVER);
            continue;
        }
        TLCDTurnOnLED(LEDFlashMask);
        semGive(semFlashLED);
        // The lock is free during the delay, so TLCDFlashOffLED can take LEDs out of the mask; the
        // off phase reads the mask again and leaves those LEDs as they were restored.
        taskDelay(kFlashTicks);
        semTake(semFlashLED, WAIT_FOREVER);
        TLCDTurnOffLED(LEDFlashMask);
        semGive(semFlashLED);
        taskDelay(kFlashTicks);
    }
}

// Lit LEDs of the mask (high byte lit while clear, low byte while set).
unsigned litOf(unsigned mask)
{
    return (mask & 0xFF00 & ~LEDstatus) | (mask & 0x00FF & LEDstatus);
}

// Polls the key lines every 10 ticks and turns presses into events numbered from 1. A held key
// repeats after 8 more scans, then at scans 4, 8 and 12 of a 15-scan phase, and after that on
// every scan.
void keyWatchMain()
{
    unsigned held = 0;
    int repeating = -1;
    int count = 0;
    int phase = 0;
    for (;;) {
        taskDelay(kWatchTicks);
        unsigned keys = _TLCDScanKey();
        if (keys)
            std::printf("TLCD: key status = %02x\n", keys);
        // A non-zero answer takes the whole scan: held, the repeat count and the phase stay as
        // they were.
        if (CheckKeyAccelerator(keys))
            continue;
        held &= keys;
        unsigned fresh = keys & ~held;
        if (fresh) {
            // Only the lowest fresh key is reported per scan. With keys 0x05, bit 0 gives event 1
            // now; bit 2 stays out of held, so the next scan gives event 3 and makes that key the
            // repeating one.
            int n = 0;
            while (!(fresh & (1u << n)))
                ++n;
            held |= 1u << n;
            repeating = n;
            count = 0;
            phase = 0;
            TLCDIssueKeyEvent(n + 1);
            continue;
        }
        // Releasing the repeating key ends the repeat even when another key is still down; it
        // takes a fresh press to start one.
        if (repeating < 0 || !(keys & (1u << repeating))) {
            repeating = -1;
            continue;
        }
        ++count;
        if (phase == 0) {
            if (count == 8) {
                TLCDIssueKeyEvent(repeating + 1);
                phase = 1;
                count = 0;
            }
        } else if (phase == 1) {
            if (count % 4 == 0)
                TLCDIssueKeyEvent(repeating + 1);
            if (count == 15) {
                phase = 2;
                count = 0;
            }
        } else {
            TLCDIssueKeyEvent(repeating + 1);
        }
    }
}

} // namespace

// ---- Port level ------------------------------------------------------------

void _TLCDRegWrite(unsigned value)
{
    value &= ~kStrobe;
    sim::regWrite(sim::kPanelPort, portWord(value));
    settle();
    sim::regWrite(sim::kPanelPort, portWord(value | kStrobe));
    settle();
    sim::regWrite(sim::kPanelPort, portWord(value));
    settle();
}

void _TLCDRegWriteByte(unsigned value)
{
    // The high nibble goes first and both are inverted, so 0x28 is sent as 0xD and then 0x7. Bit 8
    // sets the register select for both halves.
    unsigned rs = (value & 0x100) ? kDataRegister : 0;
    _TLCDRegWrite(rs | (~(value >> 4) & 0xF));
    _TLCDRegWrite(rs | (~value & 0xF));
}

unsigned _TLCDScanKey()
{
    return (~sim::regRead(sim::kPanelPort) >> 8) & 0xFF;
}

unsigned TLCDScanKey()
{
    return _TLCDScanKey();
}

void _TLCDBusyWait(long t)
{
    // The wait is counted in port reads: 370 gives 120 reads and 15200 gives 4940. Large times are
    // divided first to keep the product small.
    long reads = t > 9999999 ? t / 1000 * 325 : t * 325 / 1000;
    for (long i = 0; i < reads; ++i)
        sim::regRead(sim::kPanelPort);
}

void TLCDSetWaitMode(int mode)
{
    _waitmode = mode;
}

int TLCDGetWaitMode()
{
    return _waitmode;
}

// ---- LCD instructions --------------------------------------------------------

void TLCDInitialize()
{
    // The controller starts with an 8-bit interface: one nibble (0x2,
    // written inverted) switches it to 4 bits.
    _TLCDRegWrite(0x0D);
    _TLCDBusyWait(kInstructionWait);
    TLCDReset();
}

void TLCDReset()
{
    // These waits do not depend on _waitmode. The low bits of 0x06 and 0x0C are the values
    // LCDdispmode and LCDdispctlstatus get below, so the codes and the shadows must change
    // together.
    for (unsigned code : {0x28u, 0x06u, 0x0Cu}) {
        _TLCDRegWriteByte(code);
        _TLCDBusyWait(kInstructionWait);
    }
    LCDdispmode = 2;
    LCDdispctlstatus = 4;
    TLCDTurnOnLED(0x20);
    clearShadow();
    WriteWindowX = 0;
    curxx = curyy = 0;
}

namespace {
void displayControl(int bit, bool on)
{
    // One instruction carries the display, cursor and blink bits together, so the other two come
    // from the shadow: cursor on with status 4 sends 0x0E.
    LCDdispctlstatus = on ? (LCDdispctlstatus | bit) : (LCDdispctlstatus & ~bit);
    instruction(0x08 | (LCDdispctlstatus & 7));
}
} // namespace

void TLCDDisplayOn() { displayControl(0x4, true); }
void TLCDDisplayOff() { displayControl(0x4, false); }
void TLCDCursorOn() { displayControl(0x2, true); }
void TLCDCursorOff() { displayControl(0x2, false); }
void TLCDBlinkOn() { displayControl(0x1, true); }
void TLCDBlinkOff() { displayControl(0x1, false); }

void TLCDSetDDRAMAddress(int address)
{
    // Addresses in the gaps move to the start of the following line: 50 becomes 64 and 110 becomes
    // 0.
    int a = address & 0x7F;
    if (a >= 40 && a < 64)
        a = 64;
    else if (a >= 104)
        a = 0;
    instruction(0x80 + static_cast<unsigned>(a));
    LCDcurDDaddr = a;
    LCDcurCGaddr = -1;
}

void TLCDSetCGRAMAddress(int address)
{
    instruction(0x40 + static_cast<unsigned>(address & 0x3F));
    LCDcurCGaddr = address & 0x3F;
    // With -1 here, the next TLCDLocate finds its position different and sends a display address,
    // which takes the LCD out of the character generator.
    LCDcurDDaddr = -1;
}

void _TLCDClearDisplay(int busyWait)
{
    _TLCDRegWriteByte(0x01);
    if (busyWait)
        _TLCDBusyWait(kClearWait);
    else
        waitAfter(true);
    clearShadow();
    LCDdispmode |= 2;
}

void TLCDClearDisplay()
{
    _TLCDClearDisplay(0);
}

void _TLCDReturnHome(int busyWait)
{
    _TLCDRegWriteByte(0x02);
    if (busyWait)
        _TLCDBusyWait(kClearWait);
    else
        waitAfter(true);
    LCDcurDDaddr = 0;
    LCDcurCGaddr = -1;
    LCDwindowpos = 0;
}

void TLCDReturnHome()
{
    _TLCDReturnHome(0);
}

void TLCDEntryModeSet(int mode)
{
    instruction(0x04 + static_cast<unsigned>(mode & 3));
    LCDdispmode = mode & 3;
}

void TLCDCursorMove(int direction)
{
    instruction(0x10 + static_cast<unsigned>(direction & 4));
    moveShadowAddress((direction & 4) != 0);
}

void TLCDDisplayShift(int direction)
{
    instruction(0x18 + static_cast<unsigned>(direction & 4));
    LCDwindowpos = (direction & 4) ? (LCDwindowpos + 39) % 40 : (LCDwindowpos + 1) % 40;
}

void TLCDWriteData(int code)
{
    _TLCDRegWriteByte(0x100 | (static_cast<unsigned>(code) & 0xFF));
    waitAfter(false);
    bool up = (LCDdispmode & 2) != 0;
    if (LCDcurCGaddr < 0 && LCDcurDDaddr >= 0) {
        LCDcurDDRAM[LCDcurDDaddr & 0x7F] = static_cast<unsigned char>(code);
        if (LCDdispmode & 1)
            LCDwindowpos = up ? (LCDwindowpos + 1) % 40 : (LCDwindowpos + 39) % 40;
    }
    moveShadowAddress(up);
}

// ---- Text level ----------------------------------------------------------------

void TLCDCls()
{
    _TLCDClearDisplay(1);
    LCDdispmode |= 2;
    curxx = curyy = 0;
    WriteWindowX = 0;
    liveFontClear();
}

int TLCDSetDisplayWindow(int x)
{
    if (x < 0 || x > 39)
        return -1;
    // d is the distance counted upwards, 0 to 39, and the shorter way round is taken: from 0 to 39
    // one right shift does it, while from 0 to 20 takes 20 left shifts.
    int d = ((x - LCDwindowpos) % 40 + 40) % 40;
    if (40 - d < d) {
        for (int i = 0; i < 40 - d; ++i)
            TLCDDisplayShift(4);
    } else {
        for (int i = 0; i < d; ++i)
            TLCDDisplayShift(0);
    }
    return 0;
}

int TLCDSetWriteWindow(int x, int width)
{
    if (x < 0 || x > 39 || width < 1 || width > 40)
        return -1;
    WriteWindowX = x;
    WriteWindowWidth = width;
    return TLCDLocate(0, 0);
}

int TLCDLocate(int x, int y)
{
    if (x < 0 || x >= WriteWindowWidth || (y != 0 && y != 1))
        return -1;
    // A write window may run past column 39 and go on at column 0 of the same line: start 30 and x
    // 12 give 42, then 2, or 66 on the second line.
    int position = x + WriteWindowX;
    if (position >= 40)
        position -= 40;
    if (y)
        position += 64;
    // Nothing is sent when the LCD already stands there, as after a data write that advanced it to
    // the next column.
    if (position != LCDcurDDaddr)
        TLCDSetDDRAMAddress(position);
    curxx = x;
    curyy = y;
    return 0;
}

int TLCDGetCurrentX() { return curxx; }
int TLCDGetCurrentY() { return curyy; }

void TLCDWriteChar(int code, int flag)
{
    if (code == '\n') {
        TLCDLocate(0, curyy ^ 1);
        return;
    }
    TLCDWriteScreenData(code, flag);
    if (++curxx >= WriteWindowWidth) {
        curxx = 0;
        curyy ^= 1;
    }
    TLCDLocate(curxx, curyy);
}

void TLCDWriteStr(const char* text)
{
    if (!text)
        return;
    for (const char* p = text; *p; ++p) {
        unsigned char c = mapCharacter(static_cast<unsigned char>(*p));
        if (c == '\n') {
            // A newline on the second line, or filling its last column, puts the cursor home and
            // drops the rest of the text.
            if (curyy == 1) {
                TLCDLocate(0, 0);
                return;
            }
            TLCDLocate(0, 1);
            continue;
        }
        TLCDWriteScreenData(c, 0);
        if (++curxx >= WriteWindowWidth) {
            curxx = 0;
            if (++curyy > 1) {
                TLCDLocate(0, 0);
                return;
            }
        }
        TLCDLocate(curxx, curyy);
    }
}

int DDRAMread(int x, int y)
{
    // Reading goes through the cursor: a valid position becomes the current one, so a caller that
    // needs the old one must save it. 255 stands for a position outside the window.
    if (TLCDLocate(x, y) != 0)
        return 255;
    return LCDcurDDRAM[LCDcurDDaddr & 0x7F];
}

int qLCDcurDDchar()
{
    if (LCDcurCGaddr >= 0 || LCDcurDDaddr < 0)
        return 255;
    return LCDcurDDRAM[LCDcurDDaddr & 0x7F];
}

int qLCDcurDDaddr()
{
    return LCDcurDDaddr;
}

// ---- LEDs ------------------------------------------------------------------------

void TLCDTurnOnLED(unsigned mask)
{
    // On sets low-byte bits and clears high-byte bits: mask 0x0120 turns 0xFF00 into 0xFE20.
    LEDstatus = ((LEDstatus | (mask & 0xFF)) & ~(mask & 0xFF00)) & 0xFFFF;
    writeLeds();
}

void TLCDTurnOffLED(unsigned mask)
{
    LEDstatus = ((LEDstatus & ~(mask & 0xFF)) | (mask & 0xFF00)) & 0xFFFF;
    writeLeds();
}

int TLCDStartLEDFlasher()
{
    semFlashLED = semMCreate(SEM_Q_PRIORITY);
    semFlashWake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (semFlashLED == 0 || semFlashWake == 0) {
        std::printf("TLCD: Cannot create semFlashLED !!\n");
        return -1;
    }
    LEDFlashMask = 0;
    LEDOrigStatus = 0;
    tidLEDFlasher = taskSpawn("ledflasher", 10, 0, 3072, flasherMain);
    return tidLEDFlasher ? 0 : -1;
}

void TLCDEndLEDFlasher()
{
    if (tidLEDFlasher)
        taskDelete(tidLEDFlasher);
    tidLEDFlasher = 0;
}

void TLCDFlashOnLED(unsigned mask)
{
    if (!semFlashLED)
        return;
    semTake(semFlashLED, WAIT_FOREVER);
    // Only LEDs that were not flashing yet have their state recorded; one already flashing may be
    // in its dark phase, and its first record must stay.
    unsigned added = mask & ~LEDFlashMask;
    LEDOrigStatus = (LEDOrigStatus & ~added) | litOf(added);
    bool wasEmpty = LEDFlashMask == 0;
    LEDFlashMask |= mask;
    if (wasEmpty && LEDFlashMask && semFlashWake)
        semGive(semFlashWake);
    semGive(semFlashLED);
}

void TLCDFlashOffLED(unsigned mask)
{
    if (!semFlashLED)
        return;
    semTake(semFlashLED, WAIT_FOREVER);
    unsigned stopped = mask & LEDFlashMask;
    if (stopped) {
        // The restore and the mask change share one hold of the lock, so the flasher cannot switch
        // the LED again in between.
        unsigned lit = LEDOrigStatus & stopped;
        if (lit)
            TLCDTurnOnLED(lit);
        if (stopped & ~lit)
            TLCDTurnOffLED(stopped & ~lit);
        LEDFlashMask &= ~stopped;
    }
    semGive(semFlashLED);
}

// ---- Keys ----------------------------------------------------------------------

int TLCDStartKeyWatcher()
{
    if (!semKeyWatch)
        semKeyWatch = semMCreate(SEM_Q_PRIORITY);
    if (!semKeyWatch)
        return -1;
    tidKeyWatcher = taskSpawn("keywatch", 10, 0, 10240, keyWatchMain);
    return tidKeyWatcher ? 0 : -1;
}

int TLCDEndKeyWatcher()
{
    if (!tidKeyWatcher)
        return -1;
    int r = taskDelete(tidKeyWatcher);
    tidKeyWatcher = 0;
    return r;
}

bool TLCDOnKeyWatcher()
{
    return tidKeyWatcher != 0 && taskIdSelf() == tidKeyWatcher;
}

void TLCDRegisterKeyEventHandler(KeyEventProc procedure)
{
    // Before TLCDStartKeyWatcher there is no semaphore, and the pointer is stored without one.
    // Later the lock makes a call from another task wait until a running procedure has returned.
    if (semKeyWatch)
        semTake(semKeyWatch, WAIT_FOREVER);
    KeyEventHandler = procedure;
    if (semKeyWatch)
        semGive(semKeyWatch);
}

void TLCDRegisterKeyAccelerator(KeyAcceleratorProc procedure)
{
    if (semKeyWatch)
        semTake(semKeyWatch, WAIT_FOREVER);
    KeyAccelerator = procedure;
    if (semKeyWatch)
        semGive(semKeyWatch);
}

void TLCDIssueKeyEvent(int key)
{
    std::printf("TLCD: IssueKeyEvent(%d)\n", key);
    if (semKeyWatch)
        semTake(semKeyWatch, WAIT_FOREVER);
    // The handler runs with semKeyWatch held, so a slow one holds up registration and, when the
    // watcher calls it, the next key scan.
    if (KeyEventHandler)
        KeyEventHandler(key);
    if (semKeyWatch)
        semGive(semKeyWatch);
}

int CheckKeyAccelerator(unsigned keys)
{
    if (semKeyWatch)
        semTake(semKeyWatch, WAIT_FOREVER);
    int r = KeyAccelerator ? KeyAccelerator(keys) : 0;
    if (semKeyWatch)
        semGive(semKeyWatch);
    return r;
}

// ---- Start-up and diagnostics -------------------------------------------------

void TLCDInit()
{
    // The port comes first, and the LED shadow is set before TLCDInitialize because its LCD writes
    // send it too. fontCacheInit precedes the first clearShadow, which calls liveFontClear.
    sim::panelPortInstall();
    // A start of the kernel leaves no task or semaphore of before (nor a
    // task asleep between instructions).
    drawing = 0;
    LEDstatus = 0xFF00;
    LCDdispctlstatus = 0;
    LCDwindowpos = 0;
    WriteWindowWidth = 16;
    charSetInUse = 1;
    semKeyWatch = 0;
    tidKeyWatcher = 0;
    KeyEventHandler = nullptr;
    KeyAccelerator = nullptr;
    initMappingTable();
    fontCacheInit();
    TLCDInitialize();
    TLCDCls();
    TLCDSetWaitMode(1);
    TLCDStartLEDFlasher();
    tlcdinitialized = 1;
}

void TLCDPrintState()
{
    std::printf("LEDstatus        = %04x\n", LEDstatus);
    std::printf("LEDFlashMask     = %04x\n", LEDFlashMask);
    std::printf("LEDOrigStatus    = %04x\n", LEDOrigStatus);
    std::printf("LCDdispctlstatus = %04x\n", unsigned(LCDdispctlstatus));
    std::printf("LCDcurDDaddr     = %d\n", LCDcurDDaddr);
    std::printf("LCDcurCGaddr     = %d\n", LCDcurCGaddr);
    std::printf("LCDdispmode      = %04x\n", unsigned(LCDdispmode));
    std::printf("LCDwindowpos     = %d\n", LCDwindowpos);
    std::printf("_waitmode        = %d\n", _waitmode);
    std::printf("WriteWindowX     = %d\n", WriteWindowX);
    std::printf("WriteWindowWidth = %d\n", WriteWindowWidth);
    std::printf("curxx            = %d\n", curxx);
    std::printf("curyy            = %d\n", curyy);
    std::printf("tlcdinitialized  = %d\n", tlcdinitialized);
    std::printf("charSetInUse     = %d\n", charSetInUse);
    for (int row = 0; row < 8; ++row) {
        std::printf("%3d:", row * 16);
        for (int i = 0; i < 16; ++i)
            std::printf(" %02x", LCDcurDDRAM[row * 16 + i]);
        std::printf("  |");
        for (int i = 0; i < 16; ++i) {
            unsigned char c = LCDcurDDRAM[row * 16 + i];
            std::printf("%c", c >= 0x20 && c < 0x7F ? c : '.');
        }
        std::printf("|\n");
    }
}

void TLCDTest1()
{
    static const unsigned kLeds[] = {0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
    for (unsigned led : kLeds) {
        TLCDTurnOnLED(led);
        taskDelay(20);
        TLCDTurnOffLED(led);
    }
    TLCDCls();
    TLCDWriteStr("Cursor test");
    TLCDCursorOn();
    taskDelay(100);
    TLCDBlinkOn();
    taskDelay(100);
    TLCDBlinkOff();
    TLCDCursorOff();
    TLCDDisplayOff();
    taskDelay(50);
    TLCDDisplayOn();
    TLCDCls();
    for (int c = 0x20; c < 0x80; c += 32) {
        TLCDLocate(0, 0);
        for (int i = 0; i < 16; ++i)
            TLCDWriteChar(c + i, 0);
        for (int i = 16; i < 32; ++i)
            TLCDWriteChar(c + i, 0);
        taskDelay(100);
    }
    TLCDCls();
    TLCDSetWriteWindow(0, 40);
    TLCDWriteStr("Scrolling over forty columns of the LCD");
    for (int x = 1; x < 40; ++x) {
        TLCDSetDisplayWindow(x);
        taskDelay(10);
    }
    // From 39 back to 0 takes one shift, as the window wraps at 40; the write window is then set
    // back to 16 columns.
    TLCDSetDisplayWindow(0);
    TLCDSetWriteWindow(0, 16);
    TLCDCls();
}

bool tlcdDrawing()
{
    return drawing.load() > 0;
}
