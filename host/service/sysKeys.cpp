#include "host/service/sysKeys.h"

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

void sysKeysCarryOver()
{
    for (const OlderName& n : kOlderNames) {
        char value[kDictValueSize];
        if (dictRead(SYSDICT, n.key, value) != 0 && dictRead(SYSDICT, n.older, value) == 0)
            dictWrite(SYSDICT, n.key, value);
    }
}
