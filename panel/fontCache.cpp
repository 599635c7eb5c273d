/*
 * Shows accented and other special characters on a text display that has eight loadable character
 * slots. TLCDWriteScreenData is the way in: it releases the slot of the character being
 * overwritten, then has liveFontCountUp find or load a slot for the new one, or falls back on a
 * similar ROM character. fontCache records for each slot its code, its uses (refCnt) and its
 * copies on screen (liveCnt); a slot with live copies is not reloaded by liveFontCountUp, as that
 * would change characters already shown. Loading moves the display's write address, so the loaders
 * put it back.
 */
#include "panel/fontCache.h"

#include <cstdio>

#include "panel/tlcd.h"

FontCacheEntry fontCache[8];
// While non-zero, codes from 0x80 up go to the display unchanged; 0x5C is still drawn through a
// slot.
int kanjiInUse = 0;

namespace {

// The characters shown through a user character: code, bitmap number.
constexpr unsigned char fontConvTable[18][2] = {
    {0x80, 0}, {0xE7, 1}, {0xAE, 2},  {0x81, 3},  {0xCC, 4},  {0x82, 5},  {0x83, 6},  {0xE8, 7},  {0xE6, 8},
    {0xEA, 9}, {0x84, 10}, {0xEE, 11}, {0x85, 12}, {0xF2, 13}, {0x5C, 14}, {0x86, 15}, {0xE5, 16}, {0xE9, 17},
};

// Eight rows of five pixels, top row first, bit 4 the leftmost.
constexpr unsigned char bitmapDefTable[18][8] = {
    {0x0A, 0x00, 0x0E, 0x11, 0x11, 0x1F, 0x11, 0x00}, {0x02, 0x04, 0x0E, 0x11, 0x11, 0x1F, 0x11, 0x00},
    {0x0F, 0x14, 0x14, 0x1F, 0x14, 0x14, 0x17, 0x00}, {0x04, 0x00, 0x0E, 0x11, 0x11, 0x1F, 0x11, 0x00},
    {0x0E, 0x00, 0x0E, 0x11, 0x11, 0x1F, 0x11, 0x00}, {0x0E, 0x11, 0x10, 0x10, 0x11, 0x0E, 0x04, 0x08},
    {0x04, 0x08, 0x1E, 0x10, 0x1C, 0x10, 0x1E, 0x00}, {0x0A, 0x00, 0x1E, 0x10, 0x1C, 0x10, 0x1E, 0x00},
    {0x04, 0x0A, 0x1E, 0x10, 0x1C, 0x10, 0x1E, 0x00}, {0x02, 0x04, 0x0E, 0x04, 0x04, 0x04, 0x0E, 0x00},
    {0x0E, 0x00, 0x11, 0x19, 0x15, 0x13, 0x11, 0x00}, {0x02, 0x04, 0x0E, 0x11, 0x11, 0x11, 0x0E, 0x00},
    {0x0A, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E, 0x00}, {0x02, 0x04, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00},
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x00}, {0x0A, 0x00, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00},
    {0x04, 0x0A, 0x0E, 0x11, 0x11, 0x1F, 0x11, 0x00}, {0x08, 0x04, 0x1E, 0x10, 0x1C, 0x10, 0x1E, 0x00},
};

// The ROM character shown for codes 0x80-0xFF without a user character
// (0xFF: none, shown as '!').
constexpr unsigned char substCharTable[128] = {
    0x41, 0x41, 0x43, 0x45, 0x4E, 0xEF, 0xF5, 0x61, 0x61, 0x61, 0xE1, 0x61, 0x61, 0x63, 0x65, 0x65, // 8x
    0x65, 0x65, 0x69, 0x69, 0x69, 0x69, 0xEE, 0x6F, 0x6F, 0x6F, 0xEF, 0x6F, 0x75, 0x75, 0x75, 0xF5, // 9x
    0xFF, 0xFF, 0xEC, 0xFF, 0xFF, 0xFF, 0xFF, 0xE2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x30, // Ax
    0xF3, 0xFF, 0xFF, 0xFF, 0x5C, 0xE4, 0xFF, 0xF6, 0xF7, 0xF7, 0xFF, 0xFF, 0xFF, 0xF4, 0x61, 0x6F, // Bx
    0xFF, 0xFF, 0xFF, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x41, 0x4F, 0xFF, 0xFF, // Cx
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 0x79, 0x59, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // Dx
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x45, 0x41, 0x45, 0x45, 0x49, 0x49, 0x49, 0x49, 0x4F, 0x4F, // Ex
    0xFF, 0x4F, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // Fx
};

} // namespace

bool isFontChar(int code)
{
    return asciiToBitmapIndex(code) >= 0;
}

int asciiToBitmapIndex(int code)
{
    for (const auto& e : fontConvTable)
        if (e[0] == code)
            return e[1];
    return -1;
}

// Codes outside 0x80 to 0xFF come back unchanged. A result of 0xFF means there is no substitute,
// which isSubstChar tests for: 0xCB gives 0x41, 0xA1 gives 0xFF.
int qSubstChar(int code)
{
    return code >= 0x80 && code <= 0xFF ? substCharTable[code - 0x80] : code;
}

bool isSubstChar(int code)
{
    return code >= 0x80 && code <= 0xFF && substCharTable[code - 0x80] != 0xFF;
}

int fontCacheFind(int code)
{
    // Code 0 stands for an unused slot, so it must not be found as a character.
    if (code == 0)
        return -1;
    for (int slot = 0; slot < 8; ++slot)
        if (fontCache[slot].code == code)
            return slot;
    return -1;
}

