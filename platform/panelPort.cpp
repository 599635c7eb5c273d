/*
 * Simulates a panel behind one memory-mapped port: a character display, LEDs and keys, all held in
 * one Port under its lock. A write records which lines changed, feeds the display controller when
 * the enable line falls, and arms a one-tick watchdog. The watchdog settles the lines, prints what
 * changed, rewrites the status file and re-arms itself while anything is still moving. A read
 * steps the queue of simulated key presses and returns the pressed lines. The outside view shows
 * the lines as they are at that moment, while the console and the file show settled ones.
 */
#include "platform/panelPort.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/eeprom.h"
#include "platform/kernel.h"
#include "platform/sim.h"

namespace sim {

namespace {

constexpr int kSettleTicks = 2;     // a change shows once it held longer than this
constexpr int kFlashWindow = 120;   // two changes within this: flashing
constexpr int kKeyUpTicks = 25;
constexpr char kStatusFileName[] = "panel.txt";

struct LedName {
    unsigned mask;
    const char* name;
};
// The order here is the order of the LED line on the console and of the status file's LED entries.
constexpr LedName kLedNames[] = {{kPanelLedRed, "red"},   {kPanelLedGreen, "green"}, {kPanelLedOnline, "online"},
                                 {kPanelLedStd, "std"},   {kPanelLedOpt, "opt"},     {kPanelLedMf, "mf"}};
// The lines whose state is tracked: the eight LED lines and the outputs.
constexpr unsigned kTrackedLines = 0xFF30;

// The letters the user-character bitmaps draw, by their eight rows (top
// row in the high byte).
struct Glyph {
    std::uint64_t rows;
    const char* text;
};
constexpr Glyph kUserGlyphs[] = {
    {0x0A000E11111F1100ull, "Ä"}, {0x02040E11111F1100ull, "Á"}, {0x0F14141F14141700ull, "Æ"},
    {0x04000E11111F1100ull, "Å"}, {0x0E000E11111F1100ull, "Õ"}, {0x0E111010110E0408ull, "Ç"},
    {0x04081E101C101E00ull, "É"}, {0x0A001E101C101E00ull, "Ë"}, {0x040A1E101C101E00ull, "Ê"},
    {0x02040E0404040E00ull, "Í"}, {0x0E00111915131100ull, "Ñ"}, {0x02040E1111110E00ull, "Ó"},
    {0x0A000E1111110E00ull, "Ö"}, {0x0204111111110E00ull, "Ú"}, {0x0010080402010000ull, "\\"},
    {0x0A00111111110E00ull, "Ü"}, {0x040A0E11111F1100ull, "Â"}, {0x08041E101C101E00ull, "È"},
};

// The character ROM's codes above the ASCII range that the panel's texts
// use, as the letters they stand for.
struct RomLetter {
    unsigned char code;
    const char* text;
};
constexpr RomLetter kRomLetters[] = {
    {0xE1, "ä"}, {0xE2, "ß"}, {0xE4, "µ"}, {0xE8, "√"}, {0xEC, "¢"}, {0xEE, "ñ"}, {0xEF, "ö"},
    {0xF3, "∞"}, {0xF4, "Ω"}, {0xF5, "ü"}, {0xF6, "∑"}, {0xF7, "π"}, {0xFD, "÷"},
};


struct KeyPress {
    unsigned lines;
    int hold;
};

enum class KeyPhase { Idle, Down, Held, Up };

struct Port {
    std::recursive_mutex m;
    bool installed = false;

    // LCD controller.
    bool eightBit = true;
    // True between the two halves of a byte in four-bit mode; high then holds the first half.
    bool haveHigh = false;
    unsigned char high = 0;
    bool enable = false;
    unsigned char ddram[128];
    unsigned char cgram[64];
    int address = 0;      // display or character-generator address
    bool cgAddressed = false;
    bool increment = true;
    bool shiftWithCursor = false;
    unsigned control = 0; // 0x4 display, 0x2 cursor, 0x1 blink
    // The display address shown in column 0, from 0 to 39; both lines scroll by it together.
    int window = 0;

