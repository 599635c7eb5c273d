// What every setup menu shares: the restart flag that a change raises when
// it only takes effect after a restart, and the texts the configuration
// listing shows for dictionary values.
#pragma once

#include <cstdarg>

class FileStream;

// The restart flag: set by the screens whose change needs a restart,
// cleared when setup starts and when its changes are discarded.
void setupSetResetFlag(int value);
int setupGetResetFlag();

// String n of the regular string table: the listing's texts.
const char* GetCfgStringforIndex(int n);
// In place: "Yes" becomes regular string 6, "No" regular string 7; other
// texts (and null) stay.  The text.
char* toNative(char* text);
// The system dictionary's value of key in buffer (kDictValueSize bytes),
// empty when the key is missing.  The buffer.
char* dictGetValue(const char* key, char* buffer);
// As dictGetValue, with the queue choices "DIRECT", "PRINT" and "HOLD"
// given as the regular strings kRegularDirect, kRegularPrint and kRegularHold.
char* toNativeQDictValue(const char* key, char* buffer);

// Formatted text appended to a listing stream; the whole text however
// long.  -1 when the stream does not take it.
int cfgPrintf(FileStream* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A title, menu entry or question: status string n cut to 16 characters.
struct SetupTitle {
    explicit SetupTitle(int n);
    char text[17];
};
// Whether the system dictionary's key holds exactly value.
bool setupDictIs(const char* key, const char* value);

// The yes/no answer a dictionary key preselects: 1 (no) only when the key
// holds exactly "No".
int setupNoWhenNo(const char* key);

// The editors' number stepping: keys 3 and 4 step the decimal number at
// position of the edit line down or up by one within low..high, wrapping
// round; the number is written back there, blanks after it, and length
// becomes the text's.  Keys 1 and 2 do nothing.  Keys 1 to 4 are used up
// (key -1); others pass.
int setupStepNumber(char* line, int* key, int position, int* length, int low, int high);
