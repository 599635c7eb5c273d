/*
 * Runs a service tool on the panel, whose menus watch sensor bits and flip actuator bits in a
 * device on a serial line. Each access to an address is a chain of one-byte exchanges in which
 * part of an answer goes into the next byte, so the bytes must keep their order, and a missing
 * answer ends the access with -1. An item passes that -1 up to runMenu, which shows the no-answer
 * screen and goes on with the menu. The link must be opened with hxInit first; pdtMain does this
 * after taking the panel and its keys, then loops in the menus without returning.
 */
#include "panel/pdt.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "board/sysClk.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "panel/panel.h"
#include "panel/systemSetup.h"
#include "platform/ios.h"
#include "platform/kernel.h"

// Set by noControllerCheck after its write was answered; that item shows this flag, not a value
// read from the device.
int noCtrlCheckOn = 0;
// Non-zero makes hxReadAddress print each value it reads.
int pdtDebug = 0;
// Negative while the link is closed; sending and receiving then fail at once.
int hxFd = -1;

namespace {

constexpr int kAnswerSeconds = 5;
constexpr int kKeySettleTicks = 20;
const unsigned char xlatTab[8] = {0x80, 0x8C, 0x82, 0x8E, 0x84, 0x88, 0x86, 0x8A};

struct Item {
    int text;
    std::function<int()> run;
};

int shownStatus = -1; // the string line 2 shows, -1 after the screen was cleared

// Line 2 shows status string n (written only when it changes).
void showStatus(int n)
{
    // The monitoring loops call this on each pass, and the test spares the LCD a rewrite of the
    // same text. Code that clears the screen must set shownStatus to -1, or an unchanged status
    // would not be drawn again.
    if (shownStatus == n)
        return;
    shownStatus = n;
    TLCDLocate(0, 1);
    OverWriteStr(GetStringforIndex(n));
}

// A byte sent and its answer: the answer, or -1.
int exchange(int byte)
{
    if (hxSendChar(byte) != 0)
        return -1;
    return hxRecvChar();
}

// Moves the top two bits of an answer down to bits 4 and 5, where the next byte carries them back:
// 0x42 gives 0x10, 0xC0 gives 0x30.
int echo(int answer) { return (answer & 0xC0) >> 2; }

// The address steps common to reading and writing: the last answer, or -1.
int sendAddress(int address)
{
    // The address goes out in fours of bits, lowest first: 0x641 sends 0x11, 0x84 plus the echo,
    // 0x26, and 0x8F plus the echo. Bits above the twelfth are dropped. The result is 0 once all
    // four bytes were answered.
    int r1 = exchange(0x10 + (address & 0xF));
    if (r1 < 0 || exchange(0x80 + echo(r1) + ((address >> 4) & 0xF)) < 0)
        return -1;
    int r2 = exchange(0x20 + ((address >> 8) & 0xF));
    if (r2 < 0 || exchange(0x8F + echo(r2)) < 0)
        return -1;
    return 0;
}

// With activeHigh 0 a clear bit is the active one: mask 0x40 is active for value 0x00 and inactive
// for 0x40.
bool isActive(int value, int mask, int activeHigh)
{
    bool set = (value & mask) != 0;
    return activeHigh ? set : !set;
}

// Runs a menu of items under a title.
int runMenu(int title, const std::vector<Item>& items)
{
    // One block with a step of 17 bytes, the item size passed to PMMenuScreen below.
    std::vector<char> texts(items.size() * (kLcdWidth + 1), '\0');
    for (std::size_t i = 0; i < items.size(); ++i)
        std::snprintf(texts.data() + i * (kLcdWidth + 1), kLcdWidth + 1, "%.16s", GetStringforIndex(items[i].text));
    char head[kLcdWidth + 1];
    std::snprintf(head, sizeof head, "%.16s", GetStringforIndex(title));
    int selection = 0;
    for (;;) {
        // A copy goes in, because PMMenuScreen overwrites it with -1 on back; selection keeps the
        // item last run, where the menu opens again.
        int choice = selection;
        if (PMMenuScreen(head, texts.data(), kLcdWidth + 1, int(items.size()), &choice) != 0 || choice < 0)
            return 0;
        selection = choice;
        TLCDClearDisplay();
        shownStatus = -1;
        TLCDLocate(0, 0);
        OverWriteStr(texts.data() + std::size_t(choice) * (kLcdWidth + 1));
        // The submenus return 0 themselves, so a missing answer is reported once, by the menu that
        // ran the item.
        if (items[std::size_t(choice)].run() == -1) {
            char text[34];
            std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(kStatusNoAnswer));
            PMDisplayScreen(text);
        }
        // PMMenuScreen chooses a single item without waiting for a key, so going round again would
        // run it endlessly.
        if (items.size() == 1)
            return 0;
    }
}

} // namespace

