// Calendar time and the controller's serial number.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "interp/os/osLayer.h"

namespace {

char ctimeText[64];

// Month first, two digits each, until the controller hands over its own.
char* numericDate(int month, int day, int year, char* out)
{
    // Takes the last two digits of the magnitude, so month 0, day 5, year 2024 gives "01/05/24".
    auto twoDigits = [](int v) { return static_cast<unsigned>(v < 0 ? -v : v) % 100u; };
    std::snprintf(out, kOsDateText, "%02u/%02u/%02u", twoDigits(month + 1), twoDigits(day), twoDigits(year));
    return out;
}

OsDateText dateText = numericDate;
OsHardwareAddress hardwareAddress = nullptr;

} // namespace

void os_setDateText(OsDateText text)
{
    // Null brings back the numeric form, so os_ctime can call dateText without a check.
    dateText = text ? text : numericDate;
}

void os_setHardwareAddress(OsHardwareAddress get)
{
    hardwareAddress = get;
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
    std::tm tm{};
    localtime_r(&t, &tm);
    // Zeroed first, so a date procedure that writes nothing leaves an empty date.
    char date[32] = {};
    dateText(tm.tm_mon, tm.tm_mday, tm.tm_year + 1900, date);
    std::snprintf(ctimeText, sizeof ctimeText, "%s %02d:%02d:%02d", date, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return ctimeText;
}

int os_serialnumber()
{
    unsigned char mac[6] = {};
    // A failed call may have filled part of the address; clearing it makes the serial number 0.
    if (!hardwareAddress || hardwareAddress(mac) != 0)
        std::memset(mac, 0, sizeof mac);
    // The last four bytes form the number, mac[2] highest: 00:00:12:34:56:78 gives 0x12345678.
    // From 0x80 in mac[2] on, the returned int is negative.
    unsigned serial = (static_cast<unsigned>(mac[2]) << 24) | (static_cast<unsigned>(mac[3]) << 16) |
                      (static_cast<unsigned>(mac[4]) << 8) | mac[5];
    return static_cast<int>(serial);
}
