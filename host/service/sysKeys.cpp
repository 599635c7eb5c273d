/*
 * Builds numbered dictionary keys, maps queue values to queue numbers and carries settings over
 * from older names. Built keys are returned by value, so a pointer taken from one lasts only as
 * long as its SysKey object.
 */
#include "host/service/sysKeys.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/service/dictLib.h"

namespace {

struct OlderName {
    const char* key;
    const char* older;
};

// Earlier releases of the interpreter host read these two settings under
// names of their own.
constexpr OlderName kOlderNames[] = {
    {kSysKeyStartPage, "QWSTARTPAGE"},
    {kSysKeyCoverPage, "QWCOVPGATEND"},
};

} // namespace

SysKey sysNumberedKey(int number, const char* base)
{
    SysKey key;
    std::snprintf(key.text, sizeof key.text, "%d%s", number, base);
    return key;
}

int sysQueueOfValue(const char* value)
{
    // A null value skips the loop and gives -1.
    for (int q = 0; value && q < int(std::size(kQueueValues)); ++q)
        if (std::strcmp(value, kQueueValues[q]) == 0)
            return q;
    return -1;
}

SysKey sysQueueKey(int queue, const char* base)
{
    if (queue != 0)
        return sysNumberedKey(queue, base);
    SysKey key;
    std::snprintf(key.text, sizeof key.text, "%s", base);
    return key;
}

void sysKeysCarryOver()
{
    for (const OlderName& n : kOlderNames) {
        char value[kDictValueSize];
        // A value already under the present key wins, so repeated runs do not overwrite it.
        if (dictRead(SYSDICT, n.key, value) != 0 && dictRead(SYSDICT, n.older, value) == 0)
            dictWrite(SYSDICT, n.key, value);
    }
}
