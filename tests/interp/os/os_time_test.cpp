/*
 * Checks the interpreter's clocks, date text, serial number and fixed values. The serial number
 * and the date text come through functions installed at run time, so the tests look at the results
 * without one, install one, and remove it again so that later tests find the starting state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "board/bootParams.h"
#include "interp/os/osLayer.h"

namespace os_timeTest {

TEST(OsTime, FixedFactsOfTheImage)
{
    EXPECT_EQ(os_buildtime(), 851107418);
    EXPECT_EQ(os_memsize(), 2097152);
}

TEST(OsTime, SerialNumberIsTheMiddleOfTheEthernetAddress)
{
    EXPECT_EQ(os_serialnumber(), 0); // no address known yet
    // The boot parameters are shared by the process, so they are saved here and put back below.
    BootParams saved = sysBootParams;
    os_setHardwareAddress(usrNetHardwareAddressGet);
    std::strcpy(sysBootParams.other, "020011223344");
    // Of the twelve hex digits the last eight make the number: 020011223344 gives 0x11223344.
    EXPECT_EQ(static_cast<std::uint32_t>(os_serialnumber()), 0x11223344u);
    std::strcpy(sysBootParams.other, "0000ABCDEF01");
    // This value has its top bit set and is negative as an int, hence the comparison as unsigned.
    EXPECT_EQ(static_cast<std::uint32_t>(os_serialnumber()), 0xABCDEF01u);
    sysBootParams = saved;
    os_setHardwareAddress(nullptr);
}

TEST(OsTime, ClocksAndCalendar)
{
    int stored = 0;
    int now = os_time(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_NEAR(now, static_cast<int>(std::time(nullptr)), 2);
    EXPECT_EQ(os_time(nullptr) >= now, true);

    // Milliseconds of the real-time clock, wrapping at 2^32.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::uint32_t expected = static_cast<std::uint32_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000;
    std::uint32_t ms = static_cast<std::uint32_t>(os_clock());
    // Unsigned subtraction stays right across the wrap: from 4294967290 to 4 is 10. A clock that
    // ran behind would give a huge difference and fail.
    EXPECT_LT(ms - expected, 1000u);
    EXPECT_LT(static_cast<std::uint32_t>(os_userclock()) - ms, 1000u);
}

namespace {

int hookCalls = 0;
int hookFields[3];

// Puts the day first and prints the month as received, so its text can't be mistaken for the
// built-in layout.
char* fakeDate(int month, int day, int year, char* out)
{
    ++hookCalls;
    hookFields[0] = month;
    hookFields[1] = day;
    hookFields[2] = year;
    std::snprintf(out, kOsDateText, "D%d.%d.%d", day, month, year);
    return out;
}

} // namespace

TEST(OsTime, CtimeIsTheInstalledDateTextThenTheTimeOfDay)
{
    int t = 851107418;
    std::time_t tt = t;
    std::tm tm{};
    // The expected text is built from local time, so the test holds in any time zone.
    localtime_r(&tt, &tm);
    char clock[16];
    std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);

    // Until the controller installs its layout: month first, two digits each.
    char numeric[32];
    std::snprintf(numeric, sizeof numeric, "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
    char* text = os_ctime(&t);
    EXPECT_EQ(std::string(text), std::string(numeric) + clock);

    os_setDateText(fakeDate);
    text = os_ctime(&t);
    EXPECT_EQ(hookCalls, 1);
    // The month is passed counting from 0, so December is 11, while the year is passed in full.
    EXPECT_EQ(hookFields[0], tm.tm_mon);
    EXPECT_EQ(hookFields[1], tm.tm_mday);
    EXPECT_EQ(hookFields[2], 1996);
    std::string expected = "D" + std::to_string(tm.tm_mday) + "." + std::to_string(tm.tm_mon) + ".1996" + clock;
    EXPECT_EQ(std::string(text), expected);
    int later = t + 3600;
    // A caller that needs the text after the next call must copy it.
    EXPECT_EQ(os_ctime(&later), text); // one buffer, overwritten

    os_setDateText(nullptr);
    EXPECT_EQ(std::string(os_ctime(&t)), std::string(numeric) + clock);
}

} // namespace os_timeTest
