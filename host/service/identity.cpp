/*
 * Keeps the printer name in one buffer, filled from the system dictionary by the first
 * getPrinterName unless setPrinterName has filled it before.
 */
#include "host/service/identity.h"

#include <cstdio>
#include <cstring>

#include "host/service/dictLib.h"
#include "host/service/sysKeys.h"

char releaseVersion[17] = {};

namespace {

char printerName[kShownPrinterNameMax + 1] = {};
bool printerNameRead = false;

} // namespace

void setPrinterName(const char* name)
{
    std::snprintf(printerName, sizeof printerName, "%s", name ? name : "");
    printerNameRead = true;
}

int getPrinterName(char* buffer)
{
    if (!printerNameRead) {
        char value[kDictValueSize] = {};
        if (dictRead(SYSDICT, kSysKeyServerName, value) == 0)
            std::snprintf(printerName, sizeof printerName, "%.*s", kShownPrinterNameMax, value);
        // Set even when the lookup fails: the name then stays empty and the dictionary is not
        // asked again.
        printerNameRead = true;
    }
    if (buffer)
        std::memcpy(buffer, printerName, sizeof printerName);
    return static_cast<int>(std::strlen(printerName));
}