int qFontChar(int code) { return fontCacheFind(code); }
bool fontCacheExist(int code) { return fontCacheFind(code) >= 0; }
bool isFontCached(int code) { return fontCacheFind(code) >= 0; }

bool isQ415AsciiA_LiveFont(int slot)
{
    // A slot number out of range is reported as live, so a caller looking for a free slot will not
    // take it.
    if (slot < 0 || slot > 7)
        return true;
    return fontCache[slot].liveCnt > 0;
}

// Picks the least used slot among those with no copy on screen; on a tie the lowest number wins.
// With liveCnt 1, 0, 0 and refCnt 5, 3, 2 in the first three slots and the rest live, slot 2 is
// chosen. Returns -1 when all eight are live.
int fontCacheQBestOpenEntry()
{
    int best = -1;
    for (int slot = 0; slot < 8; ++slot)
        if (fontCache[slot].liveCnt == 0 && (best < 0 || fontCache[slot].refCnt < fontCache[best].refCnt))
            best = slot;
    return best;
}

void TLCDDownloadBitmap(int code, int slot)
{
    int bitmap = asciiToBitmapIndex(code);
    if (bitmap < 0 || slot < 0 || slot > 7)
        return;
    // Each slot takes eight bytes, so slot 3 starts at 24. The display is left addressing
    // character memory, and the caller must set the screen address again before writing text.
    TLCDSetCGRAMAddress(slot * 8);
    for (unsigned char row : bitmapDefTable[bitmap])
        TLCDWriteData(row);
}

void fontCacheWrite(int code, int slot)
{
    if (slot < 0 || slot > 7)
        return;
    fontCache[slot].code = code;
    TLCDDownloadBitmap(code, slot);
}

// Returns the slot that now shows the code, or -1 if the code has no bitmap or no slot is free. A
// cached code only has its counts raised, which saves the download.
int liveFontCountUp(int code)
{
    if (!isFontChar(code))
        return -1;
    int slot = fontCacheFind(code);
    if (slot >= 0) {
        ++fontCache[slot].refCnt;
        ++fontCache[slot].liveCnt;
        return slot;
    }
    slot = fontCacheQBestOpenEntry();
    if (slot < 0)
        return -1;
    // Saved before the download moves the write address; a negative value means there is no screen
    // position to restore.
    int address = LCDcurDDaddr;
    fontCacheWrite(code, slot);
    fontCache[slot].refCnt = 1;
    fontCache[slot].liveCnt = 1;
    if (address >= 0)
        TLCDSetDDRAMAddress(address);
    return slot;
}

int liveFontCountDown(int slot)
{
    if (slot < 0 || slot >= 8)
        return 0;
    if (fontCache[slot].liveCnt <= 0) {
        std::printf("liveFontCountDown() bad count encountered\n");
        return -1;
    }
    // The code and refCnt stay, so the bitmap can be used again without a download until the slot
    // is given to another code.
    --fontCache[slot].liveCnt;
    return 0;
}

// Forgets what is on screen but keeps the loaded bitmaps and their use counts, whereas
// fontCacheInit resets the entries completely.
void liveFontClear()
{
    for (FontCacheEntry& e : fontCache)
        e.liveCnt = 0;
}

void fontCacheInit()
{
    for (FontCacheEntry& e : fontCache)
        e = FontCacheEntry{};
}

void fontCacheDisplay()
{
    std::printf("Font cache entries\n");
    for (int slot = 0; slot < 8; ++slot)
        std::printf("%d: refCnt:%2d   liveCnt:%2d  code:%4x|%2c\n", slot, fontCache[slot].refCnt,
                    fontCache[slot].liveCnt, unsigned(fontCache[slot].code),
                    fontCache[slot].code ? fontCache[slot].code : ' ');
}

void TLCDPreDownloadBitmap(const char* text)
{
    if (!text)
        return;
    int address = LCDcurDDaddr;
    // The slot is the position in the text, so a character without a bitmap leaves its slot as it
    // was: 0x80, A, 0x84 fills slots 0 and 2. Text past the eighth character is ignored.
    for (int slot = 0; slot < 8 && text[slot]; ++slot) {
        int code = static_cast<unsigned char>(text[slot]);
        if (!isFontChar(code)) {
            std::printf("TLCDPreDownloadBitmap() char is not a font\n");
            continue;
        }
        fontCacheWrite(code, slot);
        // Loaded but not yet shown: the first use through liveFontCountUp raises both counts to 1.
        fontCache[slot].refCnt = 0;
        fontCache[slot].liveCnt = 0;
    }
    if (address >= 0)
        TLCDSetDDRAMAddress(address);
}

void TLCDWriteScreenData(int code, int flag)
{
    (void)flag;
    code &= 0xFF;
    // The character under the cursor is about to be overwritten. If it is a slot number, its live
    // count must drop first, which may free that very slot for the new character.
    int shown = qLCDcurDDchar();
    if (shown >= 0 && shown < 8 && fontCache[shown].liveCnt > 0)
        liveFontCountDown(shown);
    int out = code;
    if ((!kanjiInUse && code >= 0x80) || code == 0x5C) {
        if (isFontChar(code)) {
            int slot = liveFontCountUp(code);
            // A slot number is itself the character code that shows the slot. With all eight slots
            // live, an exclamation mark is written instead.
            out = slot < 0 ? '!' : slot;
        } else {
            // The index cannot go negative: 0x5C, the one code below 0x80 let in above, has a
            // bitmap and takes the other branch.
            int s = substCharTable[code - 0x80];
            out = s == 0xFF ? '!' : s;
        }
    }
    TLCDWriteData(out);
}