// Does nothing when the link is already open. The clock scale of 20 set here lasts until hxExit
// puts it back to 1.
int hxInit()
{
    if (hxFd < 0) {
        hxFd = ios::open("/tyCo/0", ios::RDWR, 0);
        if (hxFd < 0)
            return -1;
        sysClkScale(20);
        // A tool opening its link has shown nothing on line 2 yet: its
        // first status is written whatever an earlier session showed.
        shownStatus = -1;
    }
    return 0;
}

int hxExit()
{
    sysClkScale(1);
    if (hxFd >= 0)
        ios::close(hxFd);
    hxFd = -1;
    return 0;
}

int hxSendChar(int byte)
{
    char c = static_cast<char>(byte);
    return hxFd >= 0 && ios::write(hxFd, &c, 1) == 1 ? 0 : -1;
}

// Polls the count of waiting bytes a tick apart, so a silent device ends in -1 after about five
// seconds instead of blocking in the read. At 60 ticks a second that makes 300 waits.
int hxRecvChar()
{
    if (hxFd < 0)
        return -1;
    int waits = kAnswerSeconds * sysClkRate();
    for (int i = 0;; ++i) {
        int ready = 0;
        if (ios::ioctl(hxFd, ios::FIONREAD, reinterpret_cast<std::intptr_t>(&ready)) != 0)
            return -1;
        if (ready > 0)
            break;
        if (i >= waits)
            return -1;
        taskDelay(1);
    }
    // Unsigned, so a received 0xFF is returned as 255 and not mistaken for the failure value -1;
    // hxReset relies on this.
    unsigned char c = 0;
    return ios::read(hxFd, reinterpret_cast<char*>(&c), 1) == 1 ? c : -1;
}

// Both commands expect their own byte back as the answer; anything else counts as failure.
int hxNOP() { return exchange(0x00) == 0x00 ? 0 : -1; }
int hxReset() { return exchange(0xFF) == 0xFF ? 0 : -1; }

// Takes six exchanges: four for the address, then two that each bring four data bits, low half
// first. Answers 0x42 and 0x09 give 0x92, and the second of these requests is 0x80 + 0x10 = 0x90.
int hxReadAddress(int address)
{
    if (sendAddress(address) != 0)
        return -1;
    int r3 = exchange(0x30);
    if (r3 < 0)
        return -1;
    int r4 = exchange(0x80 + echo(r3));
    if (r4 < 0)
        return -1;
    int value = ((r4 & 0xF) << 4) + (r3 & 0xF);
    if (pdtDebug)
        std::printf("data: 0x%x\n", unsigned(value));
    return value;
}

// Sends the low eight bits of value, low half first: 0x92 goes out as 0x42, then 0x89 plus the
// echo. The last answer only has to arrive; its value is not compared.
int hxWriteAddress(int address, int value)
{
    if (sendAddress(address) != 0)
        return -1;
    int r3 = exchange(0x40 + (value & 0xF));
    if (r3 < 0)
        return -1;
    return exchange(0x80 + echo(r3) + ((value >> 4) & 0xF)) < 0 ? -1 : 0;
}

