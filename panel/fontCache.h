// The LCD's user characters: 18 accented letters of the panel's character
// set are shown through the controller's eight character-generator slots,
// loaded on demand and counted by the display cells that show them; the
// other upper-half characters become a ROM character or '!'.
#pragma once

struct FontCacheEntry {
    int code = 0;    // 0: empty
    int refCnt = 0;  // times loaded or reused since loading
    int liveCnt = 0; // display cells that show it now
};
extern FontCacheEntry fontCache[8];
extern int kanjiInUse;

// Writes one character at the current display address.
void TLCDWriteScreenData(int code, int flag);

bool isFontChar(int code);
int asciiToBitmapIndex(int code);   // bitmap number or -1
int qSubstChar(int code);           // the ROM code shown instead (0xFF: none)
bool isSubstChar(int code);
int qFontChar(int code);            // the slot holding the code, or -1
int fontCacheFind(int code);
bool fontCacheExist(int code);
bool isFontCached(int code);
bool isQ415AsciiA_LiveFont(int slot);
int fontCacheQBestOpenEntry();      // a free slot used least, or -1
void fontCacheWrite(int code, int slot);
void TLCDDownloadBitmap(int code, int slot);
void TLCDPreDownloadBitmap(const char* text);
int liveFontCountUp(int code);      // the slot now showing it, or -1
int liveFontCountDown(int slot);    // -1 on a count already at 0
void liveFontClear();
void fontCacheInit();
void fontCacheDisplay();