    // Port lines.
    unsigned written = 0xFFFF; // last value written: everything off
    // The tick at which each line last changed its written value; settling is timed from it.
    std::uint32_t linesSince[16] = {};
    unsigned settledLines = 0xFFFF;
    std::uint32_t toggles[16][2] = {}; // latest, the one before (0: none)

    // Keys.
    std::deque<KeyPress> presses;
    KeyPhase phase = KeyPhase::Idle;
    // The press taken from the queue; its lines count only in the Down and Held phases.
    KeyPress current{};
    std::uint32_t phaseEnd = 0;
    bool seenUp = false;

    // What was shown.
    std::uint32_t lcdChanged = 0;
    bool lcdDirty = true;
    std::string shownLines, shownLeds, shownFile, shownPath;
    WdogId wd = 0;
    bool armed = false;
};

Port& P()
{
    static Port p;
    return p;
}

std::uint32_t now() { return tickGet(); }

// The address after a, moving as the entry mode says, lines joined as the
// controller joins them (39 -> 64, 103 -> 0 and back).
int nextDisplayAddress(int a, bool up)
{
    // Each line has 40 cells, 0 to 39 and 64 to 103, so the addresses between them are stepped
    // over.
    if (up)
        return a == 39 ? 64 : a >= 103 ? 0 : (a + 1) & 0x7F;
    return a == 64 ? 39 : a == 0 ? 103 : (a - 1) & 0x7F;
}

void moveAddress(Port& p, bool up)
{
    // Adding 63 and masking to six bits steps back by one: 0 becomes 63.
    if (p.cgAddressed)
        p.address = (p.address + (up ? 1 : 63)) & 0x3F;
    else
        p.address = nextDisplayAddress(p.address, up);
}

void shiftDisplay(Port& p, bool right)
{
    // Moving the picture right lowers the window by one, and 39 is -1 modulo 40: window 0 becomes
    // 39, so column 0 shows cell 39.
    p.window = (p.window + (right ? 39 : 1)) % 40;
}

// Carries out one whole byte, as data or as a command, and restarts the settling time of the
// display whatever the byte does.
void execute(Port& p, unsigned char v, bool data)
{
    p.lcdChanged = now();
    p.lcdDirty = true;
    if (data) {
        if (p.cgAddressed) {
            // The character generator keeps five dots a row, so the upper three bits are dropped.
            p.cgram[p.address & 0x3F] = v & 0x1F;
        } else {
            p.ddram[p.address & 0x7F] = v;
            // The picture moves against the cursor: with an incrementing address it shifts left.
            if (p.shiftWithCursor)
                shiftDisplay(p, !p.increment);
        }
        moveAddress(p, p.increment);
        return;
    }
    // The highest set bit names the command and the bits below it are its arguments, so the tests
    // must run from the top down. 0xC5, for example, sets address 0x45, which is cell 5 of the
    // second line.
    if (v & 0x80) {
        p.address = v & 0x7F;
        p.cgAddressed = false;
    } else if (v & 0x40) {
        p.address = v & 0x3F;
        p.cgAddressed = true;
    } else if (v & 0x20) {
        // Changing the width also drops a half-received byte, so pairing starts anew with the next
        // nibble.
        p.eightBit = (v & 0x10) != 0;
        p.haveHigh = false;
    } else if (v & 0x10) {
        bool right = (v & 0x04) != 0;
        if (v & 0x08)
            shiftDisplay(p, right);
        else
            moveAddress(p, right);
    } else if (v & 0x08) {
        p.control = v & 0x07;
    } else if (v & 0x04) {
        p.increment = (v & 0x02) != 0;
        p.shiftWithCursor = (v & 0x01) != 0;
    } else if (v & 0x02) {
        p.address = 0;
        p.cgAddressed = false;
        p.window = 0;
    } else if (v & 0x01) {
        // Clearing also restores the incrementing direction, which the home command above leaves
        // alone; neither touches shiftWithCursor.
        std::memset(p.ddram, ' ', sizeof p.ddram);
        p.address = 0;
        p.cgAddressed = false;
        p.increment = true;
        p.window = 0;
    }
}

// The controller takes the data lines as the enable falls.
void latch(Port& p, unsigned nibble, bool data)
{
    if (p.eightBit) {
        // Only four data lines are wired, so in eight-bit mode the low half reads as 0. Nibble 2
        // therefore arrives as 0x20, which selects four-bit mode, and from then on nibbles pair
        // up, high half first.
        execute(p, static_cast<unsigned char>(nibble << 4), data);
        return;
    }
    if (!p.haveHigh) {
        p.high = static_cast<unsigned char>(nibble);
        p.haveHigh = true;
        return;
    }
    p.haveHigh = false;
    execute(p, static_cast<unsigned char>((p.high << 4) | nibble), data);
}

// Lines that held a new value for the settling time become settled; each
// such change is remembered for the flashing test.
void settleLines(Port& p, std::uint32_t t)
{
    for (int bit = 0; bit < 16; ++bit) {
        unsigned mask = 1u << bit;
        // A line that went back to its settled value before the time was up is skipped here, so a
        // short glitch leaves no toggle.
        if (!(kTrackedLines & mask) || ((p.written ^ p.settledLines) & mask) == 0)
            continue;
        // The unsigned difference stays right when the tick counter wraps. A line changed at tick
        // 10 settles at tick 13, the first one more than two ticks later.
        if (t - p.linesSince[bit] <= static_cast<std::uint32_t>(kSettleTicks))
            continue;
        p.settledLines = (p.settledLines & ~mask) | (p.written & mask);
        p.toggles[bit][1] = p.toggles[bit][0];
        // The time kept is that of the change, not of its settling. Tick 0 is stored as 1 because
        // 0 means no change.
        p.toggles[bit][0] = p.linesSince[bit] ? p.linesSince[bit] : 1;
    }
}

bool flashing(const Port& p, int bit, std::uint32_t t)
{
    // Testing the older of the last two changes is enough, as the newer one lies after it. With
    // changes at ticks 100 and 150 the line counts as flashing up to tick 220, then as steady.
    std::uint32_t before = p.toggles[bit][1];
    return before != 0 && t - before <= static_cast<std::uint32_t>(kFlashWindow);
}

// The LEDs lit and flashing; `settled`: as shown on the console, else as
// the lines are this moment.
void lineLeds(const Port& p, std::uint32_t t, bool settled, unsigned* on, unsigned* flash)
{
    unsigned lines = settled ? p.settledLines : p.written;
    *on = 0;
    *flash = 0;
    for (int bit = 0; bit < 16; ++bit) {
        unsigned mask = 1u << bit;
        if (!(kTrackedLines & mask))
            continue;
        // Flashing wins over lit, so a mask is never in both results. A line that is low lights
        // its LED.
        if (flashing(p, bit, t))
            *flash |= mask;
        else if (!(lines & mask))
            *on |= mask;
    }
}

// Steps the key presses to tick t, through as many phases as are due. A press waits in Down until
// the port is read, so one cannot pass unread between two slow scans; `reading` is true only for
// such a read.
void advanceKeys(Port& p, std::uint32_t t, bool reading)
{
    for (;;) {
        switch (p.phase) {
        case KeyPhase::Idle:
            if (p.presses.empty())
                return;
            p.current = p.presses.front();
            p.presses.pop_front();
            p.phase = KeyPhase::Down;
            continue;
        case KeyPhase::Down:
            if (!reading)
                return;
            p.phase = KeyPhase::Held;
            // The hold time runs from the first read, not from when the press was queued.
            p.phaseEnd = t + static_cast<std::uint32_t>(p.current.hold);
            return;
        case KeyPhase::Held:
            // The signed difference keeps the comparison right across a wrap of the tick counter.
            if (static_cast<std::int32_t>(t - p.phaseEnd) < 0)
                return;
            p.phase = KeyPhase::Up;
            // Counted from the planned end of the hold, not from t: a press of 5 ticks first read
            // at tick 100 is held to 105, and its release lasts to 130.
            p.phaseEnd += kKeyUpTicks;
            p.seenUp = false;
            continue;
        case KeyPhase::Up:
            if (reading)
                p.seenUp = true;
            // The release needs both its ticks and a read made during this phase before the next
            // press may start.
            if (!p.seenUp || static_cast<std::int32_t>(t - p.phaseEnd) < 0)
                return;
            p.phase = KeyPhase::Idle;
            if (p.presses.empty())
                return;
            continue;
        }
    }
}

unsigned keyLines(const Port& p)
{
    return p.phase == KeyPhase::Down || p.phase == KeyPhase::Held ? p.current.lines : 0;
}

// Fills a view from the port. The two text lines are appended to, so v must come in fresh, and the
// cursor fields are set only when the cursor falls on a visible column.
void fill(Port& p, std::uint32_t t, bool settled, PanelPortView& v)
{
    bool on = (p.control & 0x4) != 0;
    v.displayOn = on;
    for (int col = 0; col < 16; ++col) {
        // The window wraps within the 40 cells of a line; the second line uses the same offset
        // from 64.
        int a = (p.window + col) % 40;
        v.raw1[col] = on ? p.ddram[a] : ' ';
        v.raw2[col] = on ? p.ddram[64 + a] : ' ';
    }
    std::memcpy(v.cgram, p.cgram, sizeof v.cgram);
    for (int col = 0; col < 16; ++col) {
        v.line1 += panelPortGlyph(v.raw1[col], p.cgram);
        v.line2 += panelPortGlyph(v.raw2[col], p.cgram);
    }
    if (on && (p.control & 0x3) && !p.cgAddressed && (p.address < 40 || (p.address >= 64 && p.address < 104))) {
        // Turns the address into a column relative to the window: with window 39 and address 2 it
        // is 3. Adding 40 keeps the remainder from going negative.
        int col = ((p.address % 64) - p.window + 40) % 40;
        if (col < 16) {
            v.cursorLine = p.address >= 64 ? 1 : 0;
            v.cursorColumn = col;
            v.blink = (p.control & 0x1) != 0;
        }
    }
    lineLeds(p, t, settled, &v.ledsOn, &v.ledsFlashing);
}

std::string hex(const unsigned char* bytes, int n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}

std::string ledText(const PanelPortView& v, const char* separator)
{
    std::string s;
    for (const LedName& l : kLedNames) {
        if (!s.empty())
            s += separator;
        s += l.name;
        s += '=';
        s += (v.ledsFlashing & l.mask) ? "flashing" : (v.ledsOn & l.mask) ? "on" : "off";
    }
    return s;
}

void writeStatusFile(const std::string& path, const std::string& text)
{
    // Written beside the target and renamed over it, so a reader finds the old or the new text,
    // not half of one. The inner block closes the stream before the rename.
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return;
        f << text;
        if (!f.flush())
            return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
}

bool needsWatch(const Port& p, std::uint32_t t);
void arm(Port& p);
std::string statusPath();

// Shows what has settled: the lines when they changed, the LEDs when they
// changed, the status file when anything did.
void publish(Port& p)
{
    std::uint32_t t = now();
    settleLines(p, t);
    // The text must rest for more than two ticks, which keeps half-drawn lines off the console and
    // out of the file; the LEDs below do not wait for it.
    bool lcdSettled = !p.lcdDirty || t - p.lcdChanged > static_cast<std::uint32_t>(kSettleTicks);
    PanelPortView v;
    fill(p, t, true, v);
    std::string leds = ledText(v, " ");
    bool printed = false;
    if (lcdSettled) {
        p.lcdDirty = false;
        std::string lines = v.line1 + "|" + v.line2;
        if (lines != p.shownLines) {
            std::printf("LCD |%s|%s|\n", v.line1.c_str(), v.line2.c_str());
            p.shownLines = lines;
            printed = true;
        }
    }
    if (leds != p.shownLeds) {
        std::printf("LED %s\n", leds.c_str());
        p.shownLeds = leds;
        printed = true;
    }
    if (printed)
        std::fflush(stdout);
    std::string path = statusPath();
    if (!lcdSettled || path.empty())
        return;
    std::string file = "line1=" + v.line1 + "\nline2=" + v.line2 + "\n" + ledText(v, "\n") + "\n";
    file += "line1.hex=" + hex(v.raw1, 16) + "\nline2.hex=" + hex(v.raw2, 16) + "\n";
    for (int slot = 0; slot < 8; ++slot)
        file += "cg" + std::to_string(slot) + "=" + hex(v.cgram + slot * 8, 8) + "\n";
    if (v.cursorLine < 0)
        file += "cursor=off\n";
    else
        file += "cursor=" + std::to_string(v.cursorLine + 1) + "," + std::to_string(v.cursorColumn + 1) +
                (v.blink ? " blink\n" : "\n");
    // The path is compared too, so the file is written again when the EEPROM's file moves, even
    // with the same text.
    if (file != p.shownFile || path != p.shownPath) {
        p.shownFile = file;
        p.shownPath = path;
        writeStatusFile(path, file);
    }
}

bool needsWatch(const Port& p, std::uint32_t t)
{
    if (p.lcdDirty || p.written != p.settledLines)
        return true;
    // A flashing LED turns steady merely by time passing, with no write to the port, so the watch
    // must go on until the window has run out.
    for (int bit = 0; bit < 16; ++bit)
        if ((kTrackedLines & (1u << bit)) && flashing(p, bit, t))
            return true;
    return false;
}

// Looks again at every tick while something waits to be shown.
void arm(Port& p)
{
    // The armed flag keeps a single watch pending, however many writes come within a tick.
    if (p.armed || !needsWatch(p, now()))
        return;
    auto watch = [] {
        Port& q = P();
        std::lock_guard<std::recursive_mutex> lk(q.m);
        q.armed = false;
        publish(q);
        arm(q);
    };
    // A start that fails on the kept watchdog is tried once more on a new one.
    if (p.wd == 0 || wdStart(p.wd, 1, watch) != OK) {
        p.wd = wdCreate();
        if (p.wd == 0 || wdStart(p.wd, 1, watch) != OK) {
            publish(p); // no kernel clock: show at once
            return;
        }
    }
    p.armed = true;
}

void portWrite(std::uint32_t value)
{
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    std::uint32_t t = now();
    // Settles the old value before it is replaced; otherwise a level that had held long enough,
    // with no watch run since, would be lost as a change.
    settleLines(p, t);
    unsigned v = value & 0xFFFF;
    for (int bit = 0; bit < 16; ++bit)
        if (((v ^ p.written) >> bit) & 1)
            p.linesSince[bit] = t;
    bool enable = !(v & 0x40);
    // The port's lines are active low: enable is bit 6, data rather than command is bit 7, and the
    // nibble is bits 0 to 3. Writing 0xFFFD after enable was on latches nibble 2 as a command.
    if (p.enable && !enable)
        latch(p, ~v & 0xF, !(v & 0x80));
    p.enable = enable;
    p.written = v;
    arm(p);
}

std::uint32_t portRead()
{
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    advanceKeys(p, now(), true);
    return 0xFFFFu & ~(keyLines(p) << 8);
}

// The caller holds the port's lock. Queued presses are dropped, and the remembered output is
// cleared so that the next publish shows everything again, even if it is unchanged.
void resetLocked(Port& p)
{
    p.eightBit = true;
    p.haveHigh = false;
    p.enable = false;
    std::memset(p.ddram, ' ', sizeof p.ddram);
    std::memset(p.cgram, 0, sizeof p.cgram);
    p.address = 0;
    p.cgAddressed = false;
    p.increment = true;
    p.shiftWithCursor = false;
    p.control = 0;
    p.window = 0;
    p.written = p.settledLines = 0xFFFF;
    std::memset(p.linesSince, 0, sizeof p.linesSince);
    std::memset(p.toggles, 0, sizeof p.toggles);
    p.presses.clear();
    p.phase = KeyPhase::Idle;
    p.lcdDirty = true;
    p.lcdChanged = now();
    p.shownLines.clear();
    p.shownLeds.clear();
    p.shownFile.clear();
    p.shownPath.clear();
    // A watchdog of an earlier kernel start may have been reused: take a
    // new one.
    p.armed = false;
    p.wd = 0;
}

// Beside the EEPROM's file, wherever that is now.
std::string statusPath()
{
    const std::string& eeprom = eepromFile();
    return eeprom.empty() ? std::string() : (std::filesystem::path(eeprom).parent_path() / kStatusFileName).string();
}

} // namespace

std::string panelPortGlyph(unsigned char code, const unsigned char* cgram)
{
    // Codes 8 to 15 repeat the eight user characters. The rows are packed top first into 64 bits
    // to match the glyph table; a bitmap not in it gives a question mark.
    if (code < 0x10) {
        const unsigned char* rows = cgram + (code & 7) * 8;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | (rows[i] & 0x1F);
        for (const Glyph& g : kUserGlyphs)
            if (g.rows == bits)
                return g.text;
        return "?";
    }
    // Tested before the ASCII range, which contains this code: the ROM draws a yen sign here, so a
    // backslash comes only from a user character.
    if (code == 0x5C)
        return "¥";
    if (code >= 0x20 && code <= 0x7D)
        return std::string(1, static_cast<char>(code));
    for (const RomLetter& l : kRomLetters)
        if (l.code == code)
            return l.text;
    return "?";
}

void panelPortInstall()
{
    Port& p = P();
    {
        std::lock_guard<std::recursive_mutex> lk(p.m);
        if (p.installed)
            return;
        // Set before the window is mapped, so the reset callback, which passes through
        // panelPortInstall again, returns at once. The lock is released before regMapWindow is
        // called.
        p.installed = true;
        resetLocked(p);
    }
    RegWindow w;
    w.read = [](std::uint32_t) { return portRead(); };
    w.write = [](std::uint32_t, std::uint32_t v) { portWrite(v); };
    w.reset = [] { panelPortReset(); };
    regMapWindow(kPanelPort, 4, w);
}

void panelPortReset()
{
    // Makes a reset before the first installation work too.
    panelPortInstall();
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    resetLocked(p);
}

bool panelPortPress(int code, int holdTicks)
{
    // Indexed by key code; entry 0 is unused, and code 9 presses the lines of codes 1 and 2
    // together.
    static const unsigned kLines[] = {0, 0x01, 0x02, 0x08, 0x04, 0x10, 0x20, 0x40, 0x80, 0x03};
    if (code < 1 || code > 9 || holdTicks < 1)
        return false;
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    p.presses.push_back({kLines[code], holdTicks});
    // Not a read of the port: an idle panel takes the press up now, but its hold time does not
    // start yet.
    advanceKeys(p, now(), false);
    return true;
}

bool panelPortKeyPending()
{
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    advanceKeys(p, now(), false);
    // True while some press has not yet been read; a last key that is held or being released no
    // longer counts.
    return p.phase == KeyPhase::Down || !p.presses.empty();
}

PanelPortView panelPortView()
{
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    std::uint32_t t = now();
    settleLines(p, t);
    PanelPortView v;
    // Takes the lines as last written, not as settled, though flashing is still judged from
    // settled changes.
    fill(p, t, false, v);
    return v;
}

std::string panelPortStatusFile()
{
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    return statusPath();
}

bool panelPortSettling()
{
    Port& p = P();
    std::lock_guard<std::recursive_mutex> lk(p.m);
    return needsWatch(p, now());
}

} // namespace sim