// Scans the lines once and does not wait, unlike PMGetKey, so the calling loop goes on reading the
// device and refreshing the status while no key is down.
int pdtInputKey()
{
    unsigned lines = TLCDScanKey();
    if (lines == 0)
        return 0;
    int key = PMKeyCode(lines);
    std::printf("pdtInputKey() 0x%x\n", unsigned(key));
    // Holds the caller for 20 ticks, so a short press is not read several times over.
    taskDelay(kKeySettleTicks);
    return key;
}

// Ends on the back key or a missing answer; other keys are printed and the watching goes on.
int monSensor(int address, int mask, int activeHigh)
{
    for (;;) {
        int value = hxReadAddress(address);
        if (value < 0)
            return -1;
        showStatus(isActive(value, mask, activeHigh) ? kStatusActive : kStatusInactive);
        int key = pdtInputKey();
        if (key) {
            std::printf("Get a key 0x%x!\n", unsigned(key));
            if (key == kPanelKeyBack)
                return 0;
        }
    }
}

int actuate(int address, int mask, int activeHigh, int, int)
{
    for (;;) {
        int value = hxReadAddress(address);
        if (value < 0)
            return -1;
        showStatus(isActive(value, mask, activeHigh) ? kStatusOn : kStatusInactive);
        int key = pdtInputKey();
        if (key == kPanelKeyChoose) {
            // Read again, since the register may have changed during the key delay. The exclusive
            // or flips the masked bit and writes the others back as read: 0x21 with mask 0x08
            // becomes 0x29.
            value = hxReadAddress(address);
            if (value < 0 || hxWriteAddress(address, value ^ mask) != 0)
                return -1;
        } else if (key == kPanelKeyBack) {
            return 0;
        }
    }
}

int actA14()
{
    for (;;) {
        int value = hxReadAddress(0x641);
        if (value < 0)
            return -1;
        showStatus(value == 0x92 ? kStatusSet : kStatusNotSet);
        int key = pdtInputKey();
        if (key == kPanelKeyChoose) {
            // Writes the whole register: 0x92 becomes 0x96, and any other value becomes 0x92. The
            // two differ in bit 0x04.
            if (hxWriteAddress(0x641, value == 0x92 ? 0x96 : 0x92) != 0)
                return -1;
        } else if (key == kPanelKeyBack) {
            return 0;
        }
    }
}

int actA17()
{
    for (;;) {
        int value = hxReadAddress(0x641);
        if (value < 0)
            return -1;
        // On means a high half of 8 with bit 0 clear: 0x84 shows as on, 0x85 and 0x92 do not.
        showStatus((value >> 4) == 0x8 && !(value & 1) ? kStatusOn : kStatusInactive);
        int key = pdtInputKey();
        if (key == kPanelKeyChoose) {
            int index = hxReadAddress(0x650);
            // The low three bits read from 0x650 pick the value to write, which keeps the index
            // within the eight entries.
            if (index < 0 || hxWriteAddress(0x641, xlatTab[index & 7]) != 0)
                return -1;
        } else if (key == kPanelKeyBack) {
            return 0;
        }
    }
}

