/*
 * Holds the restart flag and gives the setup menus their dictionary, text and number-stepping
 * helpers. A listing value is read from SYSDICT into the caller's buffer, translated there in
 * place and then printed with cfgPrintf, so one buffer of kDictValueSize bytes carries it all the
 * way. The flag is only stored here; acting on it is left to the caller.
 */
#include "panel/setupLib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"

namespace {

int resetFlag = 0;

void copyValue(char* buffer, const char* text)
{
    std::snprintf(buffer, kDictValueSize, "%s", text);
}

} // namespace

void setupSetResetFlag(int value) { resetFlag = value; }
int setupGetResetFlag() { return resetFlag; }

const char* GetCfgStringforIndex(int n)
{
    return GetRegularStringforIndex(n);
}

// The translation overwrites the text, so it must lie in a writable buffer of kDictValueSize
// bytes.
char* toNative(char* text)
{
    if (!text)
        return text;
    // The listing's yes and no fit a value buffer: a longer text is cut.
    if (std::strcmp(text, "Yes") == 0)
        copyValue(text, GetCfgStringforIndex(kRegularYes));
    else if (std::strcmp(text, "No") == 0)
        copyValue(text, GetCfgStringforIndex(kRegularNo));
    return text;
}

char* dictGetValue(const char* key, char* buffer)
{
    if (dictRead(SYSDICT, key, buffer) != 0)
        buffer[0] = '\0';
    return buffer;
}

char* toNativeQDictValue(const char* key, char* buffer)
{
    dictGetValue(key, buffer);
    static const struct {
        const char* value;
        int text;
    } kQueues[] = {
        {kQueueValueDirect, kRegularDirect}, {kQueueValuePrint, kRegularPrint}, {kQueueValueHold, kRegularHold}};
    for (const auto& q : kQueues)
        if (std::strcmp(buffer, q.value) == 0) {
            copyValue(buffer, GetCfgStringforIndex(q.text));
            break;
        }
    return buffer;
}

int cfgPrintf(FileStream* file, const char* format, ...)
{
    if (!file)
        return -1;
    va_list args;
    va_start(args, format);
    // Measuring the length uses up args, so the second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    std::string text(std::size_t(n), '\0');
    // The extra byte is for the terminator, which lands on the string's own; without it the last
    // character would be lost.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return file->write(text.data(), 1, text.size()) == text.size() ? n : -1;
}

SetupTitle::SetupTitle(int n)
{
    std::snprintf(text, sizeof text, "%.16s", GetStringforIndex(n));
}

bool setupDictIs(const char* key, const char* value)
{
    // A missing key matches nothing, not even an empty value.
    char v[kDictValueSize] = {};
    return dictRead(SYSDICT, key, v) == 0 && std::strcmp(v, value) == 0;
}

int setupNoWhenNo(const char* key)
{
    return setupDictIs(key, "No") ? 1 : 0;
}

int setupStepNumber(char* line, int* key, int position, int* length, int low, int high)
{
    constexpr int kLine = 16;
    if (*key == 1 || *key == 2) {
        *key = -1;
        return 0;
    }
    if (*key != 3 && *key != 4)
        return 0;
    if (position < 0 || position >= kLine)
        position = 0;
    // With the range 0 to 10, key 4 turns 9 into 10 and 10 into 0.
    int value = std::atoi(line + position) + (*key == 4 ? 1 : -1);
    if (value > high)
        value = low;
    else if (value < low)
        value = high;
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", value);
    int end = position + n > kLine ? kLine : position + n;
    std::memcpy(line + position, digits, std::size_t(end - position));
    // Blanks wipe digits left from a longer number: 10 stepped to 0 would otherwise still read 00.
    for (int i = end; i < kLine; ++i)
        line[i] = ' ';
    line[kLine] = '\0';
    *length = end;
    *key = -1;
    return 0;
}
