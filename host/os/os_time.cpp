// Calendar time and the controller's serial number.
#include <cstdio>
#include <ctime>

#include "board/bootParams.h"
#include "host/os/osLayer.h"
#include "host/service/misc.h"

namespace {
// Holds the text os_ctime returns, so each call overwrites the result of the one before; a caller
// that keeps it must copy it.
char ctimeText[64];
}

int os_time(int* out)
{
    int now = static_cast<int>(std::time(nullptr));
    if (out)
        *out = now;
    return now;
}

char* os_ctime(const int* calendarTime)
{
    std::time_t t = calendarTime ? static_cast<std::time_t>(*calendarTime) : std::time(nullptr);
    char date[32] = {};
    S_DateToString(S_TimeMonth(t), S_TimeDay(t), S_TimeYear(t), 0, date);
    std::snprintf(ctimeText, sizeof ctimeText, "%s %02d:%02d:%02d", date, S_TimeHour(t),
                  S_TimeMinute(t), S_TimeSecond(t));
    return ctimeText;
}

int os_serialnumber()
{
    unsigned char mac[6] = {};
    usrNetHardwareAddressGet(mac);
    // The last four of the six address bytes, mac[2] highest: 00 01 02 03 04 05 gives 0x02030405.
    // With mac[2] at 0x80 or above the int comes out negative.
    unsigned serial = (static_cast<unsigned>(mac[2]) << 24) | (static_cast<unsigned>(mac[3]) << 16) |
                      (static_cast<unsigned>(mac[4]) << 8) | mac[5];
    return static_cast<int>(serial);
}