// The first bit stands for the whole group on the display, and the choose key brings the group to
// the state opposite to the one shown. An empty group returns at once, because bits[0] is read
// without a further test.
int routine(const PdtBit* bits, int count)
{
    if (count < 1)
        return 0;
    for (;;) {
        int value = hxReadAddress(bits[0].address);
        if (value < 0)
            return -1;
        bool shown = isActive(value, bits[0].mask, bits[0].activeHigh);
        showStatus(shown ? kStatusOn : kStatusInactive);
        int key = pdtInputKey();
        if (key == kPanelKeyBack)
            return 0;
        if (key != kPanelKeyChoose)
            continue;
        // Only the bits in the state the first one showed change: each to
        // the other state.
        for (int i = 0; i < count; ++i) {
            const PdtBit& b = bits[i];
            // Read afresh for each bit, as bits can share an address and the change just written
            // must survive. With 0x6BE at 0x80, bit 0x80 active low and bit 0x40 active high are
            // both inactive; the writes are 0x00, then 0x40, and both end up active.
            int v = hxReadAddress(b.address);
            if (v < 0)
                return -1;
            // This bit is already in the state the group is heading for; flipping it would put it
            // out of step.
            if (isActive(v, b.mask, b.activeHigh) != shown)
                continue;
            if (hxWriteAddress(b.address, v ^ b.mask) != 0)
                return -1;
        }
    }
}

int noControllerCheck()
{
    for (;;) {
        showStatus(noCtrlCheckOn ? kStatusActive : kStatusInactive);
        // PMGetKey blocks until a key comes, so it is called only when a line is down; it then
        // applies its repeat timing to a held key.
        if (TLCDScanKey() == 0) {
            taskDelay(1);
            continue;
        }
        int key = PMGetKey();
        if (key == kPanelKeyBack)
            return 0;
        if (key == kPanelKeyChoose) {
            if (hxWriteAddress(0xF45, 0x40) != 0)
                return -1;
            // Set only after the write was answered. No function here clears it, so the item still
            // shows active when it is entered again.
            noCtrlCheckOn = 1;
        }
    }
}

int enterSensorMenu()
{
    static const struct {
        int address, mask, activeHigh;
    } kSensors[] = {
        {0x6BB, 0x40, 0}, {0x6B6, 0x40, 0}, {0x6B6, 0x80, 0}, {0x027, 0x80, 1}, {0x673, 0x08, 1}, {0x6BB, 0x04, 1},
        {0x6BB, 0x08, 1}, {0x6BE, 0x02, 1}, {0x628, 0x10, 0}, {0x027, 0x04, 1}, {0xF33, 0x40, 1}, {0x66D, 0x10, 0},
        {0x629, 0x10, 1}, {0x629, 0x20, 1}, {0x028, 0x04, 1}, {0x028, 0x08, 1}, {0x028, 0x10, 1}, {0x6B3, 0x20, 0},
        {0x6B6, 0x20, 0}, {0x6B3, 0x08, 0}, {0x6B3, 0x80, 0}, {0x026, 0x04, 0}, {0x027, 0x08, 1}, {0x027, 0x10, 1},
        {0x026, 0x02, 0}, {0xF33, 0x10, 1}, {0xF2A, 0x40, 1}, {0xF2A, 0x20, 1}, {0xF2A, 0x10, 1}, {0xF2A, 0x08, 1},
    };
    std::vector<Item> items;
    // String numbers run on from this one, a row at a time, so the table must keep the order of
    // the strings: the third row gets kStatusSensorA21 + 2.
    int text = kStatusSensorA21;
    for (const auto& s : kSensors)
        items.push_back({text++, [s] { return monSensor(s.address, s.mask, s.activeHigh); }});
    return runMenu(kStatusSensors, items);
}

int enterActuatorMenu()
{
    static const struct {
        int address, mask, activeHigh; // mask 0: a toggle of its own
    } kActuators[] = {
        {0x6B2, 0x04, 1}, {0x6B2, 0x02, 1}, {0x626, 0x08, 1}, {0x626, 0x01, 1}, {0x6BE, 0x80, 0},
        {0x641, 0, 17},   {0x633, 0x80, 1}, {0x6BE, 0x04, 1}, {0xF84, 0x80, 0}, {0x626, 0x20, 1},
        {0x626, 0x10, 1}, {0x6AA, 0x80, 1}, {0x6AA, 0x40, 1}, {0x6BE, 0x40, 1}, {0x6BE, 0x20, 1},
        {0x6BE, 0x10, 1}, {0x6BE, 0x08, 1}, {0x641, 0, 14},   {0xF13, 0x10, 1},
    };
    std::vector<Item> items;
    int text = kStatusActuatorA24;
    for (const auto& a : kActuators) {
        // In a row with mask 0 the third field picks the function, 17 for actA17 and any other
        // number for actA14. The row's address is not passed on, as those functions hold their
        // own.
        if (a.mask == 0)
            items.push_back({text++, a.activeHigh == 17 ? std::function<int()>(actA17) : std::function<int()>(actA14)});
        else
            items.push_back({text++, [a] { return actuate(a.address, a.mask, a.activeHigh, 0, 0); }});
    }
    return runMenu(kStatusActuators, items);
}

int enterRoutinesMenu()
{
    // The first bit of a row decides the status shown, so its place matters. The table is static
    // because the menu items keep references to its rows.
    static const std::vector<std::vector<PdtBit>> kRoutines = {
        {{0x626, 0x01, 1}, {0x626, 0x10, 1}},
        {{0x626, 0x01, 1}, {0x626, 0x20, 1}},
        {{0x626, 0x01, 1}, {0x626, 0x08, 1}},
        {{0x6BE, 0x80, 0}, {0x6BE, 0x40, 1}},
        {{0x6BE, 0x80, 0}, {0x6BE, 0x20, 1}},
        {{0x6BE, 0x80, 0}, {0x6BE, 0x10, 1}},
        {{0x6BE, 0x80, 0}, {0x6BE, 0x08, 1}},
        {{0x6BE, 0x80, 0}, {0x633, 0x80, 1}, {0x6BE, 0x40, 1}},
        {{0x6BE, 0x80, 0}, {0x633, 0x80, 1}, {0x6BE, 0x08, 1}},
        {{0x6BE, 0x80, 0}, {0x633, 0x80, 1}, {0x6BE, 0x20, 1}},
        {{0x6BE, 0x80, 0}, {0x633, 0x80, 1}, {0x6BE, 0x04, 1}, {0x6BE, 0x10, 1}},
        {{0x633, 0x80, 1}, {0x6AA, 0x80, 1}},
        {{0x6B2, 0x02, 1}, {0x6B2, 0x04, 1}},
    };
    std::vector<Item> items;
    int text = kStatusRoutineA37A35;
    for (const auto& r : kRoutines)
        items.push_back({text++, [&r] { return routine(r.data(), int(r.size())); }});
    return runMenu(kStatusRoutines, items);
}

int enterReadyControlMenu()
{
    return runMenu(kStatusReadyControl, {{kStatusNoTonerCartridge, [] { return actuate(0xB9D, 0x02, 1, 0, 0); }},
                                         {kStatusNoControllerCheck, noControllerCheck}});
}

void pdtMain()
{
    // The tool keeps the panel and its keys for the rest of the run: the
    // status display does not draw over its screens, the key loop reads no
    // key meant for them.
    PMGetLCDSem(WAIT_FOREVER);
    PMTakeKeys(1);
    // The menus come up even when the link does not open or answer; an item that then needs the
    // device ends in the no-answer screen.
    hxInit();
    hxNOP();
    for (;;) {
        runMenu(kStatusService, {{kStatusSensors, enterSensorMenu},
                                 {kStatusActuators, enterActuatorMenu},
                                 {kStatusRoutines, enterRoutinesMenu},
                                 {kStatusReadyControl, enterReadyControlMenu},
                                 {kStatusErrorLog, [] {
                                      // Wrapped to return 0, since runMenu takes -1 for a missing
                                      // answer.
                                      showErrorLog();
                                      return 0;
                                  }}});
        // Backing out of the service menu leads here, and key 5 or 6 opens the menu again.
        char text[34];
        std::snprintf(text, sizeof text, "%.33s", GetStringforIndex(kStatusTurnPowerOff));
        PMDisplayScreen(text);
    }
}
